// Follows the response a module writes, byte by byte, to know where it ends. The connection
// may carry a further request only when the response's end was vouched for by its own framing
// (Content-Length or a finished chunked body); bytes past that end are never sent.
#pragma once

#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bramblewick {

// A body type for the response parser that only counts the body bytes it is given.
struct CountingBody {
  using value_type = uint64_t;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& count) : count_(count) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t size = boost::asio::buffer_size(buffers);
      count_ += size;
      ec = {};
      return size;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& count_;
  };
};

class ResponseTracker {
 public:
  // Starts following a response whose head, as written, is head. headRequest: the request was
  // HEAD, so the response carries no body whatever its fields say.
  void Begin(std::string_view head, bool headRequest);

  // Of the next n bytes the module writes, how many belong to the response; the rest would run
  // past its end and must not be sent. Any cut makes the connection close.
  size_t Accept(const char* data, size_t n);

  // True when the response ended exactly where its framing says and it does not ask for the
  // connection to close, so the next response cannot be confused with this one.
  bool EndedCleanly() const;

 private:
  void Feed();

  // Bytes written but not yet consumed by the parser: [0, unparsed_.size()).
  std::string unparsed_;
  std::optional<boost::beast::http::response_parser<CountingBody>> parser_;
  bool failed_ = false;   // the framing could not be followed
  bool overran_ = false;  // the module wrote past the response's end
  bool begun_ = false;
  bool headRequest_ = false;
};

}  // namespace bramblewick
