// POSIX sockets behind the small interface of net.h. Send uses MSG_NOSIGNAL so that a peer
// which has gone away yields an error result instead of SIGPIPE in the host process; calls cut
// short by a signal are retried a bounded number of times.
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace bramblewick {
namespace {

constexpr int kInterruptRetries = 64;

bool SystemResolver(const char* host, uint32_t* ipv4NetworkOrder) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool ok = false;
  if (found->ai_family == AF_INET && found->ai_addr != nullptr &&
      found->ai_addrlen >= sizeof(sockaddr_in)) {
    *ipv4NetworkOrder = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ok = true;
  }
  freeaddrinfo(found);
  return ok;
}

std::atomic<Resolver> installedResolver{&SystemResolver};

thread_local SocketWait threadWait = nullptr;
thread_local void* threadWaitHost = nullptr;
// On a parked thread: the socket this thread last sent on, until it receives on it. The
// answer to what was just sent is not there yet, so the receive waits first and saves a
// receive that would find nothing.
thread_local int justSentOn = -1;

// What this layer knows of a socket by descriptor, so that a parked call needs no system call
// to learn it; descriptors past the table are asked of the kernel. Forgotten when a socket is
// made or closed here.
//   knownLimit: the time-out SetSocketTimeouts gave it (both directions), plus one; 0 unknown.
//   madeNonBlocking: CreateTcpSocket made it non-blocking, for a parked connect, and it is not
//     connected yet.
constexpr int kKnownSockets = 16384;
std::atomic<int32_t> knownLimit[kKnownSockets];
std::atomic<bool> madeNonBlocking[kKnownSockets];

void ForgetSocket(int socket) {
  if (socket < 0 || socket >= kKnownSockets) return;
  knownLimit[socket].store(0, std::memory_order_relaxed);
  madeNonBlocking[socket].store(false, std::memory_order_relaxed);
}

// Whether CreateTcpSocket made socket non-blocking; forgets it, since the connect that asks
// makes it blocking again.
bool TakeMadeNonBlocking(int socket) {
  return socket >= 0 && socket < kKnownSockets &&
         madeNonBlocking[socket].exchange(false, std::memory_order_relaxed);
}

// The socket's own limit for the option's direction, in milliseconds (0: none); -1 when it
// cannot be read.
long LimitOf(int socket, int option) {
  if (socket >= 0 && socket < kKnownSockets) {
    int32_t known = knownLimit[socket].load(std::memory_order_relaxed);
    if (known > 0) return known - 1;
  }
  timeval limit{};
  socklen_t length = sizeof limit;
  if (getsockopt(socket, SOL_SOCKET, option, &limit, &length) != 0) return -1;
  return static_cast<long>(limit.tv_sec) * 1000 + limit.tv_usec / 1000;
}

// Waits until socket is ready for events, within its own limit for option: parked on the
// host's fiber when there is one, else in poll. 1 ready, 0 timed out, -1 with errno on failure.
int WaitReady(int socket, int events, int option) {
  long milliseconds = LimitOf(socket, option);
  int limit = milliseconds > 0 ? static_cast<int>(milliseconds) : -1;
  int parked = threadWait(threadWaitHost, socket, events, limit);
  if (parked >= 0) return parked;
  for (;;) {
    pollfd wait = {socket, static_cast<short>(events & (POLLIN | POLLOUT)), 0};
    int ready = poll(&wait, 1, limit);
    if (ready >= 0 || errno != EINTR) return ready > 0 ? 1 : ready;
  }
}

// Records a failed send or receive: a time-out names the socket's own limit.
void SetTransferError(ErrorText* error, int socket, const char* call, int code, int option) {
  if (error == nullptr) return;
  if (code == EAGAIN || code == EWOULDBLOCK) {
    long milliseconds = LimitOf(socket, option);
    if (milliseconds >= 0) {
      if (milliseconds % 1000 == 0) {
        SetErrorText(error, "%s: timed out after %ld s", call, milliseconds / 1000);
      } else {
        SetErrorText(error, "%s: timed out after %ld ms", call, milliseconds);
      }
      return;
    }
  }
  SetSystemError(error, call, code);
}

}  // namespace

void SetThreadSocketWait(SocketWait wait, void* host) {
  threadWait = wait;
  threadWaitHost = host;
}

Resolver SetResolver(Resolver resolver) {
  return installedResolver.exchange(resolver != nullptr ? resolver : &SystemResolver);
}

bool ResolveHost(const char* host, uint32_t* ipv4NetworkOrder) {
  if (host == nullptr || host[0] == '\0') return false;
  return installedResolver.load()(host, ipv4NetworkOrder);
}

bool ParseDottedIpv4(const char* text, uint32_t* ipv4NetworkOrder) {
  if (text == nullptr || text[0] == '\0') return false;
  in_addr address{};
  if (inet_aton(text, &address) == 0) return false;
  *ipv4NetworkOrder = address.s_addr;
  return true;
}

int CreateTcpSocket(ErrorText* error) {
  // On a parked thread the connect that follows goes on in the background: made non-blocking
  // here, it needs no flags read and set.
  bool nonBlocking = threadWait != nullptr;
  int created =
      socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), IPPROTO_TCP);
  if (created < 0) {
    SetSystemError(error, "socket", errno);
    return -1;
  }
  // A request leaves as a head and then body pieces. On a kept connection Nagle's algorithm
  // would hold a small piece until the server's delayed ACK of the head, about 40 ms a request.
  // Failing to switch it off costs only speed.
  int on = 1;
  setsockopt(created, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ForgetSocket(created);
  if (nonBlocking && created < kKnownSockets) {
    madeNonBlocking[created].store(true, std::memory_order_relaxed);
  } else if (nonBlocking) {
    fcntl(created, F_SETFL, 0);  // past the table: blocking, as a connect expects
  }
  return created;
}

bool SetSocketTimeouts(int socket, int milliseconds, ErrorText* error) {
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) {
    SetSystemError(error, "setsockopt SO_RCVTIMEO", errno);
    return false;
  }
  if (setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) {
    SetSystemError(error, "setsockopt SO_SNDTIMEO", errno);
    return false;
  }
  if (socket < kKnownSockets && milliseconds >= 0) {
    knownLimit[socket].store(milliseconds + 1, std::memory_order_relaxed);
  }
  return true;
}

bool ConnectIpv4(int socket, uint32_t ipv4NetworkOrder, uint16_t port, ErrorText* error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ipv4NetworkOrder;
  address.sin_port = htons(port);
  int code = 0;
  bool nonBlocking = TakeMadeNonBlocking(socket);
  if (threadWait != nullptr) {
    // Parked: the connect goes on in the background while the fiber waits for its end. A
    // socket made elsewhere has its flags read, set and put back.
    int flags = nonBlocking ? 0 : fcntl(socket, F_GETFL);
    if (flags < 0 || (!nonBlocking && fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)) {
      code = errno;
    } else {
      if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        code = errno;
      if (code == EINPROGRESS) {
        // A new socket: the host adds it to its set at once instead of trying a re-arm first.
        int ready = WaitReady(socket, POLLOUT | kWaitNewSocket, SO_SNDTIMEO);
        socklen_t length = sizeof code;
        if (ready < 0) {
          code = errno;
        } else if (ready == 0) {
          code = EINPROGRESS;
        } else if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &code, &length) != 0) {
          code = errno;
        }
      }
      fcntl(socket, F_SETFL, flags);
    }
    if (code == 0) return true;
  } else {
    if (nonBlocking) fcntl(socket, F_SETFL, 0);
    // An interrupted connect goes on in the background; a retry cannot tell its outcome apart
    // reliably, so it counts as a failure.
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      return true;
    }
    code = errno;
  }
  if (error != nullptr) {
    char what[64];
    char dotted[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
    std::snprintf(what, sizeof what, "connect %s:%u", dotted, static_cast<unsigned>(port));
    // A connect that outlasts the send time-out fails with EINPROGRESS, whose own text
    // ("Operation now in progress") reads as if it were still going on.
    SetTransferError(error, socket, what, code == EINPROGRESS ? EAGAIN : code, SO_SNDTIMEO);
  }
  return false;
}

int64_t SendBytes(int socket, const void* bytes, size_t count, ErrorText* error) {
  if (socket < 0) {
    SetErrorText(error, "send: no connection");
    return -1;
  }
  const char* next = static_cast<const char*>(bytes);
  size_t left = count;
  int interruptions = 0;
  while (left > 0) {
    ssize_t sent = send(socket, next, left, MSG_NOSIGNAL | (threadWait ? MSG_DONTWAIT : 0));
    if (sent < 0 && errno == EINTR && interruptions++ < kInterruptRetries) continue;
    if (sent < 0 && threadWait != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ready = WaitReady(socket, POLLOUT, SO_SNDTIMEO);
      if (ready > 0) continue;
      if (ready == 0) errno = EAGAIN;
    }
    if (sent < 0) {
      SetTransferError(error, socket, "send", errno, SO_SNDTIMEO);
      return -1;
    }
    if (sent == 0) {
      SetErrorText(error, "send: nothing sent");
      return -1;
    }
    next += sent;
    left -= static_cast<size_t>(sent);
  }
  if (threadWait != nullptr) justSentOn = socket;
  return static_cast<int64_t>(count);
}

int64_t ReceiveBytes(int socket, void* buffer, size_t count, ErrorText* error, bool* timedOut) {
  if (socket < 0 || count == 0) {
    SetErrorText(error, socket < 0 ? "recv: no connection" : "recv: no room");
    return -1;
  }
  bool waitFirst = threadWait != nullptr && justSentOn == socket;
  justSentOn = -1;
  for (int interruptions = 0;; ++interruptions) {
    ssize_t got = -1;
    if (waitFirst) {
      errno = EAGAIN;
      waitFirst = false;
    } else {
      got = recv(socket, buffer, count, threadWait ? MSG_DONTWAIT : 0);
    }
    if (got >= 0) return got;
    if (threadWait != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ready = WaitReady(socket, POLLIN, SO_RCVTIMEO);
      if (ready > 0) continue;
      if (ready == 0) errno = EAGAIN;
    }
    if (errno != EINTR || interruptions >= kInterruptRetries) {
      int code = errno;
      if (timedOut != nullptr && (code == EAGAIN || code == EWOULDBLOCK)) *timedOut = true;
      SetTransferError(error, socket, "recv", code, SO_RCVTIMEO);
      return -1;
    }
  }
}

bool IdleConnectionUsable(int socket) {
  if (socket < 0) return false;
  for (int interruptions = 0;; ++interruptions) {
    char byte = 0;
    ssize_t got = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got >= 0) return false;  // end-of-file, or bytes no request asked for
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (errno != EINTR || interruptions >= kInterruptRetries) return false;
  }
}

void CloseSocket(int socket) {
  ForgetSocket(socket);
  if (socket >= 0) close(socket);
}

void ResetOnClose(int socket) {
  if (socket < 0) return;
  struct linger now = {1, 0};
  setsockopt(socket, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

void ShutdownSocket(int socket) {
  if (socket >= 0) shutdown(socket, SHUT_RDWR);
}

}  // namespace bramblewick
