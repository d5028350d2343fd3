// Capture of write requests for the mirrors, the same for both modes: into the in-memory queue,
// or with a journal committed to it. It runs once per write, at the point where the primary's
// outcome is known and before anything of its answer goes to the client, while the write still
// holds its path locks; with a journal the write was appended as pending before it went to the
// primary, and the capture marks it with the outcome. The outcome head's status texts.
#pragma once

#include <cstdint>

#include "extension/module_context.h"
#include "record/request_record.h"

namespace bramblewick {

// The status texts of the outcome head that follows a write's answer.
constexpr char kQueued[] = "200 OK(Bramblewick)";  // for every mirror
// Journaled, but some mirror's backlog was released (MaxWrites) and that mirror lacks the write.
constexpr char kBacklogReleased[] = "200 Mirror backlog released(Bramblewick)";
constexpr char kNotReplayed[] = "200 Not replayed(Bramblewick)";  // not for the mirrors
constexpr char kQueueFull[] = "500 Queue is full(Bramblewick)";
constexpr char kCaptureFailed[] = "500 Internal Server Error(Bramblewick)";
// The only head of a write that waited kPathLockWaitMs for a conflicting one and was not sent.
constexpr char kLocksTimedOut[] = "503 Service Unavailable(Bramblewick)";
// The only head of a write the journal could not take ahead of the primary (never sent there).
constexpr char kJournalUnwritable[] = "503 Service Unavailable(Bramblewick)";
// The Retry-After that goes with kJournalUnwritable, in seconds.
constexpr int kJournalRetryAfterSeconds = 5;

// What became of a write at the primary.
enum class PrimaryOutcome {
  kAnswered,    // the primary answered (status 0: with a head unfit for the client)
  kNotReached,  // nothing of the request went out (no primary, no connection)
  kUnknown,     // the request went out and no byte of an answer came: it may have been applied
};

// A write appended to the journal ahead of the primary.
struct AheadCapture {
  uint64_t sequence = 0;         // 0: nothing was appended (CaptureWrite captures as before)
  bool backlogReleased = false;  // some mirror's backlog was released by the append
  bool locksRefused = false;     // the append failed on the path locks it carried
};

class PathLockHold;

// Journal mode only: appends a write whose locks are held as pending, before it is sent to the
// primary, into *ahead (nothing appended in queue mode, with no mirrors, or for a request that
// CaptureWrite refuses anyway). False when the journal cannot be written: the write must not
// reach the primary; one rate-limited stderr line says why. The append may carry the write's
// path locks (`locks`, PathLocks::AcquireWithAppend): when they were what failed, the caller is
// told so (ahead->locksRefused, the hold let go), not stderr.
bool CaptureAhead(ModuleContext* context, const RequestRecord& request, bool variablesRead,
                  bool bodyComplete, const char (&spoolPath)[kPathCapacity], PathLockHold* locks,
                  AheadCapture* ahead);

// Captures one write. Queue mode captures whatever the primary answered, and a write that never
// reached it; journal mode commits only a write the primary answered 2xx. A write whose outcome
// is unknown is never captured (counted, and the caller reports it); a write CaptureAhead
// appended is marked with its outcome instead (replayable, retired, or unknown: its paths are
// then repaired on the mirrors). A body not spooled whole,
// or a request whose variables were not read, is refused (spool). On success the spool file
// belongs to the queue's record or the journal and spoolPath is emptied. Returns the outcome
// head's status text and feeds the counters. A mirror whose backlog the journal released is
// counted, and reported once per overflow episode. Thread-safe; context may be null (fails).
const char* CaptureWrite(ModuleContext* context, const RequestRecord& request,
                         PrimaryOutcome outcome, int32_t primaryStatus, bool variablesRead,
                         bool bodyComplete, char (&spoolPath)[kPathCapacity],
                         const AheadCapture& ahead = AheadCapture());

}  // namespace bramblewick
