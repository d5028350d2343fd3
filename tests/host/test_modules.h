// The host's test modules (built to host_test_modules/) and readers for the echo module's
// answers. Processes, the HTTP client and polling come from tests/support.
#pragma once

#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/http_client.h"
#include "support/test_paths.h"

namespace bramblewick::test {

inline std::string TestModule(const std::string& name) {
  return std::string(BinaryDir()) + "/host_test_modules/" + name + ".so";
}

// The host serving a test module on a free port with 4 request threads, its access log and the
// module's marker file (start, stop and slow-request notes) in a temp dir.
class TestModuleHost {
 public:
  explicit TestModuleHost(std::vector<std::string> extraArgs = {},
                          const std::string& module = "echo_module")
      : process_(Launch(files_, std::move(extraArgs), module)) {}

  int port() const { return process_.port(); }
  HostProcess& process() { return process_; }
  std::string AccessLog() const { return ReadFile(AccessLogPath()); }
  std::string AccessLogPath() const { return files_.File("access.log"); }
  std::string Marker() const { return ReadFile(files_.File("marker")); }

 private:
  static HostLaunch Launch(const TempDir& files, std::vector<std::string> extraArgs,
                           const std::string& module) {
    std::vector<std::string> args = {"--access-log", files.File("access.log"), "--threads", "4"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return HostLaunch{TestModule(module), "", args, {"HOST_TEST_MARKER=" + files.File("marker")}};
  }

  TempDir files_;  // before process_: the launch names files in it
  HostProcess process_;
};

// The value after "name=" up to the end of its line in an echo response, or "<missing>".
inline std::string EchoField(const std::string& response, const std::string& name) {
  size_t at = response.find("\n" + name + "=");
  if (at == std::string::npos) return "<missing>";
  at += name.size() + 2;
  return response.substr(at, response.find('\n', at) - at);
}

// The ALL_RAW text in an echo response.
inline std::string EchoAllRaw(const std::string& response) {
  size_t start = response.find("ALL_RAW:\n");
  size_t end = response.find("BODY ", start);
  if (start == std::string::npos || end == std::string::npos) return "<missing>";
  return response.substr(start + 9, end - start - 9);
}

// The body the echo module read.
inline std::string EchoBody(const std::string& response) {
  size_t start = response.find("BODY ");
  if (start == std::string::npos) return "<missing>";
  return response.substr(response.find(":\n", start) + 2);
}

// How many requests reached the module before this one.
inline std::string ModuleCalls(int port) {
  HttpConnection client(port);
  client.Send("GET /count HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string response = client.ReadResponseText();
  size_t head = response.find("\r\n\r\n");
  return head == std::string::npos ? "<no answer>" : response.substr(head + 4);
}

}  // namespace bramblewick::test
