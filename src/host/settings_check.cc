// CheckPrimaryNamed with pugixml, reading only the Proxy elements.
#include "host/settings_check.h"

#include <pugixml.hpp>

namespace bramblewick {

PrimaryCheck CheckPrimaryNamed(const std::string& settingsFile) {
  pugi::xml_document document;
  if (!document.load_file(settingsFile.c_str())) return PrimaryCheck::kUnreadable;
  pugi::xml_node root = document.document_element();
  if (!root) return PrimaryCheck::kUnreadable;
  // pugixml returns a null node or attribute for a missing one, and its value() is "", so primary
  // is never null. A Server on a second Proxy does not count.
  const char* primary = root.child("Proxy").attribute("Server").value();
  return primary[0] != '\0' ? PrimaryCheck::kNamed : PrimaryCheck::kNotNamed;
}

}  // namespace bramblewick
