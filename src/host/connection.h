// One client connection and the settings the host serves with. A connection belongs to the
// event loop while it is idle or its head is being read, and to one request thread while a
// request on it is served; it is handed between them, never shared.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "host/module_loader.h"
#include "host/request_head.h"

namespace bramblewick {

struct HostConfig {
  std::string modulePath;
  boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::make_address_v4("127.0.0.1"), 8080};
  unsigned threads = 64;
  std::string accessLog;  // empty: none; "-": standard output
  uint64_t maxBodyBytes = kInterfaceBodyLimit;
  unsigned idleTimeoutSeconds = 15;
  unsigned drainTimeoutSeconds = 10;
};

// buffer_body: the same parser goes on to decode a chunked body.
using HeadParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

struct Connection {
  explicit Connection(boost::asio::ip::tcp::socket s)
      : socket(std::move(s)), timer(socket.get_executor()) {}

  boost::asio::ip::tcp::socket socket;  // non-blocking; request threads use its descriptor
  boost::asio::steady_timer timer;      // the event loop's deadline for the current wait
  unsigned generation = 0;              // bumped when a wait ends, so a stale deadline is ignored
  std::string peer;                     // the client's address, for the access log

  // Bytes received and not yet consumed: the head being read, then any body bytes and
  // pipelined requests that came with it. At most kHeadLimit + kReadAheadLimit while reading.
  std::string pending;

  bool headStarted = false;  // the first byte of the next head has arrived
  std::chrono::steady_clock::time_point headDeadline;
  bool inRequest = false;  // a request thread owns the connection
  size_t lingered = 0;     // bytes discarded while closing
  std::chrono::steady_clock::time_point lingerDeadline;

  // The request in hand, set when its head was accepted: pending[0, headLength) is the head.
  std::unique_ptr<HeadParser> head;
  size_t headLength = 0;
  FramingDecision framing;
  std::chrono::steady_clock::time_point received;

  std::string outbound;  // the host's own response while the event loop writes it
};

}  // namespace bramblewick
