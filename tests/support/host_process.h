// Runs bramblewick-host as a child process for whole-system tests: a private copy of the module
// with its own settings file beside it, a free port learnt from the host's start line, and a
// stop by PID. Also a small raw-socket HTTP/1.1 client that reads one response at a time, so
// tests see the exact bytes and can reuse one connection.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_paths.h"
#include "support/webdav_server.h"

namespace bramblewick::test {

// Full path of the built host program.
std::string HostProgram();

// A settings file naming servers in order (primary first), the spool directory and, when not
// empty, the activity log directory.
std::string SettingsXml(const std::vector<std::string>& servers, const std::string& spoolDirectory,
                        const std::string& logDirectory, unsigned queueCapacity = 4096);

// bramblewick-host running a copy of Bramblewick.so, in a temp dir of its own, with
// settingsXml beside it as Bramblewick.setting. Started with `--module <copy> --listen
// 127.0.0.1:0` and extraArgs; its stdout and stderr go to a file in that dir.
class HostProcess {
 public:
  explicit HostProcess(const std::string& settingsXml, std::vector<std::string> extraArgs = {});
  ~HostProcess() { process_.Stop(); }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // True once the start line named the port and the port accepts connections.
  bool running() const { return port_ != 0; }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The host's stdout and stderr so far.
  std::string Output() const;
  // The temp dir holding the module copy and its settings file; tests put spool and log here.
  const TempDir& dir() const { return dir_; }
  // SIGTERM, SIGKILL after 20 s; the exit status as ChildProcess::Stop gives it.
  int Stop() { return process_.Stop(std::chrono::seconds(20)); }
  // True while the host process has not ended.
  bool Alive() { return process_.Running(); }

 private:
  TempDir dir_;
  int port_ = 0;
  ChildProcess process_;
};

// The whole system on loopback: a primary and two mirrors (real WebDAV servers) and a host
// running the module with all three configured, its spool and activity log in a temp dir.
struct WholeSystem {
  explicit WholeSystem(std::vector<std::string> extraHostArgs = {});
  // True when all three servers and the host run; Diagnostics() says what did not.
  bool ready() const;
  std::string Diagnostics() const;
  std::string SpoolDirectory() const { return work.File("spool"); }
  std::string LogDirectory() const { return work.File("log"); }
  std::string ActivityLog() const;
  // Stops the host (SIGTERM) and expects a clean exit 0, showing its output otherwise, so a
  // crash or sanitizer report during the test fails it. Safe to call twice.
  void ExpectCleanHostExit();
  // After requests the host must have refused: a sound GET still gets the primary's 404, the
  // primary's access log shows it and none of `absent` (paths or fragments of its lines), nothing
  // was replayed or left in the spool, and the host exits cleanly.
  void ExpectRefusedRequestsNeverReachedThePrimary(const std::vector<std::string>& absent);
  // Waits, bounded, until the activity log holds at least count replay lines for each mirror.
  bool WaitForReplays(int count, std::chrono::milliseconds limit = std::chrono::seconds(60));

  WebDavServer primary;
  WebDavServer mirror1;
  WebDavServer mirror2;
  TempDir work;
  std::unique_ptr<HostProcess> host;
};

// Every activity log file in logDirectory, oldest name first, concatenated.
std::string ReadActivityLog(const std::string& logDirectory);
// How many times needle occurs in text.
int CountOccurrences(const std::string& text, const std::string& needle);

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
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool Connect(int port);
  // Sends all bytes; false when the connection fails.
  bool Send(const std::string& bytes);
  // Reads one response: the head, then a body framed by Content-Length or chunked coding, or
  // read to the close when neither is given (none for HEAD, 1xx, 204 and 304). A 1xx comes back
  // on its own. Nothing when no complete response arrived within limit.
  std::optional<HttpResponse> ReadResponse(const std::string& requestMethod = "GET",
                                           std::chrono::milliseconds limit = kDefaultLimit);
  // True when the peer closed the connection (after any bytes still unread) within limit.
  bool WaitForClose(std::chrono::milliseconds limit = kDefaultLimit);
  // Bytes received and not yet consumed by ReadResponse.
  const std::string& pending() const { return pending_; }

  static constexpr std::chrono::milliseconds kDefaultLimit{15000};

 private:
  // Receives more bytes into pending_ until deadline; false on close, error or time-out.
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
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
