// Idle upstream connections kept for reuse (keep-alive), per server-list entry: at most a set
// number per server, each for at most a set idle time, and the one exchange on a pooled
// connection that the relay and the replays share, with its rule for sending a request twice.
// A TLS connection is kept with its TLS state, so that its reuse needs no new handshake.
// Shared by the request threads and the replication workers; the pool's calls are thread-safe
// and none blocks on the network.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "upstream/upstream.h"

namespace bramblewick {

class ConnectionPool {
 public:
  ConnectionPool(uint32_t perServer, uint32_t idleSeconds);
  ~ConnectionPool();  // closes every idle connection
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection to entry, most recently kept first, or kInvalidSocket. Connections idle
  // longer than the idle time, and those the server has closed or sent bytes on while idle,
  // are closed on the way. *tls (when tls is non-null) receives the connection's TLS state,
  // null for a plain one; the caller then owns both. With retryable (a read, which the caller
  // sends again on a new connection if the kept one turns out closed), a connection kept for
  // less than kUncheckedWithin is handed out without that look: a server closes an idle
  // connection only after seconds, and the look is a system call on every request of a busy
  // pool.
  int Take(const char* entry, TlsConnection** tls = nullptr, bool retryable = false);
  // Keeps socket, with its TLS state (null for a plain connection), as an idle connection to
  // entry, or closes it when entry already has the most.
  void Give(const char* entry, int socket, TlsConnection* tls = nullptr);
  // Closes every idle connection.
  void Clear();
  size_t IdleCount() const;

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kUncheckedWithin = std::chrono::seconds(1);
  struct Idle {
    std::string entry;
    int socket;
    TlsConnection* tls;  // owned; null for a plain connection
    Clock::time_point since;
  };
  const uint32_t perServer_;
  const Clock::duration idleLimit_;
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;  // oldest first; guarded by mutex_
};

// Opens endpoint's connection to entry (parsed into endpoint first): an idle one from the pool
// when it has one (*reused true), else a new one. A null pool always opens a new one. False,
// with the cause in *error, when no connection could be opened. retryable as for Take.
bool OpenConnection(ConnectionPool* pool, const char* entry, UpstreamEndpoint* endpoint,
                    bool* reused, ErrorText* error = nullptr, bool retryable = false);

// True when an exchange of `method` that gave `status` on a reused connection may be sent once
// more on a new one: only a read (GET, HEAD, OPTIONS, PROPFIND), which cannot have changed
// anything, that failed before any byte of an answer came and not by the time-out. A write is
// never sent twice: the server may have applied it before the connection broke.
bool RetryOnNewConnection(const char* method, bool reused, int32_t status,
                          const UpstreamEndpoint& endpoint);

// After an exchange: gives a reusable connection back to the pool, closes any other.
void FinishConnection(ConnectionPool* pool, const char* entry, UpstreamEndpoint* endpoint);

// One request as RelayExchange sends it; body is sent from its current position (may be null).
struct ExchangeRequest {
  const char* method = nullptr;
  const char* url = nullptr;
  const char* version = nullptr;
  const char* rawHeaders = nullptr;
  std::FILE* body = nullptr;
};

// Lets another thread cut an exchange short (a stop shuts the published socket down). publish
// runs before each attempt with its socket (possibly kInvalidSocket) and returns false to give
// up at once; withdraw runs after it and returns false when the socket may have been cut.
struct SocketWatch {
  bool (*publish)(void* user, int socket) = nullptr;
  bool (*withdraw)(void* user) = nullptr;
  void* user = nullptr;
};

// One exchange with the server entry: a kept connection from pool (or a new one; a null pool
// always opens a new one), RelayExchange with sink, once more on a new connection when
// RetryOnNewConnection allows it (body rewound first), then the connection back to the pool
// when reusable. *endpoint tells afterwards what the last attempt got to (requestStarted, ...);
// *status is the server's status (0: none, *error then says why). Returns false, with the
// connection closed and *status 0, when watch gave up or a stop may have cut the exchange.
bool PooledExchange(ConnectionPool* pool, const char* entry, const ExchangeRequest& request,
                    const ResponseSink* sink, const SocketWatch* watch, UpstreamEndpoint* endpoint,
                    int32_t* status, ErrorText* error);

}  // namespace bramblewick
