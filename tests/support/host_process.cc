// Starts bramblewick-host with a private module copy and settings file, learns its port from the
// start line, and talks HTTP/1.1 to it over raw loopback sockets with bounded waits.
#include "support/host_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <regex>

namespace bramblewick::test {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string XmlEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '&') {
      escaped += "&amp;";
    } else if (c == '<') {
      escaped += "&lt;";
    } else if (c == '"') {
      escaped += "&quot;";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// The value of the first header called name in head, or nullopt.
std::optional<std::string> HeaderIn(const std::string& head, const std::string& name) {
  const std::string wanted = Lower(name);
  size_t lineStart = head.find("\r\n");
  while (lineStart != std::string::npos) {
    lineStart += 2;
    size_t lineEnd = head.find("\r\n", lineStart);
    if (lineEnd == std::string::npos || lineEnd == lineStart) break;
    std::string line = head.substr(lineStart, lineEnd - lineStart);
    size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(line.substr(0, colon)) == wanted) {
      size_t valueStart = line.find_first_not_of(" \t", colon + 1);
      return valueStart == std::string::npos ? "" : line.substr(valueStart);
    }
    lineStart = lineEnd;
  }
  return std::nullopt;
}

}  // namespace

std::string HostProgram() { return std::string(BinaryDir()) + "/bramblewick-host"; }

std::string SettingsXml(const std::vector<std::string>& servers, const std::string& spoolDirectory,
                        const std::string& logDirectory, unsigned queueCapacity) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Bramblewick>\n";
  xml += "  <Queue Capacity=\"" + std::to_string(queueCapacity) + "\"/>\n";
  for (const std::string& server : servers) {
    xml += "  <Proxy Server=\"" + XmlEscaped(server) + "\"/>\n";
  }
  xml += "  <QueueBuf>" + XmlEscaped(spoolDirectory) + "</QueueBuf>\n";
  if (!logDirectory.empty()) xml += "  <LogDir>" + XmlEscaped(logDirectory) + "</LogDir>\n";
  xml += "</Bramblewick>\n";
  return xml;
}

HostProcess::HostProcess(const std::string& settingsXml, std::vector<std::string> extraArgs) {
  const std::string module = dir_.File("Bramblewick.so");
  std::error_code error;
  std::filesystem::copy_file(ModuleFile(), module, error);
  if (error || !WriteFile(dir_.File("Bramblewick.setting"), settingsXml)) return;
  std::vector<std::string> argv = {HostProgram(), "--module", module, "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  if (!process_.Start(argv, dir_.File("host-output.log"))) return;
  static const std::regex kListening(R"(127\.0\.0\.1:([0-9]+))");
  int port = 0;
  WaitUntil(
      [&] {
        std::smatch match;
        std::string output = Output();
        if (std::regex_search(output, match, kListening)) port = std::stoi(match[1].str());
        return port != 0 || !process_.Running();
      },
      kStartLimit);
  if (port != 0 && WaitUntil([&] { return CanConnect(port); }, kStartLimit)) port_ = port;
}

std::string HostProcess::Output() const { return ReadFile(dir_.File("host-output.log")); }

WholeSystem::WholeSystem(std::vector<std::string> extraHostArgs) {
  std::error_code error;
  std::filesystem::create_directories(SpoolDirectory(), error);
  std::filesystem::create_directories(LogDirectory(), error);
  if (!primary.running() || !mirror1.running() || !mirror2.running()) return;
  host = std::make_unique<HostProcess>(
      SettingsXml({primary.Address(), mirror1.Address(), mirror2.Address()}, SpoolDirectory(),
                  LogDirectory()),
      std::move(extraHostArgs));
}

bool WholeSystem::ready() const {
  return primary.running() && mirror1.running() && mirror2.running() && host && host->running();
}

std::string WholeSystem::Diagnostics() const {
  std::string text;
  for (const WebDavServer* server : {&primary, &mirror1, &mirror2}) {
    if (!server->running()) text += "WebDAV server: " + server->Diagnostics() + "\n";
  }
  if (!FileExists(HostProgram())) {
    text += HostProgram() + " is not built\n";
  } else if (host && !host->running()) {
    text += "host (" + HostProgram() + ") did not start: " + host->Output() + "\n";
  }
  return text;
}

void WholeSystem::ExpectCleanHostExit() {
  if (!host || !host->running()) return;
  EXPECT_EQ(host->Stop(), 0) << "host output:\n" << host->Output();
}

void WholeSystem::ExpectRefusedRequestsNeverReachedThePrimary(
    const std::vector<std::string>& absent) {
  auto good = Exchange(host->port(), "GET /good HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->status, 404);
  const std::string accessLog = primary.SyncedAccessLog();
  ASSERT_NE(accessLog, "") << "the primary's access log never showed the marker request";
  EXPECT_NE(accessLog.find("\"GET /good "), std::string::npos) << accessLog;
  for (const std::string& fragment : absent) {
    EXPECT_EQ(accessLog.find(fragment), std::string::npos) << fragment << " in\n" << accessLog;
  }
  // A replay would show within the worker's 100 ms poll.
  SleepMilliseconds(300);
  EXPECT_EQ(ActivityLog(), "");
  EXPECT_TRUE(ReadTree(SpoolDirectory()).empty());
  ExpectCleanHostExit();
}

std::string WholeSystem::ActivityLog() const { return ReadActivityLog(LogDirectory()); }

bool WholeSystem::WaitForReplays(int count, std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        std::string log = ActivityLog();
        return CountOccurrences(log, " 201 " + mirror1.Address() + " ") >= count &&
               CountOccurrences(log, " 201 " + mirror2.Address() + " ") >= count;
      },
      limit);
}

std::string ReadActivityLog(const std::string& logDirectory) {
  std::vector<std::string> names;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(logDirectory, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (it->path().extension() == ".log") names.push_back(it->path().string());
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += ReadFile(name);
  return text;
}

int CountOccurrences(const std::string& text, const std::string& needle) {
  if (needle.empty()) return 0;
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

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
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  closed_ = false;
  pending_.clear();
  if (fd_ < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool HttpConnection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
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
    int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
    if (ready <= 0) continue;
    char buffer[16384];
    ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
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
  if (space != std::string::npos) response.status = std::atoi(response.head.c_str() + space + 1);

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
    if (!closed_) return std::nullopt;
    response.body = pending_;
    pending_.clear();
  }
  return response;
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
  EXPECT_EQ(response->status, status) << response->head;
  if (mustClose) {
    EXPECT_TRUE(connection.WaitForClose()) << "connection left open";
  }
  return response;
}

}  // namespace bramblewick::test
