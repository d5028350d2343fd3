// The litmus WebDAV suites basic, copymove, props and http, run through the host, pass every test
// they pass against a plain WebDAV server of the same kind, and once the writes are replayed
// both mirrors equal the primary, over HTTP and over HTTPS. The locks suite, which needs
// <Locks>relay</Locks>, runs in locks_e2e_test.cc.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/host_process.h"
#include "support/litmus.h"
#include "support/test_certificates.h"
#include "support/webdav_server.h"

namespace bramblewick::test {
namespace {

const std::vector<std::string> kSuites = {"basic", "copymove", "props", "http"};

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
  auto direct =
      RunLitmus(kSuites, "http://" + reference.Address() + "/litmus/", directWork, directOutput);
  auto relayed =
      RunLitmus(kSuites, (https ? "https://" : "http://") + system.host->Address() + "/litmus/",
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
