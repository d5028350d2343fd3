// The event loop: accepts connections, reads each request head with the HTTP parser and the
// host's own checks, receives the whole body, and only then queues the request for the request
// threads in arrival order. It sends what the module wrote and the socket did not take at once,
// and reads the next request on a connection only when the previous response has left. Idle
// connections, slow bodies and slow readers cost a socket, a timer and a buffer here, never a
// thread.
#include "host/server.h"

#include <sys/socket.h>

#include <algorithm>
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
constexpr size_t kBodyReadPiece = 64 * 1024;

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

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
    for (std::condition_variable* waiter : idle_) waiter->notify_one();
  }
  if (inModule_ > 0) return false;
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  return true;
}

void HostServer::RequestThreadMain() {
  std::condition_variable ready;  // this thread's own wake-up, while it is on idle_
  for (;;) {
    ConnectionRef c;
    bool skip = false;
    {
      std::unique_lock<std::mutex> lock(queueLock_);
      while (!stopping_ && queue_.empty()) {
        idle_.push_back(&ready);
        ready.wait(lock);
        // Woken without being taken off (spuriously): leave the list before looking again.
        auto self = std::find(idle_.begin(), idle_.end(), &ready);
        if (self != idle_.end()) idle_.erase(self);
      }
      if (queue_.empty()) return;
      c = std::move(queue_.front());
      queue_.pop_front();
      skip = skipQueued_;
    }
    ServedRequest served;
    if (!skip) {
      served = ServeRequest(*c, config_, *module_,
                            [this, c] { asio::post(io_, [this, c] { Pump(c); }); });
    } else {
      c->out.Fail();
    }
    asio::post(io_, [this, c, served = std::move(served)]() mutable {
      OnRequestDone(c, std::move(served));
    });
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
  c->timedOut = false;
  c->timer.expires_at(deadline);
  c->timer.async_wait([c, generation](error_code ec) {
    if (ec || c->generation != generation) return;
    // Cancelling ends the pending operation, whose handler sees timedOut.
    c->timedOut = true;
    error_code ignored;
    c->socket.cancel(ignored);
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
      StartBody(c);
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
  ReadMore(c, room, [this, c](bool received) {
    if (!received) {
      Close(c);
      return;
    }
    ContinueHead(c);
  });
}

void HostServer::ReadMore(const ConnectionRef& c, size_t room,
                          std::function<void(bool received)> next) {
  size_t have = c->pending.size();
  c->pending.resize(have + room);
  c->socket.async_read_some(asio::buffer(&c->pending[have], room),
                            [c, have, next = std::move(next)](error_code ec, size_t n) {
                              c->pending.resize(have + n);
                              ++c->generation;
                              c->timer.cancel();
                              next(!ec && n != 0);
                            });
}

void HostServer::StartBody(const ConnectionRef& c) {
  c->headStarted = false;
  c->received = Clock::now();
  c->rawHead.assign(c->pending, 0, c->headLength);
  c->pending.erase(0, c->headLength);
  const auto& request = c->head->get();
  c->expectContinue =
      request.version() >= 11 &&
      EqualsIgnoringCase(TrimWhitespace(request[http::field::expect]), "100-continue");
  c->body.Start(c->framing.framing, c->framing.length);
  ContinueBody(c);
}

void HostServer::ContinueBody(const ConnectionRef& c) {
  if (draining_) {
    Close(c);
    return;
  }
  BodyOutcome outcome = c->body.Take(c->pending, *c->head, config_.maxBodyBytes);
  if (outcome == BodyOutcome::kComplete) {
    Dispatch(c);
    return;
  }
  if (outcome != BodyOutcome::kNeedMore) {
    Reject(c, AnswerFor(outcome));
    return;
  }
  if (c->expectContinue) {
    // The client holds the body back until it is asked for; it is asked once, when the host
    // starts to wait for body bytes.
    c->expectContinue = false;
    bool wake = false;
    c->out.Write(c->socket.native_handle(), kContinue, sizeof kContinue - 1, &wake);
    if (wake) Pump(c);
  }
  size_t room = c->body.ReadSize(kBodyReadPiece);
  // A client that stops sending for the body time-out gets 408.
  ArmDeadline(c, Clock::now() + std::chrono::seconds(config_.bodyTimeoutSeconds));
  ReadMore(c, room, [this, c](bool received) {
    if (c->timedOut && !draining_) {
      Reject(c, HostAnswer::kRequestTimeout);
      return;
    }
    // A client that leaves before its body is whole is dropped.
    if (!received) {
      Close(c);
      return;
    }
    ContinueBody(c);
  });
}

void HostServer::Dispatch(const ConnectionRef& c) {
  c->inRequest = true;
  ++activeRequests_;
  ++inModule_;
  std::lock_guard<std::mutex> guard(queueLock_);
  queue_.push_back(c);
  // The thread that went idle last is woken: its stack and caches are the warmest.
  if (!idle_.empty()) {
    idle_.back()->notify_one();
    idle_.pop_back();
  }
}

void HostServer::Reject(const ConnectionRef& c, HostAnswer answer) {
  AccessRecord record;
  record.peer = c->peer;
  record.requestLine = FirstLine(c->rawHead.empty() ? c->pending : c->rawHead);
  record.status = StatusOf(answer);
  record.duration = c->rawHead.empty() ? Clock::duration{} : Clock::now() - c->received;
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
  c->sendTimer.cancel();
  c->socket.close(ignored);
  c->body.Reset();
  c->out.Fail();
  connections_.erase(c);
}

void HostServer::Pump(const ConnectionRef& c) {
  if (c->sendWaiting || !c->socket.is_open()) return;
  bool progressed = false;
  OutgoingQueue::Flushed flushed = c->out.Flush(c->socket.native_handle(), &progressed);
  if (flushed == OutgoingQueue::Flushed::kBlocked) {
    if (progressed || !c->sendArmed) {
      c->sendArmed = true;
      // A client that reads nothing for the send time-out is dropped.
      c->sendDeadline = Clock::now() + std::chrono::seconds(config_.sendTimeoutSeconds);
      unsigned generation = ++c->sendGeneration;
      c->sendTimer.expires_at(c->sendDeadline);
      c->sendTimer.async_wait([c, generation](error_code ec) {
        if (ec || c->sendGeneration != generation) return;
        c->cut = true;
        c->out.Fail();
        // The socket stays open while a request thread may still write to it; shutting it
        // down ends the wait below and every later write.
        ::shutdown(c->socket.native_handle(), SHUT_RDWR);
      });
    }
    c->sendWaiting = true;
    c->socket.async_wait(tcp::socket::wait_write, [this, c](error_code) {
      c->sendWaiting = false;
      Pump(c);
    });
    return;
  }
  ++c->sendGeneration;
  c->sendTimer.cancel();
  c->sendArmed = false;
  if (flushed == OutgoingQueue::Flushed::kFailed) {
    c->cut = true;
    // The body is not read while a failed answer leaves: a client gone mid-upload is dropped.
    if (!c->inRequest) {
      Close(c);
      return;
    }
  }
  if (c->moduleDone) FinishResponse(c);
}

void HostServer::OnRequestDone(const ConnectionRef& c, ServedRequest served) {
  --inModule_;
  c->moduleDone = true;
  c->served = std::move(served);
  if (c->out.Idle() && !c->sendWaiting) {
    FinishResponse(c);
  }
  // Otherwise the event loop is still sending; Pump finishes when the queue is empty.
}

void HostServer::FinishResponse(const ConnectionRef& c) {
  c->moduleDone = false;
  c->inRequest = false;
  bool cut = c->cut || c->out.Failed();
  if (c->served.logged) {
    c->served.record.duration = Clock::now() - c->received;
    c->served.record.cut = cut;
    WriteAccessLog(c->served.record);
  }
  bool keepAlive = c->served.keepAlive && !cut;
  c->served = ServedRequest{};
  c->head.reset();
  c->rawHead.clear();
  c->body.Reset();
  c->out.Reset();
  c->cut = false;
  --activeRequests_;
  if (cut) {
    Close(c);
  } else if (keepAlive && !draining_) {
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
    if (c->inRequest) {
      c->out.Fail();
      ::shutdown(c->socket.native_handle(), SHUT_RDWR);
    }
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
