// The event loop: accepts connections and owns each one while it is idle, while its request's
// head and body arrive (stepped on by AdvanceRequest as bytes come), while its answer leaves and
// while it lingers before the close. A request whose head and whole body are in hand is queued
// for the request threads in arrival order; the thread that takes it owns the connection until
// it posts it back: it calls the module, and may serve the client's next requests itself while
// they come whole within --next-request-wait (stepped by the same AdvanceRequest; only the
// waiting differs). The event loop sends what the module wrote and the socket did not take at
// once, and reads the next request only when the previous answer has left. Idle connections,
// slow bodies and slow readers cost a socket, a deadline and a buffer here, never a thread.
// Over HTTPS the same reads and writes carry TLS records, opened and sealed by the session the
// outgoing queue holds; the handshake is part of reading the first head.
#include "host/server.h"

#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <csignal>
#include <cstdio>

#include "host/access_log.h"
#include "host/request.h"
#include "host/request_reader.h"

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
constexpr size_t kLingerPiece = 16 * 1024;
// After the drain time-out, requests still running get this long once their connections are
// shut down.
constexpr auto kAbandonGrace = std::chrono::seconds(5);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Deadlines are checked this often rather than each with a timer of its own, so that a wait
// costs no timer system call; every deadline may pass by up to this much.
constexpr auto kSweepPeriod = std::chrono::milliseconds(100);
// Ciphertext read at a time from an HTTPS client: a whole TLS record with its overhead.
constexpr size_t kTlsReadPiece = 16 * 1024 + 512;
// A request thread waiting for a keep-alive client's next request checks this many times,
// yielding the core between checks, before it sleeps until the wait ends.
constexpr int kYieldChecks = 8;

// A fiber's stack: room for the module's deepest call (a TLS exchange keeps 64 KiB of records on
// it) with a margin; only the pages a call touches take memory. Sanitizers' frames are larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kFiberStack = 2 * 1024 * 1024;
#else
constexpr size_t kFiberStack = 512 * 1024;
#endif
// A fiber waiting for room to write (a slow reader past the spill's bounds) looks again after
// this long; the sweep may add up to its own period.
constexpr int kRoomParkMs = 20;
// Parked sockets taken from the poll set at a time.
constexpr int kParkEvents = 64;

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// A request thread or the queue holds the connection, or its answer is still leaving.
bool HeldForRequest(Phase phase) {
  return phase == Phase::kQueued || phase == Phase::kInModule || phase == Phase::kSending;
}

}  // namespace

HostServer::HostServer(const HostConfig& config)
    : config_(config),
      acceptor_(io_),
      tlsAcceptor_(io_),
      signals_(io_, SIGINT, SIGTERM),
      tls_(config.tls),
      acceptRetry_(io_),
      tlsAcceptRetry_(io_),
      drainTimer_(io_),
      sweepTimer_(io_),
      parkWatch_(io_),
      handBackFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      spillBudget_(config.spillBudget != nullptr
                       ? config.spillBudget
                       : std::make_shared<SpillBudget>(config.maxSpillTotal)) {
  if (config_.fibers > 0) {
    parkEpoll_ = epoll_create1(EPOLL_CLOEXEC);
    error_code ec;
    if (parkEpoll_ >= 0) parkWatch_.assign(parkEpoll_, ec);
    if (parkEpoll_ < 0 || ec) {
      // Without the poll set, every call runs on a request thread.
      if (parkEpoll_ >= 0) ::close(parkEpoll_);
      parkEpoll_ = -1;
      config_.fibers = 0;
    }
  }
}

HostServer::~HostServer() {
  if (handBackFd_ >= 0) ::close(handBackFd_);
}

void HostServer::AskHandBackLocked() {
  if (handBackAsked_.load(std::memory_order_relaxed)) return;
  handBackAsked_.store(true, std::memory_order_relaxed);
  if (handBackFd_ >= 0) eventfd_write(handBackFd_, 1);
}

bool HostServer::Bind(ErrorText* error) { return BindAcceptor(acceptor_, config_.endpoint, error); }

bool HostServer::BindTls(ErrorText* error) {
  return !config_.tlsEndpoint || BindAcceptor(tlsAcceptor_, *config_.tlsEndpoint, error);
}

bool HostServer::BindAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                              ErrorText* error) {
  error_code ec;
  const char* call = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) call = "setsockopt SO_REUSEADDR";
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) call = "bind";
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) call = "listen";
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) call = "fcntl O_NONBLOCK";
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    std::string address = endpoint.address().to_string();
    if (endpoint.address().is_v6()) address = "[" + address + "]";
    std::string what = std::string(call) + " " + address + ":" + std::to_string(endpoint.port());
    SetSystemError(error, what.c_str(), ec.value());
    error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  return true;
}

tcp::endpoint HostServer::LocalEndpoint() const {
  error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

tcp::endpoint HostServer::LocalTlsEndpoint() const {
  error_code ignored;
  return tlsAcceptor_.local_endpoint(ignored);
}

bool HostServer::Run(const LoadedModule& module) {
  module_ = &module;
  threads_.reserve(config_.threads);
  for (unsigned i = 0; i < config_.threads; ++i) {
    threads_.emplace_back([this] { RequestThreadMain(); });
  }
  WaitForSignal();
  if (config_.fibers > 0) WatchParked();
  Accept(false);
  if (tlsAcceptor_.is_open()) Accept(true);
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
    Work work;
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
      work = std::move(queue_.front());
      queue_.pop_front();
      skip = skipQueued_;
      if (queue_.empty() && handBackAsked_.load(std::memory_order_relaxed) && !Draining()) {
        eventfd_t taken;
        if (handBackFd_ >= 0) eventfd_read(handBackFd_, &taken);
        handBackAsked_.store(false, std::memory_order_relaxed);
      }
    }
    if (work.blocking != nullptr) {
      // A fiber's call, which it waits for parked: run even in a drain past its time-out.
      BlockingCall* blocking = work.blocking;
      FiberSlot* slot = blocking->slot;
      blocking->result = blocking->call(blocking->argument);
      asio::post(io_, [this, slot] { ResumeFiber(slot); });
      continue;
    }
    ConnectionRef c = std::move(work.connection);
    if (skip) {
      c->out.Fail();
      asio::post(io_, [this, c] { OnRequestDone(c, ServedRequest{}); });
      continue;
    }
    ServeConnection(c);
  }
}

void HostServer::ServeConnection(const ConnectionRef& c) {
  for (;;) {
    c->phase = Phase::kInModule;
    bool outputQueued = false;
    ServedRequest served = ServeRequest(*c, config_, *module_, [this, c, &outputQueued] {
      outputQueued = true;
      asio::post(io_, [this, c] { Pump(c); });
    });
    HostAnswer refusal = HostAnswer::kBadRequest;
    switch (TakeNextRequest(*c, served, outputQueued, &refusal)) {
      case Next::kServe:
        continue;
      case Next::kFinish:
        asio::post(io_, [this, c, served = std::move(served)]() mutable {
          OnRequestDone(c, std::move(served));
        });
        return;
      case Next::kHandBack:
        asio::post(io_, [this, c] { OnHandBack(c, std::nullopt); });
        return;
      case Next::kRefuse:
        asio::post(io_, [this, c, refusal] { OnHandBack(c, refusal); });
        return;
    }
  }
}

HostServer::Next HostServer::TakeNextRequest(Connection& c, ServedRequest& served,
                                             bool outputQueued, HostAnswer* refusal) {
  // Only an answer that left whole and directly is finished here; anything the event loop is
  // still sending, or a connection that closes, goes back to it as before.
  if (config_.nextRequestWaitMicroseconds == 0 || outputQueued || !served.keepAlive || Draining() ||
      !c.out.Idle() || c.out.Failed()) {
    return Next::kFinish;
  }
  if (served.logged) {
    served.record.duration = Clock::now() - c.received;
    WriteAccessLog(served.record);
  }
  FinishRequest(c);
  c.out.Reset();

  // The next request is served here when its head and whole body come within the wait. A
  // body still on its way at the end of the wait (the event loop goes on from the bytes taken),
  // one the client holds back for 100 Continue, a refused request or a client that stays quiet
  // goes back to the event loop, so a slow client holds this thread no longer than the wait.
  const int fd = c.fd;
  const bool secure = c.out.Secure();
  const Clock::time_point deadline =
      Clock::now() + std::chrono::microseconds(config_.nextRequestWaitMicroseconds);
  for (;;) {
    // Requests waiting with no thread idle come before this client's next one, even one
    // already in hand, and a drain serves no new request.
    if (handBackAsked_.load(std::memory_order_relaxed)) return Next::kHandBack;
    RequestStep step = AdvanceRequest(c, config_.maxBodyBytes);
    if (step.kind == RequestStep::Kind::kReady) return Next::kServe;
    if (step.kind == RequestStep::Kind::kRefuse) {
      *refusal = step.answer;
      return Next::kRefuse;
    }
    // A client that waits for 100 Continue is asked by the event loop, which then receives the
    // body; any other body is received here while it comes within the wait.
    if (step.phase == Phase::kBody && c.expectContinue) return Next::kHandBack;
    const size_t have = c.pending.size();
    if (secure) {
      // Records already received may hold the next request: poll cannot see them.
      bool wake = false;
      TlsSession::Opened opened = c.out.Receive(fd, nullptr, 0, c.pending, step.room, &wake);
      if (opened == TlsSession::Opened::kData && !wake) continue;
      if (opened != TlsSession::Opened::kNeedMore || wake) return Next::kHandBack;
    }
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Next::kHandBack;
    // Yielding the core a few times first lets the client run and send on this core, which
    // is cheaper than sleeping and being woken (the sleep and the wake-up each cost a switch).
    int ready = 0;
    for (int i = 0; i < kYieldChecks && ready == 0; ++i) {
      sched_yield();
      if (handBackAsked_.load(std::memory_order_relaxed)) return Next::kHandBack;
      struct pollfd now = {fd, POLLIN, 0};
      ready = ::poll(&now, 1, 0);
    }
    if (ready == 0) {
      // Also woken when a request is queued with no thread idle, or the drain begins.
      struct pollfd readable[2] = {{fd, POLLIN, 0}, {handBackFd_, POLLIN, 0}};
      struct timespec wait = {static_cast<time_t>(left.count() / 1000000000),
                              static_cast<long>(left.count() % 1000000000)};
      ready = ::ppoll(readable, handBackFd_ >= 0 ? 2 : 1, &wait, nullptr);
      if (ready > 0 && readable[1].revents != 0) return Next::kHandBack;
    }
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Next::kHandBack;
    if (secure) {
      char records[kTlsReadPiece];
      ssize_t n = ::recv(fd, records, sizeof records, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) return Next::kHandBack;
      // Anything but plaintext or a wait for more (records of the session's own to send, a
      // close, an error) is left to the event loop.
      bool wake = false;
      TlsSession::Opened opened =
          c.out.Receive(fd, records, static_cast<size_t>(n), c.pending, step.room, &wake);
      if (wake || (opened != TlsSession::Opened::kData && opened != TlsSession::Opened::kNeedMore))
        return Next::kHandBack;
      continue;
    }
    c.pending.resize(have + step.room);
    ssize_t n = ::recv(fd, &c.pending[have], step.room, MSG_DONTWAIT);
    c.pending.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // The client closed or failed: the event loop's own read sees it and closes.
    if (n <= 0) return Next::kHandBack;
  }
}

void HostServer::OnHandBack(const ConnectionRef& c, std::optional<HostAnswer> refusal) {
  Attach(c);
  --inModule_;
  --activeRequests_;
  c->phase = Phase::kIdle;
  // Over TLS, reading the next request may have queued records of the session's own.
  if (!c->out.Idle()) {
    Pump(c);
    if (!c->socket.is_open()) {
      CheckDrained();
      return;
    }
  }
  if (refusal) {
    Refuse(c, *refusal);
  } else {
    Continue(c);
  }
  CheckDrained();
}

void HostServer::Accept(bool tlsListener) {
  tcp::acceptor& acceptor = tlsListener ? tlsAcceptor_ : acceptor_;
  acceptor.async_accept([this, tlsListener](error_code ec, tcp::socket socket) {
    if (Draining()) return;
    if (ec) {
      // Out of descriptors or a connection reset before accept: try again shortly.
      asio::steady_timer& retry = tlsListener ? tlsAcceptRetry_ : acceptRetry_;
      retry.expires_after(kAcceptRetry);
      retry.async_wait([this, tlsListener](error_code waitError) {
        if (!waitError && !Draining()) Accept(tlsListener);
      });
      return;
    }
    if (!peers_.empty()) {
      // Each loop in turn, this one included; a socket moves to another loop's poll set there.
      size_t turn = nextLoop_++ % (peers_.size() + 1);
      if (turn != 0) {
        HostServer* peer = peers_[turn - 1];
        error_code released;
        tcp::socket::protocol_type protocol = socket.local_endpoint(released).protocol();
        int fd = released ? -1 : socket.release(released);
        if (fd >= 0 && !released) {
          asio::post(peer->io_, [peer, protocol, fd, tlsListener] {
            error_code ec;
            tcp::socket moved(peer->io_);
            moved.assign(protocol, fd, ec);
            if (ec) {
              ::close(fd);
              return;
            }
            peer->Adopt(std::move(moved), tlsListener);
          });
        }
        Accept(tlsListener);
        return;
      }
    }
    Adopt(std::move(socket), tlsListener);
    Accept(tlsListener);
  });
}

void HostServer::ShareConnectionsWith(std::vector<HostServer*> peers) { peers_ = std::move(peers); }

void HostServer::Adopt(tcp::socket socket, bool tlsListener) {
  if (Draining()) return;
  auto c = std::make_shared<Connection>(std::move(socket));
  c->out.Bound({config_.maxSpillPerConnection, spillBudget_.get(), nullptr});
  error_code ignored;
  c->socket.non_blocking(true, ignored);
  c->socket.set_option(tcp::no_delay(true), ignored);
  tcp::endpoint remote = c->socket.remote_endpoint(ignored);
  c->peer = remote.address().to_string();
  c->protocol = remote.protocol();
  // --listen speaks HTTPS when there is a certificate and no --listen-tls beside it.
  if (tls_ != nullptr && (tlsListener || !config_.tlsEndpoint)) {
    std::unique_ptr<TlsSession> session = TlsSession::Create(*tls_);
    if (session == nullptr) {
      c->socket.close(ignored);
      return;
    }
    c->out.StartTls(std::move(session));
    // The handshake and the first head share the head time-out: a client that stalls in the
    // handshake costs a socket and a deadline, like one that stalls in its head.
    c->phase = Phase::kHead;
    c->phaseDeadline = Clock::now() + kHeadTimeout;
  }
  if (parkEpoll_ >= 0 && !c->out.Secure() && c->fd >= 0) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.fd = c->fd;
    if (epoll_ctl(parkEpoll_, EPOLL_CTL_ADD, c->fd, &event) == 0) {
      c->watched = true;
      size_t slots = static_cast<size_t>(c->fd) + 1;
      if (idleOnSocket_.size() < slots) {
        idleOnSocket_.resize(slots);
        edgeUnseen_.resize(slots, 0);
      }
      // The first request may be here already.
      edgeUnseen_[c->fd] = 1;
    }
  }
  connections_.insert(c);
  Continue(c);
}

void HostServer::ArmDeadline(const ConnectionRef& c, Clock::time_point deadline) {
  c->deadline = deadline;
  c->deadlineArmed = true;
  c->timedOut = false;
  StartSweep();
}

void HostServer::StartSweep() {
  if (sweeping_) return;
  sweeping_ = true;
  sweepTimer_.expires_after(kSweepPeriod);
  sweepTimer_.async_wait([this](error_code ec) {
    sweeping_ = false;
    if (ec) return;
    Sweep();
  });
}

void HostServer::Sweep() {
  Clock::time_point now = Clock::now();
  bool armed = false;
  for (const ConnectionRef& c : connections_) {
    if (c->deadlineArmed && now >= c->deadline) {
      // Cancelling ends the pending operation, whose handler sees timedOut.
      c->deadlineArmed = false;
      c->timedOut = true;
      error_code ignored;
      c->socket.cancel(ignored);
      if (ForgetIdleWait(c)) {
        // Ended on a later turn, as a cancelled wait would be: the loop over connections_ must
        // not see it closed.
        asio::post(io_, [this, c] { OnClientRead(c, false); });
      }
    }
    if (c->sendArmed && now >= c->sendDeadline) {
      c->sendArmed = false;
      c->cut = true;
      c->out.Fail();
      // The socket stays open while a request thread may still write to it; shutting it down
      // ends the wait for writability and every later write.
      ::shutdown(c->fd, SHUT_RDWR);
    }
    armed = armed || c->deadlineArmed || c->sendArmed;
  }
  std::vector<Parked*> expired;
  for (Parked* parked : parkedTimed_) {
    if (now >= parked->deadline) expired.push_back(parked);
  }
  for (Parked* parked : expired) Unpark(parked, 0);
  if (armed || !parkedTimed_.empty()) StartSweep();
}

void HostServer::Continue(const ConnectionRef& c) {
  if (Draining()) {
    Close(c);
    return;
  }
  RequestStep step = AdvanceRequest(*c, config_.maxBodyBytes);
  if (step.kind == RequestStep::Kind::kReady) {
    Dispatch(c);
    return;
  }
  if (step.kind == RequestStep::Kind::kRefuse) {
    Refuse(c, step.answer);
    return;
  }
  Clock::time_point now = Clock::now();
  // A head is timed from its first byte (over TLS, from the handshake's) until it has ended.
  if (c->phase == Phase::kHead && step.phase == Phase::kIdle) step.phase = Phase::kHead;
  if (step.phase == Phase::kHead && c->phase != Phase::kHead) c->phaseDeadline = now + kHeadTimeout;
  c->phase = step.phase;
  if (step.phase == Phase::kBody && c->expectContinue) {
    // The client holds the body back until it is asked for; it is asked once, when the host
    // starts to wait for body bytes.
    c->expectContinue = false;
    bool wake = false;
    c->out.Write(c->fd, kContinue, sizeof kContinue - 1, &wake);
    if (wake) Pump(c);
  }
  switch (step.phase) {
    case Phase::kHead:
      ArmDeadline(c, c->phaseDeadline);
      break;
    case Phase::kBody:
      // A client that stops sending for the body time-out gets 408.
      ArmDeadline(c, now + std::chrono::seconds(config_.bodyTimeoutSeconds));
      break;
    default:
      ArmDeadline(c, now + std::chrono::seconds(config_.idleTimeoutSeconds));
      break;
  }
  if (c->watched && step.phase == Phase::kIdle && c->pending.empty()) {
    WaitIdle(c, step.room);
    return;
  }
  ReadMore(c, step.room, [this, c](bool received) { OnClientRead(c, received); });
}

void HostServer::OnClientRead(const ConnectionRef& c, bool received) {
  if (c->timedOut && c->phase == Phase::kBody && !Draining()) {
    Reject(c, HostAnswer::kRequestTimeout);
    return;
  }
  // A client that leaves, or stays silent past its deadline, before a request is whole is
  // dropped.
  if (!received) {
    Close(c);
    return;
  }
  Continue(c);
}

void HostServer::WaitIdle(const ConnectionRef& c, size_t room) {
  // An idle keep-alive connection holds no read buffer while it waits.
  std::string().swap(c->pending);
  if (edgeUnseen_[c->fd] != 0) {
    edgeUnseen_[c->fd] = 0;
    if (ReadIdle(c, room)) return;
  }
  c->idleRoom = room;
  idleOnSocket_[c->fd] = c;
}

bool HostServer::ReadIdle(const ConnectionRef& c, size_t room) {
  c->pending.resize(room);
  ssize_t n;
  do {
    n = ::recv(c->fd, &c->pending[0], room, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // Nothing after all: the next edge says when there is.
    std::string().swap(c->pending);
    return false;
  }
  c->pending.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
  c->deadlineArmed = false;
  OnClientRead(c, n > 0);
  return true;
}

bool HostServer::ForgetIdleWait(const ConnectionRef& c) {
  if (!c->watched || idleOnSocket_[c->fd] != c) return false;
  idleOnSocket_[c->fd] = nullptr;
  return true;
}

template <class OnRead>
void HostServer::ReadMore(const ConnectionRef& c, size_t room, OnRead next) {
  if (c->out.Secure()) {
    ReadSecure(c, room, std::move(next));
    return;
  }
  if (c->phase == Phase::kIdle && c->pending.empty()) {
    // An idle keep-alive connection holds no read buffer while it waits: the socket is waited
    // on first and read once bytes are there, so that ten thousand idle clients cost no 16 KiB
    // each.
    std::string().swap(c->pending);
    c->socket.async_wait(asio::socket_base::wait_read, [this, c, room, next = std::move(next)](
                                                           error_code ec) mutable {
      if (ec) {
        c->deadlineArmed = false;
        next(false);
        return;
      }
      c->pending.resize(room);
      ssize_t n = ::recv(c->fd, &c->pending[0], room, MSG_DONTWAIT);
      c->pending.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        // Woken with nothing to read after all: wait again.
        ReadMore(c, room, std::move(next));
        return;
      }
      c->deadlineArmed = false;
      next(n > 0);
    });
    return;
  }
  size_t have = c->pending.size();
  c->pending.resize(have + room);
  c->socket.async_read_some(asio::buffer(&c->pending[have], room),
                            [c, have, next = std::move(next)](error_code ec, size_t n) {
                              c->pending.resize(have + n);
                              c->deadlineArmed = false;
                              next(!ec && n != 0);
                            });
}

template <class OnRead>
void HostServer::ReadSecure(const ConnectionRef& c, size_t room, OnRead next) {
  bool wake = false;
  TlsSession::Opened opened = c->out.Receive(c->fd, nullptr, 0, c->pending, room, &wake);
  if (wake) Pump(c);
  if (opened != TlsSession::Opened::kNeedMore) {
    // Completed on a later turn of the loop, as a read would be.
    asio::post(io_, [c, opened, next = std::move(next)] {
      c->deadlineArmed = false;
      next(opened == TlsSession::Opened::kData);
    });
    return;
  }
  c->tlsInput.resize(kTlsReadPiece);
  c->socket.async_read_some(
      asio::buffer(c->tlsInput), [this, c, room, next = std::move(next)](error_code ec, size_t n) {
        TlsSession::Opened opened = TlsSession::Opened::kFailed;
        bool wake = false;
        if (!ec && n != 0)
          opened = c->out.Receive(c->fd, c->tlsInput.data(), n, c->pending, room, &wake);
        if (wake) Pump(c);
        if (opened == TlsSession::Opened::kNeedMore) {
          ReadSecure(c, room, std::move(next));
          return;
        }
        c->deadlineArmed = false;
        next(opened == TlsSession::Opened::kData);
      });
}

void HostServer::Dispatch(const ConnectionRef& c) {
  c->phase = Phase::kQueued;
  ++activeRequests_;
  ++inModule_;
  if (config_.fibers > 0 && c->body.size() == 0 && ModuleAsksForParking()) {
    // The connection stays in the poll set: its fiber runs on this thread.
    if (Fiber::Current() != nullptr) {
      asio::post(io_, [this, c] { StartFiberCall(c); });
    } else {
      StartFiberCall(c);
    }
    return;
  }
  Detach(c);
  std::lock_guard<std::mutex> guard(queueLock_);
  QueueWorkLocked(Work{c, nullptr});
}

void HostServer::QueueWorkLocked(Work work) {
  queue_.push_back(std::move(work));
  // The thread that went idle last is woken: its stack and caches are the warmest. With none
  // idle, threads waiting for their clients' next requests are told to give them up.
  if (!idle_.empty()) {
    idle_.back()->notify_one();
    idle_.pop_back();
  } else {
    AskHandBackLocked();
  }
}

void HostServer::ReportSpoolFailure(const char* cause) {
  // One line per interval: a full disk refuses every body, and stderr must stay readable.
  constexpr int64_t kIntervalMs = 10000;
  int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count();
  int64_t last = lastSpoolReportMs_.load(std::memory_order_relaxed);
  if (last != INT64_MIN && now - last < kIntervalMs) return;
  if (!lastSpoolReportMs_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  std::fprintf(stderr, "bramblewick-host: a request body cannot be kept (507): %s\n", cause);
}

void HostServer::Refuse(const ConnectionRef& c, HostAnswer answer) {
  if (answer == HostAnswer::kSpoolFailed) ReportSpoolFailure(c->body.failure());
  Reject(c, answer);
}

void HostServer::Reject(const ConnectionRef& c, HostAnswer answer) {
  c->phase = Phase::kLingering;
  AccessRecord record;
  record.peer = c->peer;
  record.requestLine = FirstLine(c->rawHead.empty() ? c->pending : c->rawHead);
  record.status = StatusOf(answer);
  record.duration = c->rawHead.empty() ? Clock::duration{} : Clock::now() - c->received;
  WriteAccessLog(record);
  c->outbound = HostResponse(answer, true);
  ArmDeadline(c, Clock::now() + kHeadTimeout);
  if (c->out.Secure()) {
    bool wake = false;
    if (!c->out.Write(c->fd, c->outbound.data(), c->outbound.size(), &wake)) {
      Close(c);
      return;
    }
    FlushThenLinger(c);
    return;
  }
  asio::async_write(c->socket, asio::buffer(c->outbound), [this, c](error_code ec, size_t) {
    c->deadlineArmed = false;
    if (ec) {
      Close(c);
      return;
    }
    LingerClose(c);
  });
}

void HostServer::FlushThenLinger(const ConnectionRef& c) {
  bool progressed = false;
  OutgoingQueue::Flushed flushed = c->out.Flush(c->fd, &progressed);
  if (flushed == OutgoingQueue::Flushed::kBlocked) {
    c->socket.async_wait(tcp::socket::wait_write, [this, c](error_code ec) {
      if (ec || c->timedOut) {
        Close(c);
        return;
      }
      FlushThenLinger(c);
    });
    return;
  }
  c->deadlineArmed = false;
  if (flushed == OutgoingQueue::Flushed::kFailed) {
    Close(c);
    return;
  }
  LingerClose(c);
}

void HostServer::LingerClose(const ConnectionRef& c) {
  if (c->out.Secure()) c->out.SendCloseNotify(c->fd);
  error_code ignored;
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  if (Draining()) {
    Close(c);
    return;
  }
  c->phase = Phase::kLingering;
  c->lingered = 0;
  c->phaseDeadline = Clock::now() + kLingerTime;
  Linger(c);
}

void HostServer::Linger(const ConnectionRef& c) {
  ArmDeadline(c, c->phaseDeadline);
  c->pending.resize(kLingerPiece);
  c->socket.async_read_some(asio::buffer(c->pending), [this, c](error_code ec, size_t n) {
    c->deadlineArmed = false;
    c->lingered += n;
    if (ec || n == 0 || c->lingered > kLingerBytes || Draining()) {
      Close(c);
      return;
    }
    Linger(c);
  });
}

void HostServer::Close(const ConnectionRef& c) {
  ForgetIdleWait(c);
  c->phase = Phase::kClosed;
  error_code ignored;
  c->deadlineArmed = false;
  c->sendArmed = false;
  if (c->detached) {
    ::close(c->fd);
    c->detached = false;
  } else {
    c->socket.close(ignored);
  }
  c->body.Reset();
  c->out.Fail();
  connections_.erase(c);
}

void HostServer::Detach(const ConnectionRef& c) {
  // A wait for writability (a 100 Continue still leaving) keeps the socket in the poll set.
  if (c->detached || c->sendWaiting) return;
  error_code ec;
  c->socket.release(ec);
  c->detached = !ec;
}

void HostServer::Attach(const ConnectionRef& c) {
  if (!c->detached) return;
  error_code ec;
  c->socket.assign(c->protocol, c->fd, ec);
  if (!ec) c->socket.non_blocking(true, ec);
  if (ec) {
    // Left detached: the descriptor is closed by Close once no request thread writes to it.
    c->out.Fail();
    ::shutdown(c->fd, SHUT_RDWR);
    return;
  }
  c->detached = false;
}

void HostServer::Pump(const ConnectionRef& c) {
  Attach(c);
  if (c->sendWaiting || !c->socket.is_open()) return;
  bool progressed = false;
  OutgoingQueue::Flushed flushed = c->out.Flush(c->fd, &progressed);
  if (flushed == OutgoingQueue::Flushed::kBlocked) {
    if (progressed || !c->sendArmed) {
      // A client that reads nothing for the send time-out is dropped.
      c->sendArmed = true;
      c->sendDeadline = Clock::now() + std::chrono::seconds(config_.sendTimeoutSeconds);
      StartSweep();
    }
    c->sendWaiting = true;
    c->socket.async_wait(tcp::socket::wait_write, [this, c](error_code) {
      c->sendWaiting = false;
      Pump(c);
    });
    return;
  }
  c->sendArmed = false;
  if (flushed == OutgoingQueue::Flushed::kFailed) {
    c->cut = true;
    // The body is not read while a failed answer leaves: a client gone mid-upload is dropped.
    if (!HeldForRequest(c->phase)) {
      Close(c);
      return;
    }
  }
  if (c->phase == Phase::kSending) FinishResponse(c);
}

void HostServer::OnRequestDone(const ConnectionRef& c, ServedRequest served) {
  Attach(c);
  --inModule_;
  c->phase = Phase::kSending;
  c->served = std::move(served);
  if (c->out.Idle() && !c->sendWaiting) {
    FinishResponse(c);
  }
  // Otherwise the event loop is still sending; Pump finishes when the queue is empty.
}

void HostServer::FinishResponse(const ConnectionRef& c) {
  bool cut = c->cut || c->out.Failed();
  if (c->served.logged) {
    c->served.record.duration = Clock::now() - c->received;
    c->served.record.cut = cut;
    WriteAccessLog(c->served.record);
  }
  bool keepAlive = c->served.keepAlive && !cut;
  c->served = ServedRequest{};
  FinishRequest(*c);
  c->out.Reset();
  c->cut = false;
  --activeRequests_;
  if (cut) {
    Close(c);
  } else if (keepAlive && !Draining()) {
    c->phase = Phase::kIdle;
    Continue(c);
  } else {
    LingerClose(c);
  }
  CheckDrained();
}

void HostServer::WaitForSignal() {
  signals_.async_wait([this](error_code ec, int) {
    if (ec) return;
    if (Draining()) {
      // A second signal does not wait for the drain time-out.
      AbandonRunning();
    } else {
      StartDrain();
    }
    WaitForSignal();
  });
}

void HostServer::RereadCertificate() {
  boost::asio::post(io_, [this] {
    if (tls_ == nullptr) return;
    // Connections already open keep the context they started with: each session holds it.
    ErrorText error;
    std::shared_ptr<TlsServerContext> reread =
        TlsServerContext::Load(config_.tlsCertFile, config_.tlsKeyFile, &error);
    if (reread != nullptr) {
      tls_ = std::move(reread);
      fprintf(stdout, "bramblewick-host: certificate %s reread\n", config_.tlsCertFile.c_str());
      fflush(stdout);
    } else {
      fprintf(stderr, "bramblewick-host: certificate not reread, the one in use stays: %s\n",
              error.text);
    }
  });
}

void HostServer::StartDrain() {
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    draining_.store(true, std::memory_order_relaxed);
    AskHandBackLocked();
  }
  error_code ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
  tlsAcceptor_.close(ignored);
  tlsAcceptRetry_.cancel();
  std::vector<ConnectionRef> idle;
  for (const ConnectionRef& c : connections_) {
    if (!HeldForRequest(c->phase)) idle.push_back(c);
  }
  for (const ConnectionRef& c : idle) Close(c);
  drainTimer_.expires_after(std::chrono::seconds(config_.drainTimeoutSeconds));
  drainTimer_.async_wait([this](error_code ec) {
    if (!ec) AbandonRunning();
  });
  CheckDrained();
}

void HostServer::AbandonRunning() {
  if (drainTimedOut_ || activeRequests_ == 0) return;
  drainTimedOut_ = true;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    skipQueued_ = true;
  }
  // Requests blocked on their client return at once when its connection is shut down.
  for (const ConnectionRef& c : connections_) {
    if (HeldForRequest(c->phase)) {
      c->out.Fail();
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  drainTimer_.expires_after(kAbandonGrace);
  drainTimer_.async_wait([this](error_code ec) {
    if (!ec) io_.stop();
  });
}

void HostServer::StartFiberCall(const ConnectionRef& c) {
  FiberSlot* slot = nullptr;
  if (!idleSlots_.empty()) {
    slot = idleSlots_.back();
    idleSlots_.pop_back();
  } else if (fiberSlots_.size() < config_.fibers) {
    auto made = std::make_unique<FiberSlot>(kFiberStack);
    if (made->fiber.Usable()) {
      slot = made.get();
      slot->call.parking = {sizeof(BRAMBLEWICK_PARKING), this, &WaitSocketThunk, &RunBlockingThunk};
      slot->call.parkBriefly = [this] { Park(-1, 0, kRoomParkMs); };
      slot->call.yield = [this] { YieldFiber(); };
      fiberSlots_.push_back(std::move(made));
    }
  }
  if (slot == nullptr) {
    // Every fiber is busy (or no stack could be had): the request waits for one, in order.
    waitingForFiber_.push_back(c);
    return;
  }
  c->phase = Phase::kInModule;
  slot->connection = c;
  ResumeFiber(slot, [this, slot] {
    // The slot holds the connection until the call has returned: the wake needs no copy of it
    // (and so fits in the function without an allocation).
    std::function<void()> wake = [this, slot] {
      asio::post(io_, [this, connection = slot->connection] { Pump(connection); });
    };
    slot->served = ServeRequest(*slot->connection, config_, *module_, wake, &slot->call);
  });
}

void HostServer::ResumeFiber(FiberSlot* slot, std::function<void()> start) {
  runningSlot_ = slot;
  if (start) {
    slot->fiber.Start(std::move(start));
  } else {
    slot->fiber.Resume();
  }
  runningSlot_ = nullptr;
  if (slot->fiber.Idle()) FinishFiberCall(slot);
}

void HostServer::FinishFiberCall(FiberSlot* slot) {
  ConnectionRef c = std::move(slot->connection);
  ServedRequest served = std::move(slot->served);
  slot->connection = nullptr;
  slot->served = ServedRequest{};
  idleSlots_.push_back(slot);
  OnRequestDone(c, std::move(served));
  while (!waitingForFiber_.empty() && !idleSlots_.empty()) {
    ConnectionRef next = std::move(waitingForFiber_.front());
    waitingForFiber_.pop_front();
    StartFiberCall(next);
  }
}

int HostServer::Park(int fd, int events, int timeoutMs) {
  FiberSlot* slot = runningSlot_;
  if (slot == nullptr || Fiber::Current() != &slot->fiber) return -1;
  Parked parked;
  parked.slot = slot;
  if (fd >= 0) {
    // One re-arm per wait: a socket stays in the set (disabled once it fired) until closed. A
    // new one is added at once.
    epoll_event event{};
    event.events = EPOLLONESHOT;
    if ((events & POLLIN) != 0) event.events |= EPOLLIN | EPOLLRDHUP;
    if ((events & POLLOUT) != 0) event.events |= EPOLLOUT;
    event.data.fd = fd;
    bool added = (events & BRAMBLEWICK_WAIT_NEW_SOCKET) != 0;
    int first = added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(parkEpoll_, first, fd, &event) != 0 &&
        (errno != (added ? EEXIST : ENOENT) ||
         epoll_ctl(parkEpoll_, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0)) {
      return -1;
    }
    parked.fd = fd;
    if (static_cast<size_t>(fd) >= parkedOnSocket_.size()) parkedOnSocket_.resize(fd + 1, nullptr);
    parkedOnSocket_[fd] = &parked;
  }
  if (timeoutMs >= 0) {
    parked.timed = true;
    parked.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    parkedTimed_.push_back(&parked);
    StartSweep();
  }
  slot->fiber.Suspend();
  return parked.result;
}

void HostServer::YieldFiber() {
  FiberSlot* slot = runningSlot_;
  if (slot == nullptr || Fiber::Current() != &slot->fiber) return;
  asio::post(io_, [this, slot] { ResumeFiber(slot); });
  slot->fiber.Suspend();
}

void HostServer::Unpark(Parked* parked, int result) {
  if (parked->fd >= 0) parkedOnSocket_[parked->fd] = nullptr;
  if (parked->timed) {
    parkedTimed_.erase(std::find(parkedTimed_.begin(), parkedTimed_.end(), parked));
  }
  parked->result = result;
  ResumeFiber(parked->slot);
}

void HostServer::WatchParked() {
  parkWatch_.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
    if (ec) return;
    // Edge-triggered in the loop's own set: take every ready socket before waiting again.
    for (;;) {
      epoll_event events[kParkEvents];
      int n = epoll_wait(parkEpoll_, events, kParkEvents, 0);
      if (n < 0 && errno == EINTR) continue;
      // Taken first, then resumed: a resumed fiber may park on another of these sockets.
      Parked* ready[kParkEvents];
      int idle[kParkEvents];
      int count = 0;
      int idleCount = 0;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd < 0) continue;
        size_t at = static_cast<size_t>(fd);
        if (at < parkedOnSocket_.size() && parkedOnSocket_[at] != nullptr) {
          ready[count++] = parkedOnSocket_[at];
        } else if (at < idleOnSocket_.size() && idleOnSocket_[at] != nullptr) {
          idle[idleCount++] = fd;
        } else if (at < edgeUnseen_.size()) {
          // A watched connection's bytes while nobody waits on it (its request is being read or
          // served): the next idle wait reads before it waits.
          edgeUnseen_[at] = 1;
        }
      }
      for (int i = 0; i < count; ++i) Unpark(ready[i], 1);
      for (int i = 0; i < idleCount; ++i) {
        // Still waiting: an earlier one's handling may have ended this wait.
        ConnectionRef c = idleOnSocket_[static_cast<size_t>(idle[i])];
        if (c == nullptr || !ForgetIdleWait(c)) continue;
        if (!ReadIdle(c, c->idleRoom)) WaitIdle(c, c->idleRoom);
      }
      if (n < kParkEvents) break;
    }
    WatchParked();
  });
}

int HostServer::WaitSocketThunk(void* host, int fd, int events, int timeoutMs) {
  // Outside a fiber (a blocking call, the module's start and stop) the caller waits itself; the
  // host may be gone by then.
  if (Fiber::Current() == nullptr) return -1;
  return static_cast<HostServer*>(host)->Park(fd, events, timeoutMs);
}

DWORD HostServer::RunBlockingThunk(void* host, DWORD (*call)(void* argument), void* argument) {
  if (Fiber::Current() == nullptr) return call(argument);
  return static_cast<HostServer*>(host)->RunBlocking(call, argument);
}

DWORD HostServer::RunBlocking(DWORD (*call)(void* argument), void* argument) {
  FiberSlot* slot = runningSlot_;
  if (slot == nullptr) return call(argument);
  BlockingCall blocking{call, argument, slot};
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    QueueWorkLocked(Work{nullptr, &blocking});
  }
  // Resumed by the event loop once a request thread has run the call.
  slot->fiber.Suspend();
  return blocking.result;
}

void HostServer::CheckDrained() {
  if (Draining() && activeRequests_ == 0) io_.stop();
}

}  // namespace bramblewick
