// The bytes on their way to one client. A request thread hands its response here and returns
// at once: what the socket takes right away is sent directly, the rest is queued (in memory up
// to kOutgoingMemoryLimit, beyond it in an anonymous temporary file) and the event loop sends
// it as the client reads. One lock orders direct sends and queued sends, so bytes leave in the
// order they were written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace bramblewick {

constexpr size_t kOutgoingMemoryLimit = 1024 * 1024;

class OutgoingQueue {
 public:
  OutgoingQueue() = default;
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;
  ~OutgoingQueue();

  // Any thread. Sends what the non-blocking socket fd takes now when nothing is queued, and
  // queues the rest. wake is set when the event loop must be woken to send what was queued
  // (it was idle until now). False when the connection has failed: nothing was taken.
  bool Write(int fd, const char* data, size_t n, bool* wake) {
    return Write(fd, nullptr, 0, data, n, wake);
  }
  // The same for first then data, sent together in one system call when the socket takes them
  // (a response head and the first piece of its body).
  bool Write(int fd, const char* first, size_t firstLength, const char* data, size_t n, bool* wake);

  enum class Flushed { kEmpty, kBlocked, kFailed };
  // Event loop. Sends queued bytes until the queue is empty (kEmpty, and the event loop is
  // idle again), the socket is full (kBlocked: wait until it is writable and call again) or the
  // send fails (kFailed). progressed is set when any byte left.
  Flushed Flush(int fd, bool* progressed);

  // Drops everything queued; later writes fail.
  void Fail();
  bool Failed() const;
  // Nothing is queued (or the connection failed).
  bool Idle() const;
  // Ready for the next response on the same connection.
  void Reset();

 private:
  bool QueueLocked(const char* data, size_t n);
  bool QueueAll(std::unique_lock<std::mutex>& lock, const char* data, size_t n, bool* wake);
  void ClearLocked();

  mutable std::mutex lock_;
  bool failed_ = false;
  bool queued_ = false;  // bytes are queued: the event loop sends, writers only append
  std::string memory_;   // queued bytes, sent from memorySent_ on
  size_t memorySent_ = 0;
  int fd_ = -1;  // queued bytes beyond the memory: [fileRead_, fileWritten_)
  uint64_t fileRead_ = 0;
  uint64_t fileWritten_ = 0;
};

}  // namespace bramblewick
