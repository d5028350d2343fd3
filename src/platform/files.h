// Small file-system services: creating a file only its owner may read, deleting a file by path
// (the stand-in for DeleteFileA) and the system's temporary directory.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/error.h"

namespace bramblewick {

// Creates (or empties) the file at path for binary writing, readable and writable by its owner
// only (mode 0600 whatever the umask, also when it existed). Null when it cannot be created;
// *error (when non-null) then names the call and the path, e.g. "open /x/ABC: No such file or
// directory".
std::FILE* CreatePrivateFile(const char* path, ErrorText* error = nullptr);

// Deletes the file at path. Returns false when it could not be deleted (missing, no
// permission, a directory).
bool DeleteFile(const char* path);

// The system's temporary directory: TMPDIR when it is set and not empty, else "/tmp". The
// returned text stays valid until TMPDIR changes.
const char* SystemTempDirectory();

}  // namespace bramblewick
