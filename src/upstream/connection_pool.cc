// The keep-alive pool: a short list of idle sockets under one lock, searched newest first, so
// that the connection most likely still open is reused and old ones age out. A connection is
// looked at before it is handed out, so that a request goes only on one the server still holds
// open and a write never needs a second attempt.
#include "upstream/connection_pool.h"

#include "platform/net.h"
#include "platform/text.h"

namespace bramblewick {

namespace {

// The methods that change nothing on the server, so that sending one twice is harmless.
constexpr const char* kReadMethods[] = {"GET", "HEAD", "OPTIONS", "PROPFIND"};

bool IsReadMethod(const char* method) {
  if (method == nullptr) return false;
  for (const char* read : kReadMethods) {
    if (EqualsIgnoringCase(method, read)) return true;
  }
  return false;
}

void CloseKept(int socket, TlsConnection* tls) {
  FreeTlsConnection(tls);
  CloseSocket(socket);
}

}  // namespace

ConnectionPool::ConnectionPool(uint32_t perServer, uint32_t idleSeconds)
    : perServer_(perServer), idleLimit_(std::chrono::seconds(idleSeconds)) {}

ConnectionPool::~ConnectionPool() { Clear(); }

int ConnectionPool::Take(const char* entry, TlsConnection** tls, bool retryable) {
  for (;;) {
    std::vector<Idle> expired;
    int found = kInvalidSocket;
    TlsConnection* foundTls = nullptr;
    bool fresh = false;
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
          fresh = now - idle_[i].since < kUncheckedWithin;
          idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
    for (const Idle& idle : expired) CloseKept(idle.socket, idle.tls);
    // Checked outside the lock: a peek is a system call. A dead one is dropped and the next
    // tried, so the loop ends once the list holds no more for entry. On a kept TLS connection
    // the peer sends nothing between exchanges but its close_notify, so a readable one is dead
    // too.
    if (found != kInvalidSocket && !(retryable && fresh) && !IdleConnectionUsable(found)) {
      CloseKept(found, foundTls);
      continue;
    }
    if (tls != nullptr) {
      *tls = foundTls;
    } else {
      FreeTlsConnection(foundTls);
    }
    return found;
  }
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
                    bool* reused, ErrorText* error, bool retryable) {
  ParseEndpoint(endpoint, entry);
  *reused = false;
  if (pool != nullptr) {
    int socket = pool->Take(entry, &endpoint->tls, retryable);
    if (socket != kInvalidSocket) {
      endpoint->socketHandle = socket;
      *reused = true;
      return true;
    }
  }
  return ConnectEndpoint(endpoint, error);
}

bool RetryOnNewConnection(const char* method, bool reused, int32_t status,
                          const UpstreamEndpoint& endpoint) {
  return reused && status == 0 && !endpoint.answerStarted && !endpoint.timedOut &&
         IsReadMethod(method);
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

bool PooledExchange(ConnectionPool* pool, const char* entry, const ExchangeRequest& request,
                    const ResponseSink* sink, const SocketWatch* watch, UpstreamEndpoint* endpoint,
                    int32_t* status, ErrorText* error) {
  *status = 0;
  bool reused = false;
  // A failed connection leaves no socket; the exchange then fails at once with status 0 and
  // the connection's cause is kept.
  bool connected =
      OpenConnection(pool, entry, endpoint, &reused, error, IsReadMethod(request.method));
  for (int attempt = 0;; ++attempt) {
    if (watch != nullptr && !watch->publish(watch->user, endpoint->socketHandle)) {
      CloseEndpoint(endpoint);
      return false;
    }
    *status = RelayExchange(endpoint, request.method, request.url, request.version,
                            request.rawHeaders, request.body, sink, connected ? error : nullptr);
    if (watch != nullptr && !watch->withdraw(watch->user)) {
      CloseEndpoint(endpoint);
      *status = 0;
      return false;
    }
    if (attempt > 0 || !RetryOnNewConnection(request.method, reused, *status, *endpoint)) break;
    if (request.body != nullptr) std::rewind(request.body);
    if (error != nullptr) *error = ErrorText{};
    reused = false;
    connected = ConnectEndpoint(endpoint, error);
  }
  // Without a pool, a connection whose request had no body and whose answer ended cleanly is
  // reset rather than closed: nothing is left to say either way (a body might still be on its
  // way to a server that answered early), and a connection per request would otherwise leave a
  // TIME_WAIT here each, which uses up the local ports and makes every connect search them.
  if (pool == nullptr && request.body == nullptr && endpoint->reusable) {
    ResetOnClose(endpoint->socketHandle);
  }
  FinishConnection(pool, entry, endpoint);
  return true;
}

}  // namespace bramblewick
