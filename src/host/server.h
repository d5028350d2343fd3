// The event loop of bramblewick-host: the listening socket, idle keep-alive connections, the
// reading of request heads and bodies and the sending of responses, plus the pool of request
// threads that call the module, and the drain on SIGINT or SIGTERM.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/connection.h"
#include "host/fiber.h"
#include "host/request.h"
#include "platform/error.h"

namespace bramblewick {

class HostServer {
 public:
  // Catches SIGINT and SIGTERM from here on; they start the drain once Run is called.
  explicit HostServer(const HostConfig& config);
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;
  ~HostServer();

  // Opens the listening socket on config.endpoint. False with *error set ("bind ADDR:PORT:
  // reason") when it cannot.
  bool Bind(ErrorText* error);
  // Opens the HTTPS listening socket on config.tlsEndpoint, when there is one. False with error
  // set when it cannot.
  bool BindTls(ErrorText* error);
  // The addresses actually bound (the real port when port 0 was asked for).
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;
  boost::asio::ip::tcp::endpoint LocalTlsEndpoint() const;

  // Serves until a signal and the drain that follows. True when every request has returned
  // and the request threads are joined; false when some were still in the module after the
  // drain time-out, in which case the module must not be terminated and the process must end
  // without unwinding.
  // With HTTPS, rereads the certificate and key for the connections that follow (SIGHUP); on
  // the event loop, so any thread may call it. A pair that cannot be used leaves the one in use.
  void RereadCertificate();
  bool Run(const LoadedModule& module);
  // Before Run: the connections this server accepts are spread in turn over it and peers (which
  // do not bind), each then served wholly by its own loop.
  void ShareConnectionsWith(std::vector<HostServer*> peers);

 private:
  using ConnectionRef = std::shared_ptr<Connection>;

  bool BindAcceptor(boost::asio::ip::tcp::acceptor& acceptor,
                    const boost::asio::ip::tcp::endpoint& endpoint, ErrorText* error);
  // Accepts on --listen, or on --listen-tls when tlsListener.
  void Accept(bool tlsListener);
  // Takes an accepted connection into this loop (on its thread).
  void Adopt(boost::asio::ip::tcp::socket socket, bool tlsListener);
  // Steps c's next request on with the bytes in hand (AdvanceRequest) and waits for more,
  // queues the request for a request thread, or refuses it.
  void Continue(const ConnectionRef& c);
  // What Continue does with the bytes a read brought (received false: the client closed, the
  // read failed or its deadline passed).
  void OnClientRead(const ConnectionRef& c, bool received);
  // A watched idle connection: reads at once when bytes came since it last looked, else waits
  // for the next edge.
  void WaitIdle(const ConnectionRef& c, size_t room);
  // Receives what an idle connection has and goes on with it; false when nothing was there.
  bool ReadIdle(const ConnectionRef& c, size_t room);
  // Ends c's idle wait without a callback; false when it had none.
  bool ForgetIdleWait(const ConnectionRef& c);
  // Receives up to room more bytes onto c->pending, then calls next: received is false when the
  // client closed or the read failed (or was cancelled by the deadline).
  // next is any callable taking bool, held without a std::function.
  template <class OnRead>
  void ReadMore(const ConnectionRef& c, size_t room, OnRead next);
  // ReadMore for an HTTPS connection: plaintext already decrypted first, else ciphertext read
  // and opened until plaintext comes (the handshake runs on the way).
  template <class OnRead>
  void ReadSecure(const ConnectionRef& c, size_t room, OnRead next);
  void Dispatch(const ConnectionRef& c);
  // Takes c's socket out of the event loop's poll set while a request thread holds it, and
  // puts it back when the event loop works with it again.
  void Detach(const ConnectionRef& c);
  void Attach(const ConnectionRef& c);
  void Pump(const ConnectionRef& c);
  void FinishResponse(const ConnectionRef& c);
  // Sends the host's own answer and closes (kLingering); Refuse also reports a body that could
  // not be kept.
  void Reject(const ConnectionRef& c, HostAnswer answer);
  void Refuse(const ConnectionRef& c, HostAnswer answer);
  // Sends what c's outgoing queue holds (the host's own answer over TLS), then LingerClose.
  void FlushThenLinger(const ConnectionRef& c);
  // One line on standard error (rate-limited) for a body the host could not keep.
  void ReportSpoolFailure(const char* cause);
  void LingerClose(const ConnectionRef& c);
  void Linger(const ConnectionRef& c);
  void Close(const ConnectionRef& c);
  // Sets the deadline of c's next wait: when it passes, the wait is cancelled with timedOut.
  void ArmDeadline(const ConnectionRef& c, std::chrono::steady_clock::time_point deadline);
  // The periodic check of every armed deadline, running while any is armed.
  void StartSweep();
  void Sweep();
  void OnRequestDone(const ConnectionRef& c, ServedRequest served);
  void WaitForSignal();
  void StartDrain();
  void AbandonRunning();
  void CheckDrained();
  void RequestThreadMain();
  // Request thread: serves c's request, then its next ones while they come within the wait,
  // and gives the connection back to the event loop.
  void ServeConnection(const ConnectionRef& c);
  // What a request thread does with a connection once a response is complete.
  enum class Next {
    kServe,     // the next request's head and whole body are in hand: serve it here
    kFinish,    // the event loop finishes the response (it is still leaving, or closes)
    kHandBack,  // the response was finished here; the event loop reads on (head or body)
    kRefuse,    // the response was finished here; the next request is refused (*refusal)
  };
  Next TakeNextRequest(Connection& c, ServedRequest& served, bool outputQueued,
                       HostAnswer* refusal);
  // Event loop: a connection whose response a request thread finished comes back to be read
  // on, or to be refused.
  void OnHandBack(const ConnectionRef& c, std::optional<HostAnswer> refusal);

  // Module calls on fibers (up to config_.fibers). A request without a body is served on a fiber on
  // the event loop's thread; when the module waits for a socket the fiber parks on parkEpoll_
  // (one EPOLLONESHOT re-arm per wait) and the loop goes on with other connections. What the
  // module must do blocking runs on a request thread while the fiber stays parked.
  struct FiberSlot {
    explicit FiberSlot(size_t stackBytes) : fiber(stackBytes) {}
    Fiber fiber;
    ConnectionRef connection;
    ServedRequest served;
    FiberCall call;
  };
  // A parked fiber: on a socket (fd) and/or until a deadline. result is what the wait returns.
  struct Parked {
    FiberSlot* slot = nullptr;
    int fd = -1;
    bool timed = false;
    std::chrono::steady_clock::time_point deadline;
    int result = 0;
  };
  // Work for a request thread: a connection to serve, or a fiber's blocking call.
  struct BlockingCall {
    DWORD (*call)(void* argument);
    void* argument;
    FiberSlot* slot;
    DWORD result = 0;
  };
  struct Work {
    ConnectionRef connection;
    BlockingCall* blocking = nullptr;
  };
  void StartFiberCall(const ConnectionRef& c);
  // Runs slot's fiber (start set: from the start of that function) until it parks or ends.
  void ResumeFiber(FiberSlot* slot, std::function<void()> start = nullptr);
  void FinishFiberCall(FiberSlot* slot);
  // On the running fiber: parks until fd is ready for events or timeoutMs passes (negative:
  // none), or only for timeoutMs when fd is -1. 1 ready, 0 timed out, -1 not parked.
  int Park(int fd, int events, int timeoutMs);
  void Unpark(Parked* parked, int result);
  // On the running fiber: goes to the back of the loop's queue.
  void YieldFiber();
  DWORD RunBlocking(DWORD (*call)(void* argument), void* argument);
  void WatchParked();
  static int WaitSocketThunk(void* host, int fd, int events, int timeoutMs);
  static DWORD RunBlockingThunk(void* host, DWORD (*call)(void* argument), void* argument);
  // Queues work for the request threads and wakes one (under queueLock_).
  void QueueWorkLocked(Work work);

  HostConfig config_;
  const LoadedModule* module_ = nullptr;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::acceptor tlsAcceptor_;  // open only with --listen-tls
  boost::asio::signal_set signals_;
  std::shared_ptr<TlsServerContext> tls_;  // what new HTTPS connections present; event loop
  boost::asio::steady_timer acceptRetry_;
  boost::asio::steady_timer tlsAcceptRetry_;
  boost::asio::steady_timer drainTimer_;
  boost::asio::steady_timer sweepTimer_;
  bool sweeping_ = false;

  // Event loop state, touched only on the event loop thread.
  std::set<ConnectionRef> connections_;
  size_t activeRequests_ = 0;  // queued, being served, or with a response still leaving
  size_t inModule_ = 0;        // queued or being served by a request thread
  // The drain time-out passed: requests still running had their connections shut down.
  bool drainTimedOut_ = false;

  // Fibers, touched only on the event loop's thread.
  std::vector<std::unique_ptr<FiberSlot>> fiberSlots_;
  std::vector<FiberSlot*> idleSlots_;
  std::deque<ConnectionRef> waitingForFiber_;  // every fiber busy: served in arrival order
  FiberSlot* runningSlot_ = nullptr;           // the fiber running now, if any
  int parkEpoll_ = -1;
  boost::asio::posix::stream_descriptor parkWatch_;  // parkEpoll_ in the event loop's poll
  std::vector<Parked*> parkedOnSocket_;              // by descriptor; null where none is parked
  // Watched idle connections, by descriptor: the one waiting there (a connection waits idle
  // exactly while it is here), and whether an edge came while none waited (its bytes may
  // still be unread).
  std::vector<ConnectionRef> idleOnSocket_;
  std::vector<char> edgeUnseen_;
  std::vector<Parked*> parkedTimed_;

  // The request queue, in arrival order.
  std::mutex queueLock_;
  std::vector<std::condition_variable*> idle_;  // guarded by queueLock_: most recently idle last
  std::deque<Work> queue_;                      // guarded by queueLock_
  bool stopping_ = false;                       // guarded by queueLock_
  bool skipQueued_ = false;  // guarded by queueLock_: drop requests not yet started
  // SIGINT or SIGTERM came: no new connection or request is taken, and connections close once
  // their answers have left. Written by the event loop under queueLock_; read by it and by
  // request threads deciding whether to wait for a client's next request.
  std::atomic<bool> draining_{false};
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }
  // Set, with handBackFd_ made readable, while requests wait with no thread idle, and from the
  // drain on: a request thread waiting for its client's next request (polling handBackFd_ beside
  // the client's socket) hands the connection back to the event loop. Written under queueLock_.
  std::atomic<bool> handBackAsked_{false};
  int handBackFd_ = -1;  // an eventfd
  void AskHandBackLocked();
  std::shared_ptr<SpillBudget> spillBudget_;  // the total bound on every connection's spill
  std::vector<HostServer*> peers_;            // loops that take a share of the connections
  size_t nextLoop_ = 0;                       // whose turn the next connection is
  std::vector<std::thread> threads_;
  // When the last line about a body that could not be kept went to standard error.
  std::atomic<int64_t> lastSpoolReportMs_{INT64_MIN};
};

}  // namespace bramblewick
