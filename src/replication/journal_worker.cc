// The per-mirror journal worker. Its loop: Next gives the mirror's oldest pending write; the
// replay leaves out the conditional headers (the primary has judged them); an attempt that ends
// in a retried status is repeated after a pause that doubles up to RetryMax; any other outcome,
// or a body that cannot be read (its "501" line), is Done and the mirror moves on. Nothing ever
// skips a write. Journal failures are reported once and tried again after a pause.
#include "replication/journal_worker.h"

#include <cstdio>

#include "replication/replay_policy.h"

namespace bramblewick {

namespace {

// How long an idle worker waits before asking the journal again.
constexpr int kIdlePollMs = 20;
// The pause after a journal failure before the worker tries again.
constexpr int kJournalFailurePauseMs = 1000;

}  // namespace

JournalWorker::JournalWorker(Journal* journal, const Settings* settings, uint32_t serverIndex,
                             ActivityLog* log, MetricsCounters* metrics, DiagnosticSink diagnostics)
    : journal_(journal),
      settings_(settings),
      serverIndex_(serverIndex),
      mirror_(settings->servers[serverIndex]),
      log_(log),
      metrics_(metrics),
      diagnostics_(diagnostics),
      login_(settings->logins[serverIndex].user, settings->logins[serverIndex].password) {}

JournalWorker::~JournalWorker() { Stop(); }

bool JournalWorker::Start(ErrorText* cause) {
  return thread_.Start([this](StopSignal& stop) { Run(stop); }, cause);
}

void JournalWorker::RequestStop() {
  if (!thread_.Owned()) return;
  thread_.RequestStop();
  exchangeSocket_.Interrupt();
}

void JournalWorker::Stop() {
  RequestStop();
  thread_.Join();
}

bool JournalWorker::Running() const { return thread_.Owned(); }

bool JournalWorker::Attempt(JournalWrite& write, StopSignal& stop, bool* finished) {
  const RequestRecord& record = write.request;
  std::FILE* body = nullptr;
  if (record.spoolPath[0] != '\0') {
    body = std::fopen(record.spoolPath, "rb");
    if (body == nullptr) {
      LogUnreadableBody(log_, record);
      *finished = true;
      return true;
    }
  }
  const char(&entry)[kServerCapacity] = settings_->servers[serverIndex_];
  int32_t status = 0;
  ErrorText cause;
  bool completed =
      ReplayOnce(entry, record, body, pool_, exchangeSocket_, stop, &status, &cause, &login_);
  if (body != nullptr) std::fclose(body);
  if (!completed) return false;
  LogReplay(log_, entry, record, status);
  health_.Note(entry, status, cause, diagnostics_);
  // The counters know the mirrors from entry 1 on.
  if (metrics_ != nullptr) metrics_->CountReplay(serverIndex_ - 1, status);
  *finished = !ShouldRetryReplay(status);
  return true;
}

void JournalWorker::Run(StopSignal& stop) {
  uint32_t failedAttempts = 0;
  bool journalFailing = false;
  JournalWrite write;
  while (!stop.StopRequested()) {
    ErrorText cause;
    JournalResult next = journal_->Next(mirror_, &write, &cause);
    if (next == JournalResult::kEmpty) {
      stop.SleepFor(kIdlePollMs);
      continue;
    }
    if (next != JournalResult::kOk) {
      if (!journalFailing) Report(diagnostics_, "mirror %s: %s", mirror_.c_str(), cause.text);
      journalFailing = true;
      stop.SleepFor(kJournalFailurePauseMs);
      continue;
    }
    journalFailing = false;
    StripConditionalHeaders(write.request.rawHeaders);
    bool finished = false;
    if (!Attempt(write, stop, &finished)) return;
    if (!finished) {
      ++failedAttempts;
      stop.SleepFor(
          static_cast<int>(RetryPauseMs(failedAttempts, settings_->journalRetryMaxSeconds)));
      continue;
    }
    failedAttempts = 0;
    if (journal_->Done(mirror_, write.sequence, &cause) != JournalResult::kOk) {
      Report(diagnostics_, "mirror %s: %s", mirror_.c_str(), cause.text);
      stop.SleepFor(kJournalFailurePauseMs);
    }
  }
}

}  // namespace bramblewick
