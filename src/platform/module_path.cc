// Module path through dladdr: the loader reports the path the object was opened with, which
// may be relative to the directory current at load time, so it is made absolute with realpath.
#include "platform/module_path.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace bramblewick {

bool GetModuleFilePath(const void* address, char* buffer, size_t capacity) {
  if (capacity == 0) return false;
  buffer[0] = '\0';
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0')
    return false;
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) return false;
  size_t length = strlen(resolved);
  if (length >= capacity) return false;
  memcpy(buffer, resolved, length + 1);
  return true;
}

}  // namespace bramblewick
