// Directory entries through opendir(3)/readdir(3), existence through stat(2), write permission
// through access(2).
#include "platform/directory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace bramblewick {

// Lists a directory's regular files, joins paths and tests what a path names. Listing takes the
// type from the entry where it can, and calls stat on the joined path only where the type is
// unknown.
bool ListRegularFiles(const std::string& directory, std::vector<std::string>* names,
                      ErrorText* cause) {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) {
    SetSystemError(cause, ("opendir " + directory).c_str(), errno);
    return false;
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. The
    // stat below may have set it on the previous round.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems leave the type out of the entry.
      struct stat info;
      regular =
          stat(JoinPath(directory, entry->d_name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }
    if (regular) names->emplace_back(entry->d_name);
  }
  // Saved first, because closedir may change errno.
  int error = errno;
  closedir(dir);
  if (error != 0) {
    SetSystemError(cause, ("readdir " + directory).c_str(), error);
    return false;
  }
  return true;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  // "/a" and "/a/" both give "/a/b" for "b"; an empty directory gives plain "b".
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

bool IsWritableDirectory(const std::string& path, ErrorText* cause) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    SetSystemError(cause, path.c_str(), errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    SetErrorText(cause, "%s: not a directory", path.c_str());
    return false;
  }
  // Creating an entry takes search permission on the directory as well as write permission.
  if (access(path.c_str(), W_OK | X_OK) != 0) {
    SetSystemError(cause, path.c_str(), errno);
    return false;
  }
  return true;
}

bool PathExists(const std::string& path) {
  struct stat info;
  // stat follows links, so a dangling link counts as missing, as does a path that cannot be
  // reached.
  return stat(path.c_str(), &info) == 0;
}

}  // namespace bramblewick
