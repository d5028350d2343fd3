#include "host/outgoing.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "host/spool_file.h"

namespace bramblewick {

namespace {

// Bytes moved from the file back into memory at a time.
constexpr size_t kFilePiece = 256 * 1024;

enum class SendResult { kSome, kBlocked, kFailed };

// One non-blocking send. *sent is the count that left.
SendResult SendSome(int fd, const char* data, size_t n, size_t* sent) {
  for (;;) {
    ssize_t r = send(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      *sent = static_cast<size_t>(r);
      return SendResult::kSome;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SendResult::kBlocked;
    return SendResult::kFailed;
  }
}

}  // namespace

OutgoingQueue::~OutgoingQueue() { ClearLocked(); }

void OutgoingQueue::StartTls(std::unique_ptr<TlsSession> session) { tls_ = std::move(session); }

bool OutgoingQueue::Write(int fd, const char* first, size_t firstLength, const char* data, size_t n,
                          bool* wake) {
  *wake = false;
  std::unique_lock<std::mutex> lock(lock_);
  if (failed_) return false;
  if (tls_ == nullptr) return WriteLocked(lock, fd, first, firstLength, data, n, wake);
  // Sealed a piece at a time, so the ciphertext held at once stays small; the head goes out
  // with the first piece of the body, in one send.
  for (bool head = true; head || n > 0; head = false) {
    size_t room = !head ? kFilePiece : firstLength < kFilePiece ? kFilePiece - firstLength : 0;
    size_t piece = std::min(n, room);
    sealed_.clear();
    if (!tls_->Seal(head ? first : nullptr, head ? firstLength : 0, data, piece)) {
      failed_ = true;
      ClearLocked();
      return false;
    }
    tls_->TakeOutput(sealed_);
    bool woken = false;
    if (!WriteLocked(lock, fd, nullptr, 0, sealed_.data(), sealed_.size(), &woken)) return false;
    *wake = *wake || woken;
    data += piece;
    n -= piece;
  }
  KeepSmall(sealed_);
  return true;
}

TlsSession::Opened OutgoingQueue::Receive(int fd, const char* in, size_t n, std::string& plain,
                                          size_t room, bool* wake) {
  *wake = false;
  std::unique_lock<std::mutex> lock(lock_);
  TlsSession::Opened opened = tls_->Open(in, n, plain, room);
  sealed_.clear();
  tls_->TakeOutput(sealed_);
  if (!failed_ && !sealed_.empty() &&
      !WriteLocked(lock, fd, nullptr, 0, sealed_.data(), sealed_.size(), wake)) {
    return TlsSession::Opened::kFailed;
  }
  KeepSmall(sealed_);
  return opened;
}

void OutgoingQueue::SendCloseNotify(int fd) {
  std::lock_guard<std::mutex> guard(lock_);
  if (tls_ == nullptr || failed_ || queued_) return;
  tls_->CloseNotify();
  std::string alert;
  tls_->TakeOutput(alert);
  if (!alert.empty()) send(fd, alert.data(), alert.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool OutgoingQueue::WriteLocked(std::unique_lock<std::mutex>& lock, int fd, const char* first,
                                size_t firstLength, const char* data, size_t n, bool* wake) {
  if (failed_) return false;
  if (firstLength + n == 0) return true;
  if (!queued_) {
    iovec parts[2] = {{const_cast<char*>(first), firstLength}, {const_cast<char*>(data), n}};
    int start = firstLength == 0 ? 1 : 0;
    while (firstLength + n > 0) {
      msghdr message{};
      message.msg_iov = parts + start;
      message.msg_iovlen = static_cast<size_t>(2 - start);
      ssize_t sent = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (sent <= 0) {
        failed_ = true;
        return false;
      }
      size_t fromFirst = std::min(firstLength, static_cast<size_t>(sent));
      first += fromFirst;
      firstLength -= fromFirst;
      data += static_cast<size_t>(sent) - fromFirst;
      n -= static_cast<size_t>(sent) - fromFirst;
      parts[0] = {const_cast<char*>(first), firstLength};
      parts[1] = {const_cast<char*>(data), n};
      if (firstLength == 0) start = 1;
    }
    if (firstLength + n == 0) return true;
    *wake = true;
  }
  return QueueAll(lock, first, firstLength, wake) && QueueAll(lock, data, n, wake);
}

// Queues a piece at a time, so the event loop never waits long for the lock.
bool OutgoingQueue::QueueAll(std::unique_lock<std::mutex>& lock, const char* data, size_t n,
                             bool* wake) {
  while (n > 0) {
    if (failed_) return false;
    // The event loop may have sent everything meanwhile and gone idle: wake it again.
    if (!queued_) *wake = true;
    size_t piece = std::min(n, kFilePiece);
    if (!QueueLocked(data, piece)) {
      failed_ = true;
      ClearLocked();
      return false;
    }
    data += piece;
    n -= piece;
    if (n > 0) {
      lock.unlock();
      lock.lock();
    }
  }
  return true;
}

bool OutgoingQueue::QueueLocked(const char* data, size_t n) {
  queued_ = true;
  bool inFile = fileWritten_ > fileRead_;
  if (!inFile && memory_.size() - memorySent_ + n <= kOutgoingMemoryLimit) {
    if (memorySent_ > 0 && memorySent_ >= memory_.size() / 2) {
      memory_.erase(0, memorySent_);
      memorySent_ = 0;
    }
    memory_.append(data, n);
    return true;
  }
  if (fd_ < 0) fd_ = OpenSpoolFile();
  if (fd_ < 0) return false;
  if (!inFile && fileWritten_ > 0) {
    // The file was sent to its end: start it over.
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) return false;
    fileRead_ = fileWritten_ = 0;
  }
  if (!WriteAllToFile(fd_, data, n)) return false;
  fileWritten_ += n;
  return true;
}

OutgoingQueue::Flushed OutgoingQueue::Flush(int fd, bool* progressed) {
  *progressed = false;
  std::lock_guard<std::mutex> guard(lock_);
  if (failed_) return Flushed::kFailed;
  for (;;) {
    if (memorySent_ == memory_.size()) {
      memory_.clear();
      memorySent_ = 0;
      if (fileRead_ == fileWritten_) {
        queued_ = false;
        return Flushed::kEmpty;
      }
      size_t want = static_cast<size_t>(std::min<uint64_t>(kFilePiece, fileWritten_ - fileRead_));
      memory_.resize(want);
      size_t got = ReadFileAt(fd_, fileRead_, memory_.data(), want);
      memory_.resize(got);
      if (got == 0) {
        failed_ = true;
        ClearLocked();
        return Flushed::kFailed;
      }
      fileRead_ += got;
    }
    size_t sent = 0;
    SendResult result =
        SendSome(fd, memory_.data() + memorySent_, memory_.size() - memorySent_, &sent);
    if (result == SendResult::kBlocked) return Flushed::kBlocked;
    if (result == SendResult::kFailed) {
      failed_ = true;
      ClearLocked();
      return Flushed::kFailed;
    }
    memorySent_ += sent;
    *progressed = true;
  }
}

void OutgoingQueue::Fail() {
  std::lock_guard<std::mutex> guard(lock_);
  failed_ = true;
  ClearLocked();
}

bool OutgoingQueue::Failed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return failed_;
}

bool OutgoingQueue::Idle() const {
  std::lock_guard<std::mutex> guard(lock_);
  return failed_ || !queued_;
}

void OutgoingQueue::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  ClearLocked();
  failed_ = false;
}

void OutgoingQueue::ClearLocked() {
  memory_.clear();
  memory_.shrink_to_fit();
  memorySent_ = 0;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  fileRead_ = fileWritten_ = 0;
  queued_ = false;
}

}  // namespace bramblewick
