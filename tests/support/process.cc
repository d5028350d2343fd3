// The one launcher and poll helper for tests: child processes owned by PID, with their output
// in files, and loopback port checks.
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace bramblewick::test {

// Launches programs with fork and execve, follows them by pid until they are reaped, and opens
// loopback sockets. Reap is the one place that collects an exit status; Running, WaitForExit and
// Stop all go through it, so the status is taken once and then kept. StartOnLoopbackPort joins
// both halves, pairing a free port with a server start and trying again when that fails.
// ChildProcess has no lock, so calls on one object must not overlap between threads.
void SleepMilliseconds(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string FindProgram(const std::string& name) {
  // A name with a slash is taken as a path and tested as it stands, without a search.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* pathVariable = std::getenv("PATH");
  // The sbin folders, often absent from an ordinary user's PATH, come last so that PATH's own
  // order wins.
  std::string directories = std::string(pathVariable ? pathVariable : "/usr/bin:/bin") +
                            ":/usr/local/sbin:/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= directories.size()) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    std::string candidate = directories.substr(start, end - start) + "/" + name;
    // An empty entry, as in "/bin::/usr/bin", is skipped and does not stand for the current
    // folder.
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const ChildOptions& options) {
  // Overwriting pid_ would lose a live child. ended_ changes only in Reap, so a child that has
  // exited still blocks a new start until Running, WaitForExit or Stop has noticed.
  if ((pid_ > 0 && !ended_) || argv.empty()) return false;
  std::string program = FindProgram(argv[0]);
  if (program.empty()) return false;
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  for (const std::string& entry : options.environment) {
    environment.push_back(const_cast<char*>(entry.c_str()));
  }
  environment.push_back(nullptr);
  const char* outputPath = options.outputPath.c_str();
  const char* errorPath = options.errorPath.empty() ? nullptr : options.errorPath.c_str();
  const char* workingDirectory =
      options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Linux ties this signal to the thread that forked: a child started from a short-lived thread
    // gets SIGTERM when that thread ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died between fork and prctl, and then no signal would come; a changed
    // parent pid shows it.
    if (getppid() != parent) _exit(127);
    int input = open("/dev/null", O_RDONLY);
    // Opened before chdir, so a relative output path counts from the test's folder and not from
    // workingDirectory.
    int output = open(outputPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
    int error =
        errorPath != nullptr ? open(errorPath, O_WRONLY | O_CREAT | O_APPEND, 0644) : output;
    if (input < 0 || output < 0 || error < 0) _exit(127);
    if (workingDirectory != nullptr && chdir(workingDirectory) != 0) _exit(127);
    dup2(input, 0);
    dup2(output, 1);
    dup2(error, 2);
    execve(program.c_str(), arguments.data(), environment.data());
    // _exit skips the exit handlers and stdio buffers copied from the test, which exit would run
    // and flush a second time.
    _exit(127);
  }
  pid_ = pid;
  ended_ = false;
  exitStatus_ = -1;
  return true;
}

bool ChildProcess::Reap(bool wait) {
  // Once reaped, the pid may be given to another process, so waitpid is not called on it again.
  if (pid_ <= 0 || ended_) return ended_;
  int status = 0;
  pid_t result;
  do {
    // With WNOHANG the result is 0 while the child runs, which the check below turns into false.
    result = waitpid(pid_, &status, wait ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result != pid_) return false;
  ended_ = true;
  // A child ended by SIGKILL (9) gives 137, the same as one that exits with 137 itself.
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool ChildProcess::Running() { return pid_ > 0 && !Reap(false); }

int ChildProcess::WaitForExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  return WaitUntil([this] { return Reap(false); }, limit) ? exitStatus_ : -1;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (!Reap(false)) {
    // The child is not reaped yet, so its pid is still reserved and the signal cannot reach a
    // stranger.
    kill(pid_, SIGTERM);
    if (!WaitUntil([this] { return Reap(false); }, grace)) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this waits without a limit.
      Reap(true);
    }
  }
  return exitStatus_;
}

int StartOnLoopbackPort(ChildProcess& process, int fixedPort, int attempts,
                        std::chrono::milliseconds limit, const std::function<bool(int)>& start,
                        const std::function<bool(int)>& ready) {
  if (fixedPort != 0) attempts = 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    int port = fixedPort != 0 ? fixedPort : FreeLoopbackPort();
    if (port == 0 || !start(port)) continue;
    // A server that ends early stops the wait at once. Running is asked again because ready may
    // have been answered by another program that holds the port.
    if (WaitUntil([&] { return !process.Running() || ready(port); }, limit) && process.Running()) {
      return port;
    }
    // Clears the way for the next attempt, as ChildProcess::Start fails while the old child runs.
    process.Stop();
  }
  return 0;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice. The socket is
  // closed before the return, so another program can take the port meanwhile; StartOnLoopbackPort
  // retries for that reason.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

int ListenLoopback(int backlog, uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Here the socket stays open and so keeps the port; the caller closes it. SOCK_CLOEXEC keeps it
  // out of programs the test launches.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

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

bool CanConnect(int port) {
  // The server sees a real connection that closes without sending anything, which counts where
  // connections are counted.
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace bramblewick::test
