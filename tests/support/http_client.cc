// The test HTTP client: raw bytes out, one response at a time back, every read bounded.
#include "support/http_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "support/process.h"

namespace bramblewick::test {

namespace {

// Sends raw bytes over a loopback socket and cuts the reply stream into responses. Fill() does all
// the receiving and appends to pending_; ReadResponse() takes one response off the front, so bytes
// of a pipelined successor stay for the next call. A caller's limit becomes one fixed deadline
// shared by all the Fill() calls made for it. closed_ records that the stream ended, which is the
// only end mark for a body with neither a length nor chunk framing.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The value of the first header called name in head, or nullopt.
std::optional<std::string> HeaderIn(const std::string& head, const std::string& name) {
  const std::string wanted = Lower(name);
  // Starting at the first CR LF skips the status line, so a colon there is never taken for a
  // header.
  size_t lineStart = head.find("\r\n");
  while (lineStart != std::string::npos) {
    lineStart += 2;
    size_t lineEnd = head.find("\r\n", lineStart);
    if (lineEnd == std::string::npos || lineEnd == lineStart) break;
    std::string line = head.substr(lineStart, lineEnd - lineStart);
    size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(line.substr(0, colon)) == wanted) {
      size_t valueStart = line.find_first_not_of(" \t", colon + 1);
      // A header with only blanks after the colon gives an empty string, which stays distinct from
      // nullopt for a header that is absent.
      return valueStart == std::string::npos ? "" : line.substr(valueStart);
    }
    lineStart = lineEnd;
  }
  return std::nullopt;
}

}  // namespace

std::string HttpResponse::Header(const std::string& name) const {
  return HeaderIn(head, name).value_or("");
}

std::string WithoutDate(const std::string& rawResponse) {
  size_t headEnd = rawResponse.find("\r\n\r\n");
  std::string result = rawResponse;
  size_t lineStart = result.find("\r\n");
  while (lineStart != std::string::npos && lineStart < headEnd) {
    size_t next = result.find("\r\n", lineStart + 2);
    if (next == std::string::npos) break;
    if (Lower(result.substr(lineStart + 2, 5)) == "date:") {
      // lineStart is at the CR LF before the Date line, so that break goes and the one after the
      // line stays: "A\r\nDate: x\r\nB" loses 9 characters and becomes "A\r\nB". headEnd moves
      // back by the same amount to keep the scan out of the body, and lineStart already stands
      // before the next line.
      result.erase(lineStart, next - lineStart);
      headEnd -= next - lineStart;
      continue;
    }
    lineStart = next;
  }
  return result;
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
}

bool HttpConnection::Connect(int port) {
  if (fd_ >= 0) close(fd_);
  // A closed_ left over from an earlier connection would make Fill() give up at once on the new
  // one.
  closed_ = false;
  pending_.clear();
  fd_ = ConnectLoopback(port);
  connected_ = fd_ >= 0;
  return connected_;
}

bool HttpConnection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // send() may take only part of the bytes, so the loop goes on from sent. MSG_NOSIGNAL makes
    // writing to a closed peer an error return instead of a SIGPIPE that would end the test
    // program.
    ssize_t result = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (result <= 0) return false;
    sent += static_cast<size_t>(result);
  }
  return fd_ >= 0;
}

bool HttpConnection::Fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || closed_) return false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Waits in slices of at most 200 ms and works out the remaining time afresh after each: 450 ms
    // left with no data gives slices of about 200, 200 and 50. An interrupted poll simply goes
    // round again.
    int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
    if (ready <= 0) continue;
    char buffer[16384];
    ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both set closed_. A
    // time-out leaves it false, which is how callers tell the two apart.
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(got));
    return true;
  }
}

std::optional<HttpResponse> HttpConnection::ReadResponse(const std::string& requestMethod,
                                                         std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  HttpResponse response;
  response.head = pending_.substr(0, headEnd + 4);
  pending_.erase(0, headEnd + 4);
  size_t space = response.head.find(' ');
  // atoi stops at the first character that is not a digit, so "HTTP/1.1 404 Not Found" gives 404.
  if (space != std::string::npos) response.status = std::atoi(response.head.c_str() + space + 1);

  // These responses have no body whatever their headers say. A HEAD reply with Content-Length: 10
  // would otherwise wait for ten bytes that never come.
  const bool noBody = Lower(requestMethod) == "head" ||
                      (response.status >= 100 && response.status < 200) || response.status == 204 ||
                      response.status == 304;
  if (noBody) return response;
  std::optional<std::string> transferEncoding = HeaderIn(response.head, "Transfer-Encoding");
  std::optional<std::string> contentLength = HeaderIn(response.head, "Content-Length");
  if (transferEncoding && Lower(*transferEncoding) == "chunked") {
    // Walks the chunk framing without decoding: size line, data, CR LF, until the last chunk
    // and the empty line after the (ignored) trailer.
    size_t at = 0;
    while (true) {
      size_t lineEnd;
      while ((lineEnd = pending_.find("\r\n", at)) == std::string::npos) {
        if (!Fill(deadline)) return std::nullopt;
      }
      // Reads hexadecimal digits and stops at the first other character, so a chunk extension is
      // passed over: "1a;x" gives 26.
      size_t size = std::strtoul(pending_.c_str() + at, nullptr, 16);
      at = lineEnd + 2;
      if (size == 0) {
        while (true) {
          while ((lineEnd = pending_.find("\r\n", at)) == std::string::npos) {
            if (!Fill(deadline)) return std::nullopt;
          }
          bool empty = lineEnd == at;
          at = lineEnd + 2;
          if (empty) break;
        }
        break;
      }
      // The 2 is the CR LF after the data. For "5\r\nhello\r\n" at is 3 after the size line and 10
      // after the chunk.
      while (pending_.size() < at + size + 2) {
        if (!Fill(deadline)) return std::nullopt;
      }
      at += size + 2;
    }
    response.body = pending_.substr(0, at);
    pending_.erase(0, at);
  } else if (contentLength) {
    size_t length = std::strtoull(contentLength->c_str(), nullptr, 10);
    while (pending_.size() < length) {
      if (!Fill(deadline)) return std::nullopt;
    }
    response.body = pending_.substr(0, length);
    pending_.erase(0, length);
  } else {
    while (Fill(deadline)) {
    }
    // Fill() also returns false on a time-out, and then the body may be incomplete; only a close
    // proves that it has ended.
    if (!closed_) return std::nullopt;
    response.body = pending_;
    pending_.clear();
  }
  return response;
}

std::string HttpConnection::ReadResponseText(const std::string& requestMethod,
                                             std::chrono::milliseconds limit) {
  std::optional<HttpResponse> response = ReadResponse(requestMethod, limit);
  return response.has_value() ? response->raw() : "";
}

std::string HttpConnection::ReadToClose(std::chrono::milliseconds limit) {
  // The result is ignored because bytes that came before a time-out are returned as well.
  WaitForClose(limit);
  std::string all;
  all.swap(pending_);
  return all;
}

bool HttpConnection::WaitForClose(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Fill(deadline)) {
  }
  return closed_;
}

std::optional<HttpResponse> Exchange(int port, const std::string& request,
                                     const std::string& method) {
  HttpConnection connection;
  if (!connection.Connect(port) || !connection.Send(request)) return std::nullopt;
  return connection.ReadResponse(method);
}

std::optional<HttpResponse> SendExpectingStatus(HttpConnection& connection, int port,
                                                const std::string& request, int status,
                                                bool mustClose) {
  if (!connection.Connect(port)) {
    ADD_FAILURE() << "cannot connect to the host";
    return std::nullopt;
  }
  connection.Send(request);  // the host may close before taking every byte
  auto response = connection.ReadResponse();
  if (!response.has_value()) {
    ADD_FAILURE() << "no response";
    return std::nullopt;
  }
  // A wrong status is recorded without returning, so the caller still gets the response for its
  // further checks.
  EXPECT_EQ(response->status, status) << response->head;
  if (mustClose) {
    EXPECT_TRUE(connection.WaitForClose()) << "connection left open";
  }
  return response;
}

}  // namespace bramblewick::test
