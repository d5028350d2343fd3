// Follows the response a module writes, byte by byte, to know where it ends. The connection
// may carry a further request only when the response's end was vouched for by its own framing
// (Content-Length or a finished chunked body); bytes past that end are never sent.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bramblewick {

// The HTTP library's response parser, keeping of the head only what decides whether the
// response's end is certain, so that following a response allocates nothing.
class FramingParser : public boost::beast::http::basic_parser<false> {
 public:
  unsigned status() const { return status_; }
  // Transfer-Encoding fields, and the value of the first.
  unsigned codings() const { return codings_; }
  std::string_view firstCoding() const { return firstCoding_; }
  bool hasLength() const { return hasLength_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  using field = boost::beast::http::field;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override {
    status_ = static_cast<unsigned>(code);
  }
  void on_field_impl(field name, string_view, string_view value, error_code&) override {
    if (name == field::content_length) hasLength_ = true;
    if (name == field::transfer_encoding && codings_++ == 0) {
      firstCoding_.assign(value.data(), value.size());
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  unsigned status_ = 0;
  unsigned codings_ = 0;
  std::string firstCoding_;
  bool hasLength_ = false;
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
  // Gives the parser the n bytes at data until it has taken them all, needs more than are
  // there, is done or fails; returns how many it took.
  size_t Parse(const char* data, size_t n);
  // Keeps the bytes the parser did not take (it needs more to go on), within the head limit.
  void Hold(const char* data, size_t n);
  // Gives up following (failed_) once the held bytes pass the head limit; nothing is held after
  // a failure.
  void LimitHeld();

  // Bytes written but not yet consumed by the parser: [0, unparsed_.size()).
  std::string unparsed_;
  std::optional<FramingParser> parser_;
  bool failed_ = false;   // the framing could not be followed
  bool overran_ = false;  // the module wrote past the response's end
  bool begun_ = false;
  bool headRequest_ = false;
};

}  // namespace bramblewick
