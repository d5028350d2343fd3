// Where the built artefacts and the source tree lie, for tests that load the module, run the
// host or read fixtures. Fixed at build time.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace bramblewick::test {

// Full path of the built Bramblewick.so.
const char* ModuleFile();
// The build directory (where bramblewick-host lies) and the source tree.
const char* BinaryDir();
const char* SourceDir();

// A fresh, empty directory under TMPDIR (or /tmp), removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Writes text to a file, replacing it. Returns false when the file cannot be written.
bool WriteFile(const std::string& path, const std::string& text);
// The whole file, or an empty string when it cannot be read.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// How many spool files (names of 32 characters) a directory holds.
size_t CountSpoolFiles(const std::string& directory);

// Fills a fixed text field of a record; the test fails when the text does not fit.
template <size_t N>
void SetText(char (&field)[N], const std::string& text) {
  int written = std::snprintf(field, N, "%s", text.c_str());
  ASSERT_TRUE(written >= 0 && static_cast<size_t>(written) < N) << text;
}

// The same for a record's text fields that are sized to what they hold.
inline void SetText(std::string& field, const std::string& text) { field = text; }

}  // namespace bramblewick::test
