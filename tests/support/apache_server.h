// Apache httpd with mod_dav_fs on a free loopback port, serving one directory of its own, for
// whole-system tests against a second kind of WebDAV server (class 1 and 2: it holds locks).
// Its configuration, logs and lock database live in a temp dir outside the served tree; it is
// stopped by PID in the destructor.
#pragma once

#include <string>

#include "support/process.h"
#include "support/test_paths.h"

namespace bramblewick::test {

class ApacheDavServer {
 public:
  // Starts apache2 (Debian's apache2-bin) in the foreground with a configuration of its own.
  // Run as root, its workers run as nobody, which then owns the served tree.
  ApacheDavServer();
  ~ApacheDavServer() { process_.Stop(); }
  ApacheDavServer(const ApacheDavServer&) = delete;
  ApacheDavServer& operator=(const ApacheDavServer&) = delete;

  // True once the server accepts connections; false when it could not be started.
  bool running() const { return port_ != 0; }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& root() const { return root_; }
  // Why the start failed, or apache2's error log.
  std::string Diagnostics() const;
  // Makes a collection below the served tree (relative path) that the server may write in.
  bool MakeCollection(const std::string& relative);

 private:
  TempDir dir_;
  std::string root_;
  int port_ = 0;
  std::string failure_;
  ChildProcess process_;
};

}  // namespace bramblewick::test
