// Idle upstream connections kept for reuse (keep-alive), per server-list entry: at most a set
// number per server, each for at most a set idle time. A TLS connection is kept with its TLS
// state, so that its reuse needs no new handshake. Shared by the request threads and the
// replication worker; every call is thread-safe and none blocks on the network.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  // longer than the idle time are closed on the way. *tls (when tls is non-null) receives the
  // connection's TLS state, null for a plain one; the caller then owns both.
  int Take(const char* entry, TlsConnection** tls = nullptr);
  // Keeps socket, with its TLS state (null for a plain connection), as an idle connection to
  // entry, or closes it when entry already has the most.
  void Give(const char* entry, int socket, TlsConnection* tls = nullptr);
  // Closes every idle connection.
  void Clear();
  size_t IdleCount() const;

 private:
  using Clock = std::chrono::steady_clock;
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
// with the cause in *error, when no connection could be opened.
bool OpenConnection(ConnectionPool* pool, const char* entry, UpstreamEndpoint* endpoint,
                    bool* reused, ErrorText* error = nullptr);

// True when an exchange that gave `status` on a reused connection should be sent once more on
// a new one: it failed before any byte of an answer came (the server had closed it while idle).
bool RetryOnNewConnection(bool reused, int32_t status, const UpstreamEndpoint& endpoint);

// After an exchange: gives a reusable connection back to the pool, closes any other.
void FinishConnection(ConnectionPool* pool, const char* entry, UpstreamEndpoint* endpoint);

}  // namespace bramblewick
