// The event loop: accepts connections, reads each request head with the HTTP parser and the
// host's own checks, and queues accepted requests for the request threads in arrival order.
// Idle connections and slow heads cost only a socket and a timer here, never a thread.
#include "host/server.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <csignal>

#include "host/access_log.h"
#include "host/request.h"

namespace bramblewick {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// A client gets this long to send a whole request head, counted from its first byte.
constexpr auto kHeadTimeout = std::chrono::seconds(30);
// Closing reads and discards what the client still sends for this long (or this many bytes),
// so that a reset does not destroy the response before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1024 * 1024;
// After the drain time-out, requests still running get this long once their connections are
// shut down.
constexpr auto kAbandonGrace = std::chrono::seconds(5);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
constexpr size_t kReadPiece = 16 * 1024;

}  // namespace

HostServer::HostServer(const HostConfig& config)
    : config_(config),
      acceptor_(io_),
      signals_(io_, SIGINT, SIGTERM),
      acceptRetry_(io_),
      drainTimer_(io_) {}

bool HostServer::Bind(std::string& error) {
  error_code ec;
  acceptor_.open(config_.endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(config_.endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor_.non_blocking(true, ec);
  if (ec) {
    error = ec.message();
    error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  return true;
}

tcp::endpoint HostServer::LocalEndpoint() const {
  error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

bool HostServer::Run(const LoadedModule& module) {
  module_ = &module;
  threads_.reserve(config_.threads);
  for (unsigned i = 0; i < config_.threads; ++i) {
    threads_.emplace_back([this] { RequestThreadMain(); });
  }
  WaitForSignal();
  Accept();
  io_.run();
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    stopping_ = true;
  }
  queueReady_.notify_all();
  if (activeRequests_ > 0) return false;
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  return true;
}

void HostServer::RequestThreadMain() {
  for (;;) {
    ConnectionRef c;
    bool skip = false;
    {
      std::unique_lock<std::mutex> lock(queueLock_);
      queueReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      c = std::move(queue_.front());
      queue_.pop_front();
      skip = skipQueued_;
    }
    bool keepAlive = false;
    if (!skip) keepAlive = ServeRequest(*c, config_, *module_);
    asio::post(io_, [this, c, keepAlive] { OnRequestDone(c, keepAlive); });
  }
}

void HostServer::Accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
    if (draining_) return;
    if (ec) {
      // Out of descriptors or a connection reset before accept: try again shortly.
      acceptRetry_.expires_after(kAcceptRetry);
      acceptRetry_.async_wait([this](error_code waitError) {
        if (!waitError && !draining_) Accept();
      });
      return;
    }
    auto c = std::make_shared<Connection>(std::move(socket));
    error_code ignored;
    c->socket.non_blocking(true, ignored);
    c->socket.set_option(tcp::no_delay(true), ignored);
    tcp::endpoint remote = c->socket.remote_endpoint(ignored);
    c->peer = remote.address().to_string();
    connections_.insert(c);
    ContinueHead(c);
    Accept();
  });
}

void HostServer::ArmDeadline(const ConnectionRef& c, Clock::time_point deadline) {
  unsigned generation = ++c->generation;
  c->timer.expires_at(deadline);
  c->timer.async_wait([c, generation](error_code ec) {
    if (ec || c->generation != generation) return;
    // Closing the socket ends the pending operation, whose handler then drops the connection.
    error_code ignored;
    c->socket.close(ignored);
  });
}

void HostServer::ContinueHead(const ConnectionRef& c) {
  if (draining_) {
    Close(c);
    return;
  }
  // Empty lines before a request line are ignored (RFC 9112, section 2.2).
  size_t blank = 0;
  while (blank < c->pending.size() && blank < kHeadLimit &&
         (c->pending[blank] == '\r' || c->pending[blank] == '\n')) {
    ++blank;
  }
  c->pending.erase(0, blank);
  if (!c->pending.empty()) {
    if (!c->headStarted) {
      c->headStarted = true;
      c->headDeadline = Clock::now() + kHeadTimeout;
    }
    HeadOutcome outcome = ParseRequestHead(*c, config_.maxBodyBytes);
    if (outcome == HeadOutcome::kReady) {
      Dispatch(c);
      return;
    }
    if (outcome != HeadOutcome::kIncomplete) {
      Reject(c, AnswerFor(outcome));
      return;
    }
  }
  size_t have = c->pending.size();
  size_t limit = kHeadLimit + kReadAheadLimit;
  size_t room = have < limit ? std::min(kReadPiece, limit - have) : 0;
  if (room == 0) {
    Reject(c, HostAnswer::kHeadTooLarge);
    return;
  }
  ArmDeadline(c, c->headStarted ? c->headDeadline
                                : Clock::now() + std::chrono::seconds(config_.idleTimeoutSeconds));
  c->pending.resize(have + room);
  c->socket.async_read_some(asio::buffer(&c->pending[have], room),
                            [this, c, have](error_code ec, size_t n) {
                              c->pending.resize(have + n);
                              ++c->generation;
                              c->timer.cancel();
                              if (ec || n == 0) {
                                Close(c);
                                return;
                              }
                              ContinueHead(c);
                            });
}

void HostServer::Dispatch(const ConnectionRef& c) {
  c->inRequest = true;
  c->headStarted = false;
  c->received = Clock::now();
  ++activeRequests_;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    queue_.push_back(c);
  }
  queueReady_.notify_one();
}

void HostServer::Reject(const ConnectionRef& c, HostAnswer answer) {
  AccessRecord record;
  record.peer = c->peer;
  record.requestLine = FirstLine(c->pending);
  record.status = StatusOf(answer);
  WriteAccessLog(record);
  c->outbound = HostResponse(answer, true);
  ArmDeadline(c, Clock::now() + kHeadTimeout);
  asio::async_write(c->socket, asio::buffer(c->outbound), [this, c](error_code ec, size_t) {
    ++c->generation;
    c->timer.cancel();
    if (ec) {
      Close(c);
      return;
    }
    LingerClose(c);
  });
}

void HostServer::LingerClose(const ConnectionRef& c) {
  error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (draining_) {
    Close(c);
    return;
  }
  c->lingered = 0;
  c->lingerDeadline = Clock::now() + kLingerTime;
  Linger(c);
}

void HostServer::Linger(const ConnectionRef& c) {
  ArmDeadline(c, c->lingerDeadline);
  c->pending.resize(kReadPiece);
  c->socket.async_read_some(asio::buffer(c->pending), [this, c](error_code ec, size_t n) {
    ++c->generation;
    c->timer.cancel();
    c->lingered += n;
    if (ec || n == 0 || c->lingered > kLingerBytes || draining_) {
      Close(c);
      return;
    }
    Linger(c);
  });
}

void HostServer::Close(const ConnectionRef& c) {
  error_code ignored;
  c->timer.cancel();
  c->socket.close(ignored);
  connections_.erase(c);
}

void HostServer::OnRequestDone(const ConnectionRef& c, bool keepAlive) {
  c->inRequest = false;
  c->head.reset();
  --activeRequests_;
  if (keepAlive && !draining_) {
    ContinueHead(c);
  } else {
    LingerClose(c);
  }
  CheckDrained();
}

void HostServer::WaitForSignal() {
  signals_.async_wait([this](error_code ec, int) {
    if (ec) return;
    if (draining_) {
      // A second signal does not wait for the drain time-out.
      AbandonRunning();
    } else {
      StartDrain();
    }
    WaitForSignal();
  });
}

void HostServer::StartDrain() {
  draining_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
  std::vector<ConnectionRef> idle;
  for (const ConnectionRef& c : connections_) {
    if (!c->inRequest) idle.push_back(c);
  }
  for (const ConnectionRef& c : idle) Close(c);
  drainTimer_.expires_after(std::chrono::seconds(config_.drainTimeoutSeconds));
  drainTimer_.async_wait([this](error_code ec) {
    if (!ec) AbandonRunning();
  });
  CheckDrained();
}

void HostServer::AbandonRunning() {
  if (abandoning_ || activeRequests_ == 0) return;
  abandoning_ = true;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    skipQueued_ = true;
  }
  // Requests blocked on their client return at once when its connection is shut down.
  for (const ConnectionRef& c : connections_) {
    if (c->inRequest) ::shutdown(c->socket.native_handle(), SHUT_RDWR);
  }
  drainTimer_.expires_after(kAbandonGrace);
  drainTimer_.async_wait([this](error_code ec) {
    if (!ec) io_.stop();
  });
}

void HostServer::CheckDrained() {
  if (draining_ && activeRequests_ == 0) io_.stop();
}

}  // namespace bramblewick
