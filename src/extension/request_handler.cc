// Placeholder until request intake lands.
#include "extension/extension.h"

extern "C" DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK*) { return HSE_STATUS_SUCCESS; }
