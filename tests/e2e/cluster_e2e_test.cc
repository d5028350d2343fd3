// Two hosts on one PostgreSQL journal in front of one primary and two mirrors: clients spread
// over both hosts (same-path writes included) leave both mirrors equal to the primary; the host
// that replays the mirrors killed mid-burst hands them to the other within the lease time; the
// database restarted mid-burst refuses new writes with 503 and Retry-After while writes already
// at the primary wait for it, and the hosts say when it went and when it came back.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/host_process.h"
#include "support/http_client.h"
#include "support/pg_cluster.h"
#include "support/webdav_server.h"

namespace bramblewick::test {
namespace {

std::string Put(const std::string& path, const std::string& body) {
  return "PUT " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class ClusterE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PgCluster::Available()) GTEST_SKIP() << "PostgreSQL 15 is not installed";
    std::string why;
    ASSERT_TRUE(cluster_.Start(&why)) << why;
    ASSERT_TRUE(cluster_.CreateDatabase("bramblewick", &why)) << why;
    ASSERT_TRUE(primary_.running() && mirror1_.running() && mirror2_.running());
  }

  // A host on the shared journal, with a spool, log and metrics of its own.
  std::unique_ptr<HostProcess> StartHost(const std::string& name) {
    std::filesystem::create_directories(work_.File(name + "/spool"));
    std::string xml = SettingsXml({primary_.Address(), mirror1_.Address(), mirror2_.Address()},
                                  work_.File(name + "/spool"), work_.File(name + "/log"));
    std::filesystem::create_directories(work_.File(name + "/metrics"));
    xml.insert(xml.rfind("</Bramblewick>"),
               "  <Journal RetryMax=\"1\" Database=\"" + cluster_.ConnectionString("bramblewick") +
                   "\"/>\n  <Metrics>" + work_.File(name + "/metrics") + "</Metrics>\n");
    auto host = std::make_unique<HostProcess>(xml);
    EXPECT_TRUE(host->running()) << host->Output();
    return host;
  }

  // PUT through `host`, the status (0: no answer).
  static int Status(const HostProcess& host, const std::string& path, const std::string& body) {
    auto response = Exchange(host.port(), Put(path, body), "PUT");
    return response ? response->status : 0;
  }

  // Clients writing as fast as they can through the hosts, in turn, until `stop` or `count`
  // writes each: a file of their own per write, and one path they all share. A write answered
  // with anything but success is sent again, as a client does, until it succeeds (bounded).
  void Burst(const std::vector<HostProcess*>& hosts, int clients, int count,
             std::atomic<bool>* stop, std::atomic<int>* refused) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < count && !stop->load(); ++i) {
          for (const std::string& path :
               {"/c" + std::to_string(c) + "-" + std::to_string(i) + ".txt",
                std::string("/same.txt")}) {
            std::string body = "client " + std::to_string(c) + " write " + std::to_string(i);
            for (int attempt = 0; attempt < 200; ++attempt) {
              HostProcess* host = hosts[(c + i + attempt) % hosts.size()];
              if (!host->Alive()) continue;
              int status = Status(*host, path, body);
              if (status == 201 || status == 204) break;
              ++*refused;
              SleepMilliseconds(50);
            }
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }

  // Host `name`'s bramblewick_mirror_worker_here for mirror 1 ("" before its first write).
  std::string WorkerHere(const std::string& name) {
    std::string text = ReadFile(work_.File(name + "/metrics/bramblewick.prom"));
    std::string sample = "bramblewick_mirror_worker_here{mirror=\"" + mirror1_.Address() + "\"} ";
    size_t at = text.find(sample);
    return at == std::string::npos ? "" : text.substr(at + sample.size(), 1);
  }

  bool MirrorsMatchPrimary(std::chrono::seconds limit) {
    return WaitUntil(
        [&] {
          auto expected = ReadTree(primary_.root());
          return ReadTree(mirror1_.root()) == expected && ReadTree(mirror2_.root()) == expected;
        },
        limit);
  }
  std::string Difference() {
    auto expected = ReadTree(primary_.root());
    return TreeDifference(expected, ReadTree(mirror1_.root())) +
           TreeDifference(expected, ReadTree(mirror2_.root()));
  }

  TempDir work_;
  PgCluster cluster_;
  WebDavServer primary_;
  WebDavServer mirror1_;
  WebDavServer mirror2_;
};

TEST_F(ClusterE2e, ClientsSpreadOverTwoHostsLeaveBothMirrorsEqualToThePrimary) {
  auto a = StartHost("a");
  auto b = StartHost("b");
  ASSERT_TRUE(a->running() && b->running());
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  Burst({a.get(), b.get()}, 6, 25, &stop, &refused);
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(MirrorsMatchPrimary(std::chrono::seconds(30))) << Difference();
  EXPECT_EQ(ReadTree(primary_.root()).size(), 6u * 25u + 1u);
  EXPECT_EQ(a->Stop(), 0) << a->Output();
  EXPECT_EQ(b->Stop(), 0) << b->Output();
}

TEST_F(ClusterE2e, KilledReplayerIsTakenOverWithinTheLeaseTime) {
  auto a = StartHost("a");  // first: it takes both mirrors' leases
  ASSERT_TRUE(a->running());
  auto b = StartHost("b");
  ASSERT_TRUE(b->running());
  ASSERT_TRUE(WaitUntil([&] { return WorkerHere("a") == "1" && WorkerHere("b") == "0"; }));
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread burst([&] { Burst({b.get()}, 4, 40, &stop, &refused); });
  SleepMilliseconds(500);
  ASSERT_EQ(kill(a->pid(), SIGKILL), 0);
  a->WaitForExit(std::chrono::seconds(5));
  const auto killed = std::chrono::steady_clock::now();
  burst.join();
  // A write of the burst after the kill reaches the mirrors only through the other host.
  ASSERT_EQ(Status(*b, "/after-kill.txt", "late"), 201);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return FileExists(mirror1_.root() + "/after-kill.txt") &&
               FileExists(mirror2_.root() + "/after-kill.txt");
      },
      std::chrono::seconds(20)));
  EXPECT_LE(std::chrono::steady_clock::now() - killed, std::chrono::seconds(12));
  EXPECT_TRUE(WaitUntil([&] { return WorkerHere("b") == "1"; }));
  ASSERT_TRUE(MirrorsMatchPrimary(std::chrono::seconds(20))) << Difference();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(b->Stop(), 0) << b->Output();
}

TEST_F(ClusterE2e, DatabaseRestartedMidBurstRefusesWritesThenCatchesUp) {
  auto a = StartHost("a");
  auto b = StartHost("b");
  ASSERT_TRUE(a->running() && b->running());
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread burst([&] { Burst({a.get(), b.get()}, 4, 60, &stop, &refused); });
  SleepMilliseconds(300);
  cluster_.Stop();
  // While it is down a write is refused before it reaches the primary, and reads go on.
  auto down = Exchange(a->port(), Put("/while-down.txt", "x"), "PUT");
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->Header("Retry-After"), "5");
  EXPECT_FALSE(FileExists(primary_.root() + "/while-down.txt"));
  auto read = Exchange(b->port(), "GET /same.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(read.has_value());
  // The primary answers it: 200, or 404 on a slow machine where no PUT of the burst got there
  // before the database stopped.
  EXPECT_TRUE(read->status == 200 || read->status == 404) << read->status;
  SleepMilliseconds(1500);
  std::string why;
  ASSERT_TRUE(cluster_.Start(&why)) << why;
  burst.join();
  ASSERT_TRUE(MirrorsMatchPrimary(std::chrono::seconds(30))) << Difference();
  for (HostProcess* host : {a.get(), b.get()}) {
    std::string output = host->Output();
    EXPECT_NE(output.find("journal database is gone"), std::string::npos) << output;
    EXPECT_NE(output.find("journal database is back after"), std::string::npos) << output;
  }
  EXPECT_EQ(a->Stop(), 0) << a->Output();
  EXPECT_EQ(b->Stop(), 0) << b->Output();
}

// bramblewick-sync resync with a settings file naming the database: the request is taken up by
// the one host that replays the mirror, and the mirror, edited from outside, ends equal again.
TEST_F(ClusterE2e, ResyncAskedForThroughTheDatabaseIsDoneByTheHostThatReplaysTheMirror) {
  auto a = StartHost("a");  // first: it takes both mirrors' leases
  ASSERT_TRUE(a->running());
  auto b = StartHost("b");
  ASSERT_TRUE(b->running());
  ASSERT_TRUE(WaitUntil([&] { return WorkerHere("a") == "1" && WorkerHere("b") == "0"; }));
  ASSERT_EQ(Status(*b, "/kept.txt", "primary's"), 201);
  ASSERT_TRUE(MirrorsMatchPrimary(std::chrono::seconds(20))) << Difference();
  ASSERT_TRUE(WriteFile(mirror1_.root() + "/kept.txt", "mirror's"));
  ASSERT_TRUE(WriteFile(mirror1_.root() + "/extra.txt", "not on the primary"));

  TempDir out;
  ChildProcess sync;
  ASSERT_TRUE(sync.Start({std::string(BinaryDir()) + "/bramblewick-sync", "--settings",
                          b->dir().File("Bramblewick.setting"), "resync", mirror1_.Address()},
                         out.File("output")));
  ASSERT_EQ(sync.WaitForExit(std::chrono::seconds(30)), 0) << ReadFile(out.File("output"));
  ASSERT_TRUE(MirrorsMatchPrimary(std::chrono::seconds(20))) << Difference();
  const std::string asked = "a resync was asked for";
  EXPECT_NE(a->Output().find(asked), std::string::npos) << a->Output();
  EXPECT_EQ(b->Output().find(asked), std::string::npos) << b->Output();
  EXPECT_EQ(a->Stop(), 0) << a->Output();
  EXPECT_EQ(b->Stop(), 0) << b->Output();
}

}  // namespace
}  // namespace bramblewick::test
