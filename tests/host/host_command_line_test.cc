// The host's command line: --version, --help, --check, --require-primary, and the one-line
// errors for every way a start can fail.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "host/test_modules.h"

namespace bramblewick::test {
namespace {

// Counts newline characters, so text after the last newline is not counted: "a\nb" gives 1 and "a"
// gives 0. An expected count of 1 therefore also demands that the line is terminated.
size_t LineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(HostCommandLine, VersionAndHelpExitZero) {
  HostRun version = RunHostToEnd({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "bramblewick-host 7.5\n");
  HostRun help = RunHostToEnd({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  // Only the presence of each name is checked, not its description. A new option has to be added
  // here to be covered.
  for (const char* option :
       {"--module", "--listen", "--threads", "--access-log", "--max-body-bytes", "--idle-timeout",
        "--drain-timeout", "--check", "--require-primary"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
}

TEST(HostCommandLine, CheckSaysWhetherTheModuleWouldStart) {
  TempDir dir;
  // The path reaches the module through the environment variable below, and the file's content
  // later shows which entry points ran.
  std::string marker = dir.File("marker");
  HostRun good = RunHostToEnd({"--check", "--module", TestModule("echo_module")},
                              {"HOST_TEST_MARKER=" + marker});
  EXPECT_EQ(good.exitCode, 0) << good.err;
  EXPECT_EQ(LineCount(good.out), 1u) << good.out;
  EXPECT_NE(good.out.find("would start (echo test module 1.0)"), std::string::npos) << good.out;
  // The exact content shows that the check really starts the module and also terminates it, once
  // each and in that order.
  EXPECT_EQ(ReadFile(marker), "start\nterminate\n");

  HostRun bad = RunHostToEnd({"--check", "--module", TestModule("fail_module")});
  // A failed check is still an answer: it goes to standard output as one line, and only the exit
  // code turns to 1.
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(LineCount(bad.out), 1u) << bad.out;
  EXPECT_NE(bad.out.find("would not start"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find(std::string(BinaryDir()) + "/host_test_modules/fail_module.setting"),
            std::string::npos)
      << bad.out;
}

TEST(HostCommandLine, RequirePrimaryRefusesASettingsFileThatNamesNoPrimary) {
  // A copy of the echo module, so that its settings file lies in a directory of its own.
  TempDir dir;
  std::string module = dir.File("echo_module.so");
  std::filesystem::copy_file(TestModule("echo_module"), module);
  // The settings file has the module's name with .so replaced by .setting and lies beside it,
  // which is why the module is copied to a folder the test may write to.
  std::string settingsFile = dir.File("echo_module.setting");
  struct Case {
    const char* name;
    const char* settings;  // null: no settings file
    bool starts;
  };
  // A file that is missing or cannot be parsed is not refused; the option acts only on one that
  // parses. There the first Proxy directly under the root decides, so a good second one does not
  // make up for an empty first.
  const Case cases[] = {
      {"no file: left to the module", nullptr, true},
      {"not XML: left to the module", "<S><Proxy", true},
      {"primary", "<S><Proxy Server=\"127.0.0.1:1\"/></S>", true},
      {"no Proxy", "<S><LogDir>/tmp</LogDir></S>", false},
      {"commented out", "<S><!-- <Proxy Server=\"127.0.0.1:1\"/> --></S>", false},
      {"first Proxy empty", "<S><Proxy Server=\"\"/><Proxy Server=\"127.0.0.1:1\"/></S>", false},
      {"first Proxy without Server", "<S><Proxy/><Proxy Server=\"127.0.0.1:1\"/></S>", false},
      {"nested Proxy", "<S><G><Proxy Server=\"127.0.0.1:1\"/></G></S>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote, so that a null case really has no file. Removing a file
    // that does not exist is not an error.
    std::filesystem::remove(settingsFile);
    if (c.settings != nullptr) {
      ASSERT_TRUE(WriteFile(settingsFile, c.settings));
    }
    HostRun checked = RunHostToEnd({"--check", "--require-primary", "--module", module});
    EXPECT_EQ(checked.exitCode, c.starts ? 0 : 1) << checked.out << checked.err;
    EXPECT_EQ(LineCount(checked.out), 1u) << checked.out;
    if (!c.starts) {
      EXPECT_NE(checked.out.find("would not start: settings file " + settingsFile +
                                 " names no primary server"),
                std::string::npos)
          << checked.out;
      // Without the option the module runs as before, relaying nowhere.
      EXPECT_EQ(RunHostToEnd({"--check", "--module", module}).exitCode, 0);
    }
  }

  // This run uses the settings file left by the last case, the nested Proxy. The table has to end
  // with a case that is refused, or the host would start here and not exit by itself.
  HostRun started =
      RunHostToEnd({"--require-primary", "--module", module, "--listen", "127.0.0.1:0"});
  EXPECT_EQ(started.exitCode, 1);
  // Without --check the same finding goes to standard error, and standard output stays empty.
  EXPECT_EQ(started.out, "");
  EXPECT_EQ(LineCount(started.err), 1u) << started.err;
  EXPECT_NE(started.err.find("not started: settings file " + settingsFile + " names no primary"),
            std::string::npos)
      << started.err;
}

TEST(HostCommandLine, FailedStartsGiveOneLineAndNonZeroExit) {
  // A port that is taken for as long as the case runs.
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed address, so the system picks a free one, and getsockname
  // below fills in which.
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t size = sizeof address;
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size);
  std::string takenAddress = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  // The arguments of one run and the texts that must all appear in its standard error.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> saying;
  };
  std::string echo = TestModule("echo_module");
  std::string missing = std::string(BinaryDir()) + "/host_test_modules/missing.so";
  // Where an address is given besides the one under test, port 0 keeps a port clash from being the
  // cause. The last two --listen values lack a port and use a host name instead of a numeric
  // address; both get the same message.
  const Case cases[] = {
      {{"--module", missing}, {"cannot load module " + missing, "No such file"}},
      {{"--module", TestModule("noexport_module")}, {"does not export TerminateExtension"}},
      {{"--module", TestModule("fail_module"), "--listen", "127.0.0.1:0"},
       {"refused to start", "fail_module.setting"}},
      {{"--module", echo, "--listen", takenAddress},
       {"cannot listen: bind " + takenAddress + ": Address already in use"}},
      {{"--module", echo, "--listen", "127.0.0.1"}, {"--listen wants ADDR:PORT"}},
      {{"--module", echo, "--listen", "example.invalid:80"}, {"--listen wants ADDR:PORT"}},
      {{"--module", echo, "--threads", "0"}, {"--threads"}},
      {{"--module", echo, "--no-such-option"}, {"no-such-option"}},
  };
  for (const Case& c : cases) {
    HostRun run = RunHostToEnd(c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_NE(run.exitCode, 0);
    // A process exit code lies between 0 and 255, so -1 cannot be one the host returned and must
    // not pass as a mere non-zero.
    EXPECT_NE(run.exitCode, -1);
    // One line exactly, so a failure may not be reported a second time by an outer layer.
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    EXPECT_EQ(run.out, "");
    for (const std::string& text : c.saying) {
      EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
    }
  }
  // The socket has to stay open until the loop is over, or the case with the taken address could
  // bind and the host would run on.
  close(taken);
}

}  // namespace
}  // namespace bramblewick::test
