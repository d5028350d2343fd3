// Small file-system services: creating a file only its owner may read, an anonymous temporary
// file, checking that a file is its owner's alone, deleting a file by path (the stand-in for
// DeleteFileA) and the system's temporary directory.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/error.h"

namespace bramblewick {

// Creates (or empties) the file at path for binary writing, readable and writable by its owner
// only (mode 0600 whatever the umask, also when it existed). Null when it cannot be created.
std::FILE* CreatePrivateFile(const char* path);

// Deletes the file at path. Returns false when it could not be deleted (missing, no
// permission, a directory).
bool DeleteFile(const char* path);

// A new file in directory (the system's temporary directory when null or empty) that has no
// name, opened for reading and writing, readable by its owner only; it is gone once closed.
// Null, with *error (when non-null) naming the failing call, when it cannot be created.
std::FILE* CreateAnonymousFile(const char* directory, ErrorText* error = nullptr);

// True when path is a regular file that only its owner may read or write (no group or other
// permission bits). Otherwise false, with *error (when non-null) saying why, e.g.
// "stat /etc/x: No such file or directory" or "/etc/x is readable by others (mode 0644)".
bool IsOwnerOnlyFile(const char* path, ErrorText* error = nullptr);

// The system's temporary directory: TMPDIR when it is set and not empty, else "/tmp". The
// returned text stays valid until TMPDIR changes.
const char* SystemTempDirectory();

}  // namespace bramblewick
