// Real WebDAV servers for whole-system tests: lighttpd with mod_webdav on a free loopback port,
// serving one directory (behind a Basic or Digest login when asked), with its own access log so
// that a test can see what reached it. Also a reader that turns a directory tree into a
// comparable map.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_paths.h"

namespace bramblewick::test {

// How a WebDavServer asks for a login: not at all, or with mod_auth's Basic or Digest for one
// user, on every path.
struct WebDavLogin {
  enum class Method { kNone, kBasic, kDigest };
  Method method = Method::kNone;
  std::string user;
  std::string password;
};

// lighttpd with mod_webdav (writable, properties in SQLite so PROPPATCH works) serving one
// directory on a free port of 127.0.0.1. Its configuration, logs and property database live in
// a temp dir of its own, outside the served tree. Stopped by PID in the destructor.
class WebDavServer {
 public:
  // Serves root (created when missing); an empty root serves "<own temp dir>/root". A non-zero
  // port is used as it is (for a server that must come up at an address configured earlier);
  // otherwise a free one is chosen. A tlsPem (certificate then key) makes it serve HTTPS only;
  // a login makes every path ask for it. alsoListenOn: an address it listens on too, at the
  // same port (one of the test's own network namespace links).
  explicit WebDavServer(std::string root = "", int port = 0, std::string tlsPem = "",
                        WebDavLogin login = {}, std::string alsoListenOn = "");
  WebDavServer(std::string root, int port, WebDavLogin login)
      : WebDavServer(std::move(root), port, "", std::move(login)) {}
  ~WebDavServer() { process_.Stop(); }
  WebDavServer(const WebDavServer&) = delete;
  WebDavServer& operator=(const WebDavServer&) = delete;

  // True once the server accepts connections; false when it could not be started.
  bool running() const { return port_ != 0; }
  int port() const { return port_; }
  // "127.0.0.1:<port>", the form a settings file names a server by.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& root() const { return root_; }
  // Why the start failed, or lighttpd's error log.
  std::string Diagnostics() const;
  // The access log as lighttpd has flushed it so far (it flushes about once a second).
  std::string AccessLog() const;
  // The access log once everything handled before the call is in it: makes a marker request
  // of its own and waits, bounded, until the marker shows. Empty when the marker never showed.
  // Plain HTTP servers only.
  std::string SyncedAccessLog();
  void Stop() { process_.Stop(); }

 private:
  TempDir dir_;
  std::string root_;
  int port_ = 0;
  int markers_ = 0;
  std::string failure_;
  ChildProcess process_;
};

// Every file and directory below root, by path relative to root ("a/b.txt"; directories end in
// "/"), mapped to the file's bytes (empty for a directory).
std::map<std::string, std::string> ReadTree(const std::string& root);
// The paths on which two trees differ, one per line; empty when they are equal.
std::string TreeDifference(const std::map<std::string, std::string>& expected,
                           const std::map<std::string, std::string>& actual);

}  // namespace bramblewick::test
