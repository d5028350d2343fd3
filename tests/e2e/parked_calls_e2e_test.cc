// Module calls parked on the host's event loops: a GET whose primary stays silent waits on a
// fiber and holds no thread, so other clients are answered meanwhile by the same two loops; with
// --fibers 0 the same calls take the request threads and everyone waits behind them. A write
// (a blocking call) and a GET over the module's kept connections work on either path.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/host_process.h"
#include "support/http_client.h"
#include "support/scripted_server.h"
#include "support/test_paths.h"

namespace bramblewick::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr int kSilent = 4;    // calls the primary keeps waiting; two on each loop
constexpr int kOthers = 500;  // clients answered meanwhile

// How long the primary keeps the parked calls waiting: longer than answering the others takes,
// which under a sanitizer, beside other tests, has taken over 10 s, and shorter than the
// module's 30 s wait for a server.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSilenceMs = 25000;
#else
constexpr int kSilenceMs = 10000;
#endif

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// 500 clients and the primary's side of each in this one process.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

TEST(ParkedCallsE2e, CallsWaitingOnASilentPrimaryHoldNoThread) {
  RaiseOpenFileLimit();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int silenceMs;
    // The other clients are all answered while the silent calls still wait; else some silent
    // calls are answered before the last of the others can be.
    bool othersFirst;
  } cases[] = {
      {"parked on fibers", {"--loops", "2", "--threads", "2"}, kSilenceMs, true},
      {"on request threads", {"--loops", "2", "--threads", "2", "--fibers", "0"}, 2000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer primary(Reply(kOk));
    TempDir work;
    std::filesystem::create_directories(work.File("spool"));
    HostProcess host(SettingsXml({primary.Entry()}, work.File("spool"), ""), c.args);
    ASSERT_TRUE(host.running()) << host.Output();
    // The module's first call tells the host that it parks.
    std::optional<HttpResponse> first = Exchange(host.port(), Get("/first"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, 200);

    primary.SetReply({{kOk, c.silenceMs, false}});
    std::vector<std::unique_ptr<HttpConnection>> silent;
    for (int i = 0; i < kSilent; ++i) {
      silent.push_back(std::make_unique<HttpConnection>(host.port()));
      ASSERT_TRUE(silent.back()->Send(Get("/silent" + std::to_string(i))));
    }
    // On request threads only the first call of each loop reaches the primary. A connection's
    // reply is fixed once its request arrives: the others then get theirs at once.
    const int reached = c.othersFirst ? kSilent : 2;
    auto silentReached = [&] {
      int count = 0;
      for (const std::string& received : primary.Received())
        count += received.find("GET /silent") != std::string::npos;
      return count;
    };
    for (int waited = 0; silentReached() < reached && waited < 200; ++waited)
      std::this_thread::sleep_for(milliseconds(50));
    ASSERT_GE(silentReached(), reached);
    primary.SetReply(Reply(kOk));

    std::vector<std::unique_ptr<HttpConnection>> others;
    for (int i = 0; i < kOthers; ++i) {
      others.push_back(std::make_unique<HttpConnection>(host.port()));
      ASSERT_TRUE(others.back()->connected()) << i;
      ASSERT_TRUE(others.back()->Send(Get("/other" + std::to_string(i)))) << i;
    }
    int answered = 0;
    for (auto& other : others) {
      std::optional<HttpResponse> response = other->ReadResponse("GET", seconds(60));
      if (response.has_value() && response->status == 200 && response->body == "ok") ++answered;
    }
    EXPECT_EQ(answered, kOthers);
    // Parked, the silent calls are still waiting now; on threads everyone waited for them.
    int answeredBefore = 0;
    std::vector<std::optional<HttpResponse>> answers;
    for (auto& call : silent) {
      answers.push_back(call->ReadResponse("GET", milliseconds(200)));
      answeredBefore += answers.back().has_value();
    }
    for (size_t i = 0; i < silent.size(); ++i) {
      if (!answers[i].has_value()) answers[i] = silent[i]->ReadResponse("GET", seconds(60));
      ASSERT_TRUE(answers[i].has_value()) << i;
      EXPECT_EQ(answers[i]->body, "ok");
    }
    if (c.othersFirst) {
      EXPECT_EQ(answeredBefore, 0);
    } else {
      EXPECT_GT(answeredBefore, 0);
    }
    EXPECT_EQ(host.Stop(), 0) << host.Output();
  }
}

}  // namespace
}  // namespace bramblewick::test
