// Reading a directory's entries and asking whether a file exists, for the start-up sweep of the
// spool directory.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace bramblewick {

// Appends the names of the regular files in `directory` (not "." or "..", not subdirectories) to
// *names, in no particular order. Returns false with *cause naming the failing call, e.g.
// "opendir /x: No such file or directory"; *names may then hold some of the names.
bool ListRegularFiles(const std::string& directory, std::vector<std::string>* names,
                      ErrorText* cause);

// `name` inside `directory`: joined with one '/' unless the directory is empty or ends in '/'.
std::string JoinPath(const std::string& directory, const std::string& name);

// True when `path` is a directory this process may create files in. Otherwise false with *cause,
// e.g. "/x: No such file or directory" or "/x: not a directory".
bool IsWritableDirectory(const std::string& path, ErrorText* cause);

// True when `path` names an existing file of any kind.
bool PathExists(const std::string& path);

}  // namespace bramblewick
