// Faults around the relay, each run bounded in time: a mirror down during a burst of writes, the
// primary down or breaking off its response, a spool directory that cannot take a body,
// smuggling and malformed heads at the host, and SIGTERM while writes arrive. Nothing may be lost
// silently, nothing made up reaches a client, and the host keeps answering or stops in time.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/host_process.h"
#include "support/scripted_server.h"
#include "support/webdav_server.h"

namespace bramblewick::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

std::string Put(const std::string& path, const std::string& body) {
  return "PUT " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// A body of length bytes that differs for every seed.
std::string BodyFor(int seed, size_t length) {
  std::string body(length, '\0');
  for (size_t i = 0; i < length; ++i) body[i] = static_cast<char>((i * 31 + seed * 7) & 0xff);
  return body;
}

// The replay line of one write to one mirror, without its time stamp.
std::string ReplayLine(const std::string& mirror, const std::string& method, const std::string& url,
                       int status) {
  return " 201 " + mirror + " " + method + " " + url + " " + std::to_string(status) + "\r\n";
}

bool DirectoryEmpty(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_empty(path, error) && !error;
}

TEST(FaultE2e, MirrorDownDuringABurstIsLoggedAsZeroAndTheOtherMirrorGetsEverything) {
  WebDavServer primary;
  WebDavServer mirror;
  TempDir work;
  ASSERT_TRUE(primary.running() && mirror.running())
      << primary.Diagnostics() << mirror.Diagnostics();
  const int downPort = FreeLoopbackPort();
  ASSERT_NE(downPort, 0);
  const std::string down = "127.0.0.1:" + std::to_string(downPort);
  std::filesystem::create_directories(work.File("spool"));
  std::filesystem::create_directories(work.File("log"));
  HostProcess host(SettingsXml({primary.Address(), mirror.Address(), down}, work.File("spool"),
                               work.File("log")));
  ASSERT_TRUE(host.running()) << host.Output();

  // Four clients at once, ten writes each, bodies on both sides of what comes with the head.
  constexpr int kClients = 4;
  constexpr int kWritesPerClient = 10;
  std::vector<std::thread> clients;
  std::atomic<int> created{0};
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      HttpConnection connection;
      if (!connection.Connect(host.port())) return;
      for (int i = 0; i < kWritesPerClient; ++i) {
        int n = client * kWritesPerClient + i;
        if (!connection.Send(Put("/burst-" + std::to_string(n), BodyFor(n, 1000 + n * 1700))))
          return;
        auto response = connection.ReadResponse("PUT");
        if (response && response->status == 201) ++created;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  ASSERT_EQ(created.load(), kClients * kWritesPerClient);

  const int total = kClients * kWritesPerClient;
  auto logHolds = [&](const std::vector<std::string>& lines) {
    std::string log = ReadActivityLog(work.File("log"));
    for (const std::string& line : lines) {
      if (CountOccurrences(log, line) != 1) return false;
    }
    return true;
  };
  std::vector<std::string> burstLines;
  for (int n = 0; n < total; ++n) {
    const std::string url = "/burst-" + std::to_string(n);
    burstLines.push_back(ReplayLine(mirror.Address(), "PUT", url, 201));
    burstLines.push_back(ReplayLine(down, "PUT", url, 0));
  }
  ASSERT_TRUE(WaitUntil([&] { return logHolds(burstLines); }, seconds(60)))
      << ReadActivityLog(work.File("log"));

  // The mirror comes up at its configured address; later writes reach it.
  WebDavServer late("", downPort);
  ASSERT_TRUE(late.running()) << late.Diagnostics();
  std::vector<std::string> afterLines;
  for (int n = 0; n < 3; ++n) {
    const std::string url = "/after-" + std::to_string(n);
    auto response = Exchange(host.port(), Put(url, BodyFor(100 + n, 5000)), "PUT");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 201);
    afterLines.push_back(ReplayLine(mirror.Address(), "PUT", url, 201));
    afterLines.push_back(ReplayLine(down, "PUT", url, 201));
  }
  ASSERT_TRUE(WaitUntil([&] { return logHolds(afterLines); }, seconds(30)))
      << ReadActivityLog(work.File("log"));
  EXPECT_EQ(CountOccurrences(ReadActivityLog(work.File("log")), "\r\n"), 2 * (total + 3));

  const auto primaryTree = ReadTree(primary.root());
  EXPECT_EQ(primaryTree.size(), static_cast<size_t>(total + 3));
  EXPECT_EQ(TreeDifference(primaryTree, ReadTree(mirror.root())), "");
  std::map<std::string, std::string> afterOnly;
  for (int n = 0; n < 3; ++n) {
    afterOnly["after-" + std::to_string(n)] = BodyFor(100 + n, 5000);
  }
  EXPECT_EQ(TreeDifference(afterOnly, ReadTree(late.root())), "");
  EXPECT_TRUE(WaitUntil([&] { return DirectoryEmpty(work.File("spool")); }));
  EXPECT_EQ(host.Stop(), 0) << host.Output();
}

TEST(FaultE2e, PrimaryDownGivesBadGatewayAndTheWritesStillReachTheMirrors) {
  WebDavServer mirror1;
  WebDavServer mirror2;
  TempDir work;
  ASSERT_TRUE(mirror1.running() && mirror2.running());
  const std::string primary = "127.0.0.1:" + std::to_string(RefusedPort());
  std::filesystem::create_directories(work.File("spool"));
  std::filesystem::create_directories(work.File("log"));
  HostProcess host(SettingsXml({primary, mirror1.Address(), mirror2.Address()}, work.File("spool"),
                               work.File("log")));
  ASSERT_TRUE(host.running()) << host.Output();

  const std::string chunkedBody = BodyFor(2, 3000);
  struct Step {
    std::string method;
    std::string url;
    std::string request;
    int mirrorStatus;  // 0: not replayed
  } steps[] = {
      {"MKCOL", "/d/", "MKCOL /d/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 201},
      {"PUT", "/d/a.bin", Put("/d/a.bin", BodyFor(1, 70000)), 201},
      {"PUT", "/d/b.bin",
       "PUT /d/b.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" +
           chunkedBody + "\r\n0\r\n\r\n",
       201},
      {"GET", "/d/a.bin", Get("/d/a.bin"), 0},
      {"COPY", "/d/a.bin",
       "COPY /d/a.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nDestination: http://127.0.0.1/d/c.bin\r\n\r\n",
       201},
  };
  HttpConnection connection;
  ASSERT_TRUE(connection.Connect(host.port()));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method + " " + step.url);
    ASSERT_TRUE(connection.Send(step.request));
    auto response = connection.ReadResponse(step.method);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->raw(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  }

  std::vector<std::string> lines;
  for (const Step& step : steps) {
    if (step.mirrorStatus == 0) continue;
    for (const WebDavServer* mirror : {&mirror1, &mirror2}) {
      lines.push_back(ReplayLine(mirror->Address(), step.method, step.url, step.mirrorStatus));
    }
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string log = ReadActivityLog(work.File("log"));
        for (const std::string& line : lines) {
          if (CountOccurrences(log, line) != 1) return false;
        }
        return true;
      },
      seconds(30)))
      << ReadActivityLog(work.File("log"));
  EXPECT_EQ(CountOccurrences(ReadActivityLog(work.File("log")), "\r\n"),
            static_cast<int>(lines.size()));
  const std::map<std::string, std::string> expected = {{"d/", ""},
                                                       {"d/a.bin", BodyFor(1, 70000)},
                                                       {"d/b.bin", chunkedBody},
                                                       {"d/c.bin", BodyFor(1, 70000)}};
  EXPECT_EQ(TreeDifference(expected, ReadTree(mirror1.root())), "");
  EXPECT_EQ(TreeDifference(expected, ReadTree(mirror2.root())), "");
  EXPECT_EQ(host.Stop(), 0) << host.Output();
}

TEST(FaultE2e, PrimaryBreakingOffItsResponseClosesTheClientWithOnlyThePrimarysBytes) {
  const std::string good = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood";
  ScriptedServer primary(Reply(good));
  TempDir work;
  std::filesystem::create_directories(work.File("spool"));
  HostProcess host(SettingsXml({primary.Entry()}, work.File("spool"), ""));
  ASSERT_TRUE(host.running()) << host.Output();

  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;         // sent, then the primary closes
    bool headComplete = true;  // false: no head to pass on, the host answers 502 itself
  } cases[] = {
      {"closed inside a Content-Length body",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n" +
           std::string(40, 'p')},
      {"closed right after the head", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
      {"closed inside chunk data", chunkedHead + "10\r\nonly-eight"},
      {"closed before the last chunk", chunkedHead + "5\r\nhello\r\n"},
      {"chunk size line too long", chunkedHead + "5\r\nhello\r\n00000000000000000005\r\nworld\r\n"},
      {"chunk size that overflows", chunkedHead + "ffffffffffff\r\nabc"},
      {"chunk data without its line end", chunkedHead + "5\r\nhelloXY0\r\n\r\n"},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Len", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    primary.SetReply(Reply(c.reply));
    HttpConnection broken;
    ASSERT_TRUE(broken.Connect(host.port()));
    ASSERT_TRUE(broken.Send(Get("/broken")));
    if (!c.headComplete) {
      auto response = broken.ReadResponse();
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->raw(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    } else {
      EXPECT_TRUE(broken.WaitForClose()) << "client connection left open";
      // All of it, or less, but only what the primary sent, in its order.
      const std::string received = broken.pending();
      EXPECT_GT(received.size(), 0u);
      EXPECT_EQ(c.reply.compare(0, received.size(), received), 0)
          << "bytes that did not come from the primary:\n"
          << received;
    }

    primary.SetReply(Reply(good));
    auto next = Exchange(host.port(), Get("/next"));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->raw(), good);
  }
  EXPECT_EQ(host.Stop(), 0) << host.Output();
}

// A spool that cannot take a body: the request gets 507 at once and never reaches the primary,
// nothing is replayed, standard error says why, the host lives on and no spool file stays
// behind.
class SpoolFaultE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(primary_.Port(), 0);
    std::filesystem::create_directories(work_.File("log"));
  }

  // The host must still end cleanly: a crash or a sanitizer report fails the test.
  void ExpectCleanExit() {
    ASSERT_TRUE(host_);
    EXPECT_EQ(host_->Stop(), 0) << host_->Output();
  }

  void StartHost(const std::string& spoolDirectory) {
    host_ = std::make_unique<HostProcess>(
        SettingsXml({primary_.Entry(), mirror_.Entry()}, spoolDirectory, work_.File("log")));
    ASSERT_TRUE(host_->running()) << host_->Output();
  }

  void ExpectRefusedAndNothingLeft(const std::string& request, const std::string& spool) {
    size_t before = primary_.ConnectionCount();
    auto start = std::chrono::steady_clock::now();
    auto response = Exchange(host_->port(), request, "PUT");
    ASSERT_TRUE(response.has_value()) << host_->Output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(response->status, 507) << response->raw();
    EXPECT_EQ(primary_.ConnectionCount(), before);
    EXPECT_NE(host_->Output().find("spool folder " + spool + " cannot take a request body: "),
              std::string::npos)
        << host_->Output();
    auto after = Exchange(host_->port(), Get("/after"));
    ASSERT_TRUE(after.has_value()) << host_->Output();
    SleepMilliseconds(300);  // a replay, were there one, would have started by now
    EXPECT_EQ(mirror_.ConnectionCount(), 0u);
    if (std::filesystem::is_directory(spool)) {
      EXPECT_TRUE(DirectoryEmpty(spool)) << TreeDifference({}, ReadTree(spool));
    }
  }

  static constexpr const char* kCreated = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
  // Answers at once without reading, so a head that announces more body than follows cannot
  // hold up the exchange.
  ScriptedServer primary_{Reply(kCreated), false};
  ScriptedServer mirror_{Reply(kCreated)};
  TempDir work_;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(SpoolFaultE2e, SpoolPathThatIsAFile) {
  const std::string spool = work_.File("spool");
  ASSERT_TRUE(WriteFile(spool, "not a directory"));
  StartHost(spool);
  ExpectRefusedAndNothingLeft(Put("/f.bin", BodyFor(1, 5000)), spool);
  EXPECT_EQ(ReadFile(spool), "not a directory");
  ExpectCleanExit();
}

TEST_F(SpoolFaultE2e, SpoolDirectoryFull) {
  const std::string spool = work_.File("spool");
  std::filesystem::create_directories(spool);
  if (mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{spool};
  StartHost(spool);
  ExpectRefusedAndNothingLeft(Put("/full.bin", BodyFor(2, 300000)), spool);
  EXPECT_NE(host_->Output().find("No space left on device"), std::string::npos) << host_->Output();
  // A body that fits still goes through after the full one.
  auto small = Exchange(host_->port(), Put("/small.bin", "small"), "PUT");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->raw(), kCreated);
  EXPECT_TRUE(WaitUntil([&] { return mirror_.ConnectionCount() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return DirectoryEmpty(spool); }));
  ExpectCleanExit();
}

TEST_F(SpoolFaultE2e, FileSizeLimitOnTheHost) {
  const std::string spool = work_.File("spool");
  std::filesystem::create_directories(spool);
  StartHost(spool);
  pid_t pid = host_->pid();
  ASSERT_NE(pid, 0);
  rlimit limit{16384, 16384};
  ASSERT_EQ(prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
  ExpectRefusedAndNothingLeft(Put("/limit.bin", BodyFor(3, 100000)), spool);

  // A chunked body is decoded first, beyond 1 MiB into a file of the host's own; past the limit
  // it is refused by the host (507) before the module sees it.
  std::string chunked =
      "PUT /limit-chunked.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + BodyFor(i, 0x10000) + "\r\n";
  chunked += "0\r\n\r\n";
  size_t before = primary_.ConnectionCount();
  auto refused = Exchange(host_->port(), chunked, "PUT");
  ASSERT_TRUE(refused.has_value()) << host_->Output();
  EXPECT_EQ(refused->status, 507) << refused->raw();
  EXPECT_EQ(primary_.ConnectionCount(), before);
  ExpectCleanExit();
}

// The spool folder removed while the host runs: 507 at once, and the primary's access log shows
// no such request.
TEST(FaultE2e, SpoolFolderRemovedGives507AndThePrimaryNeverSeesTheRequest) {
  WholeSystem system;
  ASSERT_TRUE(system.ready()) << system.Diagnostics();
  std::filesystem::remove_all(system.SpoolDirectory());
  auto start = std::chrono::steady_clock::now();
  auto response = Exchange(system.host->port(), Put("/gone.bin", BodyFor(4, 70000)), "PUT");
  ASSERT_TRUE(response.has_value()) << system.host->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(response->status, 507) << response->raw();
  EXPECT_NE(system.host->Output().find("open " + system.SpoolDirectory() + "/"), std::string::npos)
      << system.host->Output();
  std::filesystem::create_directories(system.SpoolDirectory());
  system.ExpectRefusedRequestsNeverReachedThePrimary({"/gone.bin"});
}

// Framing and line vectors the host must refuse itself, each with a request smuggled behind
// it; none may reach the primary.
TEST(FaultE2e, SmugglingAndMalformedHeadsNeverReachThePrimary) {
  // A body limit, so that a chunk past it is refused at its size line.
  WholeSystem system({"--max-body-bytes", "4294967295"});
  ASSERT_TRUE(system.ready()) << system.Diagnostics();
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string inner = "GET /smuggled HTTP/1.1\r\n" + host + "\r\n";
  const std::string chunkedThenInner = "5\r\nhello\r\n0\r\n\r\n" + inner;
  struct Vector {
    const char* name;
    std::string request;
    int status;
  } vectors[] = {
      {"chunked, identity",
       "PUT /bad/1 HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, identity\r\n\r\n" +
           chunkedThenInner,
       501},
      {"identity, chunked",
       "PUT /bad/2 HTTP/1.1\r\n" + host + "Transfer-Encoding: identity, chunked\r\n\r\n" +
           chunkedThenInner,
       501},
      {"chunked in two fields",
       "PUT /bad/3 HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedThenInner,
       501},
      {"bare LF line ends",
       "PUT /bad/4 HTTP/1.1\nHost: 127.0.0.1\nContent-Length: 5\n\nhello" + inner, 400},
      {"bare LF after one field",
       "PUT /bad/5 HTTP/1.1\r\n" + host + "Content-Length: 5\nX-A: b\r\n\r\nhello" + inner, 400},
      {"space before the colon of Content-Length",
       "PUT /bad/6 HTTP/1.1\r\n" + host + "Content-Length : 0\r\n\r\n" + inner, 400},
      {"space before the colon of Transfer-Encoding",
       "PUT /bad/7 HTTP/1.1\r\n" + host + "Transfer-Encoding : chunked\r\n\r\n" + chunkedThenInner,
       400},
      {"tab before the colon",
       "PUT /bad/8 HTTP/1.1\r\n" + host + "Content-Length\t: 0\r\n\r\n" + inner, 400},
      {"NUL in a value",
       "GET /bad/9 HTTP/1.1\r\n" + host + std::string("X-A: a\0b\r\n\r\n", 12) + inner, 400},
      {"NUL in the target", std::string("GET /bad/10\0x HTTP/1.1\r\n", 24) + host + "\r\n", 400},
      {"NUL before a Content-Length",
       "PUT /bad/11 HTTP/1.1\r\n" + host + std::string("\0Content-Length: 0\r\n\r\n", 22) + inner,
       400},
      {"chunk size over 64 bits",
       "PUT /bad/12 HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
           "10000000000000005\r\nhello\r\n0\r\n\r\n" + inner,
       400},
      {"chunk size over the body limit",
       "PUT /bad/13 HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
           "100000005\r\nhello\r\n0\r\n\r\n" + inner,
       413},
      {"negative chunk size",
       "PUT /bad/14 HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
           "-5\r\nhello\r\n0\r\n\r\n" + inner,
       400},
      {"Content-Length over 64 bits",
       "PUT /bad/15 HTTP/1.1\r\n" + host + "Content-Length: 18446744073709551621\r\n\r\nhello" +
           inner,
       413},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    HttpConnection connection;
    auto response = SendExpectingStatus(connection, system.host->port(), v.request, v.status, true);
    if (!response.has_value()) continue;
    EXPECT_EQ(response->Header("Connection"), "close");
    EXPECT_EQ(connection.pending(), "") << "a second response";
  }

  system.ExpectRefusedRequestsNeverReachedThePrimary({"/bad/", "/smuggled"});
}

// The host gives a head 30 s from its first byte (fixed). A head trickled in well under that
// is served like any other.
TEST(FaultE2e, SlowHeadWithinTheHeadTimeOutIsServed) {
  WholeSystem system;
  ASSERT_TRUE(system.ready()) << system.Diagnostics();
  const std::string request = Put("/slow.txt", "slowly");
  HttpConnection connection;
  ASSERT_TRUE(connection.Connect(system.host->port()));
  const auto start = Clock::now();
  for (char c : request) {
    ASSERT_TRUE(connection.Send(std::string(1, c)));
    SleepMilliseconds(40);
  }
  auto response = connection.ReadResponse("PUT");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 201);
  EXPECT_GT(Clock::now() - start, seconds(2));
  EXPECT_EQ(ReadFile(system.primary.root() + "/slow.txt"), "slowly");
}

// SIGTERM while clients keep writing and the worker is stuck on a mirror that never answers:
// the requests in progress finish, the worker is stopped from outside, and the process ends
// on its own within the drain time-out and a second, with status 0.
TEST(FaultE2e, SigtermUnderLoadWithAStalledMirrorEndsWithinTheDrainTimeOut) {
  constexpr int kDrainSeconds = 3;
  WebDavServer primary;
  WebDavServer mirror;
  ScriptedServer stalled(
      {ScriptPiece{"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 120000}});
  TempDir work;
  ASSERT_TRUE(primary.running() && mirror.running());
  std::filesystem::create_directories(work.File("spool"));
  std::filesystem::create_directories(work.File("log"));
  HostProcess host(SettingsXml({primary.Address(), stalled.Entry(), mirror.Address()},
                               work.File("spool"), work.File("log")),
                   {"--drain-timeout", std::to_string(kDrainSeconds)});
  ASSERT_TRUE(host.running()) << host.Output();

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      HttpConnection connection;
      if (!connection.Connect(host.port())) return;
      for (int i = 0; i < 2000 && !stop; ++i) {
        const std::string url = "/load-" + std::to_string(w) + "-" + std::to_string(i);
        if (!connection.Send(Put(url, BodyFor(i, 20000)))) return;
        auto response = connection.ReadResponse("PUT", seconds(20));
        if (!response) return;  // the drain closed the connection
        if (response->status == 201 || response->status == 204) {
          ++answered;
        } else {
          ++wrong;
        }
      }
    });
  }
  EXPECT_TRUE(
      WaitUntil([&] { return stalled.ConnectionCount() >= 1 && answered >= 10; }, seconds(30)));

  const auto start = Clock::now();
  const int status = host.Stop();
  const auto took = Clock::now() - start;
  stop = true;
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(status, 0) << host.Output();
  EXPECT_LT(took, seconds(kDrainSeconds + 1))
      << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(CanConnect(host.port()));
}

// A request that never returns from the module (the primary holds it) outlasts the drain: the
// host shuts the client connections, gives the requests its fixed grace of 5 s, then ends
// without stopping the module, with status 1.
TEST(FaultE2e, SigtermWithARequestStuckOnThePrimaryEndsAfterTheGraceWithStatusOne) {
  constexpr int kDrainSeconds = 1;
  constexpr int kAbandonGraceSeconds = 5;
  ScriptedServer primary(
      {ScriptPiece{"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 120000}});
  TempDir work;
  std::filesystem::create_directories(work.File("spool"));
  HostProcess host(SettingsXml({primary.Entry()}, work.File("spool"), ""),
                   {"--drain-timeout", std::to_string(kDrainSeconds)});
  ASSERT_TRUE(host.running()) << host.Output();
  HttpConnection stuck;
  ASSERT_TRUE(stuck.Connect(host.port()));
  ASSERT_TRUE(stuck.Send(Put("/stuck", "body")));
  ASSERT_TRUE(WaitUntil([&] { return primary.ConnectionCount() == 1; }));

  const auto start = Clock::now();
  const int status = host.Stop();
  const auto took = Clock::now() - start;
  EXPECT_EQ(status, 1) << host.Output();
  // The bound leaves room for a slow, loaded machine (sanitizer builds); it still tells the
  // grace from the 10 s after which the fixture would kill the host.
  EXPECT_LT(took, seconds(kDrainSeconds + kAbandonGraceSeconds + 3))
      << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  EXPECT_NE(host.Output().find("stopping without TerminateExtension"), std::string::npos)
      << host.Output();
  EXPECT_TRUE(stuck.WaitForClose(seconds(1)));
  EXPECT_EQ(stuck.pending(), "");
}

}  // namespace
}  // namespace bramblewick::test
