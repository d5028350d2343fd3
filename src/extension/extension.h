// The module's three exports and its loader entry. Only the exports are visible outside the
// shared object; everything else is reached by the unit tests through the static library.
#pragma once

#include "extension/host_interface.h"

#define BRAMBLEWICK_EXPORT __attribute__((visibility("default")))

extern "C" {

// Reports version 7.5 and the description, then creates the module context and starts it from
// the settings file beside the module (see StartModule). TRUE when ready for requests; FALSE at
// the first failing step, which undoes nothing, after writing one line naming the cause to
// standard error.
BRAMBLEWICK_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* info);

// Serves one request: refuses LOCK, spools the body, relays to the primary and streams its answer
// to the client as it arrives (head first, then the body in pieces), and captures a write for the
// mirrors: queued once the answer has gone out, or with a journal committed before its first
// byte. Returns when the answer has been handed to the host; always HSE_STATUS_SUCCESS.
BRAMBLEWICK_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb);

// Stops and destroys the module context (see StopModule): the workers, the log writer and the
// metrics writer end, the idle upstream connections close, and the queue or the journal goes.
// Always TRUE, whatever the flags.
BRAMBLEWICK_EXPORT BOOL TerminateExtension(DWORD flags);

}  // extern "C"

namespace bramblewick {

constexpr uint32_t kDllProcessDetach = 0;
constexpr uint32_t kDllProcessAttach = 1;
constexpr uint32_t kDllThreadAttach = 2;
constexpr uint32_t kDllThreadDetach = 3;

// The loader entry: on process attach stores moduleHandle. TRUE for every reason. Called with
// process attach by a load-time constructor and with process detach at unload.
BOOL DllMain(void* module, uint32_t reason, void* reserved);

// The handle stored by DllMain: an address inside this module.
extern void* moduleHandle;

}  // namespace bramblewick
