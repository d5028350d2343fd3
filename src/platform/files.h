// Small file-system services: deleting a file by path (the stand-in for DeleteFileA), listing
// a directory and the system's temporary directory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bramblewick {

// Deletes the file at path. Returns false when it could not be deleted (missing, no
// permission, a directory).
bool DeleteFile(const char* path);

// Appends the name of every entry of the directory at path ("." and ".." left out), in no
// particular order, to `names`. Returns false when the directory cannot be opened or read;
// `names` then holds whatever was read before the failure.
bool ListDirectory(const char* path, std::vector<std::string>& names);

// The system's temporary directory: TMPDIR when it is set and not empty, else "/tmp". The
// returned text stays valid until TMPDIR changes.
const char* SystemTempDirectory();

}  // namespace bramblewick
