// The journal in one SQLite database in WAL mode. Rows of `writes` hold the writes some mirror
// has not finished, sequences (min position, last sequence] without gaps, each with its outcome
// (replayable, pending, retired, unknown); `mirrors` holds each mirror's position and state;
// `resync_requests` the resyncs asked for from outside; `state` keeps the newest sequence removed
// so that numbers are never reused once the table is empty. Appends from several threads are
// gathered into one transaction by a leader while the others wait (group commit); an outcome
// mark waits for no commit: it is queued and carried by the next transaction of any kind.
// Checkpoints, which write and sync the database file, run on a thread of their own with a
// connection of their own, so a commit on the request path does not wait for them.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "journal/journal.h"
#include "platform/directory.h"
#include "platform/files.h"
#include "platform/thread.h"

namespace bramblewick {

namespace {

constexpr int kBusyTimeoutMs = 5000;  // waits out a reader such as the sqlite3 shell
// The WAL file is cut back to this size after a checkpoint, so a burst leaves no large file.
constexpr const char* kWalSizeLimit = "PRAGMA journal_size_limit=4194304";
// The checkpoint thread is woken each time the WAL grows by this many pages.
constexpr int kCheckpointPages = 1000;
// Under a steady stream of commits a background checkpoint rarely catches the WAL's very end, so
// the WAL is not reused and grows; at this size the committing thread finishes the checkpoint
// itself, with most pages already copied by the checkpoint thread.
constexpr int kInlineCheckpointPages = 8000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS writes(sequence INTEGER PRIMARY KEY, captured INTEGER NOT NULL,"
    " method TEXT NOT NULL, url TEXT NOT NULL, version TEXT NOT NULL, headers TEXT NOT NULL,"
    " spool TEXT NOT NULL, outcome INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS mirrors(name TEXT PRIMARY KEY, position INTEGER NOT NULL,"
    " state TEXT NOT NULL DEFAULT 'in step') WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS state(key TEXT PRIMARY KEY, value INTEGER NOT NULL)"
    " WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS resync_requests(mirror TEXT PRIMARY KEY, requested INTEGER NOT"
    " NULL) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO state VALUES('last_sequence', 0);";
// Journals made before write-ahead capture lack the outcome column; their rows are replayable.
constexpr const char* kAddOutcomeColumn =
    "ALTER TABLE writes ADD COLUMN outcome INTEGER NOT NULL DEFAULT 0";

// The stored values of a row's outcome.
constexpr int kRowReplayable = 0;
constexpr int kRowPending = 1;
constexpr int kRowRetired = 2;
constexpr int kRowUnknown = 3;
// Journals made before mirrors had a state lack the column; their mirrors were all in step.
constexpr const char* kAddStateColumn =
    "ALTER TABLE mirrors ADD COLUMN state TEXT NOT NULL DEFAULT 'in step'";

constexpr const char* kInStepText = "in step";

MirrorState StateFromText(const unsigned char* text) {
  const char* state = reinterpret_cast<const char*>(text);
  if (state == nullptr) return MirrorState::kWaiting;
  if (std::strcmp(state, kInStepText) == 0) return MirrorState::kInStep;
  if (std::strcmp(state, "resyncing") == 0) return MirrorState::kResyncing;
  return MirrorState::kWaiting;  // anything else counts as lacking writes
}

// Owns one prepared statement and finalizes it.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Prepare(sqlite3* db, const char* sql) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) ==
           SQLITE_OK;
  }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// Resets a statement and clears its bindings when it goes out of scope.
class Use {
 public:
  explicit Use(const Statement& statement) : statement_(statement.get()) {}
  ~Use() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* operator*() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

// Copies column `column` into a text field.
void CopyColumn(sqlite3_stmt* statement, int column, std::string* field) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  int length = sqlite3_column_bytes(statement, column);
  if (text == nullptr || length < 0) length = 0;
  field->assign(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

// Copies column `column` into a fixed field; false when it does not fit.
template <size_t kCapacity>
bool CopyColumn(sqlite3_stmt* statement, int column, char (&field)[kCapacity]) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  int length = sqlite3_column_bytes(statement, column);
  if (text == nullptr) length = 0;
  if (length < 0 || static_cast<size_t>(length) >= kCapacity) return false;
  std::memcpy(field, text, static_cast<size_t>(length));
  field[length] = '\0';
  return true;
}

class SqliteJournal final : public Journal {
 public:
  explicit SqliteJournal(const JournalOptions& options)
      : path_(JoinPath(options.directory, kJournalFileName)),
        configured_(options.mirrors),
        maxWrites_(options.maxWrites),
        sync_(options.sync),
        deleteSpool_(options.deleteSpool),
        diagnostics_(options.diagnostics) {
    if (!deleteSpool_) deleteSpool_ = [](const std::string& path) { DeleteFile(path.c_str()); };
  }

  ~SqliteJournal() override {
    {
      // A clean stop leaves no write pending whose outcome was given.
      std::lock_guard<std::mutex> lock(dbMutex_);
      ErrorText ignored;
      std::vector<std::string> spools;
      if (begin_ != nullptr && FlushMarks(&spools, &ignored)) DeleteSpools(spools);
    }
    {
      std::lock_guard<std::mutex> lock(checkpointMutex_);
      stopCheckpoints_ = true;
    }
    checkpointWake_.notify_one();
    checkpointer_.Stop();
    // Statements first: a connection with unfinalized statements does not close.
    insert_.reset();
    selectNext_.reset();
    selectCaptured_.reset();
    updatePosition_.reset();
    selectSpoolUpTo_.reset();
    deleteUpTo_.reset();
    updateLast_.reset();
    selectSpool_.reset();
    markOutcome_.reset();
    selectReplayable_.reset();
    begin_.reset();
    commit_.reset();
    sqlite3_close(db_);
  }

  bool Open(ErrorText* cause);

  JournalResult Append(const RequestRecord& request, int64_t captureTimeMs, AppendOutcome* outcome,
                       ErrorText* cause) override {
    return Enter(false, request, captureTimeMs, outcome, cause);
  }
  JournalResult AppendPending(const RequestRecord& request, int64_t captureTimeMs,
                              AppendOutcome* outcome, ErrorText* cause) override {
    return Enter(true, request, captureTimeMs, outcome, cause);
  }
  JournalResult MarkOutcome(uint64_t sequence, WriteOutcome outcome, ErrorText* cause) override;
  uint64_t PendingOutcomes() const override { return pendingCount_.load(); }
  JournalResult SetMirrorState(const std::string& mirror, MirrorState state, uint64_t* pin,
                               ErrorText* cause) override;
  JournalResult SkipWaiting(const std::string& mirror, ErrorText* cause) override;
  JournalResult TakeResyncRequest(const std::string& mirror, bool* requested,
                                  ErrorText* cause) override;
  // A request is looked for only after another connection committed (data_version), so a
  // look costs one pragma.
  int64_t ResyncRequestPollMs() const override { return 50; }
  JournalResult Next(const std::string& mirror, JournalWrite* write, ErrorText* cause) override;
  JournalResult Done(const std::string& mirror, uint64_t sequence, ErrorText* cause) override;
  JournalResult Backlog(const std::string& mirror, MirrorBacklog* backlog,
                        ErrorText* cause) override;
  uint64_t MaxPending() const override { return maxPending_.load(); }
  uint64_t TotalPending() const override { return totalPending_.load(); }
  JournalResult SpoolPaths(std::vector<std::string>* paths, ErrorText* cause) override;

 private:
  // One caller of Append or AppendPending waiting for its commit. Its fields other than wake
  // are guarded by appendMutex_ while it is in waiting_ or a batch.
  struct PendingAppend {
    bool pending = false;  // AppendPending
    const RequestRecord* request = nullptr;
    int64_t captureTimeMs = 0;
    JournalResult result = JournalResult::kError;
    AppendOutcome outcome;
    ErrorText cause;
    bool finished = false;  // a batch has committed it, or failed
    std::condition_variable wake;
  };

  // An outcome mark not yet committed: its row is still pending in the database.
  struct QueuedMark {
    uint64_t sequence = 0;
    int value = 0;  // the row's new outcome
  };

  // Queues one append for the next batch and waits until a batch has committed it.
  JournalResult Enter(bool pending, const RequestRecord& request, int64_t captureTimeMs,
                      AppendOutcome* outcome, ErrorText* cause);
  // Writes the queued outcome marks into the open transaction, moving them into *applied, and
  // takes their rows off pending_. db_ held. After a rollback RestoreMarks puts them back.
  bool ApplyMarks(std::vector<QueuedMark>* applied);
  void RestoreMarks(std::vector<QueuedMark>* applied);
  // Commits the queued outcome marks in a transaction of their own (none queued: nothing to
  // do), with the removal of the rows no mirror needs now (spool paths appended to *spools).
  // db_ held; on failure they stay queued.
  bool FlushMarks(std::vector<std::string>* spools, ErrorText* cause);
  // Whether the mark of `sequence` is queued and not yet committed.
  bool MarkQueued(uint64_t sequence) {
    std::lock_guard<std::mutex> lock(marksMutex_);
    return std::any_of(marks_.begin(), marks_.end(),
                       [sequence](const QueuedMark& mark) { return mark.sequence == sequence; });
  }
  bool MarksQueued() {
    std::lock_guard<std::mutex> lock(marksMutex_);
    return !marks_.empty();
  }
  // The newest sequence with no pending write at or before it. db_ held.
  uint64_t Settled() const {
    return pending_.empty() ? lastSequence_ : std::min(lastSequence_, *pending_.begin() - 1);
  }
  // Stores a mirror's new position and state in a transaction of its own, removing the rows no
  // mirror needs now (their spool paths appended to *spools). db_ held; on failure nothing
  // changed, memory included.
  bool MoveMirror(const std::string& name, uint64_t position, MirrorState state,
                  std::vector<std::string>* spools, ErrorText* cause);

  // One configured mirror as the journal keeps it in memory, matching its row.
  struct Mirror {
    uint64_t position = 0;  // last sequence finished, or released past
    MirrorState state = MirrorState::kInStep;
    bool releasedSinceDone = false;  // not stored: a release since its last finished write
  };

  // "journal <path>: <what>" into *cause.
  void Fail(ErrorText* cause, const char* format, ...) const __attribute__((format(printf, 3, 4)));
  // "journal <path>: <SQLite's message>" into *cause; db_ must be held.
  void FailSqlite(ErrorText* cause) const {
    Fail(cause, "%s", db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
  }
  bool Execute(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == 0; }
  // Statements prepared once: sqlite3_exec would parse the text again on every transaction.
  bool Begin() { return Step(*begin_); }
  bool Commit() { return Step(*commit_); }
  bool Step(const Statement& statement) {
    Use use(statement);
    return sqlite3_step(*use) == SQLITE_DONE;
  }
  void Rollback() { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }
  // Stores a mirror's position and state. Within a transaction; db_ held.
  bool StoreMirror(const std::string& name, const Mirror& mirror);
  // Removes the rows up to `upTo` (every mirror has finished them), appending their spool paths
  // to *spools; when that leaves no row (`upTo` reaches `newest`, the newest sequence stored),
  // keeps `upTo` in the state row as the last sequence. Within a transaction; db_ held.
  bool RemoveUpTo(uint64_t upTo, uint64_t newest, std::vector<std::string>* spools);
  // The smallest configured position, or lastSequence_ with no mirrors, and never past a pending
  // write: the rows up to it may go. db_ held.
  uint64_t LowestPosition() const;
  // Refreshes the counters that MaxPending and TotalPending read. db_ held.
  void PublishCounts();
  // Commits a batch of appends in one transaction, releasing the mirrors that have no room, and
  // fills in their results. Appends to *spools the spool files of the rows no mirror needs now.
  void CommitBatch(const std::vector<PendingAppend*>& batch, std::vector<std::string>* spools);
  // Called by SQLite after each commit on db_ with the pages now in the WAL.
  static int AfterCommit(void* self, sqlite3* db, const char* name, int pages);
  // The checkpoint thread: a passive checkpoint on its own connection each time it is woken.
  void CheckpointLoop();
  // The configured mirror called name, or null with *cause set. db_ held.
  Mirror* FindMirror(const std::string& name, ErrorText* cause) {
    auto found = mirrors_.find(name);
    if (found != mirrors_.end()) return &found->second;
    Fail(cause, "no mirror %s", name.c_str());
    return nullptr;
  }
  // No replayable, pending or unknown write strictly between the two sequences. db_ held.
  bool OnlyRetiredBetween(uint64_t after, uint64_t before) {
    if (before <= after + 1) return true;
    Use use(*selectReplayable_);
    return sqlite3_bind_int64(*use, 1, static_cast<sqlite3_int64>(after)) == SQLITE_OK &&
           sqlite3_bind_int64(*use, 2, static_cast<sqlite3_int64>(before)) == SQLITE_OK &&
           sqlite3_step(*use) == SQLITE_DONE;
  }
  // Adds the state column to a journal made before it existed. db_ held.
  bool AddStateColumnIfMissing();
  void DeleteSpools(const std::vector<std::string>& spools) const {
    for (const std::string& spool : spools) {
      if (!spool.empty()) deleteSpool_(spool);
    }
  }

  const std::string path_;
  const std::vector<std::string> configured_;
  const uint64_t maxWrites_;
  const JournalSync sync_;
  SpoolDeleter deleteSpool_;
  const DiagnosticSink diagnostics_;

  std::mutex dbMutex_;  // guards db_, the statements, mirrors_ and lastSequence_
  sqlite3* db_ = nullptr;
  std::map<std::string, Mirror> mirrors_;  // the configured mirrors, as stored
  // Per mirror: the data_version at its last look for a resync request. Another connection
  // (bramblewick-sync) records requests, and that changes data_version.
  std::map<std::string, int64_t> requestsLookedAt_;
  uint64_t lastSequence_ = 0;   // the newest committed write's sequence
  std::set<uint64_t> pending_;  // sequences stored as pending: not marked, or the mark queued
  std::unique_ptr<Statement> insert_, selectNext_, selectCaptured_, updatePosition_,
      selectSpoolUpTo_, deleteUpTo_, updateLast_, selectSpool_, markOutcome_, selectReplayable_,
      begin_, commit_;

  std::mutex marksMutex_;          // guards unmarked_ and marks_; taken after dbMutex_, if both
  std::set<uint64_t> unmarked_;    // committed as pending, and MarkOutcome not yet called
  std::vector<QueuedMark> marks_;  // given by MarkOutcome, for the next transaction to store
  std::atomic<uint64_t> pendingCount_{0};  // unmarked_.size()

  std::atomic<uint64_t> maxPending_{0};    // lastSequence_ - lowest position
  std::atomic<uint64_t> totalPending_{0};  // rows held

  std::mutex appendMutex_;  // guards waiting_ and committing_; never held across a commit
  std::vector<PendingAppend*> waiting_;  // appends not yet taken into a batch, oldest first
  bool committing_ = false;              // a leader is committing a batch

  std::mutex checkpointMutex_;  // guards checkpointWanted_ and stopCheckpoints_
  std::condition_variable checkpointWake_;
  bool checkpointWanted_ = false;
  bool stopCheckpoints_ = false;
  int wokenAtPages_ = 0;          // guarded by dbMutex_: the WAL's size at the last wake-up
  StoppableThread checkpointer_;  // declared last: stopped before the members it uses go
};

void SqliteJournal::Fail(ErrorText* cause, const char* format, ...) const {
  char what[kErrorTextCapacity];
  va_list arguments;
  va_start(arguments, format);
  int written = std::vsnprintf(what, sizeof what, format, arguments);
  va_end(arguments);
  if (written < 0) what[0] = '\0';
  SetErrorText(cause, "journal %s: %s", path_.c_str(), what);
}

int SqliteJournal::AfterCommit(void* self, sqlite3* db, const char* name, int pages) {
  auto* journal = static_cast<SqliteJournal*>(self);
  // A WAL that started over is smaller than at the last wake-up.
  if (pages < journal->wokenAtPages_) journal->wokenAtPages_ = 0;
  if (pages >= kInlineCheckpointPages) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= journal->wokenAtPages_ + kCheckpointPages) {
    // Once per kCheckpointPages of growth, not after every commit: checkpoints back to back,
    // each with its syncs, slowed a mirror's catch-up by about a sixth.
    journal->wokenAtPages_ = pages;
    {
      std::lock_guard<std::mutex> lock(journal->checkpointMutex_);
      journal->checkpointWanted_ = true;
    }
    journal->checkpointWake_.notify_one();
  }
  return SQLITE_OK;
}

void SqliteJournal::CheckpointLoop() {
  sqlite3* db = nullptr;
  bool open = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                              nullptr) == SQLITE_OK;
  if (open) sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // A connection looks at the WAL only once it has read the database.
  open = open && sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                              nullptr) == SQLITE_OK;
  if (!open) {
    Report(diagnostics_,
           "journal %s: the checkpoint connection cannot be opened: %s; commits checkpoint the"
           " WAL themselves",
           path_.c_str(), db != nullptr ? sqlite3_errmsg(db) : "out of memory");
  }
  std::unique_lock<std::mutex> lock(checkpointMutex_);
  while (!stopCheckpoints_) {
    checkpointWake_.wait(lock, [this] { return stopCheckpoints_ || checkpointWanted_; });
    if (stopCheckpoints_) break;
    checkpointWanted_ = false;
    lock.unlock();
    // Without its own connection the commits still checkpoint, at kInlineCheckpointPages.
    if (open) sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
  }
  sqlite3_close(db);
}

bool SqliteJournal::AddStateColumnIfMissing() {
  Statement probe, probeOutcome;
  return (probe.Prepare(db_, "SELECT state FROM mirrors LIMIT 0") || Execute(kAddStateColumn)) &&
         (probeOutcome.Prepare(db_, "SELECT outcome FROM writes LIMIT 0") ||
          Execute(kAddOutcomeColumn));
}

bool SqliteJournal::Open(ErrorText* cause) {
  std::lock_guard<std::mutex> lock(dbMutex_);
  std::set<std::string> unique(configured_.begin(), configured_.end());
  if (unique.size() != configured_.size()) {
    Fail(cause, "a mirror is configured twice");
    return false;
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    FailSqlite(cause);
    return false;
  }
  sqlite3_extended_result_codes(db_, 0);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // journal_mode answers with the mode now in force; a file that is not a database fails here.
  sqlite3_stmt* mode = nullptr;
  bool read = sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &mode, nullptr) == SQLITE_OK &&
              sqlite3_step(mode) == SQLITE_ROW;
  const unsigned char* inForce = read ? sqlite3_column_text(mode, 0) : nullptr;
  bool wal = inForce != nullptr && std::strcmp(reinterpret_cast<const char*>(inForce), "wal") == 0;
  if (!wal) {
    if (read) {
      Fail(cause, "WAL mode is not available");
    } else {
      FailSqlite(cause);
    }
  }
  sqlite3_finalize(mode);
  if (!wal) return false;
  const char* synchronous =
      sync_ == JournalSync::kFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
  if (!Execute(synchronous) || !Execute(kWalSizeLimit) || !Execute(kSchema) ||
      !AddStateColumnIfMissing()) {
    FailSqlite(cause);
    return false;
  }
  // Replaces SQLite's own checkpoint after commits (every 1000 pages, on the committing thread).
  sqlite3_wal_hook(db_, &SqliteJournal::AfterCommit, this);
  ErrorText threadCause;
  if (!checkpointer_.Start([this](StopSignal&) { CheckpointLoop(); }, &threadCause)) {
    Fail(cause, "the checkpoint thread cannot be started: %s", threadCause.text);
    return false;
  }

  auto prepare = [this](std::unique_ptr<Statement>* statement, const char* sql) {
    *statement = std::make_unique<Statement>();
    return (*statement)->Prepare(db_, sql);
  };
  if (!prepare(&begin_, "BEGIN IMMEDIATE") || !prepare(&commit_, "COMMIT") ||
      !prepare(&insert_,
               "INSERT INTO writes(sequence, captured, method, url, version, headers, spool,"
               " outcome) VALUES(?, ?, ?, ?, ?, ?, ?, ?)") ||
      !prepare(&selectNext_,
               "SELECT sequence, captured, method, url, version, headers, spool, outcome FROM"
               " writes WHERE sequence > ? AND outcome <> 2 ORDER BY sequence LIMIT 1") ||
      !prepare(&markOutcome_,
               "UPDATE writes SET outcome = ?2, spool = CASE WHEN ?2 = 0 THEN spool ELSE '' END"
               " WHERE sequence = ?1 AND outcome = 1") ||
      !prepare(&selectReplayable_,
               "SELECT 1 FROM writes WHERE sequence > ? AND sequence < ? AND outcome <> 2"
               " LIMIT 1") ||
      !prepare(&selectCaptured_, "SELECT captured FROM writes WHERE sequence = ?") ||
      !prepare(&updatePosition_,
               "INSERT INTO mirrors(name, position, state) VALUES(?, ?, ?) ON CONFLICT(name)"
               " DO UPDATE SET position = excluded.position, state = excluded.state") ||
      !prepare(&selectSpoolUpTo_, "SELECT spool FROM writes WHERE sequence <= ?") ||
      !prepare(&deleteUpTo_, "DELETE FROM writes WHERE sequence <= ?") ||
      !prepare(&updateLast_,
               "UPDATE state SET value = max(value, ?) WHERE key = 'last_sequence'") ||
      !prepare(&selectSpool_, "SELECT spool FROM writes WHERE spool <> ''")) {
    FailSqlite(cause);
    return false;
  }

  // The last sequence, and the positions and states of the mirrors the journal knows.
  std::map<std::string, Mirror> known;
  {
    Statement last, mirrors;
    if (!last.Prepare(db_,
                      "SELECT max(value, coalesce((SELECT max(sequence) FROM writes), 0))"
                      " FROM state WHERE key = 'last_sequence'") ||
        !mirrors.Prepare(db_, "SELECT name, position, state FROM mirrors")) {
      FailSqlite(cause);
      return false;
    }
    if (sqlite3_step(last.get()) != SQLITE_ROW) {
      FailSqlite(cause);
      return false;
    }
    lastSequence_ = static_cast<uint64_t>(sqlite3_column_int64(last.get(), 0));
    int step;
    while ((step = sqlite3_step(mirrors.get())) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(mirrors.get(), 0);
      const unsigned char* state = sqlite3_column_text(mirrors.get(), 2);
      Mirror& mirror = known[name != nullptr ? reinterpret_cast<const char*>(name) : ""];
      mirror.position = static_cast<uint64_t>(sqlite3_column_int64(mirrors.get(), 1));
      mirror.state = StateFromText(state);
    }
    if (step != SQLITE_DONE) {
      FailSqlite(cause);
      return false;
    }
  }

  // New mirrors start at the end, waiting; a resync cut short waits again; writes left pending
  // have an unknown outcome (their spool files are the sweep's orphans); dropped mirrors lose
  // their position; rows every remaining mirror has finished go, all in one transaction.
  std::vector<std::string> spools;
  bool stored = Begin() && Execute("UPDATE writes SET outcome = 3, spool = '' WHERE outcome = 1");
  if (stored) {
    for (const std::string& name : configured_) {
      auto found = known.find(name);
      Mirror& mirror = mirrors_[name];
      if (found != known.end()) {
        mirror = found->second;
        mirror.position = std::min(mirror.position, lastSequence_);
        if (mirror.state != MirrorState::kResyncing) continue;
      } else {
        mirror.position = lastSequence_;
      }
      mirror.state = MirrorState::kWaiting;
      stored = stored && StoreMirror(name, mirror);
    }
    for (const auto& [name, mirror] : known) {
      if (mirrors_.count(name) != 0) continue;
      Statement drop;
      stored = stored && drop.Prepare(db_, "DELETE FROM mirrors WHERE name = ?") &&
               sqlite3_bind_text(drop.get(), 1, name.data(), static_cast<int>(name.size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK &&
               sqlite3_step(drop.get()) == SQLITE_DONE;
    }
    stored = stored && RemoveUpTo(LowestPosition(), lastSequence_, &spools) && Commit();
  }
  if (!stored) {
    FailSqlite(cause);
    Rollback();
    return false;
  }
  PublishCounts();
  DeleteSpools(spools);
  return true;
}

bool SqliteJournal::StoreMirror(const std::string& name, const Mirror& mirror) {
  Use use(*updatePosition_);
  return sqlite3_bind_text(*use, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC) ==
             SQLITE_OK &&
         sqlite3_bind_int64(*use, 2, static_cast<sqlite3_int64>(mirror.position)) == SQLITE_OK &&
         sqlite3_bind_text(*use, 3, MirrorStateText(mirror.state), -1, SQLITE_STATIC) ==
             SQLITE_OK &&
         sqlite3_step(*use) == SQLITE_DONE;
}

bool SqliteJournal::RemoveUpTo(uint64_t upTo, uint64_t newest, std::vector<std::string>* spools) {
  {
    Use use(*selectSpoolUpTo_);
    if (sqlite3_bind_int64(*use, 1, static_cast<sqlite3_int64>(upTo)) != SQLITE_OK) return false;
    int step;
    while ((step = sqlite3_step(*use)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(*use, 0);
      int length = sqlite3_column_bytes(*use, 0);
      if (text != nullptr && length > 0) {
        spools->emplace_back(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
      }
    }
    if (step != SQLITE_DONE) return false;
  }
  {
    Use use(*deleteUpTo_);
    if (sqlite3_bind_int64(*use, 1, static_cast<sqlite3_int64>(upTo)) != SQLITE_OK ||
        sqlite3_step(*use) != SQLITE_DONE) {
      return false;
    }
  }
  // Rows left keep the newest sequence themselves: the state row is written only without them.
  if (upTo < newest) return true;
  Use use(*updateLast_);
  return sqlite3_bind_int64(*use, 1, static_cast<sqlite3_int64>(upTo)) == SQLITE_OK &&
         sqlite3_step(*use) == SQLITE_DONE;
}

uint64_t SqliteJournal::LowestPosition() const {
  uint64_t lowest = Settled();
  for (const auto& [name, mirror] : mirrors_) lowest = std::min(lowest, mirror.position);
  return lowest;
}

void SqliteJournal::PublishCounts() {
  uint64_t lowest = lastSequence_;
  for (const auto& [name, mirror] : mirrors_) lowest = std::min(lowest, mirror.position);
  maxPending_.store(lastSequence_ - lowest);
  totalPending_.store(lastSequence_ - LowestPosition());
  pendingCount_.store(pending_.size());
}

JournalResult SqliteJournal::Enter(bool pending, const RequestRecord& request,
                                   int64_t captureTimeMs, AppendOutcome* outcome,
                                   ErrorText* cause) {
  *outcome = AppendOutcome();
  if (configured_.empty()) return JournalResult::kOk;
  PendingAppend mine;
  mine.pending = pending;
  mine.request = &request;
  mine.captureTimeMs = captureTimeMs;
  std::unique_lock<std::mutex> lock(appendMutex_);
  waiting_.push_back(&mine);
  mine.wake.wait(lock, [this, &mine] { return mine.finished || !committing_; });
  if (!mine.finished) {
    // This caller commits every waiting append, its own among them. Those that arrive meanwhile
    // form the next batch, led by whichever caller finds no commit running first: one arriving
    // then, or the oldest waiter, which is woken for it. A running thread never waits for a
    // sleeping one to be scheduled, and each waiter is woken about once.
    committing_ = true;
    std::vector<PendingAppend*> batch;
    batch.swap(waiting_);
    lock.unlock();
    std::vector<std::string> spools;
    CommitBatch(batch, &spools);
    lock.lock();
    for (PendingAppend* append : batch) {
      append->finished = true;
      if (append != &mine) append->wake.notify_one();
    }
    committing_ = false;
    if (!waiting_.empty()) waiting_.front()->wake.notify_one();
    lock.unlock();
    DeleteSpools(spools);
  }
  if (mine.result != JournalResult::kOk) {
    *cause = mine.cause;
    return mine.result;
  }
  *outcome = std::move(mine.outcome);
  return JournalResult::kOk;
}

JournalResult SqliteJournal::MarkOutcome(uint64_t sequence, WriteOutcome outcome,
                                         ErrorText* cause) {
  if (configured_.empty()) return JournalResult::kOk;
  std::lock_guard<std::mutex> lock(marksMutex_);
  if (unmarked_.erase(sequence) == 0) {
    Fail(cause, "write %llu is not waiting for an outcome",
         static_cast<unsigned long long>(sequence));
    return JournalResult::kError;
  }
  int value = outcome == WriteOutcome::kReplayable ? kRowReplayable
              : outcome == WriteOutcome::kRetired  ? kRowRetired
                                                   : kRowUnknown;
  marks_.push_back(QueuedMark{sequence, value});
  pendingCount_.store(unmarked_.size());
  return JournalResult::kOk;
}

bool SqliteJournal::ApplyMarks(std::vector<QueuedMark>* applied) {
  {
    std::lock_guard<std::mutex> lock(marksMutex_);
    applied->swap(marks_);
  }
  for (const QueuedMark& mark : *applied) {
    Use use(*markOutcome_);
    if (sqlite3_bind_int64(*use, 1, static_cast<sqlite3_int64>(mark.sequence)) != SQLITE_OK ||
        sqlite3_bind_int(*use, 2, mark.value) != SQLITE_OK || sqlite3_step(*use) != SQLITE_DONE) {
      return false;
    }
    pending_.erase(mark.sequence);
  }
  return true;
}

void SqliteJournal::RestoreMarks(std::vector<QueuedMark>* applied) {
  for (const QueuedMark& mark : *applied) pending_.insert(mark.sequence);
  std::lock_guard<std::mutex> lock(marksMutex_);
  marks_.insert(marks_.begin(), applied->begin(), applied->end());
  applied->clear();
}

bool SqliteJournal::FlushMarks(std::vector<std::string>* spools, ErrorText* cause) {
  if (!MarksQueued()) return true;
  const uint64_t lowestBefore = LowestPosition();
  const size_t spoolsBefore = spools->size();
  std::vector<QueuedMark> applied;
  bool stored = Begin() && ApplyMarks(&applied);
  // A write retired, or marked behind a mirror released past it, may be the last one held.
  const uint64_t lowestAfter = LowestPosition();
  if (!stored || (lowestAfter > lowestBefore && !RemoveUpTo(lowestAfter, lastSequence_, spools)) ||
      !Commit()) {
    FailSqlite(cause);
    Rollback();
    RestoreMarks(&applied);
    spools->resize(spoolsBefore);
    return false;
  }
  PublishCounts();
  return true;
}

void SqliteJournal::CommitBatch(const std::vector<PendingAppend*>& batch,
                                std::vector<std::string>* spools) {
  std::lock_guard<std::mutex> lock(dbMutex_);
  const uint64_t lowestBefore = LowestPosition();
  // Released mirrors and the pending set change in memory as the batch goes; a failed commit
  // puts them back.
  std::map<std::string, Mirror> before;
  const std::set<uint64_t> pendingBefore = pending_;
  std::set<std::string> changed;
  uint64_t next = lastSequence_;
  std::vector<QueuedMark> marks;
  bool failed = !Begin() || !ApplyMarks(&marks);
  for (PendingAppend* append : batch) {
    if (failed) break;
    const uint64_t sequence = next + 1;
    // A mirror with no room for this write is released past it: it loses its backlog and this
    // write, and the others keep getting every write.
    for (const std::string& name : configured_) {
      Mirror& mirror = mirrors_[name];
      if (next - mirror.position < maxWrites_) continue;
      if (changed.insert(name).second) before[name] = mirror;
      MirrorRelease release;
      release.mirror = name;
      release.writesLost = sequence - mirror.position;
      release.firstOfEpisode = !mirror.releasedSinceDone;
      release.previous = mirror.state;
      append->outcome.released.push_back(std::move(release));
      mirror.position = sequence;
      mirror.state = MirrorState::kWaiting;
      mirror.releasedSinceDone = true;
    }
    const bool pending = append->pending;
    const RequestRecord& r = *append->request;
    Use use(*insert_);
    auto text = [&](int column, const char* value) {
      return sqlite3_bind_text(*use, column, value, -1, SQLITE_STATIC) == SQLITE_OK;
    };
    if (sqlite3_bind_int64(*use, 1, static_cast<sqlite3_int64>(sequence)) != SQLITE_OK ||
        sqlite3_bind_int64(*use, 2, append->captureTimeMs) != SQLITE_OK ||
        !text(3, r.method.c_str()) || !text(4, r.url.c_str()) || !text(5, r.version.c_str()) ||
        !text(6, r.rawHeaders.c_str()) || !text(7, r.spoolPath) ||
        sqlite3_bind_int(*use, 8, pending ? kRowPending : kRowReplayable) != SQLITE_OK ||
        sqlite3_step(*use) != SQLITE_DONE) {
      failed = true;
      break;
    }
    if (pending) pending_.insert(sequence);
    append->result = JournalResult::kOk;
    append->outcome.sequence = sequence;
    next = sequence;
  }
  for (const std::string& name : changed) {
    if (failed) break;
    failed = !StoreMirror(name, mirrors_[name]);
  }
  // LowestPosition counts only up to lastSequence_, which the rows just inserted are beyond.
  uint64_t lowestAfter = next;
  if (!pending_.empty()) lowestAfter = std::min(lowestAfter, *pending_.begin() - 1);
  for (const auto& [name, mirror] : mirrors_) lowestAfter = std::min(lowestAfter, mirror.position);
  const size_t spoolsBefore = spools->size();
  if (!failed && lowestAfter > lowestBefore) failed = !RemoveUpTo(lowestAfter, next, spools);
  if (!failed) failed = !Commit();
  if (failed) {
    ErrorText failure;
    FailSqlite(&failure);
    Rollback();
    for (const auto& [name, mirror] : before) mirrors_[name] = mirror;
    pending_ = pendingBefore;
    RestoreMarks(&marks);
    spools->resize(spoolsBefore);
    for (PendingAppend* append : batch) {
      append->result = JournalResult::kError;
      append->outcome = AppendOutcome();
      append->cause = failure;
    }
    return;
  }
  lastSequence_ = next;
  {
    std::lock_guard<std::mutex> marksLock(marksMutex_);
    for (PendingAppend* append : batch) {
      if (append->pending) unmarked_.insert(append->outcome.sequence);
    }
  }
  PublishCounts();
}

JournalResult SqliteJournal::Next(const std::string& mirror, JournalWrite* write,
                                  ErrorText* cause) {
  std::vector<std::string> spools;
  JournalResult result = JournalResult::kOk;
  {
    std::lock_guard<std::mutex> lock(dbMutex_);
    const Mirror* found = FindMirror(mirror, cause);
    if (found == nullptr) return JournalResult::kError;
    const uint64_t position = found->position;
    if (position >= lastSequence_) return JournalResult::kEmpty;
    Use use(*selectNext_);
    if (sqlite3_bind_int64(*use, 1, static_cast<sqlite3_int64>(position)) != SQLITE_OK) {
      FailSqlite(cause);
      return JournalResult::kError;
    }
    int step = sqlite3_step(*use);
    if (step == SQLITE_ROW && sqlite3_column_int(*use, 7) == kRowPending &&
        MarkQueued(static_cast<uint64_t>(sqlite3_column_int64(*use, 0)))) {
      // Its outcome is given but rides on a later commit: stored now rather than waited for.
      sqlite3_reset(*use);
      if (!FlushMarks(&spools, cause)) return JournalResult::kError;
      step = sqlite3_step(*use);
    }
    // From here on a failure still deletes the spool files of the rows a flush removed.
    if (step != SQLITE_ROW && step != SQLITE_DONE) {
      FailSqlite(cause);
      result = JournalResult::kError;
    }
    // Retired writes before the next one (or up to the end) are passed over for good.
    uint64_t found_sequence =
        step == SQLITE_ROW ? static_cast<uint64_t>(sqlite3_column_int64(*use, 0)) : 0;
    uint64_t skipTo = step == SQLITE_ROW ? found_sequence - 1 : Settled();
    if (result == JournalResult::kOk && skipTo > position &&
        !MoveMirror(mirror, skipTo, found->state, &spools, cause)) {
      result = JournalResult::kError;
    }
    const bool none = step == SQLITE_DONE || sqlite3_column_int(*use, 7) == kRowPending;
    if (result == JournalResult::kOk && none) {
      result = JournalResult::kEmpty;
    } else if (result == JournalResult::kOk) {
      RequestRecord& r = write->request;
      CopyColumn(*use, 2, &r.method);
      CopyColumn(*use, 3, &r.url);
      CopyColumn(*use, 4, &r.version);
      CopyColumn(*use, 5, &r.rawHeaders);
      if (!CopyColumn(*use, 6, r.spoolPath)) {
        Fail(cause, "a stored write does not fit a request record");
        result = JournalResult::kError;
      }
      write->sequence = found_sequence;
      write->captureTimeMs = sqlite3_column_int64(*use, 1);
      write->outcomeUnknown = sqlite3_column_int(*use, 7) == kRowUnknown;
    }
  }
  DeleteSpools(spools);
  return result;
}

bool SqliteJournal::MoveMirror(const std::string& name, uint64_t position, MirrorState state,
                               std::vector<std::string>* spools, ErrorText* cause) {
  Mirror& mirror = mirrors_[name];
  const uint64_t lowestBefore = LowestPosition();
  const Mirror previous = mirror;
  mirror.position = position;
  mirror.state = state;
  const size_t spoolsBefore = spools->size();
  std::vector<QueuedMark> marks;
  bool stored = Begin() && ApplyMarks(&marks) && StoreMirror(name, mirror);
  const uint64_t lowestAfter = LowestPosition();
  stored = stored &&
           (lowestAfter <= lowestBefore || RemoveUpTo(lowestAfter, lastSequence_, spools)) &&
           Commit();
  if (!stored) {
    FailSqlite(cause);
    Rollback();
    RestoreMarks(&marks);
    mirror = previous;
    spools->resize(spoolsBefore);
    return false;
  }
  PublishCounts();
  return true;
}

JournalResult SqliteJournal::SetMirrorState(const std::string& name, MirrorState state,
                                            uint64_t* pin, ErrorText* cause) {
  std::vector<std::string> spools;
  {
    std::lock_guard<std::mutex> lock(dbMutex_);
    Mirror* found = FindMirror(name, cause);
    if (found == nullptr || !FlushMarks(&spools, cause)) return JournalResult::kError;
    // Waiting and resyncing start from the newest write whose outcome is known: a pending one
    // may still change the primary after the walk has looked, so it is replayed after it.
    uint64_t position = state == MirrorState::kInStep ? found->position : Settled();
    if (!MoveMirror(name, position, state, &spools, cause)) return JournalResult::kError;
    if (state == MirrorState::kWaiting) found->releasedSinceDone = true;
    if (pin != nullptr) *pin = position;
  }
  DeleteSpools(spools);
  return JournalResult::kOk;
}

JournalResult SqliteJournal::SkipWaiting(const std::string& name, ErrorText* cause) {
  std::vector<std::string> spools;
  {
    std::lock_guard<std::mutex> lock(dbMutex_);
    Mirror* found = FindMirror(name, cause);
    if (found == nullptr) return JournalResult::kError;
    if (found->state == MirrorState::kWaiting &&
        (!FlushMarks(&spools, cause) ||
         (found->position < Settled() &&
          !MoveMirror(name, Settled(), MirrorState::kWaiting, &spools, cause)))) {
      return JournalResult::kError;
    }
  }
  DeleteSpools(spools);
  return JournalResult::kOk;
}

JournalResult SqliteJournal::TakeResyncRequest(const std::string& name, bool* requested,
                                               ErrorText* cause) {
  std::lock_guard<std::mutex> lock(dbMutex_);
  *requested = false;
  Statement version;
  if (!version.Prepare(db_, "PRAGMA data_version") || sqlite3_step(version.get()) != SQLITE_ROW) {
    FailSqlite(cause);
    return JournalResult::kError;
  }
  int64_t now = sqlite3_column_int64(version.get(), 0);
  auto seen = requestsLookedAt_.find(name);
  if (seen != requestsLookedAt_.end() && seen->second == now) return JournalResult::kOk;
  Statement remove;
  if (!remove.Prepare(db_, "DELETE FROM resync_requests WHERE mirror = ?") ||
      sqlite3_bind_text(remove.get(), 1, name.data(), static_cast<int>(name.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_step(remove.get()) != SQLITE_DONE) {
    FailSqlite(cause);
    return JournalResult::kError;
  }
  *requested = sqlite3_changes(db_) > 0;
  requestsLookedAt_[name] = now;
  return JournalResult::kOk;
}

JournalResult SqliteJournal::Done(const std::string& name, uint64_t sequence, ErrorText* cause) {
  std::vector<std::string> spools;
  {
    std::lock_guard<std::mutex> lock(dbMutex_);
    Mirror* found = FindMirror(name, cause);
    if (found == nullptr) return JournalResult::kError;
    Mirror& mirror = *found;
    // The replay of a write that a release took away while it was under way.
    if (mirror.state == MirrorState::kWaiting && sequence != 0 && sequence <= mirror.position) {
      return JournalResult::kOk;
    }
    if (sequence <= mirror.position || sequence > lastSequence_ || pending_.count(sequence) != 0 ||
        !OnlyRetiredBetween(mirror.position, sequence)) {
      Fail(cause, "write %llu is not the next for mirror %s (at %llu)",
           static_cast<unsigned long long>(sequence), name.c_str(),
           static_cast<unsigned long long>(mirror.position));
      return JournalResult::kError;
    }
    const uint64_t lowestBefore = LowestPosition();
    const Mirror previous = mirror;
    mirror.position = sequence;
    mirror.releasedSinceDone = false;
    std::vector<QueuedMark> marks;
    bool stored = Begin() && ApplyMarks(&marks) && StoreMirror(name, mirror);
    const uint64_t lowestAfter = LowestPosition();
    stored = stored &&
             (lowestAfter <= lowestBefore || RemoveUpTo(lowestAfter, lastSequence_, &spools)) &&
             Commit();
    if (!stored) {
      FailSqlite(cause);
      Rollback();
      RestoreMarks(&marks);
      mirror = previous;
      return JournalResult::kError;
    }
    PublishCounts();
  }
  DeleteSpools(spools);
  return JournalResult::kOk;
}

JournalResult SqliteJournal::Backlog(const std::string& name, MirrorBacklog* backlog,
                                     ErrorText* cause) {
  std::lock_guard<std::mutex> lock(dbMutex_);
  const Mirror* found = FindMirror(name, cause);
  if (found == nullptr) return JournalResult::kError;
  const Mirror& mirror = *found;
  backlog->pending = lastSequence_ - mirror.position;
  backlog->oldestCaptureTimeMs = 0;
  backlog->state = mirror.state;
  if (backlog->pending == 0) return JournalResult::kOk;
  Use use(*selectCaptured_);
  if (sqlite3_bind_int64(*use, 1, static_cast<sqlite3_int64>(mirror.position + 1)) != SQLITE_OK) {
    FailSqlite(cause);
    return JournalResult::kError;
  }
  int step = sqlite3_step(*use);
  if (step == SQLITE_ROW) {
    backlog->oldestCaptureTimeMs = sqlite3_column_int64(*use, 0);
  } else if (step != SQLITE_DONE) {
    FailSqlite(cause);
    return JournalResult::kError;
  }
  return JournalResult::kOk;
}

JournalResult SqliteJournal::SpoolPaths(std::vector<std::string>* paths, ErrorText* cause) {
  std::lock_guard<std::mutex> lock(dbMutex_);
  Use use(*selectSpool_);
  int step;
  while ((step = sqlite3_step(*use)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(*use, 0);
    int length = sqlite3_column_bytes(*use, 0);
    if (text != nullptr) {
      paths->emplace_back(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
    }
  }
  if (step != SQLITE_DONE) {
    FailSqlite(cause);
    return JournalResult::kError;
  }
  return JournalResult::kOk;
}

}  // namespace

const char* MirrorStateText(MirrorState state) {
  switch (state) {
    case MirrorState::kInStep:
      return kInStepText;
    case MirrorState::kResyncing:
      return "resyncing";
    case MirrorState::kWaiting:
      break;
  }
  return "waiting";
}

JournalResult RecordResyncRequest(const std::string& directory, const std::string& mirror,
                                  ErrorText* cause) {
  const std::string path = JoinPath(directory, kJournalFileName);
  sqlite3* db = nullptr;
  // Never creates a journal: a host that has not run yet has no mirrors to resync.
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  std::string failure = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  if (ok) {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // One write transaction from the start: a read first would have to be upgraded, which
    // fails at once (no busy wait) when the host committed in between.
    ok = sqlite3_exec(db,
                      "CREATE TABLE IF NOT EXISTS resync_requests(mirror TEXT PRIMARY KEY,"
                      " requested INTEGER NOT NULL) WITHOUT ROWID",
                      nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    Statement known, insert;
    int step = SQLITE_ERROR;
    if (ok && known.Prepare(db, "SELECT 1 FROM mirrors WHERE name = ?") &&
        sqlite3_bind_text(known.get(), 1, mirror.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK) {
      step = sqlite3_step(known.get());
    }
    ok = ok && step == SQLITE_ROW &&
         insert.Prepare(db, "INSERT OR REPLACE INTO resync_requests VALUES(?, strftime('%s'))") &&
         sqlite3_bind_text(insert.get(), 1, mirror.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_step(insert.get()) == SQLITE_DONE &&
         sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    failure = step == SQLITE_DONE ? "the journal knows no such mirror" : sqlite3_errmsg(db);
    if (!ok) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (!ok) SetErrorText(cause, "journal %s: %s", path.c_str(), failure.c_str());
  sqlite3_close(db);
  return ok ? JournalResult::kOk : JournalResult::kError;
}

std::unique_ptr<Journal> OpenSqliteJournal(const JournalOptions& options, ErrorText* cause) {
  auto journal = std::make_unique<SqliteJournal>(options);
  if (!journal->Open(cause)) return nullptr;
  return journal;
}

}  // namespace bramblewick
