// Starting and stopping a module context. Start runs its steps in a fixed order and stops at
// the first failure without undoing anything, naming the cause; stop ends both background
// threads before the queue they use is released.
#include "extension/module_context.h"

#include <new>

namespace bramblewick {

namespace {

uint32_t CodeBits(HResult code) { return static_cast<uint32_t>(code); }

}  // namespace

ModuleContext::ModuleContext() : settings(InitialSettings()) {}

ModuleContext::~ModuleContext() { StopModule(this); }

bool StartModule(ModuleContext* context, const char* settingsPath) {
  ErrorText cause;
  HResult loaded = LoadSettings(settingsPath, &context->settings, &cause);
  if (loaded < 0) {
    SetErrorText(&context->startFailure, "%s: %s (0x%08X)", settingsPath, cause.text,
                 CodeBits(loaded));
    return false;
  }

  context->queue = CreateReplicationQueue(context->settings.queueCapacity);
  if (context->queue == nullptr) {
    SetErrorText(&context->startFailure,
                 "%s: Queue Capacity %u: the queue cannot be allocated (0x%08X)", settingsPath,
                 context->settings.queueCapacity, CodeBits(kEOutOfMemory));
    return false;
  }

  if (context->settings.keepAliveConnections > 0) {
    context->pool.reset(new (std::nothrow) ConnectionPool(context->settings.keepAliveConnections,
                                                          context->settings.keepAliveIdleSeconds));
  }

  context->log.reset(new (std::nothrow) ActivityLog(context->settings.logDirectory,
                                                    context->settings.logKeepDays));
  if (context->log != nullptr) {
    context->worker.reset(new (std::nothrow) ReplicationWorker(
        context->queue, &context->settings, context->log.get(), context->diagnostics));
  }
  if (context->worker != nullptr) context->worker->SetConnectionPool(context->pool.get());
  if (context->worker == nullptr || !context->worker->Start()) {
    SetErrorText(&context->startFailure, "the replication worker cannot be started (0x%08X)",
                 CodeBits(kEFail));
    return false;
  }
  if (!StartLogWriter(context->log.get())) {
    SetErrorText(&context->startFailure, "the activity log writer cannot be started (0x%08X)",
                 CodeBits(kEFail));
    return false;
  }
  return true;
}

void StopModule(ModuleContext* context) {
  ReleaseResponseBody(&context->settings);
  if (context->log != nullptr) StopLogWriter(context->log.get());
  if (context->worker != nullptr) context->worker->Stop();
  context->pool.reset();
  if (context->queue != nullptr) {
    DestroyReplicationQueue(context->queue);
    context->queue = nullptr;
  }
}

}  // namespace bramblewick
