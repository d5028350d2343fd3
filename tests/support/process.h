// Child processes and waiting, for every test that runs a program: the one launcher
// (ChildProcess), the one poll helper (WaitUntil), and loopback port checks. Every wait is
// bounded; children are stopped by their PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bramblewick::test {

// Where a child's output goes and what else it gets.
struct ChildOptions {
  std::string outputPath;                // stdout, appended to; also stderr unless errorPath
  std::string errorPath;                 // stderr, appended to; empty: with stdout
  std::string workingDirectory;          // empty: the test's own
  std::vector<std::string> environment;  // "NAME=value" entries added to the test's own
};

// One child process, stdin from /dev/null, stopped by its PID. The child is sent SIGTERM if
// the test process dies first.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv (argv[0] a path, or a name searched in PATH, /usr/sbin and /sbin). False when
  // the program is not found, the fork fails or the previous child still runs; a failing exec
  // shows as exit status 127.
  bool Start(const std::vector<std::string>& argv, const ChildOptions& options);
  // The same with stdout and stderr appended to outputPath.
  bool Start(const std::vector<std::string>& argv, const std::string& outputPath,
             const std::string& workingDirectory = "") {
    return Start(argv, ChildOptions{outputPath, "", workingDirectory, {}});
  }
  // True while the child has not ended.
  bool Running();
  // Waits up to limit for the child to end by itself. Its exit code (128 plus the signal number
  // when a signal ended it), or -1 when it still runs or nothing was started.
  int WaitForExit(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL when it has not ended within grace. Returns the exit code as
  // WaitForExit gives it, or -1 when nothing was started. Safe to call twice.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  bool Reap(bool wait);
  pid_t pid_ = -1;
  bool ended_ = false;
  int exitStatus_ = -1;
};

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

// A free TCP port on 127.0.0.1 at the time of the call (0 when none could be had).
int FreeLoopbackPort();
// A socket listening on 127.0.0.1 on a free port, with this backlog, and the port in *port; -1
// when none could be had.
int ListenLoopback(int backlog, uint16_t* port);
// A socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);
// True when a TCP connection to 127.0.0.1:port is accepted.
bool CanConnect(int port);
// The full path of an executable found in PATH, /usr/sbin or /sbin; empty when none.
std::string FindProgram(const std::string& name);

// Starts a server that cannot report a port it picked itself: takes a free loopback port (or
// fixedPort, once, when not 0), lets start(port) launch the server into process, and waits up to
// limit for ready(port). A server that ends or is not ready in time is stopped and another port
// tried, `attempts` times in all. Returns the port the server listens on, or 0.
int StartOnLoopbackPort(ChildProcess& process, int fixedPort, int attempts,
                        std::chrono::milliseconds limit, const std::function<bool(int)>& start,
                        const std::function<bool(int)>& ready);

}  // namespace bramblewick::test
