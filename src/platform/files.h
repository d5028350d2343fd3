// Small file-system services: deleting a file by path (the stand-in for DeleteFileA) and the
// system's temporary directory.
#pragma once

#include <cstddef>

namespace bramblewick {

// Deletes the file at path. Returns false when it could not be deleted (missing, no
// permission, a directory).
bool DeleteFile(const char* path);

// The system's temporary directory: TMPDIR when it is set and not empty, else "/tmp". The
// returned text stays valid until TMPDIR changes.
const char* SystemTempDirectory();

}  // namespace bramblewick
