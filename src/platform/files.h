// Small file-system services: creating a file only its owner may read, an anonymous temporary
// file, checking that a file is its owner's alone, deleting a file by path (the stand-in for
// DeleteFileA), the system's temporary directory, and a byte channel from one thread to another.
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

// A one-way byte channel from one thread to another (a local stream socket pair): *reader is a
// stdio stream that reads what was written, up to the end once the writer is closed; *writer is
// for WriteToChannel and CloseChannelWriter. False, with *error (when non-null) naming the
// failing call, when it cannot be made; nothing is left open then.
bool OpenByteChannel(std::FILE** reader, int* writer, ErrorText* error = nullptr);

// Writes bytes[0, count) whole, blocking while the channel is full. False once the reader is
// closed (no signal is raised) or on any other failure.
bool WriteToChannel(int writer, const void* bytes, size_t count);

// Closes the writer (a negative one is ignored).
void CloseChannelWriter(int writer);

}  // namespace bramblewick
