// Anonymous temporary files the host keeps request bodies and queued response bytes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bramblewick {

// An anonymous temporary file (already unlinked, readable by the owner only) in TMPDIR or
// /tmp, or -1 with *cause (when non-null) set to "open PATTERN: reason".
int OpenSpoolFile(std::string* cause = nullptr);

// Writes all n bytes at the file's current offset. False on any failure.
bool WriteAllToFile(int fd, const char* data, size_t n);

// Reads up to n bytes at offset; the count read (short only at the end or on a failure).
size_t ReadFileAt(int fd, uint64_t offset, char* out, size_t n);

}  // namespace bramblewick
