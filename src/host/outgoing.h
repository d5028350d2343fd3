// The bytes on their way to one client. A request thread hands its response here and returns
// at once: what the socket takes right away is sent directly, the rest is queued (in memory up
// to kOutgoingMemoryLimit, beyond it in an anonymous temporary file) and the event loop sends
// it as the client reads. One lock orders direct sends and queued sends, so bytes leave in the
// order they were written. An HTTPS connection's TLS state lives here too, under the same lock:
// records must leave in the order they are sealed, and the handshake's own records (sent while
// reading) go the same way as the response's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "host/tls_session.h"

namespace bramblewick {

constexpr size_t kOutgoingMemoryLimit = 1024 * 1024;

class OutgoingQueue {
 public:
  OutgoingQueue() = default;
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;
  ~OutgoingQueue();

  // Event loop, once, before any other call: the connection speaks TLS through session.
  void StartTls(std::unique_ptr<TlsSession> session);
  bool Secure() const { return tls_ != nullptr; }

  // Any thread. Sends what the non-blocking socket fd takes now when nothing is queued, and
  // queues the rest (over TLS: sealed into records first). wake is set when the event loop must
  // be woken to send what was queued (it was idle until now). False when the connection has
  // failed: nothing was taken.
  bool Write(int fd, const char* data, size_t n, bool* wake) {
    return Write(fd, nullptr, 0, data, n, wake);
  }
  // The same for first then data, sent together in one system call when the socket takes them
  // (a response head and the first piece of its body).
  bool Write(int fd, const char* first, size_t firstLength, const char* data, size_t n, bool* wake);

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

  // Drops everything queued; later writes fail.
  void Fail();
  bool Failed() const;
  // Nothing is queued (or the connection failed).
  bool Idle() const;
  // Ready for the next response on the same connection.
  void Reset();

 private:
  bool WriteLocked(std::unique_lock<std::mutex>& lock, int fd, const char* first,
                   size_t firstLength, const char* data, size_t n, bool* wake);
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
  std::unique_ptr<TlsSession> tls_;  // null for plain HTTP; kept by Reset and Fail
  std::string sealed_;               // TLS: records on their way to WriteLocked, its capacity kept
};

}  // namespace bramblewick
