// One captured write request, as the queue, the journal and the replays carry it. It lives
// below all three so that none of them includes another's header for it.
#pragma once

#include <string>

#include "settings/settings.h"

namespace bramblewick {

// The longest server variable (method, URL, version, raw header block) the module takes from a
// host; a longer one fails the request as unreadable. Four times the host's own 16 KiB head
// limit, so that only a faulty host meets it.
constexpr uint32_t kRequestTextLimit = 65536;

// The request's texts, each as long as it came (URLs and header blocks up to the host's head
// limit), and the spool path; owns nothing else. The spool file that spoolPath names belongs to
// whoever holds the record.
struct RequestRecord {
  std::string method;
  std::string url;
  std::string version;
  std::string rawHeaders;         // "Name: value\r\n" lines, without the empty line
  char spoolPath[kPathCapacity];  // empty when the request had no body

  RequestRecord() { spoolPath[0] = '\0'; }
};

}  // namespace bramblewick
