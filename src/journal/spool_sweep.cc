// The spool directory sweep: journaled spool paths against the directory's entries.
#include "journal/spool_sweep.h"

#include <unordered_set>

#include "platform/directory.h"
#include "platform/files.h"

namespace bramblewick {

namespace {

constexpr size_t kSpoolNameLength = 32;

// Only '/' separates; a path without one is returned whole, and one ending in '/' gives an empty
// name.
std::string FileName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool IsSpoolFileName(const std::string& name) {
  if (name.size() != kSpoolNameLength) return false;
  for (char c : name) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

bool SweepSpoolDirectory(Journal& journal, const std::string& spoolDirectory, SpoolSweep* sweep,
                         ErrorText* cause) {
  // Both lists are read before anything is deleted, so a failure of either leaves the directory
  // untouched. A write journaled after this query would look like an orphan.
  std::vector<std::string> journaled;
  if (journal.SpoolPaths(&journaled, cause) != JournalResult::kOk) return false;
  std::vector<std::string> names;
  if (!ListRegularFiles(spoolDirectory, &names, cause)) return false;

  std::unordered_set<std::string> named;
  for (const std::string& path : journaled) {
    // Kept by last component, so a journaled "a/X" protects X in spoolDirectory however the
    // directory was spelled; existence is checked at the full journaled path.
    named.insert(FileName(path));
    if (!PathExists(path)) sweep->missing.push_back(path);
  }
  for (const std::string& name : names) {
    if (!IsSpoolFileName(name) || named.count(name) != 0) continue;
    std::string path = JoinPath(spoolDirectory, name);
    // A file that cannot be deleted is left out of the list and does not fail the sweep.
    if (DeleteFile(path.c_str())) sweep->deleted.push_back(path);
  }
  return true;
}

}  // namespace bramblewick
