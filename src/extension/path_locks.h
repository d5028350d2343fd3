// Path locks for writes: two writes conflict when a path of one is a path of the other or lies
// inside it, so that conflicting writes reach the primary and then the queue or journal one at a
// time, in the same order. A write holds an exclusive lock on each path it changes and a shared
// "intention" lock on each ancestor, the way databases lock a tree; reads take none.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bramblewick {

// True for the methods that change the store, whose requests are locked and captured: PUT,
// MOVE, COPY, DELETE, PROPPATCH, MKCOL, MKCOPY, in any letter case.
bool IsWriteMethod(const char* method);

enum class PathLockMode : uint8_t { kIntention, kExclusive };

struct PathLock {
  std::string path;  // normalized: see NormalizeLockPath
  PathLockMode mode;
};

// The locks one request needs, sorted by path with each path once (exclusive where both modes
// were asked for). The sort is the one order in which locks are taken anywhere.
using PathLockSet = std::vector<PathLock>;

// The path a lock is taken on: from a request URL ("/a/b?x") or an absolute URL
// ("http://host:port/a/b/"), the path before any '?' or '#', percent-decoded, with empty and "."
// segments dropped and ".." taking one away, without a trailing slash; letter case kept. The
// root is "/". False when the text holds no path (it then names no place to lock).
bool NormalizeLockPath(std::string_view url, std::string* path);

// The locks a request takes: none for a method that is not a write; for a write an exclusive
// lock on its URL's path and, for MOVE and COPY, on the path of its Destination header in
// rawHeaders, and an intention lock on every ancestor of those. A write whose URL has no path
// locks the root.
PathLockSet LockSetFor(const char* method, const char* url, const char* rawHeaders);

// True when two lock sets cannot be held at once: some path is in both, exclusive in one.
bool LockSetsConflict(const PathLockSet& a, const PathLockSet& b);

// Where writes take their locks. Implementations are thread-safe.
class PathLocks {
 public:
  virtual ~PathLocks() = default;
  // Waits until every lock of `locks` is held, at most timeoutMs, behind every conflicting
  // request that came earlier (arrival order). Returns a ticket for Release, or 0 when the
  // time ran out (nothing held). An empty set is granted at once.
  virtual uint64_t Acquire(const PathLockSet& locks, int timeoutMs) = 0;
  // Releases what ticket holds; no effect for 0 or a ticket already released.
  virtual void Release(uint64_t ticket) = 0;
  // As Acquire, for a write whose journal append comes next on this thread: a store kept in the
  // journal's database may leave its part to be taken with the append, in the same round trip.
  // Confirm must then be called before the write goes on.
  virtual uint64_t AcquireWithAppend(const PathLockSet& locks, int timeoutMs) {
    return Acquire(locks, timeoutMs);
  }
  // Whether ticket's locks are all held, taking what the append did not carry. False: refused
  // (StoreUnavailable says why), and the ticket is released.
  virtual bool Confirm(uint64_t) { return true; }
  // True when the last refusal came from the lock store being out of reach rather than from a
  // conflicting write: the write is refused the same way, with a hint to retry.
  virtual bool StoreUnavailable() const { return false; }
};

// The table in this process's memory: one mutex held briefly per acquire and per release; a
// request that conflicts with nothing never waits.
class LocalPathLocks final : public PathLocks {
 public:
  uint64_t Acquire(const PathLockSet& locks, int timeoutMs) override;
  void Release(uint64_t ticket) override;
  size_t HeldPaths() const;     // paths with a lock held, for tests
  size_t WaitingCount() const;  // requests waiting for their locks, for tests

 private:
  struct Holders {
    uint32_t exclusive = 0;
    uint32_t intention = 0;
  };
  struct Waiter {
    uint64_t ticket;
    const PathLockSet* locks;
  };
  bool CompatibleWithHeld(const PathLockSet& locks) const;
  bool Grantable(std::list<Waiter>::const_iterator waiter) const;
  void Grant(uint64_t ticket, const PathLockSet& locks);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::string, Holders> held_;      // paths with a holder
  std::unordered_map<uint64_t, PathLockSet> granted_;  // what each ticket holds
  std::list<Waiter> waiting_;                          // in arrival order
  uint64_t nextTicket_ = 1;
};

// Holds one write's locks and releases them once, at Release or at the end of its scope.
class PathLockHold {
 public:
  PathLockHold() = default;
  ~PathLockHold() { Release(); }
  PathLockHold(const PathLockHold&) = delete;
  PathLockHold& operator=(const PathLockHold&) = delete;

  void Hold(PathLocks* table, uint64_t ticket) {
    Release();
    table_ = table;
    ticket_ = ticket;
  }
  void Release() {
    if (table_ != nullptr) table_->Release(ticket_);
    table_ = nullptr;
    ticket_ = 0;
  }
  // PathLocks::Confirm of the held ticket (true when none is held); a refused one is let go.
  bool Confirm() {
    if (table_ == nullptr || table_->Confirm(ticket_)) return true;
    table_ = nullptr;
    ticket_ = 0;
    return false;
  }

 private:
  PathLocks* table_ = nullptr;
  uint64_t ticket_ = 0;
};

}  // namespace bramblewick
