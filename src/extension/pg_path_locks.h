// Path locks shared by every host on one database: each lock is a PostgreSQL advisory lock on a
// 64-bit hash of the normalized path (shared for an ancestor's intention lock, exclusive for a
// written path), held by a connection of the host's pool from Acquire to Release. The local table
// comes first, so that writes of one host wait for each other in memory, in arrival order.
// A lock set is released on the thread that acquired it: its connection is pinned to that thread
// for the journal (PgPool::Pin) while it is held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "extension/path_locks.h"
#include "journal/pg_pool.h"

namespace bramblewick {

// The advisory lock key of a normalized path: FNV-1a, 64 bits.
int64_t PathLockKey(std::string_view path);

class PgPathLocks final : public PathLocks {
 public:
  // Keeps the pool (shared with the journal).
  explicit PgPathLocks(std::shared_ptr<PgPool> pool) : pool_(std::move(pool)) {}
  ~PgPathLocks() override;

  // As PathLocks: the local locks, then the database's, within timeoutMs in all. 0 as well when
  // the database cannot be reached; StoreUnavailable then says so.
  uint64_t Acquire(const PathLockSet& locks, int timeoutMs) override;
  // The local locks now; the database's statement is left on the pinned connection for the
  // journal's append to send first (PgPool::DeferLocks). Taken at once when this thread already
  // holds a pinned lock set.
  uint64_t AcquireWithAppend(const PathLockSet& locks, int timeoutMs) override;
  bool Confirm(uint64_t ticket) override;
  void Release(uint64_t ticket) override;
  bool StoreUnavailable() const override;

 private:
  uint64_t Lock(const PathLockSet& locks, int timeoutMs, bool deferred);
  // Lets go of a ticket whose database locks were refused or not had: whatever the connection
  // holds is unlocked (it is closed when that fails), and the local locks are released.
  void Refuse(uint64_t ticket, PGconn* connection);

  std::shared_ptr<PgPool> pool_;
  LocalPathLocks local_;
  mutable std::mutex mutex_;          // guards held_ and unavailable_
  std::map<uint64_t, PGconn*> held_;  // each ticket's connection holding its advisory locks
  bool unavailable_ = false;          // the last Acquire could not reach the database
};

}  // namespace bramblewick
