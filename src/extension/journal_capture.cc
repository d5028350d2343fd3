// Journal capture: decide by the primary's status, append with the spool path, count the outcome.
#include "extension/journal_capture.h"

#include <cstdio>
#include <string>

#include "platform/clock.h"

namespace bramblewick {

const char* CommitJournalWrite(ModuleContext* context, const RequestRecord& request,
                               int32_t primaryStatus, bool variablesRead, bool bodyComplete,
                               char (&spoolPath)[kPathCapacity]) {
  MetricsCounters& counters = *context->metrics;
  // An unreadable request was never relayed: its outcome head is the only one the client gets.
  if (!variablesRead) {
    counters.refusedSpool.fetch_add(1, std::memory_order_relaxed);
    return kCaptureFailed;
  }
  if (primaryStatus < 200 || primaryStatus > 299) {
    counters.notReplayedPrimaryStatus.fetch_add(1, std::memory_order_relaxed);
    return kNotReplayed;
  }
  RequestRecord record = request;
  int written = std::snprintf(record.spoolPath, sizeof record.spoolPath, "%s", spoolPath);
  if (!bodyComplete || written < 0 || static_cast<size_t>(written) >= sizeof record.spoolPath) {
    counters.refusedSpool.fetch_add(1, std::memory_order_relaxed);
    return kCaptureFailed;
  }
  uint64_t sequence = 0;
  std::string cause;
  switch (context->journal->Append(record, WallClockMs(), &sequence, &cause)) {
    case JournalResult::kOk:
      counters.writesCaptured.fetch_add(1, std::memory_order_relaxed);
      // Sequence 0: no mirrors, nothing held; the spool file stays the caller's to delete.
      if (sequence != 0) spoolPath[0] = '\0';
      return kQueued;
    case JournalResult::kFull:
      counters.refusedQueueFull.fetch_add(1, std::memory_order_relaxed);
      return kQueueFull;
    default:
      Report(context->diagnostics, "a write cannot be journaled: %s", cause.c_str());
      counters.refusedSpool.fetch_add(1, std::memory_order_relaxed);
      return kCaptureFailed;
  }
}

}  // namespace bramblewick
