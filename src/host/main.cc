// bramblewick-host: loads one extension module and serves it over HTTP/1.1. Parses the command
// line, loads and starts the module, listens, and on SIGINT or SIGTERM drains and stops it.
// SIGHUP and SIGUSR1 reopen the access log; SIGUSR2 and the other signals that would end the
// process at once are ignored. Every failure to start is one line on standard error and a
// non-zero exit.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/access_log.h"
#include "host/module_loader.h"
#include "host/server.h"
#include "host/settings_check.h"

#ifndef BRAMBLEWICK_HOST_VERSION
#define BRAMBLEWICK_HOST_VERSION "0.0"
#endif

namespace bramblewick {

namespace {

namespace asio = boost::asio;

constexpr char kProgram[] = "bramblewick-host";

// Parses "ADDR:PORT" (an IPv4 address, "[IPv6]" or "localhost"). False with *error set.
bool ParseListenAddress(const char* option, const std::string& text,
                        asio::ip::tcp::endpoint& endpoint, ErrorText* error) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    SetErrorText(error, "%s wants ADDR:PORT, got \"%s\"", option, text.c_str());
    return false;
  }
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  unsigned long number = 0;
  bool portOk = port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  if (portOk) number = std::stoul(port);
  if (ec || !portOk || number > 65535) {
    SetErrorText(error,
                 "%s wants ADDR:PORT with a numeric address and a port up to 65535, got \"%s\"",
                 option, text.c_str());
    return false;
  }
  endpoint = asio::ip::tcp::endpoint(address, static_cast<unsigned short>(number));
  return true;
}

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

std::string Description(const HSE_VERSION_INFO& info) {
  std::string text(info.lpszExtensionDesc,
                   strnlen(info.lpszExtensionDesc, sizeof info.lpszExtensionDesc));
  char version[32];
  int written = snprintf(version, sizeof version, " %u.%u", info.dwExtensionVersion >> 16,
                         info.dwExtensionVersion & 0xFFFFu);
  if (written > 0 && static_cast<size_t>(written) < sizeof version) text += version;
  return text;
}

// Raises the soft limit on open files to the hard limit: every connection, body file and queued
// response file takes a descriptor. Returns a note for the start line when the limit stays low.
std::string RaiseOpenFileLimit() {
  constexpr rlim_t kLowLimit = 4096;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return "";
  if (limit.rlim_cur < limit.rlim_max) {
    rlim_t wanted = limit.rlim_max;
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kLowLimit) return "";
  return "; open files limited to " + std::to_string(limit.rlim_cur) +
         " (hard limit), raise it for many clients";
}

// The signals an administrator sends besides SIGINT and SIGTERM (on which the server drains).
// SIGHUP and SIGUSR1 (reopen the access log) and SIGUSR2 (nothing) are blocked in every thread
// and taken by one thread of their own, so that they never cut a module call's system call
// short with EINTR, as a handler would. Signals whose default would end the process at once,
// and that nothing here uses, are ignored.
class AdministratorSignals {
 public:
  // Call before any other thread starts: threads inherit the blocked set.
  AdministratorSignals() {
    for (int ignored : {SIGALRM, SIGVTALRM, SIGIO, SIGPWR, SIGSTKFLT}) signal(ignored, SIG_IGN);
    sigemptyset(&taken_);
    for (int each : {SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&taken_, each);
    pthread_sigmask(SIG_BLOCK, &taken_, nullptr);
    thread_ = std::thread([this] { Run(); });
  }
  ~AdministratorSignals() {
    stop_.store(true);
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }
  AdministratorSignals(const AdministratorSignals&) = delete;

  // What SIGHUP does besides reopening the access log (the HTTPS certificate's reread); empty
  // for nothing. Set while the server runs.
  void OnHangup(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    onHangup_ = std::move(action);
  }

  AdministratorSignals& operator=(const AdministratorSignals&) = delete;

 private:
  void Run() {
    while (!stop_.load()) {
      int signal = 0;
      if (sigwait(&taken_, &signal) != 0) continue;
      if (signal == SIGHUP || signal == SIGUSR1) ReopenAccessLog();
      if (signal == SIGHUP) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (onHangup_) onHangup_();
      }
    }
  }

  sigset_t taken_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::function<void()> onHangup_;  // guarded by mutex_
  std::thread thread_;              // declared last: started once the set is ready
};

// The default bound on all connections' spill together: a quarter of the space free in the
// temporary folder at start. A fixed size would fill a small folder (a tmpfs of a few GiB) that
// request bodies and the module's spool also need, or leave most of a large disk unused.
uint64_t DefaultSpillTotal() {
  constexpr uint64_t kFallback = uint64_t{1} << 30;
  const char* base = getenv("TMPDIR");
  struct statvfs space;
  if (statvfs(base != nullptr && *base != '\0' ? base : "/tmp", &space) != 0) return kFallback;
  return static_cast<uint64_t>(space.f_bavail) * space.f_frsize / 4;
}

int Fail(const std::string& message) {
  fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return 1;
}

int Main(int argc, char** argv) {
  HostConfig config;
  std::string listen = "127.0.0.1:8080";
  bool check = false;
  bool requirePrimary = false;
  std::string tlsCert;
  std::string tlsKey;
  std::string listenTls;
  CLI::App app{"Serves one extension module over HTTP/1.1.", kProgram};
  // A repeated option takes its last value, so a script's defaults can be overridden.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.set_version_flag("--version", std::string(kProgram) + " " + BRAMBLEWICK_HOST_VERSION);
  app.add_option("--module", config.modulePath,
                 "extension module to load (default: Bramblewick.so beside this program)");
  app.add_option("--listen", listen, "address and port to listen on")->capture_default_str();
  app.add_option("--threads", config.threads,
                 "request threads: module calls that may block (writes, requests with a body) "
                 "at once")
      ->check(CLI::Range(1u, 4096u))
      ->capture_default_str();
  app.add_option("--fibers", config.fibers,
                 "requests without a body in the module at once on the event loops, parked "
                 "while they wait for a server (0: all on request threads)")
      ->check(CLI::Range(0u, 65536u))
      ->capture_default_str();
  app.add_option("--loops", config.loops,
                 "event loops, each on a thread with its share of --threads (default: one per "
                 "core, at most --threads)")
      ->check(CLI::Range(1u, 256u));
  app.add_option("--access-log", config.accessLog,
                 "access log file to append to, or - for standard output (default: none)");
  app.add_option("--max-body-bytes", config.maxBodyBytes,
                 "largest request body accepted; a larger one gets 413 (0: no limit)")
      ->capture_default_str();
  app.add_option("--idle-timeout", config.idleTimeoutSeconds,
                 "seconds an idle keep-alive connection is kept")
      ->check(CLI::Range(1u, 86400u))
      ->capture_default_str();
  app.add_option("--drain-timeout", config.drainTimeoutSeconds,
                 "seconds requests in progress get to finish after SIGINT or SIGTERM")
      ->check(CLI::Range(0u, 86400u))
      ->capture_default_str();
  app.add_option("--body-timeout", config.bodyTimeoutSeconds,
                 "seconds a request body may stall before the client gets 408")
      ->check(CLI::Range(1u, 86400u))
      ->capture_default_str();
  app.add_option("--send-timeout", config.sendTimeoutSeconds,
                 "seconds a client may read nothing of its response before it is dropped")
      ->check(CLI::Range(1u, 86400u))
      ->capture_default_str();
  app.add_option("--max-spill-per-connection", config.maxSpillPerConnection,
                 "disk a response may take in a temporary file while its client reads slowly; "
                 "past it the primary is read only as fast as the client reads (e.g. 64MiB)")
      ->transform(CLI::AsSizeValue(false))
      ->default_str("1GiB");
  CLI::Option* spillTotal =
      app.add_option("--max-spill-total", config.maxSpillTotal,
                     "the same over all connections (default: a quarter of the temporary "
                     "folder's free space at start)")
          ->transform(CLI::AsSizeValue(false));
  app.add_option("--next-request-wait", config.nextRequestWaitMicroseconds,
                 "microseconds a request thread waits for a keep-alive client's next request "
                 "and serves it itself (0: every connection goes back to the event loop)")
      ->check(CLI::Range(0u, 60000000u))
      ->capture_default_str();
  app.add_option("--tls-cert", tlsCert,
                 "PEM certificate, then any intermediates: serve HTTPS on --listen "
                 "(needs --tls-key)");
  app.add_option("--tls-key", tlsKey, "PEM private key of --tls-cert");
  app.add_option("--listen-tls", listenTls,
                 "address and port for HTTPS beside plain HTTP on --listen (needs --tls-cert)");
  app.add_flag("--check", check,
               "load the module, start and stop it, say whether it would start, exit 0 or 1");
  app.add_flag("--require-primary", requirePrimary,
               "refuse to start when the module's settings file names no primary server");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    fprintf(stderr, "%s: %s (see --help)\n", kProgram, e.what());
    return 2;
  }

  ErrorText error;
  if (!ParseListenAddress("--listen", listen, config.endpoint, &error)) return Fail(error.text);
  if (tlsCert.empty() != tlsKey.empty()) return Fail("--tls-cert and --tls-key go together");
  if (!listenTls.empty()) {
    if (tlsCert.empty()) return Fail("--listen-tls needs --tls-cert and --tls-key");
    config.tlsEndpoint.emplace();
    if (!ParseListenAddress("--listen-tls", listenTls, *config.tlsEndpoint, &error))
      return Fail(error.text);
  }
  if (!tlsCert.empty()) {
    config.tls = TlsServerContext::Load(tlsCert, tlsKey, &error);
    if (config.tls == nullptr) return Fail(error.text);
    config.tlsCertFile = tlsCert;
    config.tlsKeyFile = tlsKey;
  }
  if (config.modulePath.empty()) config.modulePath = DefaultModulePath();
  if (spillTotal->count() == 0) config.maxSpillTotal = DefaultSpillTotal();
  signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write must fail with EFBIG (a short spool file, a refused chunked
  // body), not end the whole process.
  signal(SIGXFSZ, SIG_IGN);
  AdministratorSignals administratorSignals;
  // A request body and a connection's outgoing bytes are held in memory up to 1 MiB each (more
  // goes to a file). Above glibc's default threshold every such block is a fresh mmap, faulted in
  // page by page and unmapped again after the request; keeping them in the heap lets blocks be
  // reused, with free memory above 4 MiB still handed back.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);

  LoadedModule module;
  if (!LoadModule(config.modulePath, module, &error)) return Fail(error.text);
  std::string settingsFile = SettingsFileFor(module.path);
  if (requirePrimary && CheckPrimaryNamed(settingsFile) == PrimaryCheck::kNotNamed) {
    // Installed, the file beside the module is a link: name the file to edit.
    std::error_code ec;
    std::string edited = std::filesystem::canonical(settingsFile, ec).string();
    std::string cause = "settings file " + (ec ? settingsFile : edited) +
                        " names no primary server: its first Proxy element needs "
                        "Server=\"host:port\"";
    if (!check) return Fail("module " + module.path + " not started: " + cause);
    printf("%s: module %s would not start: %s\n", kProgram, module.path.c_str(), cause.c_str());
    return 1;
  }

  HSE_VERSION_INFO info;
  memset(&info, 0, sizeof info);
  if (check) {
    BOOL started = module.getExtensionVersion(&info);
    // A refused start may have begun some of its steps; stopping lets them end cleanly.
    module.terminateExtension(1);
    if (started) {
      printf("%s: module %s would start (%s)\n", kProgram, module.path.c_str(),
             Description(info).c_str());
      return 0;
    }
    // The module names its reason on standard error, on the line before this one.
    fflush(stderr);
    printf(
        "%s: module %s would not start: GetExtensionVersion returned FALSE; its reason is on "
        "standard error (settings file: %s)\n",
        kProgram, module.path.c_str(), settingsFile.c_str());
    return 1;
  }

  std::string limitNote = RaiseOpenFileLimit();
  // The first loop accepts and hands every other connection to the next loop in turn. Each loop
  // has its share of the request threads and the fibers; they share the spill's total bound.
  unsigned loops = config.loops != 0 ? config.loops : std::thread::hardware_concurrency();
  loops = std::clamp(loops, 1u, config.threads);
  config.spillBudget = std::make_shared<SpillBudget>(config.maxSpillTotal);
  HostConfig loopConfig = config;
  loopConfig.threads = (config.threads + loops - 1) / loops;
  loopConfig.fibers = (config.fibers + loops - 1) / loops;
  std::vector<std::unique_ptr<HostServer>> servers;
  for (unsigned i = 0; i < loops; ++i) servers.push_back(std::make_unique<HostServer>(loopConfig));
  HostServer& server = *servers[0];
  std::vector<HostServer*> peers;
  for (unsigned i = 1; i < loops; ++i) peers.push_back(servers[i].get());
  server.ShareConnectionsWith(peers);
  if (!server.Bind(&error) || !server.BindTls(&error))
    return Fail(std::string("cannot listen: ") + error.text);
  if (!OpenAccessLog(config.accessLog, &error))
    return Fail(std::string("cannot open access log: ") + error.text);
  if (!module.getExtensionVersion(&info)) {
    module.terminateExtension(1);
    CloseAccessLog();
    return Fail("module " + module.path +
                " refused to start (GetExtensionVersion returned FALSE); check its settings file " +
                settingsFile);
  }
  std::string listening = EndpointText(server.LocalEndpoint());
  if (config.tlsEndpoint) {
    listening += " and " + EndpointText(server.LocalTlsEndpoint()) + " (HTTPS)";
  } else if (config.tls != nullptr) {
    listening += " (HTTPS)";
  }
  printf("%s: listening on %s, module %s (%s)%s\n", kProgram, listening.c_str(),
         module.path.c_str(), Description(info).c_str(), limitNote.c_str());
  fflush(stdout);

  administratorSignals.OnHangup([&servers] {
    for (const std::unique_ptr<HostServer>& each : servers) each->RereadCertificate();
  });
  // Each loop drains on SIGINT or SIGTERM by itself; the host has drained when all have.
  std::vector<char> loopDrained(loops, 0);
  std::vector<std::thread> loopThreads;
  for (unsigned i = 1; i < loops; ++i) {
    loopThreads.emplace_back(
        [&servers, &loopDrained, &module, i] { loopDrained[i] = servers[i]->Run(module); });
  }
  loopDrained[0] = server.Run(module);
  for (std::thread& thread : loopThreads) thread.join();
  bool drained = std::all_of(loopDrained.begin(), loopDrained.end(), [](char d) { return d != 0; });
  administratorSignals.OnHangup(nullptr);
  CloseAccessLog();
  if (!drained) {
    // Requests are still inside the module; stopping it now would pull its state from under
    // them, so the process ends without unwinding.
    fprintf(stderr,
            "%s: requests still running after the drain time-out; stopping without "
            "TerminateExtension\n",
            kProgram);
    fflush(stdout);
    fflush(stderr);
    _exit(1);
  }
  module.terminateExtension(1);
  return 0;
}

}  // namespace

}  // namespace bramblewick

int main(int argc, char** argv) {
  try {
    return bramblewick::Main(argc, argv);
  } catch (const std::exception& e) {
    // Only thread creation and allocation can throw here.
    bramblewick::CloseAccessLog();
    fprintf(stderr, "bramblewick-host: %s\n", e.what());
    return 1;
  }
}
