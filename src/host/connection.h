// One client connection and the settings the host serves with. A connection's life is a Phase,
// and the phase says who owns it:
// - kIdle, kHead, kBody: the event loop, which waits for the client's bytes and steps the
//   request on with AdvanceRequest (host/request_reader.h);
// - kQueued, kInModule: a request thread, from the queue's lock on, until it posts the
//   connection back; the thread may serve the client's next requests itself (stepping them with
//   the same AdvanceRequest) while they come within --next-request-wait;
// - kSending: the event loop, sending what the module wrote and the socket did not take;
// - kLingering: the event loop, sending the host's own refusal or closing, and reading and
//   dropping what the client still sends so a reset does not destroy the answer;
// - kClosed: nobody; the socket is closed.
// The one thing both sides touch at any time is the outgoing queue, under its own lock: a
// request thread writes the response into it, the event loop sends what the socket did not take
// at once.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/access_log.h"
#include "host/module_loader.h"
#include "host/outgoing.h"
#include "host/request_body.h"
#include "host/request_head.h"

namespace bramblewick {

struct HostConfig {
  std::string modulePath;
  boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::make_address_v4("127.0.0.1"), 8080};
  // Request threads: how many module calls that may block (a write, any request with a body)
  // run at once.
  unsigned threads = 64;
  // How many requests without a body may be in the module at once on fibers of the event loops,
  // parked while the module waits for a server (for a module that asks for parking); 0: every
  // call runs on a request thread.
  unsigned fibers = 1024;
  // Event loops, each on a thread of its own with its share of the request threads; 0: one per
  // core.
  unsigned loops = 0;
  std::string accessLog;      // empty: none; "-": standard output
  uint64_t maxBodyBytes = 0;  // 0: no limit
  unsigned idleTimeoutSeconds = 15;
  unsigned drainTimeoutSeconds = 10;
  unsigned bodyTimeoutSeconds = 60;  // a body that stalls this long gets 408
  unsigned sendTimeoutSeconds = 60;  // a client that reads nothing this long is dropped
  // The disk a response not yet taken by a slow client may spill to, per connection and over
  // all of them; past either the module's WriteClient waits for the client.
  uint64_t maxSpillPerConnection = uint64_t{1} << 30;
  uint64_t maxSpillTotal = uint64_t{8} << 30;
  // The budget behind maxSpillTotal when several event loops share it; null: a loop's own.
  std::shared_ptr<SpillBudget> spillBudget;
  // A request thread that answered a keep-alive client waits this long for the client's next
  // request and serves it itself; 0 hands every connection back to the event loop at once.
  unsigned nextRequestWaitMicroseconds = 2000;
  // Set: HTTPS with this certificate, on tlsEndpoint when there is one (and plain HTTP on
  // endpoint), else on endpoint. Null: plain HTTP only.
  std::shared_ptr<TlsServerContext> tls;
  std::optional<boost::asio::ip::tcp::endpoint> tlsEndpoint;
  std::string tlsCertFile;  // where tls was loaded from: reread on SIGHUP
  std::string tlsKeyFile;
};

// What serving a request came to: whether the connection may carry another request once the
// response has left, and the access log line to write then (none when the request was skipped).
struct ServedRequest {
  bool keepAlive = false;
  bool logged = false;
  AccessRecord record;
};

// Where a connection is in its life; see the top of this file for who owns it in each.
enum class Phase {
  kIdle,       // waiting for the first byte of the next request
  kHead,       // a request head is arriving
  kBody,       // the head was accepted; its body is arriving
  kQueued,     // the whole request is in hand, waiting for a request thread
  kInModule,   // a request thread is serving it (the module runs)
  kSending,    // the module returned; its answer is still leaving
  kLingering,  // closing: the last answer leaves, then the client's bytes are dropped
  kClosed,
};

struct Connection {
  explicit Connection(boost::asio::ip::tcp::socket s)
      : socket(std::move(s)), fd(socket.native_handle()) {}

  boost::asio::ip::tcp::socket socket;  // non-blocking; touched by the event loop only
  // The socket's descriptor, which request threads use. While a request thread holds the
  // connection it is taken out of the event loop's poll set (detached), so the client's next
  // request does not wake the event loop as well.
  const int fd;
  // Written by the owner; read by the event loop at any time (the drain, a failed send) to
  // know whether a request thread holds the connection.
  std::atomic<Phase> phase{Phase::kIdle};
  bool detached = false;
  boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();
  // The deadline of the event loop's current wait, checked by its periodic sweep.
  std::chrono::steady_clock::time_point deadline;
  bool deadlineArmed = false;  // a wait with a deadline is pending
  bool timedOut = false;       // the deadline passed and cancelled the wait
  // In the event loop's own poll set as well, edge-triggered, from its adoption on (plain
  // connections with fibers): an idle connection waits there for its next request, with no
  // re-arm per request.
  bool watched = false;
  size_t idleRoom = 0;  // what an idle wait there reads at most
  std::string peer;     // the client's address, for the access log

  // Bytes received and not yet consumed: the head being read, then any body bytes and
  // pipelined requests that came with it. At most kHeadLimit + kReadAheadLimit while reading;
  // an idle connection's holds no storage while the event loop waits for its next request.
  std::string pending;

  // When kHead must have ended (from its first byte) and kLingering ends.
  std::chrono::steady_clock::time_point phaseDeadline;
  size_t lingered = 0;  // bytes discarded while kLingering

  // The request in hand, set by AdvanceRequest when its head was accepted: the head's
  // headLength bytes move from pending to rawHead, and its body starts.
  std::unique_ptr<HeadParser> head;
  size_t headLength = 0;
  FramingDecision framing;
  std::string rawHead;
  bool expectContinue = false;  // the client waits for 100 Continue before the body
  RequestBody body;
  std::chrono::steady_clock::time_point received;

  std::string outbound;  // the host's own response while the event loop writes it
  std::string tlsInput;  // HTTPS: ciphertext the event loop has read, for out.Receive

  // The response on its way out, and the event loop's wait for the socket to take more.
  OutgoingQueue out;
  std::chrono::steady_clock::time_point sendDeadline;
  bool sendWaiting = false;  // an asynchronous wait for writability is pending
  bool sendArmed = false;    // sendDeadline holds for the current wait
  bool cut = false;          // the client was dropped before the response had left
  ServedRequest served;      // kept through kSending, until the response has left
};

}  // namespace bramblewick
