// bramblewick-host: loads one extension module and serves it over HTTP/1.1. Parses the command
// line, loads and starts the module, listens, and on SIGINT or SIGTERM drains and stops it.
// Every failure to start is one line on standard error and a non-zero exit.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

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

// Parses "ADDR:PORT" (an IPv4 address, "[IPv6]" or "localhost"). False with error set.
bool ParseListenAddress(const std::string& text, asio::ip::tcp::endpoint& endpoint,
                        std::string& error) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    error = "--listen wants ADDR:PORT, got \"" + text + "\"";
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
    error = "--listen wants ADDR:PORT with a numeric address and a port up to 65535, got \"" +
            text + "\"";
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

int Fail(const std::string& message) {
  fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return 1;
}

int Main(int argc, char** argv) {
  HostConfig config;
  std::string listen = "127.0.0.1:8080";
  bool check = false;
  bool requirePrimary = false;
  CLI::App app{"Serves one extension module over HTTP/1.1.", kProgram};
  // A repeated option takes its last value, so a script's defaults can be overridden.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.set_version_flag("--version", std::string(kProgram) + " " + BRAMBLEWICK_HOST_VERSION);
  app.add_option("--module", config.modulePath,
                 "extension module to load (default: Bramblewick.so beside this program)");
  app.add_option("--listen", listen, "address and port to listen on")->capture_default_str();
  app.add_option("--threads", config.threads, "request threads")
      ->check(CLI::Range(1u, 4096u))
      ->capture_default_str();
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
  app.add_option("--next-request-wait", config.nextRequestWaitMicroseconds,
                 "microseconds a request thread waits for a keep-alive client's next request "
                 "and serves it itself (0: every connection goes back to the event loop)")
      ->check(CLI::Range(0u, 60000000u))
      ->capture_default_str();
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

  std::string error;
  if (!ParseListenAddress(listen, config.endpoint, error)) return Fail(error);
  if (config.modulePath.empty()) config.modulePath = DefaultModulePath();
  signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write must fail with EFBIG (a short spool file, a refused chunked
  // body), not end the whole process.
  signal(SIGXFSZ, SIG_IGN);
  // The module holds each response body whole in one block, often a megabyte or so. Above
  // glibc's default threshold every such block is a fresh mmap, faulted in page by page and
  // unmapped again after the request; keeping them in the heap lets blocks be reused, with
  // free memory above 4 MiB still handed back.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);

  LoadedModule module;
  if (!LoadModule(config.modulePath, module, error)) return Fail(error);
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
  HostServer server(config);
  if (!server.Bind(error))
    return Fail("cannot listen on " + EndpointText(config.endpoint) + ": " + error);
  if (!OpenAccessLog(config.accessLog, error)) return Fail(error);
  if (!module.getExtensionVersion(&info)) {
    module.terminateExtension(1);
    CloseAccessLog();
    return Fail("module " + module.path +
                " refused to start (GetExtensionVersion returned FALSE); check its settings file " +
                settingsFile);
  }
  printf("%s: listening on %s, module %s (%s)%s\n", kProgram,
         EndpointText(server.LocalEndpoint()).c_str(), module.path.c_str(),
         Description(info).c_str(), limitNote.c_str());
  fflush(stdout);

  bool drained = server.Run(module);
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
