// The full path of the shared object (or program) that contains a given address: the stand-in
// for asking the loader for a module's own file name.
#pragma once

#include <cstddef>

namespace bramblewick {

// Writes the absolute path of the object that contains `address` into buffer (capacity bytes,
// terminator included). Returns false, with buffer empty, when the loader does not know the
// address or the path does not fit.
bool GetModuleFilePath(const void* address, char* buffer, size_t capacity);

}  // namespace bramblewick
