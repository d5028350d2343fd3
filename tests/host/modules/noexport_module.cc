// A test module that lacks TerminateExtension, which the host must refuse to load.
#include <cstdio>

#include "extension/host_interface.h"

extern "C" BOOL GetExtensionVersion(HSE_VERSION_INFO* info) {
  info->dwExtensionVersion = (1u << 16) | 0u;
  std::snprintf(info->lpszExtensionDesc, sizeof info->lpszExtensionDesc, "%s", "incomplete");
  return TRUE;
}

extern "C" DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK*) { return HSE_STATUS_SUCCESS; }
