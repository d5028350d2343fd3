/*
 * Sends a connection's outgoing bytes without blocking and holds what the socket does not take
 * yet. A write goes straight to the socket while nothing is queued; the remainder is queued and
 * *wake asks for the event loop, which sends it with Flush. Queued bytes leave in a fixed order:
 * memory_, then the file from fileRead_ to fileWritten_, then heldBack_, which takes what the
 * bounds or the disk refuse. WaitForRoom holds a writer until heldBack_ is empty. A failure drops
 * the queued bytes and lasts until Reset.
 */
#include "host/outgoing.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "host/spool_file.h"

namespace bramblewick {

namespace {

// Bytes moved from the file back into memory at a time.
constexpr size_t kFilePiece = kOutgoingPiece;
// Holes are punched in whole pages.
constexpr uint64_t kPage = 4096;
// How often a writer held back by the total budget or a full disk looks again: neither tells
// this queue when space comes free.
constexpr auto kRoomRetry = std::chrono::milliseconds(20);

// Errors that waiting cures: the file system or the file is full for now.
bool LackOfSpace(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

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
    // A return of 0 also ends here, so n must not be 0; Flush calls this only with unsent bytes in
    // memory_.
    return SendResult::kFailed;
  }
}

}  // namespace

OutgoingQueue::~OutgoingQueue() { ClearLocked(); }

void OutgoingQueue::StartTls(std::unique_ptr<TlsSession> session) { tls_ = std::move(session); }

// Set the bounds while nothing is spilled: a later Release goes to whichever budget bounds_ names
// then, not to the one the bytes were reserved from.
void OutgoingQueue::Bound(const SpillBounds& bounds) {
  std::lock_guard<std::mutex> guard(lock_);
  bounds_ = bounds;
}

// May grant less than wanted: with a limit of 100 and 90 used, a wish for 30 gets 10. A failed
// exchange reloads used, so the grant is worked out afresh. Testing used >= limit_ first keeps the
// unsigned subtraction from wrapping.
uint64_t SpillBudget::Reserve(uint64_t wanted) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t granted = used >= limit_ ? 0 : std::min(wanted, limit_ - used);
    if (granted == 0) return 0;
    if (used_.compare_exchange_weak(used, used + granted, std::memory_order_relaxed))
      return granted;
  }
}

void SpillBudget::Release(uint64_t n) {
  if (n > 0) used_.fetch_sub(n, std::memory_order_relaxed);
}

bool OutgoingQueue::Write(int fd, const char* first, size_t firstLength, const char* data, size_t n,
                          bool* wake) {
  *wake = false;
  std::unique_lock<std::mutex> lock(lock_);
  if (failed_) return false;
  if (tls_ == nullptr) return WriteLocked(lock, fd, first, firstLength, data, n, wake);
  // Sealed a piece at a time, so the ciphertext held at once stays small; the head goes out
  // with the first piece of the body, in one send.
  for (bool head = true; head || n > 0; head = false) {
    // The head counts towards the first piece: a head of 300 bytes leaves kFilePiece - 300 for the
    // body. A head of a whole piece or more goes alone, and the body starts in the next round.
    size_t room = !head ? kFilePiece : firstLength < kFilePiece ? kFilePiece - firstLength : 0;
    size_t piece = std::min(n, room);
    sealed_.clear();
    if (!tls_->Seal(head ? first : nullptr, head ? firstLength : 0, data, piece)) {
      FailLocked();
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
  // Whatever Open returned, the session may have bytes of its own for the peer, so they are
  // written before the result is handed back.
  if (!failed_ && !sealed_.empty() &&
      !WriteLocked(lock, fd, nullptr, 0, sealed_.data(), sealed_.size(), wake)) {
    return TlsSession::Opened::kFailed;
  }
  KeepSmall(sealed_);
  return opened;
}

void OutgoingQueue::SendCloseNotify(int fd) {
  std::lock_guard<std::mutex> guard(lock_);
  // With bytes still queued the alert would overtake them and break the order of the TLS stream,
  // so none is sent.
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
  // Sending directly is right only with an empty queue; otherwise these bytes would overtake the
  // queued ones.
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
        // Nothing unsent is queued on this path, so setting the flag is enough.
        failed_ = true;
        return false;
      }
      // A short send is taken from the head first. With a head of 200 bytes, 500 sent means all of
      // the head and 300 of data; 150 sent leaves 50 of the head and data untouched.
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
    // The lock was given up between pieces, so both the failure and the queue's state are looked
    // at again each round.
    if (failed_) return false;
    // The event loop may have sent everything meanwhile and gone idle: wake it again.
    if (!queued_) *wake = true;
    size_t piece = std::min(n, kFilePiece);
    if (!QueueLocked(data, piece)) {
      FailLocked();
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
  // Held-back bytes are older than these, so they move first; if some remain, the new ones line up
  // behind them.
  if (!heldBack_.empty() && !MoveHeldLocked()) return false;
  if (!heldBack_.empty()) {
    heldBack_.append(data, n);
    return true;
  }
  // While the file has unread bytes, new ones may not go to memory_, which is sent before the
  // file.
  bool inFile = fileWritten_ > fileRead_;
  if (!inFile && memory_.size() - memorySent_ + n <= kOutgoingMemoryLimit) {
    // Erasing only once half has left keeps copying cheap: with 600 of 1000 bytes sent, 400 move;
    // with 300 sent, nothing does.
    if (memorySent_ > 0 && memorySent_ >= memory_.size() / 2) {
      memory_.erase(0, memorySent_);
      memorySent_ = 0;
    }
    memory_.append(data, n);
    return true;
  }
  size_t written = 0;
  if (!SpillLocked(data, n, &written)) return false;
  heldBack_.append(data + written, n - written);
  return true;
}

// True with *written below n means there is no room for now and the caller keeps the rest; false
// is an error that waiting does not cure.
bool OutgoingQueue::SpillLocked(const char* data, size_t n, size_t* written) {
  *written = 0;
  // Counts disk space still taken, including bytes already read back whose pages are not yet
  // freed.
  uint64_t used = fileWritten_ - diskFrom_;
  if (used >= bounds_.perConnection) return true;
  uint64_t allowed = std::min<uint64_t>(n, bounds_.perConnection - used);
  if (bounds_.total != nullptr) allowed = bounds_.total->Reserve(allowed);
  if (allowed == 0) return true;
  if (fd_ < 0) {
    fd_ = OpenSpoolFile(&failure_, &fileName_);
    if (fd_ < 0) {
      if (bounds_.total != nullptr) bounds_.total->Release(allowed);
      // No room for the file itself is waited out like no room for its bytes.
      return LackOfSpace(errno);
    }
  }
  SpillWriter writer = bounds_.writer != nullptr ? bounds_.writer : pwrite;
  int error = 0;
  while (*written < allowed) {
    ssize_t r = writer(fd_, data + *written, static_cast<size_t>(allowed) - *written,
                       static_cast<off_t>(fileWritten_ + *written));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A write of 0 bytes gives no errno; it is treated as a full disk, to be tried again later.
      error = r < 0 ? errno : ENOSPC;
      break;
    }
    *written += static_cast<size_t>(r);
  }
  fileWritten_ += *written;
  // Returning the unused part keeps this queue's share of the budget equal to fileWritten_ -
  // diskFrom_, the amount ReleaseReadLocked and ClearLocked later give back.
  if (bounds_.total != nullptr) bounds_.total->Release(allowed - *written);
  if (error != 0 && !LackOfSpace(error)) {
    SetSystemError(&failure_, ("write " + fileName_).c_str(), error);
    return false;
  }
  return true;
}

bool OutgoingQueue::MoveHeldLocked() {
  if (heldBack_.empty()) return true;
  bool inFile = fileWritten_ > fileRead_;
  if (!inFile && memory_.size() == memorySent_) {
    // Everything before the held-back bytes has left: they go to memory, bound or not.
    memory_.clear();
    memorySent_ = 0;
    memory_.swap(heldBack_);
    return true;
  }
  size_t written = 0;
  if (!SpillLocked(heldBack_.data(), heldBack_.size(), &written)) return false;
  heldBack_.erase(0, written);
  return true;
}

bool OutgoingQueue::WaitForRoom(const std::function<void()>* park) {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    if (failed_) return false;
    if (!MoveHeldLocked()) {
      FailLocked();
      return false;
    }
    if (heldBack_.empty()) return true;
    // The total budget and a full disk free up with no word to this queue: look again soon.
    if (park != nullptr) {
      // The lock is released while parked, or Flush could not send what the writer is waiting on.
      lock.unlock();
      (*park)();
      lock.lock();
      continue;
    }
    ++roomWaiters_;
    room_.wait_for(lock, kRoomRetry);
    --roomWaiters_;
  }
}

void OutgoingQueue::ReleaseReadLocked() {
  if (fileRead_ == fileWritten_) {
    // Sent to its end: the file starts over, and all of its space is free.
    if (ftruncate(fd_, 0) == 0) {
      if (bounds_.total != nullptr) bounds_.total->Release(fileWritten_ - diskFrom_);
      fileRead_ = fileWritten_ = diskFrom_ = 0;
      return;
    }
  }
  // Without hole punching, space comes back only when the whole file has been sent and truncated.
  if (!punchHoles_) return;
  // Rounds down to whole pages: with fileRead_ at 9000, upTo is 8192, and the last 808 bytes read
  // stay counted until their page is finished.
  uint64_t upTo = fileRead_ / kPage * kPage;
  if (upTo <= diskFrom_) return;
  // Keeping the size leaves the file offsets valid, so reading and appending go on unchanged.
  if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(diskFrom_),
                static_cast<off_t>(upTo - diskFrom_)) != 0) {
    punchHoles_ = false;
    return;
  }
  if (bounds_.total != nullptr) bounds_.total->Release(upTo - diskFrom_);
  diskFrom_ = upTo;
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
        if (!MoveHeldLocked()) {
          FailLocked();
          return Flushed::kFailed;
        }
        if (*progressed && roomWaiters_ > 0) room_.notify_all();
        // Still empty after the move means heldBack_ had nothing either. Clearing queued_ lets the
        // next write go directly to the socket.
        if (memory_.empty() && fileRead_ == fileWritten_) {
          queued_ = false;
          return Flushed::kEmpty;
        }
        continue;
      }
      size_t want = static_cast<size_t>(std::min<uint64_t>(kFilePiece, fileWritten_ - fileRead_));
      memory_.resize(want);
      // A short read is fine, as the next round reads on from fileRead_; no bytes at all means the
      // promised data cannot be had.
      size_t got = ReadFileAt(fd_, fileRead_, memory_.data(), want);
      memory_.resize(got);
      if (got == 0) {
        FailLocked();
        return Flushed::kFailed;
      }
      fileRead_ += got;
      ReleaseReadLocked();
      if (roomWaiters_ > 0) room_.notify_all();
    }
    size_t sent = 0;
    SendResult result =
        SendSome(fd, memory_.data() + memorySent_, memory_.size() - memorySent_, &sent);
    if (result == SendResult::kBlocked) {
      if (*progressed && roomWaiters_ > 0) room_.notify_all();
      return Flushed::kBlocked;
    }
    if (result == SendResult::kFailed) {
      FailLocked();
      return Flushed::kFailed;
    }
    memorySent_ += sent;
    *progressed = true;
  }
}

void OutgoingQueue::Fail() {
  std::lock_guard<std::mutex> guard(lock_);
  FailLocked();
}

void OutgoingQueue::FailLocked() {
  failed_ = true;
  ClearLocked();
  // Waiting writers wake, see failed_ and return false instead of sleeping out their interval.
  if (roomWaiters_ > 0) room_.notify_all();
}

uint64_t OutgoingQueue::SpillBytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fileWritten_ - diskFrom_;
}

ErrorText OutgoingQueue::failure() const {
  std::lock_guard<std::mutex> guard(lock_);
  return failure_;
}

bool OutgoingQueue::Failed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return failed_;
}

bool OutgoingQueue::Idle() const {
  std::lock_guard<std::mutex> guard(lock_);
  // A failed queue counts as idle because its bytes were dropped and nothing is left to send.
  return failed_ || !queued_;
}

// Makes the queue usable again after a failure; the bounds and the TLS session stay as they are.
void OutgoingQueue::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  ClearLocked();
  failed_ = false;
  failure_ = ErrorText{};
}

void OutgoingQueue::ClearLocked() {
  memory_.clear();
  memory_.shrink_to_fit();
  memorySent_ = 0;
  heldBack_.clear();
  heldBack_.shrink_to_fit();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // Must come before the offsets are zeroed, since they tell how much is reserved.
  if (bounds_.total != nullptr) bounds_.total->Release(fileWritten_ - diskFrom_);
  fileRead_ = fileWritten_ = diskFrom_ = 0;
  // The next spool file gets a fresh try at punching holes.
  punchHoles_ = true;
  queued_ = false;
}

}  // namespace bramblewick
