// File creation for its owner only, deletion through unlink(2), and the temporary directory
// from the environment.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace bramblewick {

std::FILE* CreatePrivateFile(const char* path, ErrorText* error) {
  if (path == nullptr) return nullptr;
  auto fail = [&](const char* call) {
    char what[kErrorTextCapacity];
    std::snprintf(what, sizeof what, "%s %s", call, path);
    SetSystemError(error, what, errno);
  };
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    fail("open");
    return nullptr;
  }
  // A file that existed keeps its mode through open; it holds a client's data from now on.
  if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    fail("fchmod");
    close(fd);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    fail("fdopen");
    close(fd);
  }
  return file;
}

bool DeleteFile(const char* path) { return path != nullptr && unlink(path) == 0; }

const char* SystemTempDirectory() {
  const char* directory = std::getenv("TMPDIR");
  return directory != nullptr && directory[0] != '\0' ? directory : "/tmp";
}

}  // namespace bramblewick
