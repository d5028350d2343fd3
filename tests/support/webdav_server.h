// Real WebDAV servers for whole-system tests: lighttpd with mod_webdav on a free loopback port,
// serving one directory, with its own access log so that a test can see what reached it. Also
// the child-process owner both this fixture and the host fixture use, and a reader that turns a
// directory tree into a comparable map.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/test_paths.h"

namespace bramblewick::test {

// One child process, started with its stdout and stderr appended to a file and stdin from
// /dev/null, and stopped by its PID. The child is sent SIGTERM if the test process dies first.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv (argv[0] a path, or a name searched in PATH, /usr/sbin and /sbin). False when
  // the program is not found, the fork fails or the previous child still runs; a failing exec
  // shows as exit status 127. A non-empty workingDirectory becomes the child's.
  bool Start(const std::vector<std::string>& argv, const std::string& outputPath,
             const std::string& workingDirectory = "");
  // True while the child has not ended.
  bool Running();
  // SIGTERM, then SIGKILL when it has not ended within grace. Returns its exit code, 128 plus the
  // signal number when a signal ended it, or -1 when nothing was started. Safe to call twice.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  bool Reap(bool wait);
  pid_t pid_ = -1;
  bool ended_ = false;
  int exitStatus_ = -1;
};

// A free TCP port on 127.0.0.1 at the time of the call (0 when none could be had).
int FreeLoopbackPort();
// True when a TCP connection to 127.0.0.1:port is accepted.
bool CanConnect(int port);
// The full path of an executable found in PATH, /usr/sbin or /sbin; empty when none.
std::string FindProgram(const std::string& name);

// lighttpd with mod_webdav (writable, properties in SQLite so PROPPATCH works) serving one
// directory on a free port of 127.0.0.1. Its configuration, logs and property database live in
// a temp dir of its own, outside the served tree. Stopped by PID in the destructor.
class WebDavServer {
 public:
  // Serves root (created when missing); an empty root serves "<own temp dir>/root". A non-zero
  // port is used as it is (for a server that must come up at an address configured earlier);
  // otherwise a free one is chosen.
  explicit WebDavServer(std::string root = "", int port = 0);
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

// Sleeps for the given milliseconds; the only pause the polling helpers use.
void SleepMilliseconds(int milliseconds);

// Polls condition every 20 ms until it holds or limit has passed; returns its last value.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    SleepMilliseconds(20);
  }
}

}  // namespace bramblewick::test
