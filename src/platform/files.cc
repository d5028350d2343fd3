// File creation for its owner only, deletion through unlink(2), the temporary directory from
// the environment, and the byte channel over socketpair(2) (a socket, not a pipe, so that a
// write to a closed reader fails with EPIPE instead of raising SIGPIPE: send's MSG_NOSIGNAL).
#include "platform/files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/error.h"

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

bool OpenByteChannel(std::FILE** reader, int* writer, ErrorText* error) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    SetSystemError(error, "socketpair", errno);
    return false;
  }
  // Room for a few of the relay's 32 KiB pieces, so that neither side waits on every piece.
  int buffer = 1 << 20;
  setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  shutdown(ends[0], SHUT_WR);
  *reader = fdopen(ends[0], "rb");
  if (*reader == nullptr) {
    SetSystemError(error, "fdopen", errno);
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  *writer = ends[1];
  return true;
}

bool WriteToChannel(int writer, const void* bytes, size_t count) {
  const char* at = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t sent = send(writer, at, count, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += sent;
    count -= static_cast<size_t>(sent);
  }
  return true;
}

void CloseChannelWriter(int writer) {
  if (writer >= 0) close(writer);
}

}  // namespace bramblewick
