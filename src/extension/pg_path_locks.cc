// The advisory path locks. All of one write's locks are taken in one statement, in the sorted
// order of the lock set (the order every host uses), under a lock timeout for the time the local
// table left: in a round trip of its own, or in the write's append's; the release unlocks them
// all in one more (or the write's outcome mark does).
#include "extension/pg_path_locks.h"

#include <chrono>
#include <string>
#include <vector>

namespace bramblewick {

int64_t PathLockKey(std::string_view path) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return static_cast<int64_t>(hash);
}

PgPathLocks::~PgPathLocks() {
  for (auto& [ticket, connection] : held_) {
    pool_->Unpin(connection);
    pool_->Give(connection);
  }
}

uint64_t PgPathLocks::Acquire(const PathLockSet& locks, int timeoutMs) {
  return Lock(locks, timeoutMs, false);
}

uint64_t PgPathLocks::AcquireWithAppend(const PathLockSet& locks, int timeoutMs) {
  return Lock(locks, timeoutMs, pool_->Pinned() == nullptr);
}

uint64_t PgPathLocks::Lock(const PathLockSet& locks, int timeoutMs, bool deferred) {
  const auto start = std::chrono::steady_clock::now();
  uint64_t ticket = local_.Acquire(locks, timeoutMs);
  if (ticket == 0 || locks.empty()) return ticket;
  int left = timeoutMs - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
  if (left < 1) left = 1;
  // One prepared statement for each shape of lock set: the lock timeout for the time left (it
  // bounds each wait; it is set first, as functions in one select list run left to right, so the
  // locks are also taken in the set's order), the locks, then no timeout again.
  std::string sql = "SELECT set_config('lock_timeout', $1, false)";
  std::vector<std::string> values = {std::to_string(left)};
  values.reserve(locks.size() + 1);
  for (size_t i = 0; i < locks.size(); ++i) {
    sql += locks[i].mode == PathLockMode::kExclusive ? ", pg_advisory_lock($"
                                                     : ", pg_advisory_lock_shared($";
    sql += std::to_string(i + 2) + "::bigint)";
    values.push_back(std::to_string(PathLockKey(locks[i].path)));
  }
  sql += ", set_config('lock_timeout', '0', false)";
  ErrorText cause;
  PGconn* connection = pool_->Take(&cause);
  if (connection == nullptr) {
    Refuse(ticket, nullptr);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_[ticket] = connection;
  }
  // The journal runs this write's append and mark on the same connection.
  pool_->Pin(connection);
  if (deferred && pool_->Pinned() == connection) {
    pool_->DeferLocks(std::move(sql), std::move(values));
  } else if (PgRun(connection, sql.c_str(), PgValues(values), &cause) == nullptr) {
    Refuse(ticket, connection);
    return 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  unavailable_ = false;
  return ticket;
}

bool PgPathLocks::Confirm(uint64_t ticket) {
  PGconn* connection = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = held_.find(ticket);
    if (found == held_.end()) return true;
    connection = found->second;
  }
  using State = PgPool::DeferredLocks::State;
  PgPool::DeferredLocks* deferred = pool_->Pinned() == connection ? pool_->Deferred() : nullptr;
  if (deferred == nullptr || deferred->state == State::kNone || deferred->state == State::kHeld) {
    return true;
  }
  // No append carried them: taken now, in their own round trip.
  if (deferred->state == State::kWaiting) {
    ErrorText cause;
    if (PgRun(connection, deferred->sql.c_str(), PgValues(deferred->values), &cause) != nullptr) {
      deferred->state = State::kHeld;
      return true;
    }
  }
  Refuse(ticket, connection);
  return false;
}

void PgPathLocks::Refuse(uint64_t ticket, PGconn* connection) {
  const bool reached = connection != nullptr && PQstatus(connection) == CONNECTION_OK;
  if (reached) {
    // A timeout may leave some of the locks held.
    ErrorText cause;
    if (PQtransactionStatus(connection) != PQTRANS_IDLE) PQclear(PQexec(connection, "ROLLBACK"));
    PgRun(connection, "SET lock_timeout = 0; SELECT pg_advisory_unlock_all()", {}, &cause);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unavailable_ = !reached;
    held_.erase(ticket);
  }
  pool_->Unpin(connection);
  pool_->Give(connection);
  local_.Release(ticket);
}

void PgPathLocks::Release(uint64_t ticket) {
  PGconn* connection = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = held_.find(ticket);
    if (found != held_.end()) {
      connection = found->second;
      held_.erase(found);
    }
  }
  if (connection != nullptr) {
    // The outcome's mark may have released them already, in its own round trip; locks left for
    // an append that never came were never taken.
    const bool pinned = pool_->Pinned() == connection;
    const bool unlocked =
        pinned &&
        (pool_->Unlocked() || pool_->Deferred()->state == PgPool::DeferredLocks::State::kWaiting);
    pool_->Unpin(connection);
    ErrorText cause;
    // A connection that cannot unlock is broken: closing it (in Give) releases its locks.
    if (!unlocked) PgRun(connection, "SELECT pg_advisory_unlock_all()", {}, &cause);
    pool_->Give(connection);
  }
  local_.Release(ticket);
}

bool PgPathLocks::StoreUnavailable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unavailable_;
}

}  // namespace bramblewick
