// A scripted HTTP peer on 127.0.0.1 for byte-exact tests: it records every byte a client sends
// and answers each connection with the same scripted pieces, optionally paused or trickled one
// byte per send. Every wait inside it is bounded and interruptible; the destructor stops and
// joins all of its threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bramblewick::test {

// One piece of a scripted reply: wait pauseMsBefore, then send bytes (one byte per send when
// oneBytePerSend, with a short pause between bytes so that they arrive apart).
struct ScriptPiece {
  std::string bytes;
  int pauseMsBefore = 0;
  bool oneBytePerSend = false;
};

// A reply that is one piece sent at once.
std::vector<ScriptPiece> Reply(std::string bytes);

class ScriptedServer {
 public:
  // Listens on 127.0.0.1 on a free port. Serves each accepted connection on its own thread:
  // reads the request (the head up to CR LF CR LF, then Content-Length body bytes if the head
  // announces one) unless readRequest is false, then sends the reply pieces in order, then
  // closes. Pauses are interruptible: the destructor stops and joins everything promptly.
  // Before closing, the server half-closes and keeps recording what the client still sends
  // until the client closes (at most 10 s), so unread bytes never reset the reply in flight;
  // with readRequest false, Received() therefore fills as those bytes arrive.
  explicit ScriptedServer(std::vector<ScriptPiece> reply, bool readRequest = true);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t Port() const;
  std::string Entry() const;  // "127.0.0.1:<port>"
  // Bytes received, one string per connection, in accept order.
  std::vector<std::string> Received() const;
  size_t ConnectionCount() const;
  // True once `count` connections have been fully served (reply sent and the sending side
  // closed, or the reply sent when held open).
  bool WaitForConnections(size_t count, int timeoutMs) const;
  void SetReply(std::vector<ScriptPiece> reply);  // for later connections

  // For later connections: after the reply, keep the connection open (no close, nothing more
  // sent) until the server is destroyed. For clients that must not wait for a close.
  void SetHoldOpen(bool holdOpen);

 private:
  void AcceptLoop();
  void Serve(size_t index, int socket);
  bool PauseFor(int milliseconds);  // false when stopping
  void Append(size_t index, const char* bytes, size_t count);

  int listenSocket_ = -1;
  uint16_t port_ = 0;
  bool readRequest_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ScriptPiece> reply_;     // guarded by mutex_
  bool holdOpen_ = false;              // guarded by mutex_
  std::vector<std::string> received_;  // guarded by mutex_
  std::vector<int> sockets_;           // open connection sockets, guarded by mutex_
  size_t served_ = 0;                  // guarded by mutex_
  std::vector<std::thread> workers_;   // guarded by mutex_
  std::thread acceptThread_;
};

// A port on 127.0.0.1 that refuses connections (bound then closed), for "connection refused" cases.
uint16_t RefusedPort();

}  // namespace bramblewick::test
