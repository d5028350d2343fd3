// Starts bramblewick-host with a module and settings file, learns its port from the start line,
// and sets up the whole system of WebDAV servers around it.
#include "support/host_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

namespace bramblewick::test {

namespace {

// Launches the host program as a child whose output goes to a file in a temp dir, and polls that
// file to find out which port it got. A failed step in the constructor returns early and leaves
// the port at 0, which is what running() tests and what Diagnostics() turns into text. WholeSystem
// builds on this: it starts the host only once three servers are up, then judges the run from
// outside through the primary's access log, the activity log and the spool tree. The 20 s limit
// applies to each wait separately.
constexpr auto kStartLimit = std::chrono::seconds(20);

// Fits element text and double-quoted attribute values, the two places SettingsXml puts its
// strings. Working one input character at a time means the ampersand of an entity just written is
// never escaped again.
std::string XmlEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '&') {
      escaped += "&amp;";
    } else if (c == '<') {
      escaped += "&lt;";
    } else if (c == '"') {
      escaped += "&quot;";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string HostProgram() { return std::string(BinaryDir()) + "/bramblewick-host"; }

std::string SettingsXml(const std::vector<std::string>& servers, const std::string& spoolDirectory,
                        const std::string& logDirectory, unsigned queueCapacity) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Bramblewick>\n";
  xml += "  <Queue Capacity=\"" + std::to_string(queueCapacity) + "\"/>\n";
  for (const std::string& server : servers) {
    xml += "  <Proxy Server=\"" + XmlEscaped(server) + "\"/>\n";
  }
  xml += "  <QueueBuf>" + XmlEscaped(spoolDirectory) + "</QueueBuf>\n";
  if (!logDirectory.empty()) xml += "  <LogDir>" + XmlEscaped(logDirectory) + "</LogDir>\n";
  xml += "</Bramblewick>\n";
  return xml;
}

HostProcess::HostProcess(const HostLaunch& launch, const std::vector<std::string>& launcher) {
  std::string module = launch.module;
  // A module named by the caller is loaded where it lies, and launch.settingsXml is then not used.
  if (module.empty()) {
    module = dir_.File("Bramblewick.so");
    std::error_code error;
    std::filesystem::copy_file(ModuleFile(), module, error);
    if (error || !WriteFile(dir_.File("Bramblewick.setting"), launch.settingsXml)) return;
  }
  std::vector<std::string> argv = launcher;
  // The launcher's words stay in front, so it is the launcher that executes the host. Port 0 asks
  // the system for a free port, which only the start line reveals.
  for (const std::string& word : {HostProgram(), std::string("--module"), module,
                                  std::string("--listen"), std::string("127.0.0.1:0")}) {
    argv.push_back(word);
  }
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  if (!process_.Start(argv,
                      ChildOptions{dir_.File("host-output.log"), "", "", launch.environment})) {
    return;
  }
  static const std::regex kListening(R"(listening on 127\.0\.0\.1:([0-9]+))");
  int port = 0;
  // The wait also ends when the child dies, so a host that fails at start-up does not use up the
  // whole limit.
  WaitUntil(
      [&] {
        std::smatch match;
        std::string output = Output();
        if (std::regex_search(output, match, kListening)) port = std::stoi(match[1].str());
        return port != 0 || !process_.Running();
      },
      kStartLimit);
  // With a launcher the port may lie in another network namespace, so the printed number is taken
  // without a connection attempt.
  if (port != 0 &&
      (!launcher.empty() || WaitUntil([&] { return CanConnect(port); }, kStartLimit))) {
    port_ = port;
  }
}

std::string HostProcess::Output() const { return ReadFile(dir_.File("host-output.log")); }

HostRun RunHostToEnd(const std::vector<std::string>& args,
                     const std::vector<std::string>& environment) {
  TempDir dir;
  HostRun run;
  std::vector<std::string> argv = {HostProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess process;
  // A failed start returns the defaults: exit code -1 and two empty texts.
  if (!process.Start(argv, ChildOptions{dir.File("stdout"), dir.File("stderr"), "", environment})) {
    return run;
  }
  run.exitCode = process.WaitForExit(kStartLimit);
  // The result of Stop() is dropped so that exitCode stays -1 and still tells of the time-out.
  // Stopping comes before the files are read, so the output no longer grows.
  if (run.exitCode == -1) process.Stop();
  run.out = ReadFile(dir.File("stdout"));
  run.err = ReadFile(dir.File("stderr"));
  return run;
}

WholeSystem::WholeSystem(std::vector<std::string> extraHostArgs) {
  std::error_code error;
  std::filesystem::create_directories(SpoolDirectory(), error);
  std::filesystem::create_directories(LogDirectory(), error);
  // The servers are members, constructed before this body runs, so they can be asked here. If one
  // is down, host stays null, which is why ready() and Diagnostics() test the pointer first.
  if (!primary.running() || !mirror1.running() || !mirror2.running()) return;
  host = std::make_unique<HostProcess>(
      SettingsXml({primary.Address(), mirror1.Address(), mirror2.Address()}, SpoolDirectory(),
                  LogDirectory()),
      std::move(extraHostArgs));
}

bool WholeSystem::ready() const {
  return primary.running() && mirror1.running() && mirror2.running() && host && host->running();
}

std::string WholeSystem::Diagnostics() const {
  std::string text;
  for (const WebDavServer* server : {&primary, &mirror1, &mirror2}) {
    if (!server->running()) text += "WebDAV server: " + server->Diagnostics() + "\n";
  }
  if (!FileExists(HostProgram())) {
    text += HostProgram() + " is not built\n";
  } else if (host && !host->running()) {
    text += "host (" + HostProgram() + ") did not start: " + host->Output() + "\n";
  }
  return text;
}

void WholeSystem::ExpectCleanHostExit() {
  // running() only says that a port was learnt at start-up. A host that crashed since then
  // therefore still reaches the check of its exit status.
  if (!host || !host->running()) return;
  EXPECT_EQ(host->Stop(), 0) << "host output:\n" << host->Output();
}

void WholeSystem::ExpectRefusedRequestsNeverReachedThePrimary(
    const std::vector<std::string>& absent) {
  // This request is a marker: once its line is in the access log, the searches for absent
  // fragments cannot pass merely because nothing was logged yet.
  auto good = Exchange(host->port(), "GET /good HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->status, 404);
  const std::string accessLog = primary.SyncedAccessLog();
  ASSERT_NE(accessLog, "") << "the primary's access log never showed the marker request";
  EXPECT_NE(accessLog.find("\"GET /good "), std::string::npos) << accessLog;
  for (const std::string& fragment : absent) {
    EXPECT_EQ(accessLog.find(fragment), std::string::npos) << fragment << " in\n" << accessLog;
  }
  // A replay would show within the worker's 100 ms poll.
  SleepMilliseconds(300);
  EXPECT_EQ(ActivityLog(), "");
  EXPECT_TRUE(ReadTree(SpoolDirectory()).empty());
  ExpectCleanHostExit();
}

std::string WholeSystem::ActivityLog() const { return ReadActivityLog(LogDirectory()); }

bool WholeSystem::WaitForReplays(int count, std::chrono::milliseconds limit) {
  // Each poll reads and counts the whole log again. The spaces around the address keep one ending
  // in port 4000 from matching one ending in 40001, and only lines with status 201 count.
  return WaitUntil(
      [&] {
        std::string log = ActivityLog();
        return CountOccurrences(log, " 201 " + mirror1.Address() + " ") >= count &&
               CountOccurrences(log, " 201 " + mirror2.Address() + " ") >= count;
      },
      limit);
}

std::string ReadActivityLog(const std::string& logDirectory) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code overloads keep a missing directory from throwing: the loop does not run and the
  // text comes back empty, the same as no activity.
  for (auto it = std::filesystem::directory_iterator(logDirectory, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (it->path().extension() == ".log") names.push_back(it->path().string());
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += ReadFile(name);
  return text;
}

int CountOccurrences(const std::string& text, const std::string& needle) {
  // An empty needle would be found at the same position for ever, since the next search starts
  // needle.size() further on. For other needles that step means matches do not overlap: "aa"
  // counts once in "aaa".
  if (needle.empty()) return 0;
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace bramblewick::test
