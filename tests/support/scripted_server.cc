// The scripted loopback peer: one accept thread polls the listening socket, and each accepted
// connection is served on its own thread. All blocking is done with short polls that look at
// the stop flag, so the destructor can stop everything promptly even mid-pause.
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/process.h"

namespace bramblewick::test {
namespace {

constexpr int kPollSliceMs = 20;
constexpr int kReadRequestLimitMs = 20000;  // a client that never finishes its request
constexpr int kDrainLimitMs = 10000;        // a client that never closes after the reply
constexpr int kTricklePauseMs = 3;          // between bytes sent one by one
constexpr size_t kReceiveChunk = 4096;

using Clock = std::chrono::steady_clock;

int MillisecondsSince(Clock::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Waits up to kPollSliceMs for the socket to become readable. True when readable (or closed).
bool Readable(int socket) {
  pollfd entry{};
  entry.fd = socket;
  entry.events = POLLIN;
  // Hang-ups and errors also count as readable, so the caller goes on to recv and learns of them
  // there. A timeout gives false, and the calling loops then look at stopping_ again.
  return poll(&entry, 1, kPollSliceMs) > 0;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The Content-Length a request head announces, or 0.
size_t AnnouncedLength(const std::string& head) {
  std::string lower(head.size(), '\0');
  for (size_t i = 0; i < head.size(); ++i) lower[i] = LowerAscii(head[i]);
  // Header names ignore case, hence the lowered copy. The leading line break ties the match to the
  // start of a line, so "X-Content-Length:" is not taken for it.
  size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the search text: 2 for the line break and 15 for "content-length:".
  at += 17;
  while (at < lower.size() && lower[at] == ' ') ++at;
  size_t length = 0;
  // The bound is checked before each digit, so a long run of digits stops soon after 2^30 and
  // cannot overflow a 64-bit size_t.
  while (at < lower.size() && lower[at] >= '0' && lower[at] <= '9' && length < (1u << 30)) {
    length = length * 10 + static_cast<size_t>(lower[at] - '0');
    ++at;
  }
  return length;
}

bool SendAll(int socket, const char* bytes, size_t count) {
  while (count > 0) {
    // MSG_NOSIGNAL turns a client that has gone into an error return; without it SIGPIPE could end
    // the whole test program. send may take fewer bytes than asked, hence the loop.
    ssize_t sent = send(socket, bytes, count, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    count -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

std::vector<ScriptPiece> Reply(std::string bytes) {
  std::vector<ScriptPiece> pieces(1);
  pieces[0].bytes = std::move(bytes);
  return pieces;
}

ScriptedServer::ScriptedServer(std::vector<ScriptPiece> reply, bool readRequest)
    : readRequest_(readRequest), reply_(std::move(reply)) {
  listenSocket_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listenSocket_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  // Port 0 lets the kernel choose, and getsockname reads the choice. On failure no thread is
  // started, and the destructor copes with that through joinable and the -1.
  if (bind(listenSocket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listenSocket_, 64) != 0 ||
      getsockname(listenSocket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listenSocket_);
    listenSocket_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  // Comes last, because the thread uses listenSocket_ as soon as it runs.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  // Set before the sweep over the sockets: a connection accepted after the sweep then finds the
  // flag in PauseFor and sends nothing, so it cannot block.
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int socket : sockets_) shutdown(socket, SHUT_RDWR);  // unblocks a pending send
  }
  // Taking mutex_ between setting the flag and this call means that a waiter has either seen the
  // flag or is already asleep and gets woken.
  changed_.notify_all();
  // Joined before the listening socket is closed, as the thread still polls it. mutex_ must not be
  // held for the joins, since Serve locks it on its way out.
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenSocket_ >= 0) close(listenSocket_);
  // The accept thread has ended, so workers_ no longer grows.
  for (std::thread& worker : workers_) worker.join();
}

uint16_t ScriptedServer::Port() const { return port_; }

std::string ScriptedServer::Entry() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ScriptedServer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

size_t ScriptedServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts accepted connections, whether or not their reply has gone out; WaitForConnections goes
  // by served_, which grows later.
  return received_.size();
}

bool ScriptedServer::WaitForConnections(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return served_ >= count; });
}

void ScriptedServer::SetReply(std::vector<ScriptPiece> reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Serve copies the script when it begins, so connections already being served keep the old one.
  reply_ = std::move(reply);
}

void ScriptedServer::SetHoldOpen(bool holdOpen) {
  std::lock_guard<std::mutex> lock(mutex_);
  holdOpen_ = holdOpen;
}

void ScriptedServer::AcceptLoop() {
  while (!stopping_) {
    if (!Readable(listenSocket_)) continue;
    int connection = accept(listenSocket_, nullptr, nullptr);
    if (connection < 0) continue;
    // Held until all three lists have their entry. The new worker locks mutex_ first thing, so it
    // cannot run ahead of its own record.
    std::lock_guard<std::mutex> lock(mutex_);
    size_t index = received_.size();
    received_.emplace_back();
    sockets_.push_back(connection);
    workers_.emplace_back([this, index, connection] { Serve(index, connection); });
  }
}

bool ScriptedServer::PauseFor(int milliseconds) {
  if (milliseconds <= 0) return !stopping_;
  std::unique_lock<std::mutex> lock(mutex_);
  // changed_ is also notified for each finished reply; the predicate keeps that from cutting the
  // pause short.
  changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                    [&] { return stopping_.load(); });
  return !stopping_;
}

void ScriptedServer::Append(size_t index, const char* bytes, size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Found by index each time, because received_ may move its strings when a new connection is
  // added.
  received_[index].append(bytes, count);
}

void ScriptedServer::Serve(size_t index, int socket) {
  std::vector<ScriptPiece> reply;
  bool holdOpen = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reply = reply_;
    holdOpen = holdOpen_;
  }
  char buffer[kReceiveChunk];

  if (readRequest_) {
    std::string request;
    size_t wanted = 0;  // total bytes of head and body, once the head is complete
    Clock::time_point start = Clock::now();
    while (!stopping_ && MillisecondsSince(start) < kReadRequestLimitMs) {
      // wanted stays 0 until the head is complete, so the size is not compared before then.
      if (wanted != 0 && request.size() >= wanted) break;
      if (!Readable(socket)) continue;
      ssize_t got = recv(socket, buffer, sizeof(buffer), 0);
      // When the client closes or recv fails, reading ends but the reply is still tried.
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
      // Recorded as it arrives, so Received shows unfinished requests too.
      Append(index, buffer, static_cast<size_t>(got));
      if (wanted == 0) {
        // Searches the whole request, since the blank line may be split between two reads.
        size_t headEnd = request.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          // With headEnd 56 and a Content-Length of 5, wanted is 56 + 4 + 5 = 65. A body without
          // that header counts as 0, and whatever of it comes later is recorded by the drain
          // below, unless holdOpen is set.
          wanted = headEnd + 4 + AnnouncedLength(request.substr(0, headEnd + 4));
        }
      }
    }
  }

  bool sentAll = true;
  for (const ScriptPiece& piece : reply) {
    if (!PauseFor(piece.pauseMsBefore)) {
      sentAll = false;
      break;
    }
    if (!piece.oneBytePerSend) {
      sentAll = SendAll(socket, piece.bytes.data(), piece.bytes.size());
    } else {
      for (size_t i = 0; i < piece.bytes.size() && sentAll; ++i) {
        // No pause before the first byte, which has had the piece's own: 4 bytes take 3 pauses,
        // about 9 ms.
        if (i > 0 && !PauseFor(kTricklePauseMs)) sentAll = false;
        if (sentAll) sentAll = SendAll(socket, piece.bytes.data() + i, 1);
      }
    }
    if (!sentAll) break;
  }

  if (holdOpen) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted once the script is over, even if sending failed, and before the connection closes,
      // so a waiting test does not depend on the client closing.
      ++served_;
    }
    changed_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    // Nothing is read while holding; the connection stays open until the destructor sets the flag.
    changed_.wait(lock, [&] { return stopping_.load(); });
  } else {
    // Half-close, then drain what the client still sends before closing: closing with unread
    // bytes would reset the connection and could destroy the reply in flight.
    shutdown(socket, SHUT_WR);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++served_;
    }
    changed_.notify_all();
    Clock::time_point start = Clock::now();
    while (!stopping_ && MillisecondsSince(start) < kDrainLimitMs) {
      if (!Readable(socket)) continue;
      ssize_t got = recv(socket, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      // Late bytes join the same entry, so it can still grow after WaitForConnections has
      // returned.
      Append(index, buffer, static_cast<size_t>(got));
    }
  }

  // Held through the close below, so the destructor's sweep cannot shut down a descriptor number
  // that has already been reused.
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < sockets_.size(); ++i) {
    if (sockets_[i] == socket) {
      sockets_.erase(sockets_.begin() + static_cast<long>(i));
      break;
    }
  }
  close(socket);
}

// The port is closed again before it is returned, so connections are refused for as long as no
// other program takes it.
uint16_t RefusedPort() { return static_cast<uint16_t>(FreeLoopbackPort()); }

}  // namespace bramblewick::test
