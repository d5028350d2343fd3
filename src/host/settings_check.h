// A look at the module's settings file from the host's side: whether it names a primary server.
// The module reads the file itself and runs without a primary when none is named; an installed
// service asks the host (--require-primary) to refuse that instead of relaying nowhere.
#pragma once

#include <string>

namespace bramblewick {

enum class PrimaryCheck {
  kNamed,       // the first Proxy child of the document element has a non-empty Server
  kNotNamed,    // the file was read and names no primary
  kUnreadable,  // missing or not well-formed: left to the module, which refuses it itself
};

// Reads the settings file at path and says whether it names a primary, by the module's own rule
// (entry 0 of the server list is the first Proxy element's Server attribute). Thread-safe.
PrimaryCheck CheckPrimaryNamed(const std::string& settingsFile);

}  // namespace bramblewick
