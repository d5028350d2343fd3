// Start-up and shutdown: the loader entry, GetExtensionVersion and TerminateExtension. Start-up
// runs its steps in a fixed order and stops at the first failure without undoing anything;
// shutdown stops both background threads before the queue they use is released.
#include <cstdio>
#include <cstring>

#include "activitylog/activity_log.h"
#include "extension/extension.h"
#include "platform/module_path.h"
#include "replication/replication_queue.h"
#include "replication/replication_worker.h"
#include "settings/settings.h"

namespace bramblewick {

void* moduleHandle = nullptr;

BOOL DllMain(void* module, uint32_t reason, void* /*reserved*/) {
  // Threads starting and ending never call in here, so there is nothing to disable.
  if (reason == kDllProcessAttach) moduleHandle = module;
  return TRUE;
}

namespace {

__attribute__((constructor)) void OnLoad() {
  DllMain(reinterpret_cast<void*>(&OnLoad), kDllProcessAttach, nullptr);
}

__attribute__((destructor)) void OnUnload() { DllMain(moduleHandle, kDllProcessDetach, nullptr); }

// The settings file's full path: the module's directory, with its trailing '/', then the
// settings file name. False when the module path is unknown or the result needs more than
// kPathCapacity bytes.
bool FormSettingsPath(char (&path)[kPathCapacity]) {
  if (!GetModuleFilePath(moduleHandle, path, sizeof path)) return false;
  char* lastSlash = std::strrchr(path, '/');
  if (lastSlash == nullptr) return false;
  lastSlash[1] = '\0';
  size_t directoryLength = static_cast<size_t>(lastSlash + 1 - path);
  int written = std::snprintf(path + directoryLength, sizeof path - directoryLength, "%s",
                              settings.settingsFileName);
  return written >= 0 && static_cast<size_t>(written) < sizeof path - directoryLength;
}

}  // namespace

}  // namespace bramblewick

using namespace bramblewick;

extern "C" BOOL GetExtensionVersion(HSE_VERSION_INFO* info) {
  info->dwExtensionVersion = (7u << 16) | 5u;
  std::snprintf(info->lpszExtensionDesc, sizeof info->lpszExtensionDesc, "%s",
                settings.extensionDescription);

  char settingsPath[kPathCapacity];
  if (!FormSettingsPath(settingsPath)) return FALSE;
  if (LoadSettings(settingsPath) < 0) return FALSE;

  replicationQueue = CreateReplicationQueue(settings.queueCapacity);
  if (replicationQueue == nullptr) return FALSE;
  if (!StartReplicationWorkers()) return FALSE;
  if (!StartLogWriter()) return FALSE;
  return TRUE;
}

extern "C" BOOL TerminateExtension(DWORD /*flags*/) {
  ReleaseResponseBody();
  StopLogWriter();
  StopReplicationWorkers();
  if (replicationQueue != nullptr) {
    DestroyReplicationQueue(replicationQueue);
    replicationQueue = nullptr;
  }
  return TRUE;
}
