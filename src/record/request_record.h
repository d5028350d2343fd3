// One captured write request, as the queue, the journal and the replays carry it. It lives
// below all three so that none of them includes another's header for it.
#pragma once

#include "settings/settings.h"
#include "upstream/upstream.h"

namespace bramblewick {

// Plain text fields, no pointers, owns nothing; the spool file that spoolPath names belongs to
// whoever holds the record.
struct RequestRecord {
  char method[kMethodCapacity];
  char url[kUrlCapacity];
  char version[kVersionCapacity];
  char rawHeaders[kRawHeadersCapacity];
  char spoolPath[kPathCapacity];  // empty when the request had no body

  // Empties the five fields by zeroing their first bytes only.
  RequestRecord() { method[0] = url[0] = version[0] = rawHeaders[0] = spoolPath[0] = '\0'; }
};
static_assert(sizeof(RequestRecord) == 3364);

}  // namespace bramblewick
