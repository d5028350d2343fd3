// Two hosts on one PostgreSQL journal in front of one primary and two mirrors: clients spread
// over both hosts (same-path writes included) leave both mirrors equal to the primary; the host
// that replays the mirrors killed mid-burst hands them to the other within the lease time; the
// database restarted mid-burst refuses new writes with 503 and Retry-After while writes already
// at the primary wait for it, and the hosts say when it went and when it came back; a host in a
// network namespace of its own cut off from the database stops replaying before another host
// takes its mirrors over, within the lease time; a failover of the database to its standby is
// survived the same way as a restart; a mirror added once the primary holds files is walked
// before it replays and ends equal to the primary.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/host_process.h"
#include "support/http_client.h"
#include "support/net_namespace.h"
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
    for (auto* server : {&primary_, &mirror1_, &mirror2_}) {
      *server = std::make_unique<WebDavServer>("", 0, "", WebDavLogin{}, serverAddress_);
      ASSERT_TRUE((*server)->running()) << (*server)->Diagnostics();
    }
  }

  // A server as the hosts' settings name it.
  std::string Name(const WebDavServer& server) const {
    return serverAddress_.empty() ? server.Address()
                                  : serverAddress_ + ":" + std::to_string(server.port());
  }

  // A host on the shared journal, with a spool, log and metrics of its own.
  // With a launcher, inside a network namespace, reaching the database through `database`.
  std::unique_ptr<HostProcess> StartHost(const std::string& name,
                                         std::vector<std::string> launcher = {},
                                         std::string database = "") {
    std::filesystem::create_directories(work_.File(name + "/spool"));
    std::vector<std::string> servers = {Name(*primary_), Name(*mirror1_)};
    if (!withoutMirror2_) servers.push_back(Name(*mirror2_));
    std::string xml = SettingsXml(servers, work_.File(name + "/spool"), work_.File(name + "/log"));
    std::filesystem::create_directories(work_.File(name + "/metrics"));
    if (database.empty()) database = cluster_.ConnectionString("bramblewick");
    xml.insert(xml.rfind("</Bramblewick>"), "  <Journal RetryMax=\"1\" Database=\"" + database +
                                                "\"/>\n  <Metrics>" +
                                                work_.File(name + "/metrics") + "</Metrics>\n");
    auto host = std::make_unique<HostProcess>(HostLaunch{"", xml, {}, {}}, launcher);
    EXPECT_TRUE(host->running()) << host->Output();
    return host;
  }

  // A PUT while the database is away: refused with 503 and Retry-After, never sent to the primary.
  void ExpectWriteRefused(const HostProcess& host, const std::string& path) {
    auto down = Exchange(host.port(), Put(path, "x"), "PUT");
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->status, 503);
    EXPECT_EQ(down->Header("Retry-After"), "5");
    EXPECT_FALSE(FileExists(primary_->root() + path));
  }

  // Waits until the hosts have said that each mirror's first resync is done: a mirror new to the
  // journal is walked before it replays, so only writes after it reach it one by one.
  bool Resynced(const std::vector<HostProcess*>& hosts,
                std::chrono::seconds limit = std::chrono::seconds(15)) {
    return WaitUntil(
        [&] {
          std::string output;
          for (HostProcess* host : hosts) output += host->Output();
          for (WebDavServer* mirror : {mirror1_.get(), mirror2_.get()}) {
            if (withoutMirror2_ && mirror == mirror2_.get()) continue;
            if (output.find(ResyncDone(*mirror)) == std::string::npos) return false;
          }
          return true;
        },
        limit);
  }
  std::string ResyncDone(const WebDavServer& mirror) const {
    return "mirror " + Name(mirror) + ": state resyncing -> in step";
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
          // The query names the same-path write in the servers' access logs.
          for (const std::string& path :
               {"/c" + std::to_string(c) + "-" + std::to_string(i) + ".txt",
                "/same.txt?c=" + std::to_string(c) + "&i=" + std::to_string(i)}) {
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
    std::string sample = "bramblewick_mirror_worker_here{mirror=\"" + Name(*mirror1_) + "\"} ";
    size_t at = text.find(sample);
    return at == std::string::npos ? "" : text.substr(at + sample.size(), 1);
  }

  // The same-path writes a server applied, in its access log's order ("c=1&i=2"), each once
  // however often it came in a row (a write whose replay was cut short is replayed again).
  static std::vector<std::string> SamePathOrder(const std::string& log) {
    std::vector<std::string> order;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      static const std::regex kPut(R"("PUT /same\.txt\?([^ ]+) HTTP/1\.1" 20[14] )");
      std::smatch match;
      if (!std::regex_search(line, match, kPut)) continue;
      if (order.empty() || order.back() != match[1].str()) order.push_back(match[1].str());
    }
    return order;
  }

  // Same-path writes reached each mirror in the order the primary applied them.
  void ExpectSamePathOrder() {
    const std::vector<std::string> applied = SamePathOrder(primary_->SyncedAccessLog());
    EXPECT_FALSE(applied.empty());
    for (WebDavServer* mirror : {mirror1_.get(), mirror2_.get()}) {
      EXPECT_EQ(SamePathOrder(mirror->SyncedAccessLog()), applied);
    }
  }

  bool MirrorsMatchPrimary(std::chrono::seconds limit) {
    return WaitUntil(
        [&] {
          auto expected = ReadTree(primary_->root());
          return ReadTree(mirror1_->root()) == expected && ReadTree(mirror2_->root()) == expected;
        },
        limit);
  }
  std::string Difference() {
    auto expected = ReadTree(primary_->root());
    return TreeDifference(expected, ReadTree(mirror1_->root())) +
           TreeDifference(expected, ReadTree(mirror2_->root()));
  }

  TempDir work_;
  PgCluster cluster_;
  // Made in SetUp, listening on serverAddress_ too when it is set.
  std::unique_ptr<WebDavServer> primary_, mirror1_, mirror2_;
  std::string serverAddress_;    // how the hosts reach the servers; empty: 127.0.0.1
  std::string database_;         // the hosts' connection string; empty: the cluster's socket
  bool withoutMirror2_ = false;  // hosts started now name mirror 1 only
};

TEST_F(ClusterE2e, ClientsSpreadOverTwoHostsLeaveBothMirrorsEqualToThePrimary) {
  auto a = StartHost("a");
  auto b = StartHost("b");
  ASSERT_TRUE(a->running() && b->running());
  ASSERT_TRUE(Resynced({a.get(), b.get()})) << a->Output() << b->Output();
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  Burst({a.get(), b.get()}, 6, 25, &stop, &refused);
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(MirrorsMatchPrimary(std::chrono::seconds(30))) << Difference();
  EXPECT_EQ(ReadTree(primary_->root()).size(), 6u * 25u + 1u);
  ExpectSamePathOrder();
  EXPECT_EQ(a->Stop(), 0) << a->Output();
  EXPECT_EQ(b->Stop(), 0) << b->Output();
}

TEST_F(ClusterE2e, KilledReplayerIsTakenOverWithinTheLeaseTime) {
  auto a = StartHost("a");  // first: it takes both mirrors' leases
  ASSERT_TRUE(a->running());
  auto b = StartHost("b");
  ASSERT_TRUE(b->running());
  ASSERT_TRUE(WaitUntil([&] { return WorkerHere("a") == "1" && WorkerHere("b") == "0"; }));
  ASSERT_TRUE(Resynced({a.get()})) << a->Output();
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
        return FileExists(mirror1_->root() + "/after-kill.txt") &&
               FileExists(mirror2_->root() + "/after-kill.txt");
      },
      std::chrono::seconds(20)));
  // The lease (8 s) and one renewal, then the burst's backlog replayed before the last write:
  // the bound leaves room for a loaded machine or a sanitizer build; bench/ measures the time.
  EXPECT_LE(std::chrono::steady_clock::now() - killed, std::chrono::seconds(16));
  EXPECT_TRUE(WaitUntil([&] { return WorkerHere("b") == "1"; }));
  ASSERT_TRUE(MirrorsMatchPrimary(std::chrono::seconds(20))) << Difference();
  EXPECT_EQ(refused.load(), 0);
  ExpectSamePathOrder();
  EXPECT_EQ(b->Stop(), 0) << b->Output();
}

TEST_F(ClusterE2e, DatabaseRestartedMidBurstRefusesWritesThenCatchesUp) {
  auto a = StartHost("a");
  auto b = StartHost("b");
  ASSERT_TRUE(a->running() && b->running());
  ASSERT_TRUE(Resynced({a.get(), b.get()})) << a->Output() << b->Output();
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  // The burst goes on until a little after the database is back (at most 1000 rounds), so that
  // it meets the outage however fast writes pass.
  std::thread burst([&] { Burst({a.get(), b.get()}, 4, 1000, &stop, &refused); });
  SleepMilliseconds(300);
  cluster_.Stop();
  // While it is down a write is refused before it reaches the primary, and reads go on.
  ASSERT_NO_FATAL_FAILURE(ExpectWriteRefused(*a, "/while-down.txt"));
  auto read = Exchange(b->port(), "GET /same.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(read.has_value());
  // The primary answers it: 200, or 404 on a slow machine where no PUT of the burst got there
  // before the database stopped.
  EXPECT_TRUE(read->status == 200 || read->status == 404) << read->status;
  SleepMilliseconds(1500);
  std::string why;
  ASSERT_TRUE(cluster_.Start(&why)) << why;
  SleepMilliseconds(500);
  stop = true;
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
  ASSERT_TRUE(Resynced({a.get()})) << a->Output();
  ASSERT_EQ(Status(*b, "/kept.txt", "primary's"), 201);
  ASSERT_TRUE(MirrorsMatchPrimary(std::chrono::seconds(20))) << Difference();
  ASSERT_TRUE(WriteFile(mirror1_->root() + "/kept.txt", "mirror's"));
  ASSERT_TRUE(WriteFile(mirror1_->root() + "/extra.txt", "not on the primary"));

  TempDir out;
  ChildProcess sync;
  ASSERT_TRUE(sync.Start({std::string(BinaryDir()) + "/bramblewick-sync", "--settings",
                          b->dir().File("Bramblewick.setting"), "resync", Name(*mirror1_)},
                         out.File("output")));
  ASSERT_EQ(sync.WaitForExit(std::chrono::seconds(30)), 0) << ReadFile(out.File("output"));
  ASSERT_TRUE(MirrorsMatchPrimary(std::chrono::seconds(20))) << Difference();
  const std::string asked = "a resync was asked for";
  EXPECT_NE(a->Output().find(asked), std::string::npos) << a->Output();
  EXPECT_EQ(b->Output().find(asked), std::string::npos) << b->Output();
  EXPECT_EQ(a->Stop(), 0) << a->Output();
  EXPECT_EQ(b->Stop(), 0) << b->Output();
}

// A mirror added to a journal whose primary already holds files (written through the journal
// and put there behind its back) is walked before it replays, and ends equal to the primary;
// the mirror the journal knew keeps its state and is not walked again.
TEST_F(ClusterE2e, MirrorAddedLaterGetsWhatThePrimaryHeldBefore) {
  withoutMirror2_ = true;
  auto a = StartHost("a");
  ASSERT_TRUE(a->running());
  ASSERT_TRUE(Resynced({a.get()})) << a->Output();
  ASSERT_EQ(Status(*a, "/before.txt", "journaled before"), 201);
  ASSERT_EQ(Status(*a, "/same.txt", "first"), 201);
  ASSERT_TRUE(WaitUntil([&] { return ReadTree(mirror1_->root()) == ReadTree(primary_->root()); },
                        std::chrono::seconds(10)))
      << a->Output();
  ASSERT_EQ(a->Stop(), 0) << a->Output();
  std::filesystem::create_directories(primary_->root() + "/dir");
  ASSERT_TRUE(WriteFile(primary_->root() + "/dir/outside.txt", "written on the primary"));

  withoutMirror2_ = false;
  a = StartHost("a");
  ASSERT_TRUE(a->running());
  ASSERT_TRUE(
      WaitUntil([&] { return a->Output().find(ResyncDone(*mirror2_)) != std::string::npos; },
                std::chrono::seconds(15)))
      << a->Output();
  ASSERT_EQ(Status(*a, "/same.txt", "second"), 204);
  ASSERT_EQ(Status(*a, "/after.txt", "journaled after"), 201);
  ASSERT_TRUE(WaitUntil([&] { return ReadTree(mirror2_->root()) == ReadTree(primary_->root()); },
                        std::chrono::seconds(15)))
      << TreeDifference(ReadTree(primary_->root()), ReadTree(mirror2_->root())) << a->Output();
  EXPECT_EQ(ReadFile(mirror2_->root() + "/dir/outside.txt"), "written on the primary");
  EXPECT_EQ(ReadFile(mirror2_->root() + "/same.txt"), "second");
  EXPECT_EQ(CountOccurrences(a->Output(), ResyncDone(*mirror1_)), 0) << a->Output();
  ASSERT_TRUE(WaitUntil([&] { return FileExists(mirror1_->root() + "/after.txt"); },
                        std::chrono::seconds(15)))
      << a->Output();
  EXPECT_EQ(a->Stop(), 0) << a->Output();
}

// The database fails over mid-burst: the primary stopped, its standby (streaming from it, both
// named in the hosts' connection string) promoted. Writes are refused with 503 meanwhile, then
// pass on the new primary, and the mirrors end equal.
TEST_F(ClusterE2e, DatabaseFailoverMidBurstRefusesWritesThenGoesOnOnThePromotedStandby) {
  PgCluster standby;
  std::string why;
  ASSERT_TRUE(standby.StartStandbyOf(cluster_, &why)) << why;
  const std::string database = cluster_.FailoverConnectionString(standby, "bramblewick");
  auto a = StartHost("a", {}, database);
  auto b = StartHost("b", {}, database);
  ASSERT_TRUE(a->running() && b->running());
  ASSERT_TRUE(Resynced({a.get(), b.get()})) << a->Output() << b->Output();
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread burst([&] { Burst({a.get(), b.get()}, 4, 1000, &stop, &refused); });
  SleepMilliseconds(500);
  cluster_.Stop();
  // A write begun meanwhile is refused by either host. (The burst's own writes may all be past
  // the primary, waiting to mark their outcome, or queued behind one on the path they share,
  // for the whole failover: those pass once the standby is promoted.)
  ASSERT_NO_FATAL_FAILURE(ExpectWriteRefused(*a, "/while-failing-over.txt"));
  ASSERT_NO_FATAL_FAILURE(ExpectWriteRefused(*b, "/while-failing-over-b.txt"));
  SleepMilliseconds(1000);
  ASSERT_TRUE(standby.Promote(&why)) << why;
  SleepMilliseconds(500);
  stop = true;
  burst.join();
  ASSERT_EQ(Status(*b, "/after-failover.txt", "on the new primary"), 201);
  ASSERT_TRUE(MirrorsMatchPrimary(std::chrono::seconds(30))) << Difference();
  EXPECT_TRUE(FileExists(mirror1_->root() + "/after-failover.txt"));
  for (HostProcess* host : {a.get(), b.get()}) {
    EXPECT_NE(host->Output().find("journal database is back after"), std::string::npos)
        << host->Output();
  }
  EXPECT_EQ(a->Stop(), 0) << a->Output();
  EXPECT_EQ(b->Stop(), 0) << b->Output();
}

// The replaying host in a network namespace of its own: one link to the servers, one to the
// database (over TCP), which the test takes down. Skipped where namespaces cannot be made.
class ClusterCutOffE2e : public ClusterE2e {
 protected:
  void SetUp() override {
    if (!PgCluster::Available()) GTEST_SKIP() << "PostgreSQL 15 is not installed";
    std::string why;
    if (!net_.Create(2, &why)) GTEST_SKIP() << "no network namespace here: " << why;
    serverAddress_ = net_.OutsideAddress(kServerLink);
    cluster_.ListenOn(net_.OutsideAddress(kDatabaseLink));
    ClusterE2e::SetUp();
  }

  static constexpr int kServerLink = 0;
  static constexpr int kDatabaseLink = 1;
  NetNamespace net_;
};

TEST_F(ClusterCutOffE2e, HostCutOffFromTheDatabaseStopsReplayingBeforeAnotherTakesOver) {
  auto a = StartHost("a", net_.Launcher(), cluster_.TcpConnectionString("bramblewick"));
  ASSERT_TRUE(a->running()) << a->Output();
  ASSERT_TRUE(WaitUntil([&] { return WorkerHere("a") == "1"; })) << a->Output();
  ASSERT_TRUE(Resynced({a.get()})) << a->Output();
  auto b = StartHost("b");
  ASSERT_TRUE(b->running());
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread burst([&] { Burst({b.get()}, 4, 40, &stop, &refused); });
  // The mirrors hear from the host in the namespace first.
  // An access log line begins with the client's address.
  const std::string fromA = net_.InsideAddress(kServerLink).append(" ");
  const std::string lineFromA = std::string("\n").append(fromA);
  const std::string lineFromB =
      std::string("\n").append(net_.OutsideAddress(kServerLink)).append(" ");
  ASSERT_TRUE(WaitUntil([&] { return mirror1_->AccessLog().find(fromA) != std::string::npos; },
                        std::chrono::seconds(20)))
      << a->Output();
  ASSERT_TRUE(net_.SetLinkUp(kDatabaseLink, false));
  const auto cut = std::chrono::steady_clock::now();
  ASSERT_EQ(Status(*b, "/after-cut.txt", "late"), 201);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return FileExists(mirror1_->root() + "/after-cut.txt") &&
               FileExists(mirror2_->root() + "/after-cut.txt");
      },
      std::chrono::seconds(20)))
      << a->Output() << b->Output();
  EXPECT_LE(std::chrono::steady_clock::now() - cut, std::chrono::seconds(11));
  burst.join();
  ASSERT_TRUE(MirrorsMatchPrimary(std::chrono::seconds(30))) << Difference();
  EXPECT_EQ(refused.load(), 0);

  // Fencing: once the other host has replayed to a mirror, the cut-off one never does again.
  for (WebDavServer* mirror : {mirror1_.get(), mirror2_.get()}) {
    const std::string log = mirror->SyncedAccessLog();
    const size_t firstFromB = log.find(lineFromB);
    ASSERT_NE(firstFromB, std::string::npos) << log;
    EXPECT_EQ(log.find(lineFromA, firstFromB), std::string::npos) << log;
  }
  ExpectSamePathOrder();
  EXPECT_NE(a->Output().find("journal database is gone"), std::string::npos) << a->Output();
  EXPECT_TRUE(WaitUntil([&] { return WorkerHere("a") == "0"; })) << a->Output();
  EXPECT_EQ(b->Stop(), 0) << b->Output();
  EXPECT_EQ(a->Stop(), 0) << a->Output();
}

}  // namespace
}  // namespace bramblewick::test
