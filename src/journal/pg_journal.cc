// The PostgreSQL journal. Sequence numbers come from one counter row that every append updates
// in its transaction, so an append holds the row's lock until it commits: numbers commit in
// order, with no gap, and a reader that asks for the row after a mirror's position never skips
// one that commits late. A body is inserted in pieces before the counter is taken, so the lock
// is held only for the few statements that follow. Each mirror is replayed by the host holding
// its lease (a row with an epoch, renewed by a thread of its own); Done moves a position only
// under the epoch that Next handed the write out under, in the same transaction. A write is
// appended as pending before the primary sees it, named with its host, whose row in `hosts` the
// same thread renews: the pending writes of a host whose row ran out (it died, or lost the
// database) get an unknown outcome from any live host, so that no mirror waits on them for ever.
#include "journal/pg_journal.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "journal/pg_pool.h"
#include "platform/files.h"
#include "platform/guid.h"
#include "platform/thread.h"

namespace bramblewick {

namespace {

constexpr size_t kPieceBytes = 1 << 20;  // the most one body piece holds
constexpr int kRenewMs = 2000;
// How long an append waits for a database that went away (a restart, a failover), and how often
// it tries again meanwhile.
constexpr int64_t kAppendRetryMs = 10000;
constexpr int kAppendRetryPauseMs = 200;  // how often the lease thread renews and takes leases
constexpr int64_t kSchemaLockKey = 0x6272616d626c6577;  // "bramblew": schema creation
// How many times a write appended ahead of the primary is tried: a second try on a new connection
// when the first failed on one that had gone stale (a database restarted since it was pooled).
constexpr int kAppendPendingTries = 2;

// Version 1. A write row's state leaves room for write-ahead capture ('pending' rows, marked
// once the primary has answered); resync_requests holds resyncs asked for a mirror.
constexpr const char* kSchemaV1 =
    "CREATE TABLE writes(sequence bigint PRIMARY KEY, captured bigint NOT NULL,"
    " method text NOT NULL, url text NOT NULL, version text NOT NULL, headers text NOT NULL,"
    " body bigint, state text NOT NULL DEFAULT 'replayable'"
    " CHECK (state IN ('pending', 'replayable', 'retired')), primary_status integer,"
    " capture_id text UNIQUE);"
    "CREATE SEQUENCE body_ids;"
    "CREATE TABLE bodies(body bigint NOT NULL, piece integer NOT NULL, data bytea NOT NULL,"
    " PRIMARY KEY (body, piece));"
    "CREATE TABLE mirrors(name text PRIMARY KEY, position bigint NOT NULL,"
    " state text NOT NULL DEFAULT 'in step', released_since_done boolean NOT NULL DEFAULT false);"
    "CREATE TABLE counters(name text PRIMARY KEY, value bigint NOT NULL);"
    "INSERT INTO counters VALUES('last_sequence', 0);"
    "CREATE TABLE leases(mirror text PRIMARY KEY, holder text NOT NULL, epoch bigint NOT NULL,"
    " expires timestamptz NOT NULL);"
    "CREATE TABLE resync_requests(id bigserial PRIMARY KEY, mirror text NOT NULL,"
    " requested timestamptz NOT NULL DEFAULT now(), state text NOT NULL DEFAULT 'asked');"
    "UPDATE schema_version SET version = 1;";

// Version 2: write-ahead capture. A row's outcome may be unknown (sent, no answer: its paths are
// repaired); a pending row names the host that appended it, and `hosts` says which are alive.
constexpr const char* kSchemaV2 =
    "ALTER TABLE writes DROP CONSTRAINT writes_state_check;"
    "ALTER TABLE writes ADD CONSTRAINT writes_state_check"
    " CHECK (state IN ('pending', 'replayable', 'retired', 'unknown'));"
    "ALTER TABLE writes ADD COLUMN holder text;"
    "CREATE INDEX writes_pending ON writes(sequence) WHERE state = 'pending';"
    "CREATE TABLE hosts(holder text PRIMARY KEY, expires timestamptz NOT NULL);"
    "UPDATE schema_version SET version = 2;";

// The newest write with no pending write at or before it: where a mirror that lacks writes is
// put, so that a pending write whose primary may still change after a walk is replayed after it.
constexpr const char* kSettled =
    "least((SELECT value FROM counters WHERE name = 'last_sequence'),"
    " coalesce((SELECT min(sequence) - 1 FROM writes WHERE state = 'pending'),"
    " 9223372036854775807))";

// Removes the writes every mirror has finished, and their bodies; never a pending write (a
// released mirror may be past one), which its mark still names. The bodies are named as an
// array, so that they are found through the key: an IN over the rows removed was planned as a
// scan of every body, which made each step of a long catch-up slower than the one before.
// Done removes the finished rows once in this many, and whenever the mirror has caught up: a
// removal costs about as much as the rest of a Done, and most of it is the same for many rows.
constexpr int kDonesPerRemoval = 16;
constexpr const char* kRemoveFinished =
    "WITH gone AS (DELETE FROM writes WHERE sequence <= least((SELECT coalesce(min(position), 0)"
    " FROM mirrors), coalesce((SELECT min(sequence) - 1 FROM writes WHERE state = 'pending'),"
    " 9223372036854775807)) RETURNING body) DELETE FROM bodies WHERE body ="
    " ANY(ARRAY(SELECT body FROM gone WHERE body IS NOT NULL))";

// The pending writes of hosts whose row has run out get an unknown outcome, without their bodies:
// nobody will mark them, and nobody knows whether the primary applied them.
constexpr const char* kRepairPending =
    "WITH lost AS (UPDATE writes w SET state = 'unknown', body = NULL FROM writes old"
    " WHERE old.sequence = w.sequence AND w.state = 'pending' AND NOT EXISTS (SELECT 1 FROM"
    " hosts h WHERE h.holder = w.holder AND h.expires > now()) RETURNING old.body)"
    " DELETE FROM bodies WHERE body = ANY(ARRAY(SELECT body FROM lost WHERE body IS NOT NULL))";

// Numbers and stores one write in one statement: a mirror with MaxWrites ($10) pending released
// past the write, the row, naming the body this session stored last when it has one ($9). One
// row per released mirror (name, writes lost, released before, state before), or one with a
// null name; the write's sequence in each. The counter row's lock, which puts commits in
// sequence order, is held from here to the commit, which follows in the same pipeline: for no
// round trip to the host.
constexpr const char* kAppendRow =
    "WITH c AS (UPDATE counters SET value = value + 1 WHERE name = 'last_sequence'"
    " RETURNING value),"
    " old AS (SELECT m.name, m.position, m.released_since_done, m.state FROM mirrors m, c"
    " WHERE c.value - 1 - m.position >= $10::bigint FOR UPDATE OF m),"
    " r AS (UPDATE mirrors m SET position = c.value, state = 'waiting', released_since_done ="
    " true FROM old, c WHERE m.name = old.name RETURNING m.name, c.value - old.position AS lost,"
    " old.released_since_done AS again, old.state AS previous),"
    " w AS (INSERT INTO writes(sequence, captured, method, url, version, headers, body,"
    " capture_id, state, holder) SELECT c.value, $1::bigint, $2, $3, $4, $5,"
    " CASE WHEN $9::boolean THEN currval('body_ids') END, $6, $7, $8 FROM c RETURNING sequence)"
    " SELECT w.sequence, r.name, r.lost, r.again, r.previous FROM w LEFT JOIN r ON true";

// What Next hands out, after `position` (m.position of mirrors m, or a parameter): the first
// write that is not retired, its fields, the position, the newest sequence and the first piece of
// the write's body, in these columns, then `more`.
std::string NextWriteAfter(const char* position, const char* more) {
  return std::string(
             "SELECT w.sequence, w.captured, w.method, w.url, w.version, w.headers, w.body,"
             " w.state, ") +
         position +
         ", (SELECT value FROM counters WHERE name = 'last_sequence'), (SELECT data FROM bodies"
         " WHERE body = w.body AND piece = 0)" +
         more + " FROM " + (position[0] == '$' ? "(SELECT 1) one" : "mirrors m") +
         " LEFT JOIN LATERAL (SELECT * FROM writes WHERE sequence > " + position +
         " AND state <> 'retired' ORDER BY sequence LIMIT 1) w ON true";
}

// A row of NextWriteAfter's columns names a write to replay now: one that is not pending.
bool WriteToReplay(const PGresult* row) {
  return PQntuples(row) == 1 && !PQgetisnull(row, 0, 0) &&
         std::strcmp(PQgetvalue(row, 0, 7), "pending") != 0;
}

// Reads a body's first piece (at most kPieceBytes) into *piece; *onePiece: the file ends there.
// False, with *cause, when it cannot be read.
bool ReadOnePiece(const char* path, std::vector<char>* piece, bool* onePiece, ErrorText* cause);

bool Exec(PGconn* connection, const char* sql, ErrorText* cause) {
  return PgRun(connection, sql, {}, cause) != nullptr;
}

uint64_t Unsigned(const PGresult* result, int row, int column) {
  return std::strtoull(PQgetvalue(result, row, column), nullptr, 10);
}

std::string Decimal(uint64_t value) { return std::to_string(value); }

// Copies a text column into a fixed field; false when it does not fit.
template <size_t kCapacity>
bool CopyColumn(const PGresult* result, int column, char (&field)[kCapacity]) {
  int length = PQgetlength(result, 0, column);
  if (length < 0 || static_cast<size_t>(length) >= kCapacity) return false;
  std::memcpy(field, PQgetvalue(result, 0, column), static_cast<size_t>(length));
  field[length] = '\0';
  return true;
}

// A text column of the first row, whole.
MirrorState MirrorStateFromText(const char* state) {
  return std::strcmp(state, "in step") == 0     ? MirrorState::kInStep
         : std::strcmp(state, "resyncing") == 0 ? MirrorState::kResyncing
                                                : MirrorState::kWaiting;
}

bool CopyColumn(const PGresult* result, int column, std::string* field) {
  int length = PQgetlength(result, 0, column);
  if (length < 0) return false;
  field->assign(PQgetvalue(result, 0, column), static_cast<size_t>(length));
  return true;
}

class PgJournal final : public Journal {
 public:
  explicit PgJournal(const PgJournalOptions& options)
      : options_(options),
        pool_(options.pool != nullptr
                  ? options.pool
                  : std::make_shared<PgPool>(options.database, options.journal.diagnostics)),
        deleteSpool_(options.journal.deleteSpool) {
    if (!deleteSpool_) deleteSpool_ = [](const std::string& path) { DeleteFile(path.c_str()); };
    Guid guid;
    char text[kGuidTextCapacity] = "unknown";
    if (CreateGuid(&guid) >= 0) GuidToText(guid, text, sizeof text);
    holder_ = text;
    for (const std::string& mirror : options.journal.mirrors) mirrors_[mirror];
  }

  ~PgJournal() override {
    leaseThread_.Stop();
    // A clean stop hands the leases on at once instead of after they expire.
    ErrorText ignored;
    PgBorrowed connection(pool_.get(), &ignored);
    if (connection) {
      PgRun(connection.get(), "DELETE FROM leases WHERE holder = $1", {holder_.c_str()}, &ignored);
      PgRun(connection.get(), "DELETE FROM hosts WHERE holder = $1", {holder_.c_str()}, &ignored);
    }
    for (auto& [name, mirror] : mirrors_) DropCopy(&mirror);
  }

  bool Open(ErrorText* cause);
  bool ReplaysHere(const std::string& mirror) const override;

  JournalResult Append(const RequestRecord& request, int64_t captureTimeMs, AppendOutcome* outcome,
                       ErrorText* cause) override {
    return Store(request, captureTimeMs, false, outcome, cause);
  }
  JournalResult AppendPending(const RequestRecord& request, int64_t captureTimeMs,
                              AppendOutcome* outcome, ErrorText* cause) override;
  JournalResult MarkOutcome(uint64_t sequence, WriteOutcome outcome, ErrorText* cause) override;
  uint64_t PendingOutcomes() const override {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    return pendingSpools_.size();
  }
  JournalResult Next(const std::string& mirror, JournalWrite* write, ErrorText* cause) override;
  JournalResult Done(const std::string& mirror, uint64_t sequence, ErrorText* cause) override;
  JournalResult Backlog(const std::string& mirror, MirrorBacklog* backlog,
                        ErrorText* cause) override;
  uint64_t MaxPending() const override { return maxPending_.load(); }
  uint64_t TotalPending() const override { return totalPending_.load(); }
  JournalResult SpoolPaths(std::vector<std::string>* paths, ErrorText* cause) override;

  JournalResult SetMirrorState(const std::string& mirror, MirrorState state, uint64_t* pin,
                               ErrorText* cause) override;
  JournalResult SkipWaiting(const std::string& mirror, ErrorText* cause) override;
  JournalResult TakeResyncRequest(const std::string& mirror, bool* requested,
                                  ErrorText* cause) override;

 private:
  // What this host knows of one configured mirror.
  struct Mirror {
    int64_t epoch = 0;         // of the lease held; 0: not held
    int64_t validUntilMs = 0;  // steady clock: the lease counts as held until then
    int64_t handedEpoch = 0;   // the epoch under which Next handed out handedSequence
    uint64_t handedSequence = 0;
    std::string copy;  // the local copy of handedSequence's body; "" for none
    // The write after the one Done last moved the position past, read in Done's round trip (as
    // Next reads it), under prefetchedEpoch; null when there is none to use.
    PgResult prefetched{nullptr, &PQclear};
    int64_t prefetchedEpoch = 0;
    int donesSinceRemoval = 0;  // Dones since the last that removed the finished rows
  };

  bool CreateSchema(PGconn* connection, ErrorText* cause);
  // Append, or AppendPending when `pending`.
  JournalResult Store(const RequestRecord& request, int64_t captureTimeMs, bool pending,
                      AppendOutcome* outcome, ErrorText* cause);
  // One try at Append (pending: AppendPending) under captureId; *broken: it failed because the
  // connection did.
  JournalResult AppendOnce(const RequestRecord& request, int64_t captureTimeMs, bool pending,
                           bool retry, const char* captureId, AppendOutcome* outcome,
                           ErrorText* cause, bool* broken);
  // One try at MarkOutcome; *broken as above.
  JournalResult MarkOnce(uint64_t sequence, const char* state, ErrorText* cause, bool* broken);
  // Renews this host's row and gives the pending writes of hosts gone, and those whose mark
  // failed here, an unknown outcome.
  void RepairPending(PGconn* connection);
  bool StoreBody(PGconn* connection, const char* path, std::string* body, ErrorText* cause);
  // Writes body's pieces to path: firstPiece (its text form) then those after it, while the
  // last was full.
  bool CopyBody(PGconn* connection, const std::string& body, const char* firstPiece,
                const std::string& path, ErrorText* cause);
  // The position is about to move by other means than Done: the write read after it is stale.
  void ForgetPrefetched(const std::string& name) {
    std::lock_guard<std::mutex> lock(mirrorsMutex_);
    auto found = mirrors_.find(name);
    if (found != mirrors_.end()) found->second.prefetched.reset();
  }
  void DropCopy(Mirror* mirror) {
    if (!mirror->copy.empty()) DeleteFile(mirror->copy.c_str());
    mirror->copy.clear();
  }
  // Takes or renews the lease of every configured mirror, and refreshes the pending counts.
  void RenewLeases();
  void RefreshCounts(PGconn* connection);

  const PgJournalOptions options_;
  std::shared_ptr<PgPool> pool_;
  SpoolDeleter deleteSpool_;
  std::string holder_;  // this journal's name in the leases table

  mutable std::mutex mirrorsMutex_;  // guards mirrors_ (its keys are fixed at construction)
  std::map<std::string, Mirror> mirrors_;

  mutable std::mutex pendingMutex_;  // guards pendingSpools_ and unmarked_
  // The writes this host appended as pending and has not marked, with their spool files.
  std::map<uint64_t, std::string> pendingSpools_;
  std::vector<uint64_t> unmarked_;  // pending writes whose mark failed: unknown, once reachable

  std::atomic<uint64_t> maxPending_{0};
  std::atomic<uint64_t> totalPending_{0};
  StoppableThread leaseThread_;  // declared last: stopped before the members it uses go
};

bool PgJournal::CreateSchema(PGconn* connection, ErrorText* cause) {
  // Hosts starting together wait for each other here; the lock ends with the session's use.
  if (!PgRun(connection, "SELECT pg_advisory_lock($1)", {Decimal(kSchemaLockKey).c_str()}, cause)) {
    return false;
  }
  bool ok = Exec(connection,
                 "CREATE TABLE IF NOT EXISTS schema_version(version integer NOT NULL);"
                 "INSERT INTO schema_version SELECT 0 WHERE NOT EXISTS"
                 " (SELECT 1 FROM schema_version)",
                 cause);
  PgResult version(nullptr, &PQclear);
  if (ok) version = PgRun(connection, "SELECT version FROM schema_version", {}, cause);
  ok = version != nullptr;
  if (ok) {
    int found = std::atoi(PQgetvalue(version.get(), 0, 0));
    if (found > kPgSchemaVersion) {
      SetErrorText(cause, "journal database: schema version %d is newer than this build's %d",
                   found, kPgSchemaVersion);
      ok = false;
    } else if (found < kPgSchemaVersion) {
      ok = Exec(connection, "BEGIN", cause) && (found >= 1 || Exec(connection, kSchemaV1, cause)) &&
           Exec(connection, kSchemaV2, cause) && Exec(connection, "COMMIT", cause);
      if (!ok) PQclear(PQexec(connection, "ROLLBACK"));
    }
  }
  ErrorText ignored;
  PgRun(connection, "SELECT pg_advisory_unlock($1)", {Decimal(kSchemaLockKey).c_str()}, &ignored);
  return ok;
}

bool PgJournal::Open(ErrorText* cause) {
  const std::vector<std::string>& configured = options_.journal.mirrors;
  if (std::set<std::string>(configured.begin(), configured.end()).size() != configured.size()) {
    SetErrorText(cause, "journal database: a mirror is configured twice");
    return false;
  }
  PgBorrowed connection(pool_.get(), cause);
  if (!connection || !CreateSchema(connection.get(), cause)) return false;
  // This host's row first, so that its own writes are never taken for a dead host's; then the
  // writes that hosts gone (this one's last run among them) left pending are repaired.
  RepairPending(connection.get());
  // A mirror new to the database starts at its end, waiting for a resync (it may lack what the
  // primary held before it joined); a known one keeps its position and state.
  for (const std::string& mirror : configured) {
    if (!PgRun(connection.get(),
               "INSERT INTO mirrors(name, position, state) SELECT $1, value, 'waiting'"
               " FROM counters WHERE name = 'last_sequence' ON CONFLICT (name) DO NOTHING",
               {mirror.c_str()}, cause)) {
      return false;
    }
  }
  // A mirror no longer configured loses its position, and the writes every remaining mirror has
  // finished go. Every host names the same mirrors; a host naming none (a bare relay) leaves the
  // others' mirrors alone.
  if (!configured.empty()) {
    std::string names = "{";
    for (const std::string& mirror : configured) {
      if (names.size() > 1) names += ",";
      names += "\"";
      for (char c : mirror) {
        if (c == '"' || c == '\\') names += '\\';
        names += c;
      }
      names += "\"";
    }
    names += "}";
    if (!Exec(connection.get(), "BEGIN", cause) ||
        !PgRun(connection.get(), "DELETE FROM leases WHERE mirror <> ALL($1::text[])",
               {names.c_str()}, cause) ||
        !PgRun(connection.get(), "DELETE FROM mirrors WHERE name <> ALL($1::text[])",
               {names.c_str()}, cause) ||
        !Exec(connection.get(), kRemoveFinished, cause) ||
        !Exec(connection.get(), "COMMIT", cause)) {
      return false;
    }
  }
  RefreshCounts(connection.get());
  RenewLeases();
  ErrorText threadCause;
  if (!leaseThread_.Start(
          [this](StopSignal& stop) {
            while (stop.SleepFor(kRenewMs)) RenewLeases();
          },
          &threadCause)) {
    SetErrorText(cause, "journal database: the lease thread cannot be started: %s",
                 threadCause.text);
    return false;
  }
  return true;
}

void PgJournal::RefreshCounts(PGconn* connection) {
  ErrorText ignored;
  // The rows held are one run of sequences (numbered in the transaction that stores them, and
  // removed from the oldest up): counted from its ends through the key, not by a scan of every
  // row, which a long outage's backlog would make cost more at each renewal.
  PgResult counts = PgRun(connection,
                          "SELECT c.value - coalesce(min(m.position), c.value),"
                          " (SELECT coalesce(max(sequence) - min(sequence) + 1, 0) FROM writes)"
                          " FROM counters c LEFT JOIN mirrors m ON true"
                          " WHERE c.name = 'last_sequence' GROUP BY c.value",
                          {}, &ignored);
  if (counts == nullptr || PQntuples(counts.get()) != 1) return;
  maxPending_.store(Unsigned(counts.get(), 0, 0));
  totalPending_.store(Unsigned(counts.get(), 0, 1));
}

void PgJournal::RenewLeases() {
  ErrorText cause;
  PgBorrowed connection(pool_.get(), &cause);
  if (!connection) return;
  const std::string seconds = std::to_string(options_.leaseSeconds);
  for (auto& entry : mirrors_) {
    const std::string& name = entry.first;
    const int64_t askedAt = SteadyMs();
    // Renews a lease this journal holds, or takes one that has expired, with a new epoch.
    PgResult taken =
        PgRun(connection.get(),
              "INSERT INTO leases(mirror, holder, epoch, expires)"
              " VALUES($1, $2, 1, now() + make_interval(secs => $3::int))"
              " ON CONFLICT (mirror) DO UPDATE SET holder = excluded.holder,"
              " epoch = CASE WHEN leases.holder = excluded.holder"
              " AND leases.expires > now() THEN leases.epoch ELSE leases.epoch + 1 END,"
              " expires = excluded.expires"
              " WHERE leases.holder = excluded.holder OR leases.expires <= now()"
              " RETURNING epoch",
              {name.c_str(), holder_.c_str(), seconds.c_str()}, &cause);
    std::lock_guard<std::mutex> lock(mirrorsMutex_);
    Mirror& mirror = entry.second;
    if (taken != nullptr && PQntuples(taken.get()) == 1) {
      mirror.epoch = std::atoll(PQgetvalue(taken.get(), 0, 0));
      // Counted from before the request, with a renewal's margin, so this host stops before
      // the database would let another host start.
      mirror.validUntilMs = askedAt + options_.leaseSeconds * 1000 - kRenewMs;
    } else if (taken != nullptr) {
      mirror.epoch = 0;
    }
  }
  RepairPending(connection.get());
  RefreshCounts(connection.get());
}

void PgJournal::RepairPending(PGconn* connection) {
  ErrorText ignored;
  const std::string seconds = std::to_string(options_.leaseSeconds);
  PgRun(connection,
        "INSERT INTO hosts(holder, expires) VALUES($1, now() + make_interval(secs => $2::int))"
        " ON CONFLICT (holder) DO UPDATE SET expires = excluded.expires",
        {holder_.c_str(), seconds.c_str()}, &ignored);
  std::vector<uint64_t> unmarked;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    unmarked.swap(unmarked_);
  }
  for (size_t i = 0; i < unmarked.size(); ++i) {
    bool broken = false;
    if (MarkOnce(unmarked[i], "unknown", &ignored, &broken) == JournalResult::kError && broken) {
      std::lock_guard<std::mutex> lock(pendingMutex_);
      unmarked_.insert(unmarked_.end(), unmarked.begin() + static_cast<long>(i), unmarked.end());
      return;
    }
  }
  if (PgRun(connection, kRepairPending, {}, &ignored) != nullptr) {
    PgRun(connection, "DELETE FROM hosts WHERE expires < now() - interval '1 day'", {}, &ignored);
  }
}

bool PgJournal::ReplaysHere(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mirrorsMutex_);
  auto found = mirrors_.find(name);
  return found != mirrors_.end() && found->second.epoch != 0 &&
         SteadyMs() < found->second.validUntilMs;
}

bool ReadOnePiece(const char* path, std::vector<char>* piece, bool* onePiece, ErrorText* cause) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    SetErrorText(cause, "journal database: the body %s cannot be read", path);
    return false;
  }
  piece->resize(kPieceBytes);
  piece->resize(std::fread(piece->data(), 1, kPieceBytes, file));
  bool ok = !std::ferror(file);
  *onePiece = piece->size() < kPieceBytes || std::fgetc(file) == EOF;
  ok = ok && !std::ferror(file);
  std::fclose(file);
  if (!ok) SetErrorText(cause, "journal database: the body %s cannot be read", path);
  return ok;
}

bool PgJournal::StoreBody(PGconn* connection, const char* path, std::string* body,
                          ErrorText* cause) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    SetErrorText(cause, "journal database: the body %s cannot be read", path);
    return false;
  }
  PgResult id = PgRun(connection, "SELECT nextval('body_ids')", {}, cause);
  bool ok = id != nullptr;
  if (ok) *body = PQgetvalue(id.get(), 0, 0);
  std::vector<char> piece(kPieceBytes);
  for (int index = 0; ok; ++index) {
    size_t length = std::fread(piece.data(), 1, piece.size(), file);
    if (length == 0 && index > 0) break;
    std::string number = std::to_string(index);
    ok = PgRun(connection, "INSERT INTO bodies(body, piece, data) VALUES($1, $2, $3)",
               {body->c_str(), number.c_str(), piece.data()}, cause,
               {-1, -1, static_cast<int>(length)}) != nullptr;
    if (length < piece.size()) break;
  }
  if (ok && std::ferror(file)) {
    SetErrorText(cause, "journal database: the body %s cannot be read", path);
    ok = false;
  }
  std::fclose(file);
  return ok;
}

JournalResult PgJournal::Store(const RequestRecord& request, int64_t captureTimeMs, bool pending,
                               AppendOutcome* outcome, ErrorText* cause) {
  *outcome = AppendOutcome();
  if (mirrors_.empty()) return JournalResult::kOk;
  Guid guid;
  char captureId[kGuidTextCapacity] = "";
  if (CreateGuid(&guid) < 0 || GuidToText(guid, captureId, sizeof captureId) == 0) {
    SetErrorText(cause, "journal database: no capture id");
    return JournalResult::kError;
  }
  // After the primary, a database that is restarting or failing over is waited for, and the
  // capture id makes a retry after an unknown commit store the write once. Ahead of it, the
  // client is told to try again instead; only a pooled connection gone stale is replaced.
  const int64_t giveUpAt = SteadyMs() + (pending ? 0 : kAppendRetryMs);
  for (int attempt = 1;; ++attempt) {
    bool broken = false;
    JournalResult result = AppendOnce(request, captureTimeMs, pending, attempt > 1, captureId,
                                      outcome, cause, &broken);
    if (result == JournalResult::kOk || !broken) return result;
    if (pending ? attempt >= kAppendPendingTries : SteadyMs() >= giveUpAt) return result;
    *outcome = AppendOutcome();
    if (!pending) std::this_thread::sleep_for(std::chrono::milliseconds(kAppendRetryPauseMs));
  }
}

JournalResult PgJournal::AppendPending(const RequestRecord& request, int64_t captureTimeMs,
                                       AppendOutcome* outcome, ErrorText* cause) {
  JournalResult result = Store(request, captureTimeMs, true, outcome, cause);
  if (result == JournalResult::kOk && outcome->sequence != 0) {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pendingSpools_[outcome->sequence] = request.spoolPath;
  }
  return result;
}

JournalResult PgJournal::MarkOnce(uint64_t sequence, const char* state, ErrorText* cause,
                                  bool* broken) {
  // On the connection that holds the write's path locks, which are released in the same round
  // trip once the mark is in; on another when that one was lost (the locks went with it).
  PgBorrowed connection(pool_.get(), cause, true);
  *broken = true;
  if (!connection) return JournalResult::kError;
  PGconn* db = connection.get();
  const bool unlock = connection.pinned();
  const std::string number = Decimal(sequence);
  // The body goes with a write that is not replayed, in the statement that says so; a
  // replayable one keeps it, and needs only its state changed (most writes: the cheap way).
  std::vector<PgStatement> statements = {
      std::strcmp(state, "replayable") == 0
          ? PgStatement{"WITH marked AS (UPDATE writes SET state = 'replayable' WHERE sequence ="
                        " $1::bigint AND state = 'pending' AND holder = $2 RETURNING 1)"
                        " SELECT count(*) FROM marked",
                        {number.c_str(), holder_.c_str()},
                        {}}
          : PgStatement{"WITH old AS (SELECT sequence, body FROM writes WHERE sequence ="
                        " $1::bigint AND state = 'pending' AND holder = $3 FOR UPDATE),"
                        " marked AS (UPDATE writes w SET state = $2::text, body = NULL FROM old"
                        " WHERE w.sequence = old.sequence RETURNING old.body), gone AS (DELETE"
                        " FROM bodies WHERE body = ANY(ARRAY(SELECT body FROM marked)))"
                        " SELECT count(*) FROM marked",
                        {number.c_str(), state, holder_.c_str()},
                        {}}};
  if (unlock) statements.push_back({"SELECT pg_advisory_unlock_all()", {}, {}});
  PgResult marked(nullptr, &PQclear);
  const bool ran = PgRunPipeline(db, statements, cause, 0, &marked);
  *broken = PQstatus(db) != CONNECTION_OK;
  if (!ran || marked == nullptr) return JournalResult::kError;
  if (unlock) pool_->NoteUnlocked();
  if (Unsigned(marked.get(), 0, 0) == 1) return JournalResult::kOk;
  // A try whose commit was not heard of before its connection broke has marked it already.
  PgResult now =
      PgRun(db, "SELECT state FROM writes WHERE sequence = $1::bigint", {number.c_str()}, cause);
  *broken = PQstatus(db) != CONNECTION_OK;
  if (now == nullptr) return JournalResult::kError;
  if (PQntuples(now.get()) == 1 && std::strcmp(PQgetvalue(now.get(), 0, 0), state) == 0) {
    return JournalResult::kOk;
  }
  SetErrorText(cause, "journal database: write %llu is not waiting for an outcome",
               static_cast<unsigned long long>(sequence));
  return JournalResult::kError;
}

JournalResult PgJournal::MarkOutcome(uint64_t sequence, WriteOutcome outcome, ErrorText* cause) {
  std::string spool;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    auto found = pendingSpools_.find(sequence);
    if (found == pendingSpools_.end()) {
      SetErrorText(cause, "journal database: write %llu is not waiting for an outcome",
                   static_cast<unsigned long long>(sequence));
      return JournalResult::kError;
    }
    spool = found->second;
  }
  const char* state = outcome == WriteOutcome::kReplayable ? "replayable"
                      : outcome == WriteOutcome::kRetired  ? "retired"
                                                           : "unknown";
  // The primary has answered: a database restarting or failing over is waited for, as Append
  // waits for it.
  const int64_t giveUpAt = SteadyMs() + kAppendRetryMs;
  JournalResult result;
  while (true) {
    bool broken = false;
    result = MarkOnce(sequence, state, cause, &broken);
    if (result == JournalResult::kOk || !broken || SteadyMs() >= giveUpAt) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kAppendRetryPauseMs));
  }
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pendingSpools_.erase(sequence);
  // Still pending in the database: the lease thread gives it an unknown outcome once it can,
  // so that the mirrors do not wait on it while this host lives.
  if (result != JournalResult::kOk) {
    unmarked_.push_back(sequence);
    return result;
  }
  // The database holds the body: the spool file, now the journal's, is not needed again.
  if (outcome == WriteOutcome::kReplayable && !spool.empty()) deleteSpool_(spool);
  return JournalResult::kOk;
}

JournalResult PgJournal::AppendOnce(const RequestRecord& request, int64_t captureTimeMs,
                                    bool pending, bool retry, const char* captureId,
                                    AppendOutcome* outcome, ErrorText* cause, bool* broken) {
  // Ahead of the primary, on the connection that holds the write's path locks: when it is lost,
  // so are the locks, and the write must not go on without them.
  if (pending && pool_->Pinned() != nullptr && PQstatus(pool_->Pinned()) != CONNECTION_OK) {
    *broken = false;
    SetErrorText(cause, "journal database: the connection holding the path locks was lost");
    return JournalResult::kError;
  }
  PgBorrowed connection(pool_.get(), cause, pending);
  *broken = true;
  if (!connection) return JournalResult::kError;
  PGconn* db = connection.get();
  // Whatever fails from here on a live connection is not worth a retry.
  struct NoteBroken {
    PGconn* db;
    bool* broken;
    ~NoteBroken() { *broken = PQstatus(db) != CONNECTION_OK; }
  } noteBroken{db, broken};
  if (retry) {
    PgResult earlier =
        PgRun(db, "SELECT sequence FROM writes WHERE capture_id = $1", {captureId}, cause);
    if (earlier == nullptr) return JournalResult::kError;
    if (PQntuples(earlier.get()) == 1) {
      // An earlier try committed before its connection broke.
      outcome->sequence = Unsigned(earlier.get(), 0, 0);
      if (!pending && request.spoolPath[0] != '\0') deleteSpool_(request.spoolPath);
      return JournalResult::kOk;
    }
  }
  // A body of one piece is stored in the pipeline that numbers the write; a longer one first,
  // in the transaction that the numbering then ends.
  std::vector<char> piece;
  bool onePiece = true;
  const bool hasBody = request.spoolPath[0] != '\0';
  if (hasBody && !ReadOnePiece(request.spoolPath, &piece, &onePiece, cause)) {
    return JournalResult::kError;
  }
  // The write's path locks, when they were left for this append: taken first in its
  // transaction, in the same round trip (PgPathLocks::Confirm learns the outcome from the state).
  using LockState = PgPool::DeferredLocks::State;
  PgPool::DeferredLocks* locks = pending && connection.pinned() ? pool_->Deferred() : nullptr;
  if (locks != nullptr && locks->state != LockState::kWaiting) locks = nullptr;
  const std::vector<const char*> lockValues =
      locks != nullptr ? PgValues(locks->values) : std::vector<const char*>();
  std::string body;
  if (!onePiece) {
    if (!Exec(db, "BEGIN", cause)) return JournalResult::kError;
    if (locks != nullptr) {
      const bool held = PgRun(db, locks->sql.c_str(), lockValues, cause) != nullptr;
      locks->state = held ? LockState::kHeld : LockState::kRefused;
      if (!held) return JournalResult::kError;
    }
    if (!StoreBody(db, request.spoolPath, &body, cause)) return JournalResult::kError;
  }
  const std::string captured = std::to_string(captureTimeMs);
  const std::string maxWrites = Decimal(options_.journal.maxWrites);
  // Statements sent together up to the pipeline's end run in one transaction, committed there:
  // a longer body's was begun above and is committed explicitly.
  // The locks, when carried, come first (statement 0).
  std::vector<PgStatement> pipeline;
  if (onePiece && locks != nullptr) pipeline.push_back({locks->sql.c_str(), lockValues, {}});
  if (hasBody && onePiece) {
    pipeline.push_back({"INSERT INTO bodies(body, piece, data) VALUES(nextval('body_ids'), 0, $1)",
                        {piece.data()},
                        {static_cast<int>(piece.size())}});
  }
  const size_t numbering = pipeline.size();
  pipeline.push_back(
      {kAppendRow,
       {captured.c_str(), request.method.c_str(), request.url.c_str(), request.version.c_str(),
        request.rawHeaders.c_str(), captureId, pending ? "pending" : "replayable", holder_.c_str(),
        hasBody ? "true" : "false", maxWrites.c_str()},
       {}});
  if (!onePiece) pipeline.push_back({"COMMIT", {}, {}});
  PgResult released(nullptr, &PQclear);
  size_t failedAt = 0;
  const bool appended = PgRunPipeline(db, pipeline, cause, numbering, &released, &failedAt);
  if (onePiece && locks != nullptr) {
    locks->state = failedAt == 0 ? LockState::kRefused : LockState::kHeld;
  }
  if (!appended || released == nullptr || PQntuples(released.get()) < 1) {
    return JournalResult::kError;
  }
  // Rows no mirror needs after a release go now (or with a later release).
  if (PQntuples(released.get()) > 1 || !PQgetisnull(released.get(), 0, 1)) {
    ErrorText ignored;
    PgRun(db, kRemoveFinished, {}, &ignored);
  }
  const std::string sequence = PQgetvalue(released.get(), 0, 0);
  outcome->sequence = std::strtoull(sequence.c_str(), nullptr, 10);
  // Settings order, as the caller reports them.
  for (const std::string& name : options_.journal.mirrors) {
    for (int row = 0; row < PQntuples(released.get()); ++row) {
      if (PQgetisnull(released.get(), row, 1) || name != PQgetvalue(released.get(), row, 1)) {
        continue;
      }
      MirrorRelease release;
      release.mirror = name;
      release.writesLost = Unsigned(released.get(), row, 2);
      release.firstOfEpisode = PQgetvalue(released.get(), row, 3)[0] != 't';
      release.previous = MirrorStateFromText(PQgetvalue(released.get(), row, 4));
      outcome->released.push_back(std::move(release));
    }
  }
  // The database holds the body now; the local spool file is not needed again (ahead of the
  // primary it is still the caller's, who sends it there).
  if (!pending && hasBody) deleteSpool_(request.spoolPath);
  return JournalResult::kOk;
}

bool PgJournal::CopyBody(PGconn* connection, const std::string& body, const char* firstPiece,
                         const std::string& path, ErrorText* cause) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    SetErrorText(cause, "journal database: %s cannot be written", path.c_str());
    return false;
  }
  bool ok = true;
  // One piece at a time, so memory stays flat at any body size; a piece shorter than full is
  // the last.
  size_t length = kPieceBytes;
  for (int index = 0; ok && length == kPieceBytes; ++index) {
    PgResult piece(nullptr, &PQclear);
    const char* text = firstPiece;
    if (index > 0) {
      std::string number = std::to_string(index);
      piece = PgRun(connection, "SELECT data FROM bodies WHERE body = $1 AND piece = $2",
                    {body.c_str(), number.c_str()}, cause);
      ok = piece != nullptr;
      if (!ok || PQntuples(piece.get()) == 0) break;
      text = PQgetvalue(piece.get(), 0, 0);
    }
    // Binary results would need the whole query in binary; the text form is hex to decode.
    unsigned char* data = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &length);
    ok = data != nullptr && std::fwrite(data, 1, length, file) == length;
    PQfreemem(data);
  }
  if (std::fclose(file) != 0) ok = false;
  if (!ok) {
    DeleteFile(path.c_str());
    if (cause->text[0] == '\0') {
      SetErrorText(cause, "journal database: %s cannot be written", path.c_str());
    }
  }
  return ok;
}

JournalResult PgJournal::Next(const std::string& name, JournalWrite* write, ErrorText* cause) {
  int64_t epoch;
  {
    std::lock_guard<std::mutex> lock(mirrorsMutex_);
    auto found = mirrors_.find(name);
    if (found == mirrors_.end()) {
      SetErrorText(cause, "journal database: no mirror %s", name.c_str());
      return JournalResult::kError;
    }
    // Another host replays this mirror (or this one's lease has run out): nothing to do here.
    if (found->second.epoch == 0 || SteadyMs() >= found->second.validUntilMs) {
      return JournalResult::kEmpty;
    }
    epoch = found->second.epoch;
  }
  PgBorrowed connection(pool_.get(), cause);
  if (!connection) return JournalResult::kError;
  // The write Done read after the last replay, when it is one to replay: commits come in
  // sequence order, so none can have come before it since, and its state is final. A pending
  // one (or none) is asked again.
  PgResult row(nullptr, &PQclear);
  {
    std::lock_guard<std::mutex> lock(mirrorsMutex_);
    Mirror& mirror = mirrors_[name];
    if (mirror.prefetchedEpoch == epoch) row = std::move(mirror.prefetched);
    mirror.prefetched.reset();
  }
  if (row != nullptr && !WriteToReplay(row.get())) row.reset();
  // Otherwise one statement, one snapshot: the mirror's position, the newest write, and the
  // first write after the position that is not retired (retired ones are passed over).
  static const std::string kNext = NextWriteAfter("m.position", "") + " WHERE m.name = $1";
  if (row == nullptr) row = PgRun(connection.get(), kNext.c_str(), {name.c_str()}, cause);
  if (row == nullptr) return JournalResult::kError;
  if (PQntuples(row.get()) != 1) {
    SetErrorText(cause, "journal database: no mirror %s", name.c_str());
    return JournalResult::kError;
  }
  const uint64_t position = Unsigned(row.get(), 0, 8);
  const bool none = PQgetisnull(row.get(), 0, 0);
  // Retired writes before the next one (or up to the end) are passed over for good, under the
  // lease, so that their rows can go.
  const uint64_t skipTo = none ? Unsigned(row.get(), 0, 9) : Unsigned(row.get(), 0, 0) - 1;
  if (skipTo > position) {
    const std::string from = Decimal(position), to = Decimal(skipTo), epochText = Decimal(epoch);
    if (!Exec(connection.get(), "BEGIN", cause) ||
        !PgRun(connection.get(),
               "UPDATE mirrors SET position = $3::bigint WHERE name = $1 AND position ="
               " $2::bigint AND EXISTS (SELECT 1 FROM leases WHERE mirror = $1 AND holder = $4"
               " AND epoch = $5::bigint AND expires > now())",
               {name.c_str(), from.c_str(), to.c_str(), holder_.c_str(), epochText.c_str()},
               cause) ||
        !Exec(connection.get(), kRemoveFinished, cause) ||
        !Exec(connection.get(), "COMMIT", cause)) {
      return JournalResult::kError;
    }
  }
  // A pending row waits for the primary's outcome: nothing after it goes first.
  if (!WriteToReplay(row.get())) return JournalResult::kEmpty;
  // The lease may have run out while the database was asked: a replay must not begin then.
  if (!ReplaysHere(name)) return JournalResult::kEmpty;
  RequestRecord& r = write->request;
  if (!CopyColumn(row.get(), 2, &r.method) || !CopyColumn(row.get(), 3, &r.url) ||
      !CopyColumn(row.get(), 4, &r.version) || !CopyColumn(row.get(), 5, &r.rawHeaders)) {
    SetErrorText(cause, "journal database: a stored write does not fit a request record");
    return JournalResult::kError;
  }
  const uint64_t sequence = Unsigned(row.get(), 0, 0);
  write->sequence = sequence;
  write->captureTimeMs = std::atoll(PQgetvalue(row.get(), 0, 1));
  write->outcomeUnknown = std::strcmp(PQgetvalue(row.get(), 0, 7), "unknown") == 0;
  r.spoolPath[0] = '\0';
  std::lock_guard<std::mutex> lock(mirrorsMutex_);
  Mirror& mirror = mirrors_[name];
  if (mirror.handedSequence != sequence) DropCopy(&mirror);
  mirror.handedSequence = sequence;
  mirror.handedEpoch = epoch;
  if (!PQgetisnull(row.get(), 0, 6)) {
    if (mirror.copy.empty()) {
      char path[kPathCapacity];
      std::snprintf(path, sizeof path, "%s/replay-%s-%llu", options_.journal.directory.c_str(),
                    holder_.c_str() + 1, static_cast<unsigned long long>(sequence));
      std::string copy = path;
      // A mirror's name may hold any character; the copy's name needs only to be unique here.
      copy += "-" + std::to_string(std::hash<std::string>{}(name));
      // The first piece came with the row; the others, when it was full, one at a time.
      if (!CopyBody(connection.get(), PQgetvalue(row.get(), 0, 6), PQgetvalue(row.get(), 0, 10),
                    copy, cause)) {
        return JournalResult::kError;
      }
      mirror.copy = copy;
    }
    std::snprintf(r.spoolPath, sizeof r.spoolPath, "%s", mirror.copy.c_str());
  }
  return JournalResult::kOk;
}

JournalResult PgJournal::Done(const std::string& name, uint64_t sequence, ErrorText* cause) {
  int64_t epoch;
  {
    std::lock_guard<std::mutex> lock(mirrorsMutex_);
    auto found = mirrors_.find(name);
    if (found == mirrors_.end()) {
      SetErrorText(cause, "journal database: no mirror %s", name.c_str());
      return JournalResult::kError;
    }
    epoch = found->second.handedSequence == sequence ? found->second.handedEpoch : 0;
  }
  PgBorrowed connection(pool_.get(), cause);
  if (!connection) return JournalResult::kError;
  PGconn* db = connection.get();
  const std::string next = Decimal(sequence);
  const std::string epochText = std::to_string(epoch);
  // Fencing: the position moves only while the lease is still the one the write was handed out
  // under, checked in the transaction that moves it. One round trip: the rows every mirror has
  // finished go in the same transaction now and then (nothing, when the position did not move),
  // and the write after this one is read for the next Next (the last column: whether the
  // position moved).
  static const std::string kMoveAndReadNext =
      "WITH moved AS (UPDATE mirrors SET position = $2::bigint, released_since_done = false"
      " WHERE name = $1 AND position < $2::bigint AND NOT EXISTS (SELECT 1 FROM"
      " writes WHERE sequence > mirrors.position AND sequence < $2::bigint AND"
      " state <> 'retired') AND EXISTS (SELECT 1 FROM writes WHERE sequence ="
      " $2::bigint AND state <> 'pending') AND EXISTS (SELECT 1 FROM"
      " leases WHERE mirror = $1 AND holder = $3 AND epoch = $4::bigint"
      " AND expires > now()) RETURNING 1) " +
      NextWriteAfter("$2::bigint", ", (SELECT count(*) FROM moved)");
  bool removing;
  {
    std::lock_guard<std::mutex> lock(mirrorsMutex_);
    removing = ++mirrors_[name].donesSinceRemoval >= kDonesPerRemoval;
  }
  // One transaction: the pipeline's, committed at its end.
  std::vector<PgStatement> statements = {
      {kMoveAndReadNext.c_str(),
       {name.c_str(), next.c_str(), holder_.c_str(), epochText.c_str()},
       {}}};
  if (removing) statements.push_back({kRemoveFinished, {}, {}});
  PgResult moved(nullptr, &PQclear);
  if (!PgRunPipeline(db, statements, cause, 0, &moved) || moved == nullptr) {
    return JournalResult::kError;
  }
  if (PQntuples(moved.get()) != 1) {
    SetErrorText(cause, "journal database: no answer to the move of mirror %s", name.c_str());
    return JournalResult::kError;
  }
  if (Unsigned(moved.get(), 0, 11) == 0) {
    PgResult where = PgRun(db,
                           "SELECT position, state, EXISTS (SELECT 1 FROM leases WHERE mirror = $1"
                           " AND holder = $2 AND epoch = $3::bigint AND expires > now())"
                           " FROM mirrors WHERE name = $1",
                           {name.c_str(), holder_.c_str(), epochText.c_str()}, cause);
    if (where == nullptr) return JournalResult::kError;
    if (PQntuples(where.get()) == 1) {
      uint64_t position = Unsigned(where.get(), 0, 0);
      // The replay of a write that a release took away while it was under way.
      if (std::strcmp(PQgetvalue(where.get(), 0, 1), "waiting") == 0 && sequence <= position) {
        return JournalResult::kOk;
      }
      if (PQgetvalue(where.get(), 0, 2)[0] != 't') {
        SetErrorText(cause, "journal database: mirror %s is no longer replayed here (write %llu)",
                     name.c_str(), static_cast<unsigned long long>(sequence));
      } else {
        SetErrorText(cause, "journal database: write %llu is not the next for mirror %s (at %llu)",
                     static_cast<unsigned long long>(sequence), name.c_str(),
                     static_cast<unsigned long long>(position));
      }
    } else {
      SetErrorText(cause, "journal database: no mirror %s", name.c_str());
    }
    return JournalResult::kError;
  }
  // Caught up (nothing to replay next, or a pending write): what is finished goes now.
  if (!removing && !WriteToReplay(moved.get())) {
    ErrorText ignored;
    removing = PgRun(db, kRemoveFinished, {}, &ignored) != nullptr;
  }
  std::lock_guard<std::mutex> lock(mirrorsMutex_);
  Mirror& mirror = mirrors_[name];
  DropCopy(&mirror);
  if (removing) mirror.donesSinceRemoval = 0;
  mirror.prefetched = std::move(moved);
  mirror.prefetchedEpoch = epoch;
  return JournalResult::kOk;
}

JournalResult PgJournal::Backlog(const std::string& name, MirrorBacklog* backlog,
                                 ErrorText* cause) {
  PgBorrowed connection(pool_.get(), cause);
  if (!connection) return JournalResult::kError;
  PgResult row =
      PgRun(connection.get(),
            "SELECT (SELECT value FROM counters WHERE name = 'last_sequence') - m.position,"
            " m.state, coalesce((SELECT captured FROM writes WHERE sequence ="
            " m.position + 1), 0) FROM mirrors m WHERE m.name = $1",
            {name.c_str()}, cause);
  if (row == nullptr) return JournalResult::kError;
  if (PQntuples(row.get()) != 1) {
    SetErrorText(cause, "journal database: no mirror %s", name.c_str());
    return JournalResult::kError;
  }
  backlog->pending = Unsigned(row.get(), 0, 0);
  backlog->state = MirrorStateFromText(PQgetvalue(row.get(), 0, 1));
  backlog->oldestCaptureTimeMs = std::atoll(PQgetvalue(row.get(), 0, 2));
  return JournalResult::kOk;
}

JournalResult PgJournal::SetMirrorState(const std::string& name, MirrorState state, uint64_t* pin,
                                        ErrorText* cause) {
  ForgetPrefetched(name);
  PgBorrowed connection(pool_.get(), cause);
  if (!connection) return JournalResult::kError;
  // Waiting and resyncing move the position to the newest write whose outcome is known: a
  // pending one may still change the primary after the walk has looked, so it is replayed after
  // it; the resync replays what comes after the pin.
  const std::string settle = std::string(
                                 "UPDATE mirrors SET state = $2, released_since_done = false,"
                                 " position = ") +
                             kSettled + " WHERE name = $1 RETURNING position";
  const char* sql = state == MirrorState::kInStep
                        ? "UPDATE mirrors SET state = $2 WHERE name = $1 RETURNING position"
                        : settle.c_str();
  PgResult row = PgRun(connection.get(), sql, {name.c_str(), MirrorStateText(state)}, cause);
  if (row == nullptr) return JournalResult::kError;
  if (PQntuples(row.get()) != 1) {
    SetErrorText(cause, "journal database: no mirror %s", name.c_str());
    return JournalResult::kError;
  }
  if (pin != nullptr) *pin = Unsigned(row.get(), 0, 0);
  if (state != MirrorState::kInStep && !Exec(connection.get(), kRemoveFinished, cause)) {
    return JournalResult::kError;
  }
  return JournalResult::kOk;
}

JournalResult PgJournal::SkipWaiting(const std::string& name, ErrorText* cause) {
  ForgetPrefetched(name);
  PgBorrowed connection(pool_.get(), cause);
  if (!connection) return JournalResult::kError;
  const std::string sql = std::string("UPDATE mirrors SET position = greatest(position, ") +
                          kSettled + ") WHERE name = $1 AND state = 'waiting' RETURNING position";
  PgResult moved = PgRun(connection.get(), sql.c_str(), {name.c_str()}, cause);
  if (moved == nullptr) return JournalResult::kError;
  if (PQntuples(moved.get()) > 0 && !Exec(connection.get(), kRemoveFinished, cause)) {
    return JournalResult::kError;
  }
  return JournalResult::kOk;
}

JournalResult PgJournal::TakeResyncRequest(const std::string& name, bool* requested,
                                           ErrorText* cause) {
  *requested = false;
  PgBorrowed connection(pool_.get(), cause);
  if (!connection) return JournalResult::kError;
  PgResult taken =
      PgRun(connection.get(), "DELETE FROM resync_requests WHERE mirror = $1 RETURNING id",
            {name.c_str()}, cause);
  if (taken == nullptr) return JournalResult::kError;
  *requested = PQntuples(taken.get()) > 0;
  return JournalResult::kOk;
}

JournalResult PgJournal::SpoolPaths(std::vector<std::string>* paths, ErrorText*) {
  // Bodies live in the database; the only local files are the copies being replayed.
  std::lock_guard<std::mutex> lock(mirrorsMutex_);
  for (const auto& [name, mirror] : mirrors_) {
    if (!mirror.copy.empty()) paths->push_back(mirror.copy);
  }
  return JournalResult::kOk;
}

}  // namespace

JournalResult RecordResyncRequest(const std::string& directory, const std::string& database,
                                  const std::string& mirror, ErrorText* cause) {
  if (database.empty()) return RecordResyncRequest(directory, mirror, cause);
  // The caller says why it failed; the pool's "gone" line would say it twice.
  PgPool pool(database, DiagnosticSink{[](void*, const char*) {}, nullptr});
  PgBorrowed connection(&pool, cause);
  if (!connection) return JournalResult::kError;
  // Never creates the schema: a group whose hosts have not run yet has no mirrors to resync.
  PgResult recorded = PgRun(connection.get(),
                            "INSERT INTO resync_requests(mirror) SELECT name FROM mirrors"
                            " WHERE name = $1 RETURNING id",
                            {mirror.c_str()}, cause);
  if (recorded == nullptr) return JournalResult::kError;
  if (PQntuples(recorded.get()) != 1) {
    SetErrorText(cause, "journal database: the journal knows no such mirror");
    return JournalResult::kError;
  }
  return JournalResult::kOk;
}

std::unique_ptr<Journal> OpenPgJournal(const PgJournalOptions& options, ErrorText* cause) {
  auto journal = std::make_unique<PgJournal>(options);
  if (!journal->Open(cause)) return nullptr;
  return journal;
}

}  // namespace bramblewick
