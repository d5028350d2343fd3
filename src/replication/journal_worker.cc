// The per-mirror journal worker. Its loop: Next gives the mirror's oldest pending write; the
// replay leaves out the conditional headers (the primary has judged them); an attempt that ends
// in a retried status is repeated after a pause that doubles up to RetryMax; any other outcome,
// or a body that cannot be read (its "501" line), is Done and the mirror moves on. Nothing ever
// skips a write. Journal failures are reported once and tried again after a pause. A write
// whose outcome at the primary is unknown is not replayed: its paths are copied from the
// primary instead. A waiting mirror is resynced: the position is pinned, the sync engine walks
// primary and mirror and copies each differing path under the path locks, the writes after the
// pin are replayed, and the paths they touched are checked once more (a MOVE whose source the
// walk had not reached yet, whose destination it had passed, leaves the destination to copy).
// A journal shared by several hosts lets one host at a time replay the mirror; elsewhere the
// worker only waits for it to come its way.
#include "replication/journal_worker.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "extension/path_locks.h"
#include "platform/clock.h"
#include "replication/replay_policy.h"
#include "sync/tree.h"

namespace bramblewick {

namespace {

// How long an idle worker waits before asking the journal again.
constexpr int kIdlePollMs = 20;
// The pause after a journal failure before the worker tries again.
constexpr int kJournalFailurePauseMs = 1000;
// How often the stored state and resync requests are looked at.
constexpr int64_t kStatePollMs = 1000;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The paths a write changes, as the tree walk names them: its URL's and its Destination's.
std::set<std::string> PathsOf(const RequestRecord& request) {
  std::set<std::string> paths;
  for (const PathLock& lock :
       LockSetFor(request.method.c_str(), request.url.c_str(), request.rawHeaders.c_str())) {
    if (lock.mode == PathLockMode::kExclusive) paths.insert(lock.path);
  }
  return paths;
}

// The paths a copy made equal: copied, created, deleted, or given properties.
uint64_t Copied(const CopyReport& report) {
  return report.filesCopied + report.collectionsCreated + report.pathsDeleted +
         report.propertiesUpdated;
}

// "/b" below "/a" is "/a/b"; "/" is the root itself.
std::string Below(const std::string& root, const std::string& path) {
  if (path == "/") return root;
  if (root == "/") return path;
  std::string joined = root;
  joined.append(path);
  return joined;
}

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
  mirrorSocket_.Interrupt();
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

MirrorMetrics* JournalWorker::Counters() const {
  // The counters know the mirrors from entry 1 on.
  if (metrics_ == nullptr || serverIndex_ - 1 >= metrics_->mirrors.size()) return nullptr;
  return &metrics_->mirror[serverIndex_ - 1];
}

DavServer JournalWorker::Server(uint32_t index) const {
  DavServer server;
  server.entry = settings_->servers[index];
  // Without the module's pool, a resync keeps its connections in one of its own: it sends
  // thousands of requests to the same two servers.
  server.pool = pool_ != nullptr ? pool_ : &resyncPool_;
  // The mirror's socket is published apart: a streamed copy sends to it while reading the
  // primary.
  server.watch = index == 0 ? &resyncWatch_ : &mirrorWatch_;
  const ServerLogin& login = settings_->logins[index];
  if (login.user[0] != '\0') server.auth = ServerAuth(login.user, login.password);
  return server;
}

bool JournalWorker::ChangeState(MirrorState state, const char* why, uint64_t* pin) {
  ErrorText cause;
  if (journal_->SetMirrorState(mirror_, state, pin, &cause) != JournalResult::kOk) {
    Report(diagnostics_, "mirror %s: %s", mirror_.c_str(), cause.text);
    return false;
  }
  Report(diagnostics_, "mirror %s: state %s -> %s: %s", mirror_.c_str(), MirrorStateText(state_),
         MirrorStateText(state), why);
  state_ = state;
  if (MirrorMetrics* counters = Counters()) {
    counters->state.store(static_cast<int>(state));
    counters->inStep.store(state == MirrorState::kInStep);
  }
  return true;
}

void JournalWorker::LookAtState(bool now) {
  int64_t at = SteadyMs();
  bool lookAtBacklog = now || at - lookedAtMs_ >= kStatePollMs;
  if (!lookAtBacklog && at - requestsLookedAtMs_ < journal_->ResyncRequestPollMs()) return;
  if (lookAtBacklog) lookedAtMs_ = at;
  requestsLookedAtMs_ = at;
  ErrorText cause;
  MirrorBacklog backlog;
  if (lookAtBacklog && journal_->Backlog(mirror_, &backlog, &cause) == JournalResult::kOk &&
      backlog.state == MirrorState::kWaiting && state_ != MirrorState::kWaiting) {
    // A release by an append (its line was said there), during a resync too.
    state_ = MirrorState::kWaiting;
    reason_ = kResyncBacklog;
    writtenSincePin_.clear();
  }
  bool requested = false;
  // A mirror already waiting changes no state: its resync is simply due now.
  if (journal_->TakeResyncRequest(mirror_, &requested, &cause) == JournalResult::kOk && requested &&
      (state_ == MirrorState::kWaiting ||
       ChangeState(MirrorState::kWaiting, "a resync was asked for"))) {
    reason_ = kResyncRequested;
    resyncDueMs_ = 0;
    failedResyncs_ = 0;
    writtenSincePin_.clear();
  }
}

bool JournalWorker::RepairPaths(const std::set<std::string>& paths, std::string* error) {
  DavServer primary = Server(0);
  DavServer mirror = Server(serverIndex_);
  CompareOptions compare;
  compare.content = true;
  CopyOptions copy;
  copy.spoolDirectory = settings_->spoolDirectory;
  copy.lockPath = lockPath_;
  uint64_t repaired = 0;
  bool good = true;
  for (const std::string& path : paths) {
    std::vector<Difference> still;
    if (!RecheckPath(primary, mirror, compare, path, &still, error)) return false;
    if (!still.empty()) {
      DavTree mirrorTree;
      DavEntry entry;
      int found = StatPath(mirror, "/", path, &entry, error);
      if (found < 0) return false;
      if (found == 1) mirrorTree[path] = entry;
      CopyReport report;
      if (!RepairDifferences(primary, mirror, mirrorTree, still, copy, &report)) {
        *error = report.failures.front();
        good = false;
      }
      ++repaired;
    }
    // A collection is made equal with all it holds (a MOVE or COPY of a tree names only its top).
    DavEntry onPrimary;
    int found = StatPath(primary, "/", path, &onPrimary, error);
    if (found < 0) return false;
    if (found == 1 && onPrimary.collection && path != "/") {
      CopyOptions tree = copy;
      tree.rootPath = path;
      tree.lockPath = [this, path](const std::string& below) {
        return lockPath_ ? lockPath_(Below(path, below)) : nullptr;
      };
      CopyReport report;
      if (!MakeMirrorEqual(primary, mirror, tree, &report, error)) good = false;
      repaired += Copied(report);
    }
  }
  if (MirrorMetrics* counters = Counters()) counters->resyncPathsCopied.fetch_add(repaired);
  return good;
}

void JournalWorker::FailResync(const std::string& error) {
  char why[kErrorTextCapacity];
  std::snprintf(why, sizeof why, "the resync failed: %s", error.c_str());
  ChangeState(MirrorState::kWaiting, why);
  reason_ = kResyncRetry;
  writtenSincePin_.clear();
}

bool JournalWorker::Resync(StopSignal& stop) {
  DavServer primary = Server(0);
  DavServer mirror = Server(serverIndex_);
  // Both must answer PROPFIND first; until then the mirror stays waiting, said once per cause
  // (a mirror down, a primary whose login the Credentials file lacks).
  DavEntry root;
  std::string error;
  for (DavServer* server : {&mirror, &primary}) {
    if (StatPath(*server, "/", "/", &root, &error) == 1) continue;
    if (error != unreadable_ && !stop.StopRequested()) {
      Report(diagnostics_, "mirror %s stays waiting: %s cannot be read: %s", mirror_.c_str(),
             server == &primary ? "the primary" : "the mirror", error.c_str());
      unreadable_ = error;
    }
    return false;
  }
  unreadable_.clear();
  static const char* const kWhy[kResyncReasonCount] = {
      "waiting at start (new to the journal, or left waiting)", "its backlog was released",
      "a resync was asked for", "an earlier resync failed"};
  char why[256];
  std::snprintf(why, sizeof why, "the mirror answers; %s", kWhy[reason_]);
  uint64_t pin = 0;
  if (!ChangeState(MirrorState::kResyncing, why, &pin)) return false;
  if (MirrorMetrics* counters = Counters()) counters->resyncs[reason_].fetch_add(1);
  writtenSincePin_.clear();
  CopyOptions copy;
  copy.lockPath = lockPath_;
  copy.spoolDirectory = settings_->spoolDirectory;
  CopyReport report;
  bool equal = MakeMirrorEqual(primary, mirror, copy, &report, &error);
  if (MirrorMetrics* counters = Counters()) counters->resyncPathsCopied.fetch_add(Copied(report));
  // A stop leaves it resyncing: the next start makes it waiting again.
  if (!equal && stop.StopRequested()) return false;
  if (!equal) {
    FailResync(error);
    return false;
  }
  // Still resyncing: Run replays the writes after the pin, then checks the paths they touched.
  return true;
}

void JournalWorker::Run(StopSignal& stop) {
  uint32_t failedAttempts = 0;
  bool journalFailing = false;
  JournalWrite write;
  resyncWatchState_.stop = &stop;
  resyncWatch_ = MakeStopWatch(&resyncWatchState_);
  mirrorWatchState_.stop = &stop;
  mirrorWatch_ = MakeStopWatch(&mirrorWatchState_);
  bool here = false;  // this process replays the mirror (a shared journal's lease)
  while (!stop.StopRequested()) {
    ErrorText cause;
    if (!journal_->ReplaysHere(mirror_)) {
      here = false;
      stop.SleepFor(kIdlePollMs * 5);
      continue;
    }
    if (!here) {
      // Taken up here (at start, or from another host): the stored state is the truth, and a
      // resync that another host had begun is begun again, since its walk may not be done.
      here = true;
      failedAttempts = 0;
      writtenSincePin_.clear();
      MirrorBacklog backlog;
      if (journal_->Backlog(mirror_, &backlog, &cause) != JournalResult::kOk) {
        here = false;
        stop.SleepFor(kJournalFailurePauseMs);
        continue;
      }
      state_ = backlog.state;
      if (state_ == MirrorState::kResyncing) {
        ChangeState(MirrorState::kWaiting, "its resync was cut short");
        reason_ = kResyncRetry;
      }
    }
    LookAtState(false);
    if (state_ == MirrorState::kWaiting) {
      journal_->SkipWaiting(mirror_, &cause);
      if (SteadyMs() < resyncDueMs_) {
        stop.SleepFor(kIdlePollMs * 5);
        continue;
      }
      if (!Resync(stop)) {
        ++failedResyncs_;
        resyncDueMs_ = SteadyMs() + static_cast<int64_t>(RetryPauseMs(
                                        failedResyncs_, settings_->journalRetryMaxSeconds));
      } else {
        failedResyncs_ = 0;
      }
      continue;
    }
    JournalResult next = journal_->Next(mirror_, &write, &cause);
    if (next == JournalResult::kEmpty) {
      if (state_ == MirrorState::kResyncing) {
        // Caught up with the pin: the paths written since it are checked once more.
        std::string error;
        if (!RepairPaths(writtenSincePin_, &error)) {
          if (stop.StopRequested()) return;
          FailResync(error);
          continue;
        }
        writtenSincePin_.clear();
        MirrorMetrics* counters = Counters();
        if (ChangeState(MirrorState::kInStep, "the resync is done") && counters != nullptr) {
          counters->lastResyncMs.store(WallClockMs());
        }
        continue;
      }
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
    if (state_ == MirrorState::kResyncing) {
      std::set<std::string> paths = PathsOf(write.request);
      writtenSincePin_.insert(paths.begin(), paths.end());
    }
    bool finished = false;
    if (write.outcomeUnknown) {
      // Nobody knows what the primary made of it: its paths are copied from the primary.
      std::string error;
      finished = RepairPaths(PathsOf(write.request), &error);
      if (!finished) {
        Report(diagnostics_,
               "mirror %s: write %llu's outcome at the primary is unknown and its"
               " paths cannot be copied yet: %s",
               mirror_.c_str(), static_cast<unsigned long long>(write.sequence), error.c_str());
      }
    } else {
      std::string& headers = write.request.rawHeaders;
      headers.resize(StripConditionalHeaders(headers.data()));
      if (!Attempt(write, stop, &finished)) return;
    }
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
