// SpliceSockets: the source's bytes go into a pipe and from the pipe to the target with
// splice(2), one pipe's worth at a time, on the calling thread. The pipe is always emptied
// before it is filled again, so a fill never waits for room that only this thread could make.
#include "platform/socket_splice.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace bramblewick {
namespace {

constexpr int kPipeBytes = 1 << 20;   // asked for; the system may give less
constexpr size_t kCopyBytes = 65536;  // each piece when splice(2) cannot be used

// Blocks SIGPIPE on this thread while it lives: a send to a peer that has gone away then fails
// with EPIPE (splice(2) has no MSG_NOSIGNAL). A SIGPIPE raised meanwhile is taken back.
class QuietPipeSignal {
 public:
  QuietPipeSignal() {
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~QuietPipeSignal() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec now{};
      sigtimedwait(&pipeOnly_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  QuietPipeSignal(const QuietPipeSignal&) = delete;
  QuietPipeSignal& operator=(const QuietPipeSignal&) = delete;

 private:
  sigset_t pipeOnly_;
  sigset_t previous_;
  bool wasPending_ = false;
};

// One side of the move: its socket, its name for causes, and how it waits.
struct Side {
  int socket;
  const char* name;
  bool source;
  bool nonBlocking;
  int timeoutMs;  // the socket's own time-out; -1 for none

  Side(int socketIn, const char* nameIn, bool sourceIn)
      : socket(socketIn), name(nameIn), source(sourceIn) {
    int flags = fcntl(socket, F_GETFL);
    nonBlocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
    timeval limit{};
    socklen_t length = sizeof limit;
    timeoutMs = -1;
    if (getsockopt(socket, SOL_SOCKET, source ? SO_RCVTIMEO : SO_SNDTIMEO, &limit, &length) == 0) {
      long long milliseconds = static_cast<long long>(limit.tv_sec) * 1000 + limit.tv_usec / 1000;
      if (milliseconds > 0)
        timeoutMs = milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
    }
  }

  // Records why this side failed: code 0 is a source closed early, EAGAIN its time-out.
  void Fail(int code, ErrorText* error) const {
    const char* direction = source ? "from" : "to";
    if (code == 0) {
      SetErrorText(error, "splice %s %s: connection closed", direction, name);
    } else if ((code == EAGAIN || code == EWOULDBLOCK) && timeoutMs > 0) {
      if (timeoutMs % 1000 == 0) {
        SetErrorText(error, "splice %s %s: timed out after %d s", direction, name,
                     timeoutMs / 1000);
      } else {
        SetErrorText(error, "splice %s %s: timed out after %d ms", direction, name, timeoutMs);
      }
    } else {
      char what[kErrorTextCapacity];
      std::snprintf(what, sizeof what, "splice %s %s", direction, name);
      SetSystemError(error, what, code);
    }
  }

  // After a call on this side failed with code: true when it may be tried again (interrupted,
  // or a non-blocking socket that became ready within its time-out); else *code is the cause.
  bool MayRetry(int* code) const {
    if (*code == EINTR) return true;
    if ((*code != EAGAIN && *code != EWOULDBLOCK) || !nonBlocking) return false;
    pollfd wait{socket, static_cast<short>(source ? POLLIN : POLLOUT), 0};
    for (;;) {
      int ready = poll(&wait, 1, timeoutMs);
      if (ready > 0) return true;  // ready, closed or failed: the next call tells which
      if (ready == 0) return false;
      if (errno != EINTR) {
        *code = errno;
        return false;
      }
    }
  }
};

// The same move through a buffer in user space, for where splice(2) is refused.
SpliceEnd CopyThroughBuffer(const Side& from, const Side& to, uint64_t count, uint64_t* moved,
                            ErrorText* error) {
  static thread_local char buffer[kCopyBytes];
  while (*moved < count) {
    size_t want = count - *moved < kCopyBytes ? static_cast<size_t>(count - *moved) : kCopyBytes;
    ssize_t got = recv(from.socket, buffer, want, 0);
    int code = got < 0 ? errno : 0;
    if (got < 0 && from.MayRetry(&code)) continue;
    if (got <= 0) {
      from.Fail(code, error);
      return SpliceEnd::kSourceFailed;
    }
    for (ssize_t at = 0; at < got;) {
      ssize_t sent = send(to.socket, buffer + at, static_cast<size_t>(got - at), MSG_NOSIGNAL);
      code = sent < 0 ? errno : EPIPE;
      if (sent < 0 && to.MayRetry(&code)) continue;
      if (sent <= 0) {
        to.Fail(code, error);
        return SpliceEnd::kTargetFailed;
      }
      at += sent;
      *moved += static_cast<uint64_t>(sent);
    }
  }
  return SpliceEnd::kDone;
}

}  // namespace

SpliceEnd SpliceSockets(int fromSocket, const char* fromName, int toSocket, const char* toName,
                        uint64_t count, uint64_t* moved, ErrorText* error) {
  QuietPipeSignal quiet;
  Side from(fromSocket, fromName, true);
  Side to(toSocket, toName, false);
  uint64_t local = 0;
  uint64_t& sent = moved != nullptr ? *moved : local;
  sent = 0;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return CopyThroughBuffer(from, to, count, &sent, error);
  // A smaller pipe (the system's limit for this user) only means more calls.
  fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
  int capacity = fcntl(ends[1], F_GETPIPE_SZ);
  size_t room = capacity > 0 ? static_cast<size_t>(capacity) : 65536;
  SpliceEnd end = SpliceEnd::kDone;
  while (sent < count) {
    // Fill the empty pipe: up to its size, less when the source has less to give.
    size_t want = count - sent < room ? static_cast<size_t>(count - sent) : room;
    ssize_t got = splice(from.socket, nullptr, ends[1], nullptr, want, SPLICE_F_MOVE);
    int code = got < 0 ? errno : 0;
    if (got < 0 && code == EINVAL && sent == 0) {
      close(ends[0]);
      close(ends[1]);
      return CopyThroughBuffer(from, to, count, &sent, error);
    }
    if (got < 0 && from.MayRetry(&code)) continue;
    if (got <= 0) {
      from.Fail(code, error);
      end = SpliceEnd::kSourceFailed;
      break;
    }
    // Empty it into the target.
    for (size_t left = static_cast<size_t>(got); left > 0 && end == SpliceEnd::kDone;) {
      bool more = sent + left < count;
      ssize_t put = splice(ends[0], nullptr, to.socket, nullptr, left,
                           SPLICE_F_MOVE | (more ? SPLICE_F_MORE : 0));
      code = put < 0 ? errno : EPIPE;
      if (put < 0 && to.MayRetry(&code)) continue;
      if (put <= 0) {
        to.Fail(code, error);
        end = SpliceEnd::kTargetFailed;
        break;
      }
      left -= static_cast<size_t>(put);
      sent += static_cast<uint64_t>(put);
    }
    if (end != SpliceEnd::kDone) break;
  }
  close(ends[0]);
  close(ends[1]);
  return end;
}

}  // namespace bramblewick
