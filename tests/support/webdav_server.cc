// Starts lighttpd with mod_webdav for whole-system tests, owns child processes by PID, and reads
// directory trees for comparison. lighttpd cannot report a port it picked itself, so a free port
// is chosen first and the start is retried with another when lighttpd loses the race for it.
#include "support/webdav_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace bramblewick::test {

namespace {

constexpr int kStartAttempts = 5;
constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kMarkerLimit = std::chrono::seconds(10);

// A socket connected to 127.0.0.1:port, or -1.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one GET with "Connection: close" and reads until the server closes, within 5 s.
void SimpleGet(int port, const std::string& path) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return;
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
  }
  close(fd);
}

std::string ConfigText(const std::string& dir, const std::string& root, int port) {
  return "server.modules = (\"mod_webdav\", \"mod_accesslog\")\n"
         "server.document-root = \"" +
         root +
         "\"\n"
         "server.bind = \"127.0.0.1\"\n"
         "server.port = " +
         std::to_string(port) +
         "\n"
         "server.errorlog = \"" +
         dir +
         "/error.log\"\n"
         "server.upload-dirs = (\"" +
         dir +
         "\")\n"
         "accesslog.filename = \"" +
         dir +
         "/access.log\"\n"
         "webdav.activate = \"enable\"\n"
         "webdav.is-readonly = \"disable\"\n"
         "webdav.sqlite-db-name = \"" +
         dir + "/properties.db\"\n";
}

void ReadTreeInto(const std::filesystem::path& root, std::map<std::string, std::string>& tree) {
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    std::string relative = std::filesystem::relative(it->path(), root, error).string();
    if (it->is_directory(error)) {
      tree[relative + "/"] = "";
    } else {
      tree[relative] = ReadFile(it->path().string());
    }
  }
}

}  // namespace

void SleepMilliseconds(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* pathVariable = std::getenv("PATH");
  std::string directories = std::string(pathVariable ? pathVariable : "/usr/bin:/bin") +
                            ":/usr/local/sbin:/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= directories.size()) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    std::string candidate = directories.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& outputPath,
                         const std::string& workingDirectory) {
  if ((pid_ > 0 && !ended_) || argv.empty()) return false;
  std::string program = FindProgram(argv[0]);
  if (program.empty()) return false;
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    int input = open("/dev/null", O_RDONLY);
    int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (input < 0 || output < 0) _exit(127);
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(127);
    dup2(input, 0);
    dup2(output, 1);
    dup2(output, 2);
    execv(program.c_str(), arguments.data());
    _exit(127);
  }
  pid_ = pid;
  ended_ = false;
  exitStatus_ = -1;
  return true;
}

bool ChildProcess::Reap(bool wait) {
  if (pid_ <= 0 || ended_) return ended_;
  int status = 0;
  pid_t result;
  do {
    result = waitpid(pid_, &status, wait ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result != pid_) return false;
  ended_ = true;
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool ChildProcess::Running() { return pid_ > 0 && !Reap(false); }

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (!Reap(false)) {
    kill(pid_, SIGTERM);
    if (!WaitUntil([this] { return Reap(false); }, grace)) {
      kill(pid_, SIGKILL);
      Reap(true);
    }
  }
  return exitStatus_;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool CanConnect(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

WebDavServer::WebDavServer(std::string root, int fixedPort) : root_(std::move(root)) {
  if (root_.empty()) root_ = dir_.File("root");
  std::error_code error;
  std::filesystem::create_directories(root_, error);
  root_ = std::filesystem::absolute(root_, error).string();
  const std::string lighttpd = FindProgram("lighttpd");
  if (lighttpd.empty()) {
    failure_ = "lighttpd not found (install lighttpd and lighttpd-mod-webdav)";
    return;
  }
  const int attempts = fixedPort != 0 ? 1 : kStartAttempts;
  for (int attempt = 0; attempt < attempts && port_ == 0; ++attempt) {
    int port = fixedPort != 0 ? fixedPort : FreeLoopbackPort();
    const std::string config = dir_.File("lighttpd.conf");
    if (port == 0 || !WriteFile(config, ConfigText(dir_.path(), root_, port))) continue;
    if (!process_.Start({lighttpd, "-D", "-f", config}, dir_.File("stdout.log"))) continue;
    // lighttpd logs "server started" once it listens; a connect alone could reach another
    // process that won the race for the port.
    auto started = [&] {
      return ReadFile(dir_.File("error.log")).find("server started") != std::string::npos &&
             CanConnect(port);
    };
    if (WaitUntil([&] { return !process_.Running() || started(); }, kStartLimit) &&
        process_.Running()) {
      port_ = port;
    } else {
      process_.Stop();
    }
  }
  if (port_ == 0) failure_ = "lighttpd did not start: " + ReadFile(dir_.File("stdout.log"));
}

std::string WebDavServer::Diagnostics() const {
  return failure_ + ReadFile(dir_.File("error.log"));
}

std::string WebDavServer::AccessLog() const { return ReadFile(dir_.File("access.log")); }

std::string WebDavServer::SyncedAccessLog() {
  const std::string marker = "/.access-log-marker-" + std::to_string(++markers_);
  SimpleGet(port_, marker);
  std::string text;
  if (!WaitUntil(
          [&] {
            text = AccessLog();
            return text.find(marker + " ") != std::string::npos;
          },
          kMarkerLimit)) {
    return "";
  }
  return text;
}

std::map<std::string, std::string> ReadTree(const std::string& root) {
  std::map<std::string, std::string> tree;
  ReadTreeInto(root, tree);
  return tree;
}

std::string TreeDifference(const std::map<std::string, std::string>& expected,
                           const std::map<std::string, std::string>& actual) {
  std::string difference;
  for (const auto& [path, bytes] : expected) {
    auto found = actual.find(path);
    if (found == actual.end()) {
      difference += "missing: " + path + "\n";
    } else if (found->second != bytes) {
      difference += "differs: " + path + " (" + std::to_string(bytes.size()) + " vs " +
                    std::to_string(found->second.size()) + " bytes)\n";
    }
  }
  for (const auto& [path, bytes] : actual) {
    if (expected.count(path) == 0) difference += "extra: " + path + "\n";
  }
  return difference;
}

}  // namespace bramblewick::test
