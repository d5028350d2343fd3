// The keep-alive pool: a short list of idle sockets under one lock, searched newest first, so
// that the connection most likely still open is reused and old ones age out.
#include "upstream/connection_pool.h"

#include "platform/net.h"

namespace bramblewick {

namespace {

void CloseKept(int socket, TlsConnection* tls) {
  FreeTlsConnection(tls);
  CloseSocket(socket);
}

}  // namespace

ConnectionPool::ConnectionPool(uint32_t perServer, uint32_t idleSeconds)
    : perServer_(perServer), idleLimit_(std::chrono::seconds(idleSeconds)) {}

ConnectionPool::~ConnectionPool() { Clear(); }

int ConnectionPool::Take(const char* entry, TlsConnection** tls) {
  std::vector<Idle> expired;
  int found = kInvalidSocket;
  TlsConnection* foundTls = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = Clock::now();
    for (size_t i = idle_.size(); i-- > 0;) {
      if (now - idle_[i].since > idleLimit_) {
        expired.push_back(idle_[i]);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (found == kInvalidSocket && idle_[i].entry == entry) {
        found = idle_[i].socket;
        foundTls = idle_[i].tls;
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (const Idle& idle : expired) CloseKept(idle.socket, idle.tls);
  if (tls != nullptr) {
    *tls = foundTls;
  } else {
    FreeTlsConnection(foundTls);
  }
  return found;
}

void ConnectionPool::Give(const char* entry, int socket, TlsConnection* tls) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t kept = 0;
    for (const Idle& idle : idle_) kept += idle.entry == entry ? 1 : 0;
    if (kept < perServer_) {
      idle_.push_back(Idle{entry, socket, tls, Clock::now()});
      return;
    }
  }
  CloseKept(socket, tls);
}

void ConnectionPool::Clear() {
  std::vector<Idle> idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle.swap(idle_);
  }
  for (const Idle& connection : idle) CloseKept(connection.socket, connection.tls);
}

size_t ConnectionPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

bool OpenConnection(ConnectionPool* pool, const char* entry, UpstreamEndpoint* endpoint,
                    bool* reused, ErrorText* error) {
  ParseEndpoint(endpoint, entry);
  *reused = false;
  if (pool != nullptr) {
    int socket = pool->Take(entry, &endpoint->tls);
    if (socket != kInvalidSocket) {
      endpoint->socketHandle = socket;
      *reused = true;
      return true;
    }
  }
  return ConnectEndpoint(endpoint, error);
}

bool RetryOnNewConnection(bool reused, int32_t status, const UpstreamEndpoint& endpoint) {
  return reused && status == 0 && !endpoint.answerStarted;
}

void FinishConnection(ConnectionPool* pool, const char* entry, UpstreamEndpoint* endpoint) {
  if (pool != nullptr && endpoint->reusable && endpoint->socketHandle != kInvalidSocket) {
    pool->Give(entry, endpoint->socketHandle, endpoint->tls);
    endpoint->socketHandle = kInvalidSocket;
    endpoint->tls = nullptr;
    return;
  }
  CloseEndpoint(endpoint);
}

}  // namespace bramblewick
