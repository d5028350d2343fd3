// Anonymous temporary files the host keeps request bodies and queued response bytes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/error.h"

namespace bramblewick {

// An anonymous temporary file (already unlinked, readable by the owner only) in TMPDIR or
// /tmp, its name in *name when name is non-null; or -1 with *cause set to "open PATTERN:
// reason" and errno kept.
int OpenSpoolFile(ErrorText* cause, std::string* name = nullptr);

// Writes all n bytes at the file's current offset. False on any failure, with *cause set to
// "write NAME: reason" and errno kept.
bool WriteAllToFile(int fd, const char* data, size_t n, const std::string& name, ErrorText* cause);

// Reads up to n bytes at offset; the count read (short only at the end or on a failure).
size_t ReadFileAt(int fd, uint64_t offset, char* out, size_t n);

}  // namespace bramblewick
