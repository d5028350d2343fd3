// Pieces of the request handler that tests reach directly: the spool file's name and path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "settings/settings.h"

namespace bramblewick {

// A spool name: 32 hexadecimal digits and the terminator.
constexpr uint32_t kSpoolNameCapacity = 33;

// Writes the 32 digits of a fresh GUID into name. Returns 0; the GUID creation's failure code,
// name untouched, when no GUID could be made; or kEFail when its text did not give exactly 32
// digits. Thread-safe.
HResult MakeSpoolName(char (&name)[kSpoolNameCapacity]);

// Narrows a GUID's text form ("{8-4-4-4-12}", 38 characters) to its digits: copies each
// character after the opening brace, skipping '{', '-' and '}' that follow it, until 32 are
// copied or the text ends. Returns 0 when exactly 32 were copied and the text ended there,
// else kEFail; name is terminated either way.
HResult SpoolNameFromGuidText(const char* guidText, char (&name)[kSpoolNameCapacity]);

// The spool path: directory, '/', name. An empty directory means the system's temporary
// directory. Returns false, with path empty, when the whole path does not fit in kPathCapacity
// bytes: a path is never cut.
bool BuildSpoolPath(const char* directory, const char* name, char (&path)[kPathCapacity]);

}  // namespace bramblewick
