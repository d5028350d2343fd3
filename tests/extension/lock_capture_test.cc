// Locks relayed to the primary: the empty PUT a lock-created file amounts to, and the request
// handler with <Locks>relay</Locks> in both modes against a scripted primary: LOCK and UNLOCK
// reach the primary, only a LOCK answered 201 is captured (as that PUT), and writes the primary
// refused for a lock or a condition stay off the mirrors.
#include "extension/lock_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "extension/capture.h"
#include "support/fake_host.h"
#include "support/scripted_server.h"
#include "support/test_paths.h"

namespace bramblewick {
namespace {

using test::FakeHost;
using test::HostCall;
using test::Reply;
using test::ScriptedServer;
using test::TempDir;

constexpr char kMirror[] = "127.0.0.1:1";

RequestRecord Lock(const std::string& rawHeaders) {
  RequestRecord lock;
  test::SetText(lock.method, "LOCK");
  test::SetText(lock.url, "/dav/new.txt");
  test::SetText(lock.version, "HTTP/1.1");
  test::SetText(lock.rawHeaders, rawHeaders);
  test::SetText(lock.spoolPath, "/spool/0123");
  return lock;
}

TEST(LockCreatedFileAsPutTest, KeepsTheClientsFieldsAndLeavesTheLockAndItsBodyOut) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Host: a\r\nAuthorization: Basic eDp5\r\nTimeout: Second-600\r\nDepth: 0\r\n"
       "Content-Type: application/xml\r\nContent-Length: 172\r\nUser-Agent: davfs2\r\n",
       "Host: a\r\nAuthorization: Basic eDp5\r\nUser-Agent: davfs2\r\nContent-Length: 0\r\n"},
      {"if: (<opaquelocktoken:1>)\r\nLock-Token: <opaquelocktoken:1>\r\n"
       "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\nCONTENT-LANGUAGE: en\r\n",
       "Content-Length: 0\r\n"},
      {"", "Content-Length: 0\r\n"},
      // A last field without its line end keeps its own line.
      {"Host: a", "Host: a\r\nContent-Length: 0\r\n"},
      {"Host: a\r\nDepth: 0", "Host: a\r\nContent-Length: 0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    RequestRecord put;
    ASSERT_TRUE(LockCreatedFileAsPut(Lock(c.in), 201, &put));
    EXPECT_STREQ(put.method.c_str(), "PUT");
    EXPECT_STREQ(put.url.c_str(), "/dav/new.txt");
    EXPECT_STREQ(put.version.c_str(), "HTTP/1.1");
    EXPECT_STREQ(put.rawHeaders.c_str(), c.out);
    EXPECT_STREQ(put.spoolPath, "");
  }
}

TEST(LockCreatedFileAsPutTest, OnlyA201CreatedAFile) {
  RequestRecord put;
  for (int32_t status : {0, 200, 204, 207, 409, 412, 423, 500}) {
    EXPECT_FALSE(LockCreatedFileAsPut(Lock("Host: a\r\n"), status, &put)) << status;
  }
}

// The handler with locks relayed, in queue mode (false) and journal mode (true).
class LockRelayTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    Settings& settings = context_.settings;
    settings.locksRelay = true;
    test::SetText(settings.spoolDirectory, dir_.path());
    test::SetText(settings.servers[1], kMirror);
    context_.metrics = std::make_unique<MetricsCounters>(std::vector<std::string>{kMirror});
    if (GetParam()) {
      JournalOptions options;
      options.directory = dir_.path();
      options.mirrors = {kMirror};
      ErrorText cause;
      context_.journal = OpenSqliteJournal(options, &cause);
      ASSERT_NE(context_.journal, nullptr) << cause.text;
    } else {
      context_.queue = CreateReplicationQueue(4);
      ASSERT_NE(context_.queue, nullptr);
    }
  }

  // The next captured write, taken off the queue or marked done in the journal, its spooled body
  // read; none when nothing was captured. Its spool file is gone afterwards.
  std::optional<RequestRecord> TakeCaptured(std::string* body) {
    RequestRecord captured;
    if (context_.journal != nullptr) {
      JournalWrite write;
      ErrorText cause;
      if (context_.journal->Next(kMirror, &write, &cause) != JournalResult::kOk) return {};
      captured = write.request;
      *body = captured.spoolPath[0] != '\0' ? test::ReadFile(captured.spoolPath) : "";
      // Done deletes the spool file once the last mirror is done with it.
      EXPECT_EQ(context_.journal->Done(kMirror, write.sequence, &cause), JournalResult::kOk);
    } else {
      RequestRecord* record = DequeueRecord(context_.queue);
      if (record == nullptr) return {};
      captured = *record;
      ReleaseRecord(context_.queue, record);
      *body = captured.spoolPath[0] != '\0' ? test::ReadFile(captured.spoolPath) : "";
      if (captured.spoolPath[0] != '\0') std::filesystem::remove(captured.spoolPath);
    }
    return captured;
  }
  size_t SpoolFiles() const { return test::CountSpoolFiles(dir_.path()); }

  TempDir dir_;
  ModuleContext context_;
};

TEST_P(LockRelayTest, LocksGoToThePrimaryAndOnlyWhatTheyCreateIsCaptured) {
  const std::string kLockInfo = "<?xml version=\"1.0\"?><lockinfo xmlns=\"DAV:\"/>";
  const std::string kToken = "If: (<opaquelocktoken:e71d4fae>)\r\n";
  const struct {
    const char* name;
    const char* method;
    std::string body;
    std::string status;          // the primary's
    const char* outcome;         // the module's own head after the answer; null: none
    const char* capturedMethod;  // null: nothing captured
  } cases[] = {
      {"lock creates a file", "LOCK", kLockInfo, "201 Created", kQueued, "PUT"},
      {"lock on a file", "LOCK", kLockInfo, "200 OK", nullptr, nullptr},
      {"lock refresh", "LOCK", "", "200 OK", nullptr, nullptr},
      {"lock refused", "LOCK", kLockInfo, "423 Locked", nullptr, nullptr},
      {"unlock", "UNLOCK", "", "204 No Content", nullptr, nullptr},
      {"put under the lock", "PUT", "data", "204 No Content", kQueued, "PUT"},
      {"put locked by another", "PUT", "data", "423 Locked", kNotReplayed, nullptr},
      {"delete with a stale token", "DELETE", "", "412 Precondition Failed", kNotReplayed, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = "HTTP/1.1 " + c.status +
                               "\r\nLock-Token: <opaquelocktoken:e71d4fae>\r\n" +
                               "Content-Length: 5\r\n\r\nlocks";
    ScriptedServer primary(Reply(answer));
    test::SetText(context_.settings.servers[0], primary.Entry());
    FakeHost host(c.method, c.body);
    const std::string raw =
        "Host: localhost\r\n" + kToken + "Timeout: Second-600\r\n" +
        (c.body.empty() ? "" : "Content-Length: " + std::to_string(c.body.size()) + "\r\n");
    host.SetVariable("ALL_RAW", raw);
    host.Run(&context_);

    // The primary got the request as the client sent it, lock and body included.
    ASSERT_EQ(primary.Received().size(), 1u);
    EXPECT_EQ(primary.Received()[0],
              std::string(c.method) + " /dav/file.txt HTTP/1.1\r\n" + raw + "\r\n" + c.body);
    // The client got the primary's answer unchanged, then the outcome, if any.
    std::vector<HostCall> calls = host.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].status, c.status);
    EXPECT_EQ(calls[1].data, c.status.substr(0, 3) == "204" ? "" : "locks");
    ASSERT_EQ(calls.size(), c.outcome != nullptr ? 3u : 2u);
    if (c.outcome != nullptr) {
      EXPECT_EQ(calls[2].status, c.outcome);
    }

    std::string body;
    std::optional<RequestRecord> captured = TakeCaptured(&body);
    ASSERT_EQ(captured.has_value(), c.capturedMethod != nullptr);
    if (captured) {
      EXPECT_STREQ(captured->method.c_str(), c.capturedMethod);
      EXPECT_STREQ(captured->url.c_str(), "/dav/file.txt");
      if (std::string(c.method) == "LOCK") {
        EXPECT_STREQ(captured->rawHeaders.c_str(), "Host: localhost\r\nContent-Length: 0\r\n");
        EXPECT_EQ(body, "");
      } else {
        EXPECT_STREQ(captured->rawHeaders.c_str(), raw.c_str());  // replays leave the lock out
        EXPECT_EQ(body, c.body);
      }
    }
    EXPECT_EQ(SpoolFiles(), 0u);
  }
  EXPECT_EQ(context_.metrics->writesCaptured.load(), 2u);
  EXPECT_EQ(context_.metrics->notReplayedPrimaryStatus.load(), 2u);
}

INSTANTIATE_TEST_SUITE_P(BothModes, LockRelayTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Journal" : "Queue";
                         });

}  // namespace
}  // namespace bramblewick
