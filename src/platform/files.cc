// File deletion through unlink(2) and the temporary directory from the environment.
#include "platform/files.h"

#include <unistd.h>

#include <cstdlib>

namespace bramblewick {

bool DeleteFile(const char* path) { return path != nullptr && unlink(path) == 0; }

const char* SystemTempDirectory() {
  const char* directory = std::getenv("TMPDIR");
  return directory != nullptr && directory[0] != '\0' ? directory : "/tmp";
}

}  // namespace bramblewick
