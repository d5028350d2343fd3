// The PostgreSQL connections of one host, shared by the journal and the path locks: idle ones
// are reused, and the database going away and coming back is reported once each ("gone", then
// "back after N s"), whichever user of the pool notices it first.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"

namespace bramblewick {

// Milliseconds on a clock that never jumps; for leases and for "back after N s".
int64_t SteadyMs();

class PgPool {
 public:
  // durableCommits false: the pool's sessions commit without waiting for the server's disk
  // (synchronous_commit off), the durability of the SQLite journal's Sync="normal": a crash of
  // the host loses nothing, a power cut of the database server may take its last commits.
  PgPool(std::string database, DiagnosticSink diagnostics, bool durableCommits = true)
      : database_(std::move(database)),
        diagnostics_(diagnostics),
        durableCommits_(durableCommits) {}
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // An idle connection, or a new one; null with *cause set ("journal database: ...").
  PGconn* Take(ErrorText* cause);
  // Gives a connection back. A broken one is closed together with every idle one (they lead to
  // the same server); one left inside a transaction is closed. Null is ignored.
  void Give(PGconn* connection);
  // libpq's message for the connection's last failure (or the failed result's own, which is
  // all a pipeline's statement has), its first line only.
  static const char* Message(PGconn* connection, const PGresult* failed = nullptr);

  // The connection that holds the calling thread's path locks on this pool's database (null:
  // none), so that the journal runs the same write's statements on it: the append then fails
  // rather than go on without the locks when that connection is lost, and the outcome's mark
  // releases the locks in its own round trip. Pin keeps the first connection pinned on a thread
  // (a second lock set held at once is not pinned); Unpin forgets it when it is that one.
  PGconn* Pinned() const;
  void Pin(PGconn* connection);
  void Unpin(PGconn* connection);
  // The pinned connection's advisory locks were released with the mark; whether they were.
  void NoteUnlocked();
  bool Unlocked() const;

  // The statement that takes the pinned connection's path locks, left for the write's append to
  // send ahead of its own (one round trip for both), or for the path locks to send when no
  // append carries it. Set with the pin; Unpin forgets it.
  struct DeferredLocks {
    enum class State { kNone, kWaiting, kHeld, kRefused };
    State state = State::kNone;
    std::string sql;
    std::vector<std::string> values;
  };
  void DeferLocks(std::string sql, std::vector<std::string> values);
  // The pinned connection's deferred locks; null when nothing is pinned on this pool.
  DeferredLocks* Deferred() const;

 private:
  void NoteDown(const char* why);
  void NoteUp();

  const std::string database_;
  const DiagnosticSink diagnostics_;
  const bool durableCommits_;
  std::mutex mutex_;  // guards idle_, down_ and downSinceMs_
  std::vector<PGconn*> idle_;
  bool down_ = false;
  int64_t downSinceMs_ = 0;
};

// A connection taken from the pool for one operation, given back at the end of its scope (after
// a rollback, when a failed statement left its transaction open).
class PgBorrowed {
 public:
  PgBorrowed(PgPool* pool, ErrorText* cause) : PgBorrowed(pool, cause, false) {}
  // pinnedFirst: the live connection pinned to this thread (still pinned at the end of the
  // scope), when there is one, instead of a taken one.
  PgBorrowed(PgPool* pool, ErrorText* cause, bool pinnedFirst);
  ~PgBorrowed();
  PgBorrowed(const PgBorrowed&) = delete;
  PgBorrowed& operator=(const PgBorrowed&) = delete;
  PGconn* get() const { return connection_; }
  explicit operator bool() const { return connection_ != nullptr; }
  // The connection is the one pinned to this thread.
  bool pinned() const { return pinned_; }

 private:
  PgPool* pool_;
  PGconn* connection_;
  bool pinned_ = false;
};

using PgResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Runs sql on the connection: with parameters (nullptr: SQL NULL; a length >= 0 in `lengths`
// sends that parameter as binary of that length) through the extended protocol, without them
// as a simple query, which may hold several statements. A single statement is prepared the first
// time it runs on a connection and run by name after that. The result, or null with *cause set.
PgResult PgRun(PGconn* connection, const char* sql, const std::vector<const char*>& values,
               ErrorText* cause, const std::vector<int>& lengths = {});

// The values of a statement kept as strings, as PgRun takes them (valid while `values` is).
std::vector<const char*> PgValues(const std::vector<std::string>& values);

// One statement of a pipeline: as PgRun's arguments.
struct PgStatement {
  const char* sql;
  std::vector<const char*> values;
  std::vector<int> lengths;
};

// Sends the statements back to back (each prepared as PgRun prepares it) and reads their results
// after (libpq's pipeline mode): the server runs each as soon as the one before ends, so that a
// lock one of them takes is held for no round trip to the host. True when every one succeeded;
// *cause set otherwise (a statement after a failed one is not run, and a transaction they began
// is left failed). Statements outside a BEGIN of their own run in one transaction, committed at
// the pipeline's end, or rolled back there when one failed. The result of statement `kept` goes to
// *result. *failedAt, when given, is the index of the first statement that did not succeed
// (statements.size() when all did).
bool PgRunPipeline(PGconn* connection, const std::vector<PgStatement>& statements, ErrorText* cause,
                   size_t kept, PgResult* result, size_t* failedAt = nullptr);

}  // namespace bramblewick
