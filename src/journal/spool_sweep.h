// The start-up sweep of the spool directory in journal mode: spool files that no journaled write
// names (left by a kill between spooling and journaling) are deleted, and journaled writes whose
// spool file is gone are listed so that their replay can be reported and finished.
#pragma once

#include <string>
#include <vector>

#include "journal/journal.h"

namespace bramblewick {

struct SpoolSweep {
  std::vector<std::string> deleted;  // orphan spool files deleted, as paths
  std::vector<std::string> missing;  // spool paths that journaled writes name but are gone
};

// True when `name` has the form of a spool file's name: exactly 32 hexadecimal digits.
bool IsSpoolFileName(const std::string& name);

// Deletes every file in spoolDirectory whose name is a spool file's name and that no write held
// in `journal` names (compared by file name), and lists the journaled spool paths that do not
// exist. Other files are left alone. Returns false with *cause when the directory cannot be read
// or the journal cannot be queried; nothing is deleted then. Run before the workers start.
bool SweepSpoolDirectory(Journal& journal, const std::string& spoolDirectory, SpoolSweep* sweep,
                         ErrorText* cause);

}  // namespace bramblewick
