// What the capture does with lock requests when <Locks>relay</Locks> sends LOCK and UNLOCK to
// the primary: the primary alone holds locks, so nothing of a lock is captured, except the empty
// file a LOCK on an unmapped URL creates, which the mirrors get as the empty PUT it amounts to.
#pragma once

#include <cstdint>

#include "record/request_record.h"

namespace bramblewick {

// Fills *put with the empty PUT that `lock` (a LOCK request) amounts to when the primary
// answered it with `primaryStatus` 201 Created: same URL, version and header fields, less those
// of the lock (If, Lock-Token, Timeout, Depth) and of its body (Content-*, Transfer-Encoding,
// Expect), plus "Content-Length: 0"; no spool path. Returns false, leaving *put unspecified,
// for any other status.
bool LockCreatedFileAsPut(const RequestRecord& lock, int32_t primaryStatus, RequestRecord* put);

// True for the answers by which the primary refused a write because of a lock or a condition it
// judged (423 Locked, 412 Precondition Failed): the write changed nothing there, and a mirror,
// which holds no locks, must not apply it.
bool RefusedForLock(int32_t primaryStatus);

}  // namespace bramblewick
