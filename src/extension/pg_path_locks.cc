// The advisory path locks. All of one write's locks are taken in one round trip, in the sorted
// order of the lock set (the order every host uses), under a lock timeout for the time the local
// table left; the release unlocks them all in one more (or the write's outcome mark does).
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
  const std::string timeout = std::to_string(left);
  std::vector<std::string> keys;
  keys.reserve(locks.size());
  std::vector<const char*> values = {timeout.c_str()};
  for (size_t i = 0; i < locks.size(); ++i) {
    sql += locks[i].mode == PathLockMode::kExclusive ? ", pg_advisory_lock($"
                                                     : ", pg_advisory_lock_shared($";
    sql += std::to_string(i + 2) + "::bigint)";
    keys.push_back(std::to_string(PathLockKey(locks[i].path)));
  }
  for (const std::string& key : keys) values.push_back(key.c_str());
  sql += ", set_config('lock_timeout', '0', false)";
  ErrorText cause;
  PGconn* connection = pool_->Take(&cause);
  bool taken = connection != nullptr && PgRun(connection, sql.c_str(), values, &cause) != nullptr;
  bool reached = connection != nullptr && PQstatus(connection) == CONNECTION_OK;
  if (!taken && reached) {
    // A timeout may leave some of the locks held.
    PgRun(connection, "SET lock_timeout = 0; SELECT pg_advisory_unlock_all()", {}, &cause);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unavailable_ = !reached;
    if (taken) held_[ticket] = connection;
  }
  // The journal runs this write's append and mark on the same connection.
  if (taken) pool_->Pin(connection);
  if (!taken) {
    pool_->Give(connection);
    local_.Release(ticket);
    return 0;
  }
  return ticket;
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
    // The outcome's mark may have released them already, in its own round trip.
    const bool unlocked = pool_->Pinned() == connection && pool_->Unlocked();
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
