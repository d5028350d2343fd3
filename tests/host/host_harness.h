// Runs the built bramblewick-host as a child process with one of the test modules, and talks
// to it over raw loopback sockets, so tests see the exact bytes. Every wait is bounded; the
// child is stopped by its PID.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_paths.h"

namespace bramblewick::test {

inline std::string HostBinary() { return std::string(BinaryDir()) + "/bramblewick-host"; }

inline std::string TestModule(const std::string& name) {
  return std::string(BinaryDir()) + "/host_test_modules/" + name + ".so";
}

// Polls condition every 20 ms until it holds or limit passes.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Starts the host with args; its standard output and error go to files in dir. -1 on failure.
inline pid_t SpawnHost(const std::vector<std::string>& args, const TempDir& dir,
                       const std::string& marker) {
  std::vector<std::string> argv = {HostBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string outPath = dir.File("stdout");
  std::string errPath = dir.File("stderr");
  pid_t pid = fork();
  if (pid != 0) return pid;
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || err < 0) _exit(127);
  dup2(out, 1);
  dup2(err, 2);
  if (!marker.empty()) setenv("HOST_TEST_MARKER", marker.c_str(), 1);
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  execv(pointers[0], pointers.data());
  _exit(127);
}

// Waits up to limit for pid to end. Its exit code, 128 + signal, or -1 when still running.
inline int WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  int result = -1;
  WaitUntil(
      [&] {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done != pid) return false;
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return result;
}

struct HostRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the host to its end (20 s at most) and collects what it printed.
inline HostRun RunHostToEnd(const std::vector<std::string>& args, const std::string& marker = "") {
  TempDir dir;
  HostRun run;
  pid_t pid = SpawnHost(args, dir, marker);
  if (pid < 0) return run;
  run.exitCode = WaitForExit(pid, std::chrono::seconds(20));
  if (run.exitCode == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  run.out = ReadFile(dir.File("stdout"));
  run.err = ReadFile(dir.File("stderr"));
  return run;
}

// The host serving a test module on 127.0.0.1 and a free port, learnt from its start line.
class RunningHost {
 public:
  explicit RunningHost(std::vector<std::string> extraArgs = {},
                       const std::string& module = "echo_module") {
    marker_ = dir_.File("marker");
    accessLog_ = dir_.File("access.log");
    std::vector<std::string> args = {"--module",     TestModule(module), "--listen",  "127.0.0.1:0",
                                     "--access-log", accessLog_,         "--threads", "4"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    pid_ = SpawnHost(args, dir_, marker_);
    if (pid_ < 0) return;
    static const std::regex kListening(R"(listening on 127\.0\.0\.1:([0-9]+))");
    WaitUntil([&] {
      std::smatch match;
      std::string out = Stdout();
      if (std::regex_search(out, match, kListening)) port_ = std::stoi(match[1].str());
      return port_ != 0 || WaitForExitNow();
    });
  }
  ~RunningHost() { Stop(SIGKILL); }
  RunningHost(const RunningHost&) = delete;
  RunningHost& operator=(const RunningHost&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string Stdout() const { return ReadFile(dir_.File("stdout")); }
  std::string Stderr() const { return ReadFile(dir_.File("stderr")); }
  std::string AccessLog() const { return ReadFile(accessLog_); }
  // Start, stop and slow-request notes written by the echo module.
  std::string Marker() const { return ReadFile(marker_); }

  // Sends signal and waits up to 20 s for the exit; the exit code as WaitForExit gives it.
  int Stop(int signal = SIGTERM) {
    if (pid_ <= 0) return exitCode_;
    kill(pid_, signal);
    exitCode_ = WaitForExit(pid_, std::chrono::seconds(20));
    if (exitCode_ == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return exitCode_;
  }

 private:
  bool WaitForExitNow() {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  TempDir dir_;
  std::string marker_;
  std::string accessLog_;
  pid_t pid_ = -1;
  int port_ = 0;
  int exitCode_ = -1;
};

// One client connection with a receive time-out of 10 s per read.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    timeval wait{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // One response: its head, then as many body bytes as its Content-Length says (none when it
  // has none). Empty when the connection ended or stalled first.
  std::string ReadResponse() {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return "";
    }
    std::string head = buffer_.substr(0, end + 4);
    size_t length = 0;
    static const std::regex kLength(R"(\r\ncontent-length: *([0-9]+))", std::regex::icase);
    std::smatch match;
    if (std::regex_search(head, match, kLength)) length = std::stoul(match[1].str());
    while (buffer_.size() < head.size() + length) {
      if (!Fill()) return "";
    }
    std::string response = buffer_.substr(0, head.size() + length);
    buffer_.erase(0, response.size());
    return response;
  }

  // Everything until the host closes the connection (what was buffered included); sets
  // closed() when the end was a close rather than a 10 s stall.
  std::string ReadToClose() {
    while (Fill()) {
    }
    std::string all;
    all.swap(buffer_);
    return all;
  }
  bool closed() const { return closed_; }

 private:
  bool Fill() {
    char piece[16384];
    ssize_t n = recv(fd_, piece, sizeof piece, 0);
    if (n <= 0) {
      closed_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    buffer_.append(piece, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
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
  Client client(port);
  client.Send("GET /count HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string response = client.ReadResponse();
  size_t head = response.find("\r\n\r\n");
  return head == std::string::npos ? "<no answer>" : response.substr(head + 4);
}

}  // namespace bramblewick::test
