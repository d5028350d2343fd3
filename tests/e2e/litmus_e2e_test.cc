// The litmus WebDAV suites basic, copymove, props and http, run through the host, pass every test
// they pass against a plain WebDAV server of the same kind, and once the writes are replayed
// both mirrors equal the primary, over HTTP and over HTTPS. The locks suite is left out: LOCK is
// refused by design.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "support/host_process.h"
#include "support/test_certificates.h"
#include "support/webdav_server.h"

namespace bramblewick::test {
namespace {

constexpr const char* kSuites[] = {"basic", "copymove", "props", "http"};
constexpr const char* kLitmusPrograms = "/usr/libexec/litmus";
constexpr const char* kLitmusHtdocs = "/usr/share/litmus/htdocs";
constexpr auto kSuiteLimit = std::chrono::seconds(120);

// "suite NN.name" to "pass", "FAIL", "SKIPPED" or "WARNING", for one run of every suite against
// url. The output shows each test line twice without a terminal; the last verdict counts.
std::map<std::string, std::string> RunLitmus(const std::string& url, const TempDir& work,
                                             std::string& output) {
  std::map<std::string, std::string> results;
  static const std::regex kResult(R"(([0-9]+)\. ([A-Za-z0-9_]+)\.* (pass|FAIL|SKIPPED|WARNING))");
  for (const char* suite : kSuites) {
    const std::string log = work.File(std::string("litmus-") + suite + ".out");
    ChildProcess litmus;
    if (!litmus.Start({std::string(kLitmusPrograms) + "/" + suite, "--htdocs", kLitmusHtdocs, url},
                      log, work.path())) {
      output += std::string("could not start litmus ") + suite + "\n";
      continue;
    }
    if (!WaitUntil([&] { return !litmus.Running(); }, kSuiteLimit)) {
      output += std::string("litmus ") + suite + " ran out of time\n";
    }
    litmus.Stop();
    std::string text = ReadFile(log);
    output += text;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::string verdict, name;
      for (std::sregex_iterator it(line.begin(), line.end(), kResult), end; it != end; ++it) {
        name = std::string(suite) + " " + (*it)[1].str() + "." + (*it)[2].str();
        verdict = (*it)[3].str();
      }
      if (!name.empty()) results[name] = verdict;
    }
  }
  return results;
}

// How many requests with a write method the access log holds.
int CountWrites(const std::string& accessLog) {
  int count = 0;
  for (const char* method : {"PUT", "MOVE", "COPY", "DELETE", "PROPPATCH", "MKCOL", "MKCOPY"}) {
    count += CountOccurrences(accessLog, std::string("\"") + method + " ");
  }
  return count;
}

// Through the host over plain HTTP, and over HTTPS (litmus does not check the certificate).
class LitmusE2e : public ::testing::TestWithParam<bool> {};

TEST_P(LitmusE2e, PassesThroughTheHostWhatItPassesDirectlyAndMirrorsFollow) {
  ASSERT_TRUE(std::filesystem::exists(std::string(kLitmusPrograms) + "/basic"))
      << "litmus is not installed (scripts/setup installs it)";
  const bool https = GetParam();
  TestCertificates certificates;
  std::vector<std::string> hostArgs;
  if (https) {
    ASSERT_TRUE(certificates.ok()) << certificates.failure();
    certificates.Server("host", "IP:127.0.0.1");
    hostArgs = {"--tls-cert", certificates.Path("host.crt"), "--tls-key",
                certificates.Path("host.key")};
  }
  WholeSystem system(hostArgs);
  ASSERT_TRUE(system.ready()) << system.Diagnostics();
  WebDavServer reference;
  ASSERT_TRUE(reference.running()) << reference.Diagnostics();
  // litmus works below an existing collection.
  for (const std::string& root :
       {system.primary.root(), system.mirror1.root(), system.mirror2.root(), reference.root()}) {
    ASSERT_TRUE(std::filesystem::create_directories(root + "/litmus"));
  }

  TempDir directWork, relayedWork;
  std::string directOutput, relayedOutput;
  auto direct = RunLitmus("http://" + reference.Address() + "/litmus/", directWork, directOutput);
  auto relayed = RunLitmus((https ? "https://" : "http://") + system.host->Address() + "/litmus/",
                           relayedWork, relayedOutput);
  ASSERT_GT(direct.size(), 40u) << directOutput;

  int passedDirectly = 0;
  for (const auto& [name, verdict] : direct) {
    if (verdict != "pass") continue;
    ++passedDirectly;
    // litmus runs its 100-continue test on a raw socket, never over TLS.
    if (https && name == "http 2.expect100" && relayed[name] == "SKIPPED") continue;
    EXPECT_EQ(relayed[name], "pass") << name << "\n--- through the host:\n" << relayedOutput;
  }
  EXPECT_GT(passedDirectly, 40);

  // Every write the primary saw is replayed to both mirrors before the trees are compared.
  const std::string accessLog = system.primary.SyncedAccessLog();
  ASSERT_NE(accessLog, "");
  const int writes = CountWrites(accessLog);
  EXPECT_GT(writes, 20);
  ASSERT_TRUE(system.WaitForReplays(writes, std::chrono::seconds(120)))
      << writes << " writes; activity log:\n"
      << system.ActivityLog();
  const auto primaryTree = ReadTree(system.primary.root());
  EXPECT_EQ(TreeDifference(primaryTree, ReadTree(system.mirror1.root())), "");
  EXPECT_EQ(TreeDifference(primaryTree, ReadTree(system.mirror2.root())), "");
  system.ExpectCleanHostExit();
}

INSTANTIATE_TEST_SUITE_P(Scheme, LitmusE2e, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Https" : "Http";
                         });

}  // namespace
}  // namespace bramblewick::test
