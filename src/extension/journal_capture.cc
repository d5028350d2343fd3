// Journal capture: decide by the primary's status, append with the spool path, count the outcome.
#include "extension/journal_capture.h"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace bramblewick {

namespace {

// Counts the writes each released mirror lost and says so on standard error at the start of
// each overflow episode (a mirror still down overflows again every MaxWrites writes).
void NoteReleasedMirrors(ModuleContext* context, const std::vector<MirrorRelease>& released) {
  MetricsCounters& counters = *context->metrics;
  for (const MirrorRelease& release : released) {
    for (size_t i = 0; i < counters.mirrors.size(); ++i) {
      if (counters.mirrors[i] != release.mirror) continue;
      counters.mirror[i].writesLost.fetch_add(release.writesLost, std::memory_order_relaxed);
      counters.mirror[i].inStep.store(false, std::memory_order_relaxed);
    }
    if (release.firstOfEpisode) {
      Report(context->diagnostics,
             "mirror %s has %llu writes pending, the most Journal MaxWrites allows: its backlog"
             " is released and it lacks those writes until it is resynced (state waiting)",
             release.mirror.c_str(),
             static_cast<unsigned long long>(context->settings.journalMaxWrites));
    }
  }
}

}  // namespace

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
  AppendOutcome outcome;
  ErrorText cause;
  if (context->journal->Append(record, WallClockMs(), &outcome, &cause) != JournalResult::kOk) {
    Report(context->diagnostics, "a write cannot be journaled: %s", cause.text);
    counters.refusedSpool.fetch_add(1, std::memory_order_relaxed);
    return kCaptureFailed;
  }
  counters.writesCaptured.fetch_add(1, std::memory_order_relaxed);
  // Sequence 0: no mirrors, nothing held; the spool file stays the caller's to delete.
  if (outcome.sequence != 0) spoolPath[0] = '\0';
  if (outcome.released.empty()) return kQueued;
  NoteReleasedMirrors(context, outcome.released);
  return kBacklogReleased;
}

}  // namespace bramblewick
