// The bytes on their way to one client. A request thread hands its response here and returns
// at once: what the socket takes right away is sent directly, the rest is queued (in memory up
// to kOutgoingMemoryLimit, beyond it in an anonymous temporary file, the spill) and the event
// loop sends it as the client reads. The spill is bounded per connection and, through a shared
// SpillBudget, over all connections; what meets a bound or a full disk is held back in memory
// (at most one piece of kOutgoingPiece) and the writer waits in WaitForRoom until the client has
// taken bytes. One lock orders direct sends and queued sends, so bytes leave in the order they
// were written. An HTTPS connection's TLS state lives here too, under the same lock: records
// must leave in the order they are sealed, and the handshake's own records (sent while reading)
// go the same way as the response's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "host/tls_session.h"
#include "platform/error.h"

namespace bramblewick {

constexpr size_t kOutgoingMemoryLimit = 1024 * 1024;
// The most a writer hands over between two calls to WaitForRoom, and so the most a connection
// holds in memory beyond kOutgoingMemoryLimit while its spill is at a bound.
constexpr size_t kOutgoingPiece = 256 * 1024;

// The disk space all connections' spill may take together. Thread-safe.
class SpillBudget {
 public:
  explicit SpillBudget(uint64_t limit) : limit_(limit) {}
  SpillBudget(const SpillBudget&) = delete;
  SpillBudget& operator=(const SpillBudget&) = delete;

  // Takes up to wanted bytes of the budget; returns how many were granted (0 when spent).
  uint64_t Reserve(uint64_t wanted);
  // Gives back bytes a Reserve granted.
  void Release(uint64_t n);
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  uint64_t limit() const { return limit_; }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

// Writes n bytes at offset into the spill file, as pwrite does (tests put in a failing one).
using SpillWriter = ssize_t (*)(int fd, const void* data, size_t n, off_t offset);

// How much a connection may spill, and where.
struct SpillBounds {
  uint64_t perConnection = uint64_t{1} << 30;
  SpillBudget* total = nullptr;  // shared by every connection; null: no total bound
  SpillWriter writer = nullptr;  // null: pwrite
};

class OutgoingQueue {
 public:
  OutgoingQueue() = default;
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;
  ~OutgoingQueue();

  // Event loop, once, before any other call: the connection speaks TLS through session.
  void StartTls(std::unique_ptr<TlsSession> session);
  bool Secure() const { return tls_ != nullptr; }
  // Before any write: the spill's bounds (unbounded until called). bounds.total must outlive
  // the queue.
  void Bound(const SpillBounds& bounds);

  // Any thread. Sends what the non-blocking socket fd takes now when nothing is queued, and
  // queues the rest (over TLS: sealed into records first); everything given is taken. wake is
  // set when the event loop must be woken to send what was queued (it was idle until now).
  // False when the connection has failed: nothing was taken. A writer of more than
  // kOutgoingPiece hands it over in pieces, calling WaitForRoom after each.
  bool Write(int fd, const char* data, size_t n, bool* wake) {
    return Write(fd, nullptr, 0, data, n, wake);
  }
  // The same for first then data, sent together in one system call when the socket takes them
  // (a response head and the first piece of its body).
  bool Write(int fd, const char* first, size_t firstLength, const char* data, size_t n, bool* wake);

  // The writer's thread, after a Write. Returns at once while nothing is held back; otherwise
  // blocks until the held-back bytes could be queued (the client took bytes, the total budget
  // or the disk freed up) and returns true, or until the queue failed (the event loop dropped
  // a client that read nothing for the send time-out) and returns false. The event loop must
  // have been woken for what was queued. With park, each wait is a call to it (a fiber parked
  // for a moment) instead of a sleep on the queue's condition.
  bool WaitForRoom(const std::function<void()>* park = nullptr);

  // TLS connections only, the thread that reads the connection. Takes in[0, n) as received
  // ciphertext (n may be 0: only what is already buffered) and appends at most room bytes of
  // plaintext to plain; what the handshake has to send is sent or queued as by Write (wake as
  // there). kFailed also when that send fails.
  TlsSession::Opened Receive(int fd, const char* in, size_t n, std::string& plain, size_t room,
                             bool* wake);
  // TLS connections only: sends close_notify if the socket takes it now; never queues.
  void SendCloseNotify(int fd);

  enum class Flushed { kEmpty, kBlocked, kFailed };
  // Event loop. Sends queued bytes until the queue is empty (kEmpty, and the event loop is
  // idle again), the socket is full (kBlocked: wait until it is writable and call again) or the
  // send fails (kFailed). progressed is set when any byte left.
  Flushed Flush(int fd, bool* progressed);

  // Drops everything queued; later writes fail and a waiting writer returns.
  void Fail();
  bool Failed() const;
  // Nothing is queued (or the connection failed).
  bool Idle() const;
  // Ready for the next response on the same connection.
  void Reset();
  // The disk space the spill holds now (bytes written to the file and not yet given back).
  uint64_t SpillBytes() const;
  // Why the spill failed for good, "open FILE: reason" or "write FILE: reason"; empty when
  // it has not.
  ErrorText failure() const;

 private:
  bool WriteLocked(std::unique_lock<std::mutex>& lock, int fd, const char* first,
                   size_t firstLength, const char* data, size_t n, bool* wake);
  bool QueueLocked(const char* data, size_t n);
  bool QueueAll(std::unique_lock<std::mutex>& lock, const char* data, size_t n, bool* wake);
  // Writes as much of data to the file's end as the bounds and the disk allow. False only on
  // a failure that waiting cannot cure; *written is the count that went.
  bool SpillLocked(const char* data, size_t n, size_t* written);
  // Moves held-back bytes on into memory or the file as far as they go. False as SpillLocked.
  bool MoveHeldLocked();
  // Gives back the disk space of file bytes already read into memory.
  void ReleaseReadLocked();
  void ClearLocked();
  void FailLocked();

  mutable std::mutex lock_;
  std::condition_variable room_;  // a writer waits here while heldBack_ is not empty
  int roomWaiters_ = 0;
  bool failed_ = false;
  bool queued_ = false;  // bytes are queued: the event loop sends, writers only append
  // Queued bytes in order: memory_[memorySent_, end), then the file's [fileRead_, fileWritten_),
  // then heldBack_.
  std::string memory_;
  size_t memorySent_ = 0;
  int fd_ = -1;
  uint64_t fileRead_ = 0;
  uint64_t fileWritten_ = 0;
  // The file's bytes before this are given back to the file system (holes punched), or 0 when
  // the file system cannot punch holes: the spill's disk use is fileWritten_ - diskFrom_.
  uint64_t diskFrom_ = 0;
  bool punchHoles_ = true;
  std::string heldBack_;
  std::string fileName_;  // fd_'s name before it was unlinked, for failure texts
  ErrorText failure_;
  SpillBounds bounds_;
  std::unique_ptr<TlsSession> tls_;  // null for plain HTTP; kept by Reset and Fail
  std::string sealed_;               // TLS: records on their way to WriteLocked, its capacity kept
};

}  // namespace bramblewick
