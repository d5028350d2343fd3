// A test module whose start always fails, as the real module's does when its settings file is
// missing or wrong.
#include <cstdio>
#include <cstdlib>

#include "extension/host_interface.h"

extern "C" BOOL GetExtensionVersion(HSE_VERSION_INFO* info) {
  info->dwExtensionVersion = (1u << 16) | 0u;
  std::snprintf(info->lpszExtensionDesc, sizeof info->lpszExtensionDesc, "%s", "failing module");
  return FALSE;
}

extern "C" DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK*) { return HSE_STATUS_SUCCESS; }

extern "C" BOOL TerminateExtension(DWORD) { return TRUE; }
