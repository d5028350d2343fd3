// File creation for its owner only, deletion through unlink(2), and the temporary directory
// from the environment.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/error.h"

namespace bramblewick {

std::FILE* CreatePrivateFile(const char* path) {
  if (path == nullptr) return nullptr;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  // A file that existed keeps its mode through open; it holds a client's data from now on.
  if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    close(fd);
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) close(fd);
  return file;
}

bool DeleteFile(const char* path) { return path != nullptr && unlink(path) == 0; }

std::FILE* CreateAnonymousFile(const char* directory, ErrorText* error) {
  if (directory == nullptr || directory[0] == '\0') directory = SystemTempDirectory();
  int fd = open(directory, O_RDWR | O_TMPFILE | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    // Some file systems have no unnamed files: a named one, unlinked at once.
    char path[4096];
    int written = std::snprintf(path, sizeof path, "%s/.bramblewick-XXXXXX", directory);
    if (written < 0 || static_cast<size_t>(written) >= sizeof path) {
      SetErrorText(error, "temporary file in %s: the path is too long", directory);
      return nullptr;
    }
    fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) {
      SetErrorText(error, "mkostemp %s: %s", path, std::strerror(errno));
      return nullptr;
    }
    unlink(path);
  }
  std::FILE* file = fdopen(fd, "w+b");
  if (file == nullptr) {
    SetSystemError(error, "fdopen", errno);
    close(fd);
  }
  return file;
}

bool IsOwnerOnlyFile(const char* path, ErrorText* error) {
  struct stat status {};
  if (stat(path, &status) != 0) {
    SetErrorText(error, "stat %s: %s", path, std::strerror(errno));
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    SetErrorText(error, "%s is not a regular file", path);
    return false;
  }
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    SetErrorText(error, "%s may be read by others than its owner (mode %04o); chmod 600 it", path,
                 static_cast<unsigned>(status.st_mode & 07777));
    return false;
  }
  return true;
}

const char* SystemTempDirectory() {
  const char* directory = std::getenv("TMPDIR");
  return directory != nullptr && directory[0] != '\0' ? directory : "/tmp";
}

}  // namespace bramblewick
