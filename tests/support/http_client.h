// The one HTTP/1.1 client for tests: a raw loopback connection that reads one response at a
// time with bounded waits, so tests see the exact bytes and can reuse or pipeline on one
// connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace bramblewick::test {

struct HttpResponse {
  int status = 0;    // the code on the status line, 0 when it has none
  std::string head;  // status line, header lines and the empty line, as received
  std::string body;  // as received (chunked framing kept)
  std::string raw() const { return head + body; }
  // The value of the first header of that name (any letter case), or empty.
  std::string Header(const std::string& name) const;
};

// The response with its Date header line removed, for byte comparisons across servers.
std::string WithoutDate(const std::string& rawResponse);

// One client connection to 127.0.0.1, read with bounded waits.
class HttpConnection {
 public:
  HttpConnection() = default;
  // Connects at once; connected() says whether it worked.
  explicit HttpConnection(int port) { Connect(port); }
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Connects to 127.0.0.1:port, dropping any earlier connection and its unread bytes.
  bool Connect(int port);
  bool connected() const { return connected_; }
  // Sends all bytes; false when the connection fails.
  bool Send(const std::string& bytes);
  // Reads one response: the head, then a body framed by Content-Length or chunked coding, or
  // read to the close when neither is given (none for HEAD, 1xx, 204 and 304). A 1xx comes back
  // on its own. Nothing when no complete response arrived within limit.
  std::optional<HttpResponse> ReadResponse(const std::string& requestMethod = "GET",
                                           std::chrono::milliseconds limit = kDefaultLimit);
  // ReadResponse's response as the bytes received (head then body), or empty when none came.
  std::string ReadResponseText(const std::string& requestMethod = "GET",
                               std::chrono::milliseconds limit = kDefaultLimit);
  // True when the peer closed the connection (after any bytes still unread) within limit.
  bool WaitForClose(std::chrono::milliseconds limit = kDefaultLimit);
  // Everything received until the peer closes or limit passes, unread bytes included; closed()
  // then says whether it ended with a close (or reset) rather than the time limit.
  std::string ReadToClose(std::chrono::milliseconds limit = kDefaultLimit);
  bool closed() const { return closed_; }
  // Bytes received and not yet consumed by ReadResponse.
  const std::string& pending() const { return pending_; }

  static constexpr std::chrono::milliseconds kDefaultLimit{15000};

 private:
  // Receives more bytes into pending_ until deadline; false on close, error or time-out.
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

// Connects `connection` to the host, sends one request it must refuse and reads one response:
// expects `status` and, when mustClose, that the host then closes the connection. Returns the
// response for further checks, or nothing (a failure already recorded) when none came.
std::optional<HttpResponse> SendExpectingStatus(HttpConnection& connection, int port,
                                                const std::string& request, int status,
                                                bool mustClose);

// One request on a fresh connection; the response, or nothing.
std::optional<HttpResponse> Exchange(int port, const std::string& request,
                                     const std::string& method = "GET");

}  // namespace bramblewick::test
