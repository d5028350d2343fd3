// The loader entry and the three exports, as thin adapters over one module context:
// GetExtensionVersion creates and starts it (reporting a refused start on standard error),
// HttpExtensionProc serves against it (each call lasts until the primary's answer has streamed
// through), TerminateExtension stops and destroys it. The context pointer and the module handle
// are the module's only process-wide state.
#include <cstdio>
#include <cstring>
#include <new>

#include "extension/extension.h"
#include "extension/module_context.h"
#include "extension/path_locks.h"
#include "platform/module_path.h"
#include "platform/net.h"
#include "platform/text.h"

namespace bramblewick {

void* moduleHandle = nullptr;

namespace {

// The running context, from GetExtensionVersion to TerminateExtension. The host calls the
// exports in that order and HttpExtensionProc only in between, so plain reads suffice.
ModuleContext* moduleContext = nullptr;

__attribute__((constructor)) void OnLoad() {
  DllMain(reinterpret_cast<void*>(&OnLoad), kDllProcessAttach, nullptr);
}

__attribute__((destructor)) void OnUnload() { DllMain(moduleHandle, kDllProcessDetach, nullptr); }

// The settings file's full path: the module's directory, with its trailing '/', then the
// settings file name. False, with the cause in *error, when the module path is unknown or the
// result needs more than kPathCapacity bytes.
bool FormSettingsPath(char (&path)[kPathCapacity], ErrorText* error) {
  if (!GetModuleFilePath(moduleHandle, path, sizeof path)) {
    SetErrorText(error, "the module's own path is unknown or longer than %u bytes (0x%08X)",
                 kPathCapacity - 1, static_cast<uint32_t>(kErrorInsufficientBuffer));
    return false;
  }
  char* lastSlash = std::strrchr(path, '/');
  if (lastSlash == nullptr) {
    SetErrorText(error, "the module's path %s has no directory (0x%08X)", path,
                 static_cast<uint32_t>(kEFail));
    return false;
  }
  lastSlash[1] = '\0';
  size_t directoryLength = static_cast<size_t>(lastSlash + 1 - path);
  int written =
      std::snprintf(path + directoryLength, sizeof path - directoryLength, "%s", kSettingsFileName);
  if (written < 0 || static_cast<size_t>(written) >= sizeof path - directoryLength) {
    path[directoryLength] = '\0';
    SetErrorText(error, "%s%s: the settings path is longer than %u bytes (0x%08X)", path,
                 kSettingsFileName, kPathCapacity - 1,
                 static_cast<uint32_t>(kErrorInsufficientBuffer));
    return false;
  }
  return true;
}

}  // namespace

BOOL DllMain(void* module, uint32_t reason, void* /*reserved*/) {
  // Threads starting and ending never call in here, so there is nothing to disable.
  if (reason == kDllProcessAttach) moduleHandle = module;
  return TRUE;
}

}  // namespace bramblewick

using namespace bramblewick;

extern "C" BOOL GetExtensionVersion(HSE_VERSION_INFO* info) {
  info->dwExtensionVersion = (7u << 16) | 5u;
  std::snprintf(info->lpszExtensionDesc, sizeof info->lpszExtensionDesc, "%s",
                kExtensionDescription);

  // A second start replaces the first context.
  delete moduleContext;
  moduleContext = new (std::nothrow) ModuleContext;
  if (moduleContext == nullptr) {
    Report(DiagnosticSink{}, "the module's state cannot be allocated (0x%08X)",
           static_cast<uint32_t>(kEOutOfMemory));
    return FALSE;
  }
  char settingsPath[kPathCapacity];
  if (!FormSettingsPath(settingsPath, &moduleContext->startFailure) ||
      !StartModule(moduleContext, settingsPath)) {
    Report(moduleContext->diagnostics, "%s", moduleContext->startFailure.text);
    return FALSE;
  }
  return TRUE;
}

namespace {

DWORD HandleBlocking(void* ecb) {
  return HandleRequest(moduleContext, static_cast<EXTENSION_CONTROL_BLOCK*>(ecb));
}

}  // namespace

extern "C" DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  // On a host's fiber, a read without a body waits for its sockets parked; anything that
  // spools, locks or journals (a write, or any body) runs where it may block.
  BRAMBLEWICK_PARKING parking{};
  parking.cbSize = sizeof parking;
  uint32_t size = sizeof parking;
  if (ecb->ServerSupportFunction != nullptr &&
      ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_BRAMBLEWICK_PARKING, &parking, &size,
                                 nullptr) &&
      parking.waitSocket != nullptr && parking.runBlocking != nullptr) {
    if (ecb->cbTotalBytes != 0 || EqualsIgnoringCase(ecb->lpszMethod, "LOCK") ||
        IsWriteMethod(ecb->lpszMethod)) {
      return parking.runBlocking(parking.host, HandleBlocking, ecb);
    }
    static_assert(kWaitNewSocket == BRAMBLEWICK_WAIT_NEW_SOCKET);
    SetThreadSocketWait(parking.waitSocket, parking.host);
  }
  return HandleRequest(moduleContext, ecb);
}

extern "C" BOOL TerminateExtension(DWORD /*flags*/) {
  delete moduleContext;
  moduleContext = nullptr;
  return TRUE;
}
