// The path lock table. All of a request's locks are granted at once under the table's mutex, so
// no request ever holds some while waiting for others: MOVE /a to /b beside MOVE /b to /a cannot
// deadlock. A waiting request is granted only once no earlier waiter conflicts with it, which
// keeps conflicting writes in arrival order and starves none.
#include "extension/path_locks.h"

#include <algorithm>
#include <chrono>

#include "platform/text.h"

namespace bramblewick {

namespace {

// LockSetFor gives a method outside this list an empty set, so it neither waits for writes nor
// holds them up.
constexpr const char* kWriteMethods[] = {"PUT",       "MOVE",  "COPY",  "DELETE",
                                         "PROPPATCH", "MKCOL", "MKCOPY"};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Adds the exclusive lock on path and intention locks on its ancestors ("/" first).
void AddWriteLocks(const std::string& path, PathLockSet* locks) {
  // Expects a normalized path. "/a/b/c" yields exclusive "/a/b/c" and intention "/", "/a" and
  // "/a/b"; the search starts at 1 because the leading slash marks the root, added above it.
  locks->push_back(PathLock{path, PathLockMode::kExclusive});
  if (path == "/") return;
  locks->push_back(PathLock{"/", PathLockMode::kIntention});
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    locks->push_back(PathLock{path.substr(0, slash), PathLockMode::kIntention});
  }
}

}  // namespace

bool IsWriteMethod(const char* method) {
  for (const char* writeMethod : kWriteMethods) {
    if (EqualsIgnoringCase(method, writeMethod)) return true;
  }
  return false;
}

bool NormalizeLockPath(std::string_view url, std::string* path) {
  // An absolute URL: the path starts at the first '/' after "scheme://authority".
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos && url.find('/') > scheme) {
    size_t start = url.find('/', scheme + 3);
    url = start == std::string_view::npos ? std::string_view("/") : url.substr(start);
  }
  // Cut before decoding, so that an encoded %3F or %23 remains part of the name.
  url = url.substr(0, url.find_first_of("?#"));
  if (url.empty() || url[0] != '/') return false;

  std::string decoded;
  decoded.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    // A malformed or cut-off escape, such as "%4" at the end, is kept literally.
    if (url[i] == '%' && i + 2 < url.size() && HexDigit(url[i + 1]) >= 0 &&
        HexDigit(url[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(HexDigit(url[i + 1]) * 16 + HexDigit(url[i + 2])));
      i += 2;
    } else {
      decoded.push_back(url[i]);
    }
  }
  // Segments as the server resolves them: "//" and "." name nothing, ".." goes up one.
  std::vector<std::string_view> segments;
  // The segments are views into decoded, which must stay unchanged until the path is built.
  std::string_view rest(decoded);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    // Splitting after decoding makes "%2F" a separator too. "/a//b/../c/" becomes "/a/c": the
    // trailing slash goes, and ".." at the root stays there.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  path->clear();
  for (std::string_view segment : segments) {
    path->push_back('/');
    path->append(segment);
  }
  if (path->empty()) path->push_back('/');
  return true;
}

PathLockSet LockSetFor(const char* method, const char* url, const char* rawHeaders) {
  PathLockSet locks;
  if (!IsWriteMethod(method)) return locks;
  std::string path;
  // A null or unusable URL takes the root exclusively. Since each write set contains "/", that
  // conflicts with every other write.
  if (!NormalizeLockPath(url != nullptr ? url : "", &path)) path.assign(1, '/');
  AddWriteLocks(path, &locks);
  std::string_view destination;
  if ((EqualsIgnoringCase(method, "MOVE") || EqualsIgnoringCase(method, "COPY")) &&
      rawHeaders != nullptr && FindHeaderField(rawHeaders, "Destination", &destination) &&
      NormalizeLockPath(destination, &path)) {
    AddWriteLocks(path, &locks);
  }
  // Sorted by path, exclusive before intention, then one lock per path: the strongest.
  std::sort(locks.begin(), locks.end(), [](const PathLock& a, const PathLock& b) {
    // Relies on kExclusive comparing greater than kIntention, since unique keeps the first of
    // equals. MOVE /a to /a/b asks for "/a" in both modes and keeps the exclusive one.
    // LockSetsConflict needs this order as well.
    return a.path != b.path ? a.path < b.path : a.mode > b.mode;
  });
  locks.erase(std::unique(locks.begin(), locks.end(),
                          [](const PathLock& a, const PathLock& b) { return a.path == b.path; }),
              locks.end());
  return locks;
}

// Walks both sorted sets in step. PUT /a/b and PUT /a/c share only intentions on "/" and "/a" and
// do not conflict; DELETE /a is exclusive where both have an intention, so it conflicts with
// either.
bool LockSetsConflict(const PathLockSet& a, const PathLockSet& b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].path < b[j].path) {
      ++i;
    } else if (b[j].path < a[i].path) {
      ++j;
    } else {
      if (a[i].mode == PathLockMode::kExclusive || b[j].mode == PathLockMode::kExclusive) {
        return true;
      }
      ++i;
      ++j;
    }
  }
  return false;
}

bool LocalPathLocks::CompatibleWithHeld(const PathLockSet& locks) const {
  for (const PathLock& lock : locks) {
    auto found = held_.find(lock.path);
    if (found == held_.end()) continue;
    if (found->second.exclusive > 0) return false;
    if (lock.mode == PathLockMode::kExclusive && found->second.intention > 0) return false;
  }
  return true;
}

// Call with mutex_ held. While DELETE /a waits for PUT /a/x to finish, a later PUT /a/y fits the
// held locks but still queues behind the DELETE.
bool LocalPathLocks::Grantable(std::list<Waiter>::const_iterator waiter) const {
  for (auto earlier = waiting_.begin(); earlier != waiter; ++earlier) {
    if (LockSetsConflict(*earlier->locks, *waiter->locks)) return false;
  }
  return CompatibleWithHeld(*waiter->locks);
}

void LocalPathLocks::Grant(uint64_t ticket, const PathLockSet& locks) {
  for (const PathLock& lock : locks) {
    Holders& holders = held_[lock.path];
    ++(lock.mode == PathLockMode::kExclusive ? holders.exclusive : holders.intention);
  }
  granted_.emplace(ticket, locks);
}

// Returns 0 only when the wait ran out. An empty set gets a ticket that is never recorded, which
// Release ignores.
uint64_t LocalPathLocks::Acquire(const PathLockSet& locks, int timeoutMs) {
  std::unique_lock<std::mutex> guard(mutex_);
  uint64_t ticket = nextTicket_++;
  if (locks.empty()) return ticket;
  // With others waiting, even an unrelated request goes through the list; the predicate is tested
  // before any sleep, so it still passes at once.
  if (waiting_.empty() && CompatibleWithHeld(locks)) {
    Grant(ticket, locks);
    return ticket;
  }
  // The entry points at the caller's set, which is sound because it is erased before this call
  // returns.
  auto waiter = waiting_.insert(waiting_.end(), Waiter{ticket, &locks});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool granted = changed_.wait_until(guard, deadline, [&] { return Grantable(waiter); });
  waiting_.erase(waiter);
  if (!granted) {
    // Waiters behind this one may have waited only for it.
    changed_.notify_all();
    return 0;
  }
  // No wake-up is needed: whoever conflicted with this waiter now conflicts with its held locks.
  Grant(ticket, locks);
  return ticket;
}

// An unknown ticket, or one already released, changes nothing.
void LocalPathLocks::Release(uint64_t ticket) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = granted_.find(ticket);
    if (found == granted_.end()) return;
    for (const PathLock& lock : found->second) {
      auto holders = held_.find(lock.path);
      --(lock.mode == PathLockMode::kExclusive ? holders->second.exclusive
                                               : holders->second.intention);
      // Dropping empty entries keeps held_ to paths in use, which HeldPaths counts.
      if (holders->second.exclusive == 0 && holders->second.intention == 0) held_.erase(holders);
    }
    granted_.erase(found);
    if (waiting_.empty()) return;
  }
  // Wakes all, since one release may free several waiters and a single wake-up could reach one
  // still blocked.
  changed_.notify_all();
}

// Ancestors count too: a lone PUT /a/b holds three paths.
size_t LocalPathLocks::HeldPaths() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return held_.size();
}

size_t LocalPathLocks::WaitingCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiting_.size();
}

}  // namespace bramblewick
