// bramblewick-sync: compares the mirrors named in the module's settings file with the primary
// (verify), read-only, or asks the running host for a mirror's resync (resync, recorded in the
// journal). It reads the settings file the module would read (or --settings FILE), logs in with
// the Credentials file's lines, prints one line per difference and a summary, and exits 0 when
// every mirror equals the primary, 1 when one differs, 2 when it could not compare.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/module_loader.h"
#include "journal/journal.h"
#include "settings/settings.h"
#include "sync/compare.h"
#include "sync/tree.h"
#include "upstream/connection_pool.h"

namespace bramblewick {
namespace {

constexpr char kProgram[] = "bramblewick-sync";
constexpr int kEqual = 0;
constexpr int kDifferent = 1;
constexpr int kCouldNotCompare = 2;
constexpr uint32_t kKeptConnections = 4;
constexpr uint32_t kKeptSeconds = 15;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// The settings file the host's default module reads (beside this program, or installed in
// ../lib/bramblewick).
std::string DefaultSettingsPath() { return SettingsFileFor(DefaultModulePath()); }

// A path as printed: control bytes percent-encoded, so a line is always one difference.
std::string Printable(const std::string& path, bool collection) {
  std::string text;
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '%') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      text += escaped;
    } else {
      text += c;
    }
  }
  if (collection && text != "/") text += '/';
  return text;
}

// One line on standard error, rewritten in place at most five times a second, while a walk or
// a compare of bytes runs on a terminal.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled) {}
  ~Progress() { Clear(); }
  // For a walk: the paths seen so far and the collection being read.
  WalkProgress Walk(const std::string& server) {
    if (!enabled_) return nullptr;
    return [this, server](const std::string& path, size_t seen) {
      Show("walking " + server + ": " + std::to_string(seen) + " paths, " + path);
    };
  }
  // For a compare of bytes: the files compared so far and the one being read.
  WalkProgress Compare(const std::string& server) {
    if (!enabled_) return nullptr;
    return [this, server, files = size_t{0}](const std::string& path, size_t) mutable {
      Show("comparing bytes with " + server + ": " + std::to_string(++files) + " files, " + path);
    };
  }
  void Clear() {
    if (!shown_) return;
    std::fprintf(stderr, "\r%79s\r", "");
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  void Show(std::string line) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < kProgressInterval) return;
    last_ = now;
    if (line.size() > 78) line = line.substr(0, 75) + "...";
    std::fprintf(stderr, "\r%-79s", line.c_str());
    std::fflush(stderr);
    shown_ = true;
  }

  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

DavServer MakeServer(const Settings& settings, uint32_t index, ConnectionPool* pool) {
  DavServer server;
  server.entry = settings.servers[index];
  server.pool = pool;
  const ServerLogin& login = settings.logins[index];
  if (login.user[0] != '\0') server.auth = ServerAuth(login.user, login.password);
  return server;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  return kCouldNotCompare;
}

struct VerifyRequest {
  std::string settingsPath;
  std::string mirror;
  bool content = false;
};

// Compares one mirror with the primary's walked tree and prints its differences and summary.
// Returns kEqual, kDifferent or kCouldNotCompare (the cause printed).
int VerifyMirror(DavServer& primary, const DavTree& primaryTree, DavServer& mirror,
                 const CompareOptions& options, Progress& progress) {
  DavTree mirrorTree;
  std::vector<Difference> differences;
  std::string error;
  CompareOptions withProgress = options;
  withProgress.progress = progress.Compare(mirror.entry);
  bool compared =
      WalkTree(mirror, options.rootPath, &mirrorTree, &error, progress.Walk(mirror.entry)) &&
      CompareTrees(primary, primaryTree, mirror, mirrorTree, withProgress, &differences, &error);
  progress.Clear();
  if (!compared) return Fail("cannot compare mirror " + mirror.entry + ": " + error);
  // Writes may be passing while the walk runs: a path counts only as it is when read again.
  size_t reported = 0;
  size_t counts[kDifferenceKinds] = {};
  std::vector<Difference> still;
  for (size_t at = 0; at < differences.size(); ++at) {
    const std::string& path = differences[at].path;
    while (at + 1 < differences.size() && differences[at + 1].path == path) ++at;
    if (!RecheckPath(primary, mirror, options, path, &still, &error)) {
      return Fail("cannot compare mirror " + mirror.entry + ": " + error);
    }
    for (const Difference& difference : still) {
      std::printf("%s %s %s\n", mirror.entry.c_str(), DifferenceName(difference.kind),
                  Printable(difference.path, difference.collection).c_str());
      ++counts[static_cast<int>(difference.kind)];
      ++reported;
    }
  }
  std::string what =
      options.content ? "paths, sizes, properties and bytes" : "paths, sizes and properties";
  if (reported == 0) {
    std::printf("%s equals the primary %s: %zu paths compared (%s)\n", mirror.entry.c_str(),
                primary.entry.c_str(), primaryTree.size(), what.c_str());
    std::fflush(stdout);
    return kEqual;
  }
  std::string breakdown;
  for (int kind = 0; kind < kDifferenceKinds; ++kind) {
    if (counts[kind] == 0) continue;
    if (!breakdown.empty()) breakdown += ", ";
    breakdown +=
        std::to_string(counts[kind]) + " " + DifferenceName(static_cast<DifferenceKind>(kind));
  }
  std::printf("%s differs from the primary %s: %zu differences (%s) in %zu paths (%s)\n",
              mirror.entry.c_str(), primary.entry.c_str(), reported, breakdown.c_str(),
              primaryTree.size(), what.c_str());
  std::fflush(stdout);
  return kDifferent;
}

int Verify(const VerifyRequest& request) {
  auto settings = std::make_unique<Settings>(InitialSettings());
  ErrorText cause;
  if (LoadSettings(request.settingsPath.c_str(), settings.get(), &cause) != kSOk) {
    return Fail("settings file " + request.settingsPath + ": " + cause.text);
  }
  if (settings->servers[0][0] == '\0') {
    return Fail("settings file " + request.settingsPath + " names no primary (Proxy Server)");
  }
  std::vector<uint32_t> mirrors;
  for (uint32_t index = 1; index < kServerCount && settings->servers[index][0] != '\0'; ++index) {
    if (request.mirror.empty() || SameServerEntry(request.mirror, settings->servers[index])) {
      mirrors.push_back(index);
    }
  }
  if (mirrors.empty()) {
    return Fail(request.mirror.empty()
                    ? "settings file " + request.settingsPath + " names no mirror"
                    : "mirror " + request.mirror + " is not among the mirrors of " +
                          request.settingsPath);
  }
  ConnectionPool pool(kKeptConnections, kKeptSeconds);
  Progress progress(isatty(STDERR_FILENO) == 1);
  DavServer primary = MakeServer(*settings, 0, &pool);
  CompareOptions options;
  options.content = request.content;
  DavTree primaryTree;
  std::string error;
  if (!WalkTree(primary, options.rootPath, &primaryTree, &error, progress.Walk(primary.entry))) {
    progress.Clear();
    return Fail("cannot read the primary: " + error);
  }
  int result = kEqual;
  for (uint32_t index : mirrors) {
    DavServer mirror = MakeServer(*settings, index, &pool);
    int outcome = VerifyMirror(primary, primaryTree, mirror, options, progress);
    // Could not compare outweighs a difference.
    if (outcome > result) result = outcome;
  }
  return result;
}

// Records a resync request for one mirror in the journal the settings name. 0 when recorded.
int RequestResync(const std::string& settingsPath, const std::string& mirror) {
  auto settings = std::make_unique<Settings>(InitialSettings());
  ErrorText cause;
  if (LoadSettings(settingsPath.c_str(), settings.get(), &cause) != kSOk) {
    return Fail("settings file " + settingsPath + ": " + cause.text);
  }
  if (settings->journalDirectory[0] == '\0' && settings->journalDatabase[0] == '\0') {
    return Fail("settings file " + settingsPath + " has no Journal: a resync needs one");
  }
  for (uint32_t index = 1; index < kServerCount && settings->servers[index][0] != '\0'; ++index) {
    if (!SameServerEntry(mirror, settings->servers[index])) continue;
    // The journal knows a mirror by its entry as configured.
    if (RecordResyncRequest(settings->journalDirectory, settings->journalDatabase,
                            settings->servers[index], &cause) != JournalResult::kOk) {
      return Fail(cause.text);
    }
    std::printf(
        "resync of %s asked for: the running host begins it within seconds (a stopped"
        " one at its next start)\n",
        settings->servers[index]);
    return kEqual;
  }
  return Fail("mirror " + mirror + " is not among the mirrors of " + settingsPath);
}

int Main(int argc, char** argv) {
  CLI::App app{"Compares the mirrors of a Bramblewick relay with its primary server.", kProgram};
  app.require_subcommand(1);
  // --settings is accepted after the subcommand too.
  app.fallthrough();
  VerifyRequest request;
  app.add_option("--settings", request.settingsPath,
                 "settings file (default: " + DefaultSettingsPath() + ")");
  CLI::App* verify = app.add_subcommand(
      "verify",
      "compare each mirror with the primary, read-only: one line per difference, then a "
      "summary; exit 0 when equal, 1 when not, 2 when the compare failed");
  verify->add_option("--mirror", request.mirror, "compare only this mirror (HOST:PORT)");
  verify->add_flag("--content", request.content,
                   "compare the bytes of files too (both sides read whole)");
  std::string resyncMirror;
  CLI::App* resync =
      app.add_subcommand("resync",
                         "ask the host to make a mirror equal the primary (recorded in the "
                         "journal; taken up within seconds, or at the host's next start)");
  resync->add_option("mirror", resyncMirror, "HOST:PORT")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, e.what());
    return kCouldNotCompare;
  }
  if (request.settingsPath.empty()) request.settingsPath = DefaultSettingsPath();
  if (resync->parsed()) return RequestResync(request.settingsPath, resyncMirror);
  return Verify(request);
}

}  // namespace
}  // namespace bramblewick

int main(int argc, char** argv) { return bramblewick::Main(argc, argv); }
