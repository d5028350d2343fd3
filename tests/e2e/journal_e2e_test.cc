// Journal mode against real WebDAV servers: a mirror that is down catches up in order while the
// other never waits; a host killed with SIGKILL loses nothing; Capacity no longer refuses;
// MaxWrites reached for a mirror that is down costs only that mirror; a write the primary refuses
// never reaches a mirror; conditional writes land; orphan spool files are deleted at start; the
// metrics file's pending counts go back to 0. Resyncs: a released mirror, every mirror of a new
// journal on a primary that holds a tree, a mirror edited from outside while clients write; a
// host killed while the primary holds its answer leaves the mirrors as the primary is.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "support/host_process.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/test_paths.h"
#include "support/webdav_server.h"

namespace bramblewick::test {
namespace {

std::string Put(const std::string& path, const std::string& body, const std::string& headers = "") {
  return "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A primary and two mirrors, a work directory with the journal, spool, log and metrics
// directories, and a host in journal mode with RetryMax 1 (a mirror back up is tried again
// within a second).
class JournalE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"journal", "spool", "log", "metrics"}) {
      std::filesystem::create_directories(work_.File(name));
    }
    ASSERT_TRUE(primary_.running() && mirror1_.running() && mirror2_->running());
  }

  std::string Settings(unsigned capacity, const std::string& journalAttributes) const {
    std::string xml = SettingsXml({primary_.Address(), mirror1_.Address(), mirror2_->Address()},
                                  work_.File("spool"), work_.File("log"), capacity);
    std::string extra = "  <Journal RetryMax=\"1\"" + journalAttributes + ">" +
                        work_.File("journal") + "</Journal>\n  <Metrics>" + work_.File("metrics") +
                        "</Metrics>\n";
    xml.insert(xml.rfind("</Bramblewick>"), extra);
    return xml;
  }

  // The host in journal mode, its access log in the work directory.
  void StartHost(unsigned capacity = 4096, const std::string& journalAttributes = "") {
    host_ = std::make_unique<HostProcess>(Settings(capacity, journalAttributes),
                                          std::vector<std::string>{"--access-log", AccessLog()});
    ASSERT_TRUE(host_->running()) << host_->Output();
  }
  std::string AccessLog() const { return work_.File("host-access.log"); }

  // Stops mirror 2, keeping its address and tree for RestartMirror2.
  void StopMirror2() {
    mirror2Port_ = mirror2_->port();
    mirror2Root_ = mirror2_->root();
    mirror2_->Stop();
  }
  void RestartMirror2() {
    mirror2_.reset();
    mirror2_ = std::make_unique<WebDavServer>(mirror2Root_, mirror2Port_);
    ASSERT_TRUE(mirror2_->running()) << mirror2_->Diagnostics();
  }

  int Status(const std::string& request) {
    auto response = Exchange(host_->port(), request, "PUT");
    return response ? response->status : 0;
  }

  bool MirrorsMatchPrimary(std::chrono::seconds limit = std::chrono::seconds(30)) {
    return WaitUntil(
        [&] {
          auto expected = ReadTree(primary_.root());
          return ReadTree(mirror1_.root()) == expected &&
                 ReadTree(mirror2Root_.empty() ? mirror2_->root() : mirror2Root_) == expected;
        },
        limit);
  }

  std::string Metrics() const { return ReadFile(work_.File("metrics/bramblewick.prom")); }
  // The value of one sample line of the metrics file, or -1 when it is missing.
  long long Sample(const std::string& name) const {
    std::string text = Metrics();
    size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::atoll(text.c_str() + at + name.size() + 2);
  }
  std::string Pending(const std::string& mirror) const {
    return "bramblewick_mirror_pending_writes{mirror=\"" + mirror + "\"}";
  }
  std::string Mirror2Address() const { return "127.0.0.1:" + std::to_string(mirror2Port_); }

  // Waits until standard error has said `times` times that the mirror's resync is done.
  bool ResyncedTimes(const std::string& mirror, int times,
                     std::chrono::seconds limit = std::chrono::seconds(10)) {
    return WaitUntil(
        [&] {
          return CountOccurrences(host_->Output(),
                                  "mirror " + mirror + ": state resyncing -> in step") >= times;
        },
        limit);
  }

  TempDir work_;
  WebDavServer primary_;
  WebDavServer mirror1_;
  // Its tree lives in the work directory, so that it outlasts a restart.
  std::unique_ptr<WebDavServer> mirror2_ = std::make_unique<WebDavServer>(work_.File("mirror2"));
  int mirror2Port_ = 0;
  std::string mirror2Root_;
  std::unique_ptr<HostProcess> host_;
};

// Runs bramblewick-sync with the arguments; its exit code, and its output into *output.
int RunSync(const std::vector<std::string>& arguments, std::string* output) {
  TempDir dir;
  std::vector<std::string> argv{std::string(BinaryDir()) + "/bramblewick-sync"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess child;
  if (!child.Start(argv, dir.File("output"))) return -1;
  int code = child.WaitForExit(std::chrono::seconds(60));
  *output = ReadFile(dir.File("output"));
  return code;
}

TEST_F(JournalE2e, MirrorDownDuringABurstCatchesUpInOrderWhileTheOtherNeverWaits) {
  StartHost();
  // Mirror 2 is in step (its first resync done) when it goes away: it replays when back.
  ASSERT_TRUE(ResyncedTimes(mirror2_->Address(), 1)) << host_->Output();
  StopMirror2();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Status(Put("/f" + std::to_string(i) + ".txt", "file " + std::to_string(i))), 201);
    ASSERT_NE(Status(Put("/same.txt", "version " + std::to_string(i))), 0);
  }
  // Mirror 1 has everything while mirror 2 is still away, its 40 writes held.
  ASSERT_TRUE(WaitUntil([&] { return ReadTree(mirror1_.root()) == ReadTree(primary_.root()); },
                        std::chrono::seconds(20)));
  ASSERT_TRUE(WaitUntil([&] { return Sample(Pending(mirror1_.Address())) == 0; }));
  ASSERT_TRUE(WaitUntil([&] {
    return Sample(Pending("127.0.0.1:" + std::to_string(mirror2Port_))) == 40;
  })) << Metrics();
  EXPECT_TRUE(ReadTree(mirror2Root_).empty());

  RestartMirror2();
  ASSERT_TRUE(MirrorsMatchPrimary())
      << TreeDifference(ReadTree(primary_.root()), ReadTree(mirror2Root_));
  EXPECT_EQ(ReadFile(mirror2Root_ + "/same.txt"), "version 19");
  // In capture order: /f0 before /f1 before ... in what reached mirror 2.
  std::string log = mirror2_->SyncedAccessLog();
  size_t last = 0;
  for (int i = 0; i < 20; ++i) {
    size_t at = log.find("PUT /f" + std::to_string(i) + ".txt ");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_GT(at, last) << i;
    last = at;
  }
  ASSERT_TRUE(WaitUntil([&] { return Sample(Pending(mirror2_->Address())) == 0; })) << Metrics();
  EXPECT_EQ(Sample("bramblewick_writes_captured_total"), 40);
  EXPECT_EQ(host_->Stop(), 0) << host_->Output();
}

TEST_F(JournalE2e, HostKilledDuringABurstLosesNothingOnceClientsResend) {
  StartHost();
  constexpr int kClients = 4;
  constexpr int kWrites = 50;
  std::atomic<int> answered{0};
  std::atomic<int> port{host_->port()};
  // Each client's first write that got no answer; kWrites when all did.
  std::vector<int> firstUnanswered(kClients, kWrites);
  auto body = [](int client, int i) { return std::string(4096 + client * 100 + i, 'a' + i % 26); };
  auto path = [](int client, int i) {
    return "/c" + std::to_string(client) + "-" + std::to_string(i) + ".bin";
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kWrites; ++i) {
        auto response = Exchange(port.load(), Put(path(c, i), body(c, i)), "PUT");
        if (!response || response->status / 100 != 2) {
          firstUnanswered[c] = i;
          return;
        }
        ++answered;
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return answered.load() >= 40; }));
  ASSERT_EQ(kill(host_->pid(), SIGKILL), 0);
  for (std::thread& client : clients) client.join();
  host_->WaitForExit(std::chrono::seconds(5));

  StartHost();
  for (int c = 0; c < kClients; ++c) {
    for (int i = firstUnanswered[c]; i < kWrites; ++i) {
      ASSERT_EQ(Status(Put(path(c, i), body(c, i))) / 100, 2) << path(c, i);
    }
  }
  ASSERT_EQ(ReadTree(primary_.root()).size(), static_cast<size_t>(kClients * kWrites));
  ASSERT_TRUE(MirrorsMatchPrimary())
      << TreeDifference(ReadTree(primary_.root()), ReadTree(mirror1_.root()))
      << TreeDifference(ReadTree(primary_.root()), ReadTree(mirror2_->root()));
  EXPECT_EQ(host_->Stop(), 0) << host_->Output();
}

TEST_F(JournalE2e, HostKilledDuringABurst_NothingResent_MirrorsEndAsThePrimary) {
  StartHost();
  // Writes in flight at the kill may or may not be on the primary; the mirrors must follow it
  // without any client sending them again (those left pending are repaired from the primary).
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 50; ++i) {
        const std::string path = "/k" + std::to_string(c) + "-" + std::to_string(i) + ".bin";
        auto response = Exchange(host_->port(), Put(path, std::string(8192 + i, 'a' + c)), "PUT");
        if (!response || response->status / 100 != 2) return;
        ++answered;
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return answered.load() >= 30; }));
  ASSERT_EQ(kill(host_->pid(), SIGKILL), 0);
  for (std::thread& client : clients) client.join();
  host_->WaitForExit(std::chrono::seconds(5));
  StartHost();
  ASSERT_TRUE(MirrorsMatchPrimary())
      << TreeDifference(ReadTree(primary_.root()), ReadTree(mirror1_.root()))
      << TreeDifference(ReadTree(primary_.root()), ReadTree(mirror2_->root()));
  EXPECT_EQ(host_->Stop(), 0) << host_->Output();
}

TEST_F(JournalE2e, NewJournalOnAPrimaryThatHoldsATree_EveryMirrorIsResyncedToIt) {
  // Written straight to the primary, before any host ran: nested collections, files of 0 bytes
  // to 8 MiB, and a dead property.
  const std::string root = primary_.root();
  std::filesystem::create_directories(root + "/a/b/c");
  std::filesystem::create_directories(root + "/empty");
  ASSERT_TRUE(WriteFile(root + "/zero", ""));
  ASSERT_TRUE(WriteFile(root + "/a/one", "1"));
  ASSERT_TRUE(WriteFile(root + "/a/b/mid", std::string(70000, 'm')));
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 >> 5);
  ASSERT_TRUE(WriteFile(root + "/a/b/c/big", big));
  const std::string body =
      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop>"
      "<Z:owner>ops</Z:owner></D:prop></D:set></D:propertyupdate>";
  auto patched = Exchange(primary_.port(),
                          "PROPPATCH /a/one HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                          "application/xml\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body,
                          "PROPPATCH");
  // lighttpd answers a PROPPATCH whose every property was accepted with 204.
  ASSERT_TRUE(patched && (patched->status == 204 || patched->status == 207));
  StartHost();
  ASSERT_TRUE(MirrorsMatchPrimary()) << host_->Output();
  const std::string settings = work_.File("Bramblewick.setting");
  ASSERT_TRUE(WriteFile(settings, Settings(4096, "")));
  std::string output;
  EXPECT_EQ(RunSync({"verify", "--settings", settings}, &output), 0) << output;
  EXPECT_EQ(host_->Stop(), 0) << host_->Output();
}

// The host is killed while the primary holds its answer to a PUT: nobody knows whether the
// primary applied it. After the restart the write is on every mirror if the primary has it, and
// on none if not.
TEST(JournalKillE2e, KilledWhileThePrimaryHoldsItsAnswer_MirrorsFollowWhatThePrimaryHolds) {
  for (bool applied : {true, false}) {
    SCOPED_TRACE(applied ? "the primary applied it" : "the primary did not apply it");
    TempDir work;
    for (const char* name : {"journal", "spool", "log", "primary"}) {
      std::filesystem::create_directories(work.File(name));
    }
    WebDavServer mirror1, mirror2;
    ASSERT_TRUE(mirror1.running() && mirror2.running());
    auto held = std::make_unique<ScriptedServer>(std::vector<ScriptPiece>{
        {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 20000, false}});
    const int primaryPort = held->Port();
    std::string xml = SettingsXml({held->Entry(), mirror1.Address(), mirror2.Address()},
                                  work.File("spool"), work.File("log"));
    xml.insert(xml.rfind("</Bramblewick>"),
               "  <Journal RetryMax=\"1\">" + work.File("journal") + "</Journal>\n");
    {
      // Mirrors resynced before (the scripted primary cannot be walked).
      JournalOptions options;
      options.directory = work.File("journal");
      options.mirrors = {mirror1.Address(), mirror2.Address()};
      ErrorText cause;
      std::unique_ptr<Journal> journal = OpenSqliteJournal(options, &cause);
      ASSERT_NE(journal, nullptr) << cause.text;
      for (const std::string& name : options.mirrors) {
        ASSERT_EQ(journal->SetMirrorState(name, MirrorState::kInStep, nullptr, &cause),
                  JournalResult::kOk);
      }
    }
    auto host = std::make_unique<HostProcess>(xml);
    ASSERT_TRUE(host->running()) << host->Output();
    std::thread client([&] { Exchange(host->port(), Put("/held.txt", "held body"), "PUT"); });
    ASSERT_TRUE(WaitUntil([&] {
      auto received = held->Received();
      return !received.empty() && received[0].find("held body") != std::string::npos;
    }));
    ASSERT_EQ(kill(host->pid(), SIGKILL), 0);
    client.join();
    host->WaitForExit(std::chrono::seconds(5));
    held.reset();

    // The primary, now a real server on the same port, holds the write or not.
    if (applied) {
      ASSERT_TRUE(WriteFile(work.File("primary/held.txt"), "held body"));
    }
    WebDavServer primary(work.File("primary"), primaryPort);
    ASSERT_TRUE(primary.running()) << primary.Diagnostics();
    host = std::make_unique<HostProcess>(xml);
    ASSERT_TRUE(host->running()) << host->Output();
    auto after = Exchange(host->port(), Put("/after.txt", "after"), "PUT");
    ASSERT_TRUE(after && after->status == 201);
    ASSERT_TRUE(WaitUntil([&] {
      auto expected = ReadTree(primary.root());
      return ReadTree(mirror1.root()) == expected && ReadTree(mirror2.root()) == expected;
    })) << host->Output();
    EXPECT_EQ(FileExists(mirror1.root() + "/held.txt"), applied);
    EXPECT_EQ(host->Stop(), 0) << host->Output();
  }
}

TEST_F(JournalE2e, SmallCapacityWithAMirrorDownRefusesNothing) {
  StartHost(8);
  StopMirror2();
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(Status(Put("/n" + std::to_string(i) + ".txt", std::to_string(i))), 201);
  }
  ASSERT_TRUE(WaitUntil([&] { return ReadTree(mirror1_.root()) == ReadTree(primary_.root()); }));
  ASSERT_TRUE(WaitUntil([&] { return Sample("bramblewick_writes_captured_total") == 40; }))
      << Metrics();
  EXPECT_NE(Metrics().find("bramblewick_writes_refused_total{reason=\"queue_full\"} 0\n"),
            std::string::npos)
      << Metrics();
  EXPECT_EQ(host_->Stop(), 0) << host_->Output();
}

TEST_F(JournalE2e, MaxWritesReachedForAMirrorThatIsDown_ItResyncsWhenBack_TheOtherGetsEveryWrite) {
  StartHost(4096, " MaxWrites=\"5\"");
  // Both mirrors are new to the journal: each is resynced (empty onto empty) before it replays.
  for (const std::string& mirror : {mirror1_.Address(), mirror2_->Address()}) {
    ASSERT_TRUE(WaitUntil([&] {
      return host_->Output().find("mirror " + mirror + ": state resyncing -> in step") !=
             std::string::npos;
    })) << host_->Output();
  }
  StopMirror2();
  constexpr int kWrites = 10;
  // One write at a time, each on mirror 1 before the next: mirror 1 is never behind, mirror 2
  // alone piles up.
  for (int i = 0; i < kWrites; ++i) {
    const std::string name = "/m" + std::to_string(i) + ".txt";
    ASSERT_EQ(Status(Put(name, "write " + std::to_string(i))), 201);
    ASSERT_TRUE(WaitUntil([&] { return FileExists(mirror1_.root() + name); })) << name;
  }
  EXPECT_EQ(ReadTree(mirror1_.root()), ReadTree(primary_.root()));
  // The 6th write found 5 pending for mirror 2: its backlog, and that write, were released.
  const std::string lost =
      "bramblewick_mirror_writes_lost_total{mirror=\"" + Mirror2Address() + "\"}";
  ASSERT_TRUE(WaitUntil([&] { return Sample(lost) == 6; })) << Metrics();
  EXPECT_NE(Metrics().find("bramblewick_mirror_in_step{mirror=\"" + Mirror2Address() + "\"} 0\n"),
            std::string::npos)
      << Metrics();
  // Waiting, it holds no rows: it is resynced, not replayed.
  EXPECT_EQ(Sample(Pending(Mirror2Address())), 0);
  EXPECT_EQ(Sample("bramblewick_writes_captured_total"), kWrites);
  // One line for the whole episode, naming the mirror.
  EXPECT_EQ(CountOccurrences(host_->Output(), "MaxWrites"), 1) << host_->Output();
  EXPECT_EQ(CountOccurrences(host_->Output(),
                             "mirror " + Mirror2Address() + ": state in step -> waiting: 5 writes"),
            1)
      << host_->Output();

  // Mirror 2, back, is resynced: it holds every file, the released ones too.
  RestartMirror2();
  ASSERT_TRUE(MirrorsMatchPrimary()) << host_->Output();
  EXPECT_EQ(ReadFile(mirror2Root_ + "/m5.txt"), "write 5");
  ASSERT_TRUE(WaitUntil([&] {
    return CountOccurrences(host_->Output(),
                            "mirror " + Mirror2Address() + ": state resyncing -> in step") == 2;
  })) << host_->Output();
  EXPECT_EQ(host_->Stop(), 0) << host_->Output();
  // Each write's line tells whether every mirror has it.
  const std::string accessLog = ReadFile(AccessLog());
  EXPECT_EQ(CountOccurrences(accessLog, "\"200 OK(Bramblewick)\""), kWrites - 1) << accessLog;
  EXPECT_EQ(CountOccurrences(accessLog, "\"200 Mirror backlog released(Bramblewick)\""), 1)
      << accessLog;
  EXPECT_EQ(CountOccurrences(accessLog, "Queue is full"), 0) << accessLog;
}

TEST_F(JournalE2e, MirrorEditedFromOutside_ResyncWhileFourClientsWrite_EndsEqual) {
  StartHost();
  ASSERT_TRUE(ResyncedTimes(mirror1_.Address(), 1)) << host_->Output();
  const std::string settings = work_.File("Bramblewick.setting");
  ASSERT_TRUE(WriteFile(settings, Settings(4096, "")));
  auto request = [&](const std::string& method, const std::string& path,
                     const std::string& headers = "", const std::string& body = "") {
    return Status(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  ASSERT_EQ(request("MKCOL", "/d/"), 201);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Status(Put("/d/f" + std::to_string(i), std::string(4096 + i, 'a' + i % 26))), 201);
  }
  ASSERT_TRUE(MirrorsMatchPrimary());

  // From outside: a file changed with its size kept, and a file the primary does not have.
  ASSERT_TRUE(WriteFile(mirror1_.root() + "/d/f3", std::string(4099, 'z')));
  ASSERT_TRUE(WriteFile(mirror1_.root() + "/extra.txt", "extra"));
  std::string output;
  EXPECT_EQ(RunSync({"verify", "--content", "--settings", settings, "--mirror", mirror1_.Address()},
                    &output),
            1);
  EXPECT_NE(output.find("bytes /d/f3"), std::string::npos) << output;
  EXPECT_NE(output.find("extra /extra.txt"), std::string::npos) << output;

  // Four clients keep writing (MKCOL, PUT, MOVE, COPY, DELETE, PROPPATCH) through the resync.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  const std::string destination = "Destination: http://127.0.0.1:" + std::to_string(host_->port());
  std::vector<std::thread> clients;
  for (int k = 0; k < 4; ++k) {
    clients.emplace_back([&, k] {
      const std::string dir = "/c" + std::to_string(k);
      if (request("MKCOL", dir + "/") != 201) ++failures;
      for (int i = 0; i < 200 && !stop.load(); ++i) {
        const std::string file = dir + "/f" + std::to_string(i);
        if (Status(Put(file, std::string(1000 + i, 'A' + k))) != 201) ++failures;
        switch (i % 5) {
          case 1:  // the MOVE case: a source the walk may not have reached, a passed target
            request("MOVE", file, destination + "/d/m" + std::to_string(k) + "\r\n");
            break;
          case 2:
            request("COPY", file, destination + dir + "/copy" + std::to_string(i) + "\r\n");
            break;
          case 3:
            request("DELETE", dir + "/f" + std::to_string(i - 1));
            break;
          case 4:
            request("PROPPATCH", file, "Content-Type: application/xml\r\n",
                    "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" "
                    "xmlns:Z=\"urn:z\"><D:set><D:prop><Z:n>" +
                        std::to_string(i) + "</Z:n></D:prop></D:set></D:propertyupdate>");
            break;
        }
      }
    });
  }
  SleepMilliseconds(300);
  EXPECT_EQ(RunSync({"resync", mirror1_.Address(), "--settings", settings}, &output), 0) << output;
  EXPECT_TRUE(ResyncedTimes(mirror1_.Address(), 2, std::chrono::seconds(40))) << host_->Output();
  stop = true;
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(MirrorsMatchPrimary()) << host_->Output();
  EXPECT_EQ(RunSync({"verify", "--content", "--settings", settings}, &output), 0) << output;
  EXPECT_NE(host_->Output().find("mirror " + mirror1_.Address() +
                                 ": state waiting -> resyncing: the mirror answers; a resync was "
                                 "asked for"),
            std::string::npos)
      << host_->Output();
}

TEST_F(JournalE2e, WriteThePrimaryRefusesNeverReachesAMirror) {
  StartHost();
  // No /absent/ collection on the primary: 409.
  EXPECT_EQ(Status(Put("/absent/x.txt", "x")), 409);
  EXPECT_EQ(Status(Put("/ok.txt", "ok")), 201);
  ASSERT_TRUE(MirrorsMatchPrimary());
  for (WebDavServer* mirror : {&mirror1_, mirror2_.get()}) {
    EXPECT_EQ(mirror->SyncedAccessLog().find("/absent/"), std::string::npos);
  }
  ASSERT_TRUE(WaitUntil([&] {
    return Metrics().find("bramblewick_writes_not_replayed_total{reason=\"primary_status\"} 1\n") !=
           std::string::npos;
  })) << Metrics();
  EXPECT_EQ(host_->Stop(), 0) << host_->Output();
}

TEST_F(JournalE2e, ConditionalPutLandsOnTheMirrors) {
  StartHost();
  // The file is on the primary only: If-Match: * holds there and fails on a mirror.
  ASSERT_TRUE(WriteFile(primary_.root() + "/doc.txt", "first"));
  auto direct = Exchange(mirror2_->port(), Put("/probe.txt", "x", "If-Match: *\r\n"), "PUT");
  ASSERT_TRUE(direct.has_value());
  ASSERT_EQ(direct->status, 412) << "the mirror does not judge If-Match; the test shows nothing";
  ASSERT_EQ(Status(Put("/doc.txt", "second", "If-Match: *\r\n")) / 100, 2);
  ASSERT_TRUE(MirrorsMatchPrimary());
  EXPECT_EQ(ReadFile(mirror1_.root() + "/doc.txt"), "second");
  EXPECT_EQ(host_->Stop(), 0) << host_->Output();
}

TEST_F(JournalE2e, OrphanSpoolFilesAreDeletedAtStart) {
  const std::string orphan = work_.File("spool/0123456789abcdef0123456789ABCDEF");
  const std::string other = work_.File("spool/notes.txt");
  ASSERT_TRUE(WriteFile(orphan, "left by a kill"));
  ASSERT_TRUE(WriteFile(other, "kept"));
  StartHost();
  EXPECT_FALSE(FileExists(orphan));
  EXPECT_TRUE(FileExists(other));
  EXPECT_NE(host_->Output().find("deleted 1 spool files"), std::string::npos) << host_->Output();
  EXPECT_EQ(host_->Stop(), 0) << host_->Output();
}

}  // namespace
}  // namespace bramblewick::test
