// Runs bramblewick-host as a child process for whole-system tests: a private copy of the module
// with its own settings file beside it, a free port learnt from the host's start line, and a
// stop by PID.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/test_paths.h"
#include "support/webdav_server.h"

namespace bramblewick::test {

// Full path of the built host program.
std::string HostProgram();

// A settings file naming servers in order (primary first), the spool directory and, when not
// empty, the activity log directory.
std::string SettingsXml(const std::vector<std::string>& servers, const std::string& spoolDirectory,
                        const std::string& logDirectory, unsigned queueCapacity = 4096);

// How to start bramblewick-host for a test.
struct HostLaunch {
  // The module to load where it lies. Empty: a private copy of the built Bramblewick.so, with
  // settingsXml beside it as Bramblewick.setting.
  std::string module;
  std::string settingsXml;
  std::vector<std::string> args;         // after `--module <module> --listen 127.0.0.1:0`
  std::vector<std::string> environment;  // "NAME=value" entries for the host process
};

// bramblewick-host running in a temp dir of its own (which also holds the private module copy
// and its settings file), its stdout and stderr together in one file there. The constructor
// waits (20 s at most) for the start line and for the port to accept connections.
class HostProcess {
 public:
  explicit HostProcess(const HostLaunch& launch) : HostProcess(launch, {}) {}
  // Run under `launcher`, such as `ip netns exec NAME`: its port is then not reachable from the
  // test, which waits for the start line only.
  HostProcess(const HostLaunch& launch, const std::vector<std::string>& launcher);
  // A private copy of Bramblewick.so with settingsXml, started with extraArgs.
  explicit HostProcess(const std::string& settingsXml, std::vector<std::string> extraArgs = {})
      : HostProcess(HostLaunch{"", settingsXml, std::move(extraArgs), {}}) {}
  ~HostProcess() { process_.Stop(); }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // True once the start line named the port and the port accepts connections.
  bool running() const { return port_ != 0; }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return process_.pid(); }
  // The host's stdout and stderr so far.
  std::string Output() const;
  // The temp dir holding the module copy and its settings file; tests put spool and log here.
  const TempDir& dir() const { return dir_; }
  // SIGTERM, SIGKILL after 20 s; the exit status as ChildProcess::Stop gives it.
  int Stop() { return process_.Stop(std::chrono::seconds(20)); }
  // Waits up to limit for the host to end without signalling it; as ChildProcess::WaitForExit.
  int WaitForExit(std::chrono::milliseconds limit) { return process_.WaitForExit(limit); }
  // True while the host process has not ended.
  bool Alive() { return process_.Running(); }

 private:
  TempDir dir_;
  int port_ = 0;
  ChildProcess process_;
};

// What a run of the host to its end printed.
struct HostRun {
  int exitCode = -1;  // as ChildProcess::WaitForExit; -1 when it had to be killed
  std::string out;
  std::string err;
};

// Runs bramblewick-host with exactly args (nothing added) until it ends, 20 s at most, and
// collects its stdout and stderr apart.
HostRun RunHostToEnd(const std::vector<std::string>& args,
                     const std::vector<std::string>& environment = {});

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

}  // namespace bramblewick::test
