/*
 * Creates unlinked temporary files, writes them sequentially and reads them back by position. With
 * the name gone, the space is freed once the last descriptor closes.
 */
#include "host/spool_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace bramblewick {

int OpenSpoolFile(ErrorText* cause, std::string* name) {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/bramblewick-host-XXXXXX";
  // Replaces the X's in place, so pattern then holds the real name for unlink and *name.
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    int error = errno;
    SetSystemError(cause, ("open " + pattern).c_str(), error);
    errno = error;
    return -1;
  }
  unlink(pattern.c_str());
  fchmod(fd, S_IRUSR | S_IWUSR);
  if (name != nullptr) *name = pattern;
  return fd;
}

bool WriteAllToFile(int fd, const char* data, size_t n, const std::string& name, ErrorText* cause) {
  while (n > 0) {
    ssize_t written = write(fd, data, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of 0 sets no errno, so it is reported as a full disk.
      int error = written < 0 ? errno : ENOSPC;
      SetSystemError(cause, ("write " + name).c_str(), error);
      errno = error;
      return false;
    }
    data += written;
    n -= static_cast<size_t>(written);
  }
  return true;
}

size_t ReadFileAt(int fd, uint64_t offset, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // pread leaves the file offset alone, so reads don't disturb where WriteAllToFile writes next.
    ssize_t r = pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace bramblewick
