// File deletion through unlink(2), directory listing through readdir(3) and the temporary
// directory from the environment.
#include "platform/files.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace bramblewick {

bool DeleteFile(const char* path) { return path != nullptr && unlink(path) == 0; }

bool ListDirectory(const char* path, std::vector<std::string>& names) {
  DIR* directory = path != nullptr ? opendir(path) : nullptr;
  if (directory == nullptr) return false;
  bool complete = true;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(directory);
    if (entry == nullptr) {
      complete = errno == 0;  // readdir reports the end and a failure alike, apart from errno
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    try {
      names.emplace_back(entry->d_name);
    } catch (const std::bad_alloc&) {
      complete = false;
      break;
    }
  }
  closedir(directory);
  return complete;
}

const char* SystemTempDirectory() {
  const char* directory = std::getenv("TMPDIR");
  return directory != nullptr && directory[0] != '\0' ? directory : "/tmp";
}

}  // namespace bramblewick
