// HttpExtensionProc through a fake host: LOCK refused, bodies spooled and removed, the relay to a
// scripted primary byte for byte, and the capture of write requests into the replication queue
// with its outcome heads. Also the spool name and path.
#include "extension/request_handler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "extension/module_context.h"
#include "replication/replication_queue.h"
#include "settings/settings.h"
#include "support/fake_host.h"
#include "support/host_process.h"
#include "support/process.h"
#include "support/report_lines.h"
#include "support/scripted_server.h"
#include "support/test_paths.h"

namespace bramblewick {
namespace {

using test::FakeHost;
using test::HostCall;
using test::ScriptedServer;
using test::TempDir;

constexpr char kOwnHead[] = "Content-Length: 0\r\n\r\n";
constexpr char kQueued[] = "200 OK(Bramblewick)";
constexpr char kQueueFull[] = "500 Queue is full(Bramblewick)";
constexpr char kCaptureFailed[] = "500 Internal Server Error(Bramblewick)";
constexpr char kNotReplayed[] = "200 Not replayed(Bramblewick)";
constexpr char kLocksTimedOut[] = "503 Service Unavailable(Bramblewick)";
constexpr char kCreated[] = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
constexpr uint32_t kQueueCapacity = 4;

bool IsUpperHex(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A body in which every byte value occurs.
std::string BinaryBody(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return body;
}

void ExpectOwnHead(const HostCall& call, const char* status) {
  EXPECT_EQ(call.kind, HostCall::Kind::kResponseHeader);
  EXPECT_EQ(call.request, static_cast<uint32_t>(HSE_REQ_SEND_RESPONSE_HEADER));
  EXPECT_EQ(call.status, status);
  EXPECT_EQ(call.data, kOwnHead);
}

// A module context built directly: the spool directory in a fresh temporary directory, no
// servers, and a queue of kQueueCapacity records; no threads run.
class RequestHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSpoolDirectory(spool_.path());
    context_.queue = CreateReplicationQueue(kQueueCapacity);
    ASSERT_NE(context_.queue, nullptr);
  }

  void SetSpoolDirectory(const std::string& directory) {
    ASSERT_LT(directory.size(), sizeof context_.settings.spoolDirectory);
    std::snprintf(context_.settings.spoolDirectory, sizeof context_.settings.spoolDirectory, "%s",
                  directory.c_str());
  }
  void SetPrimary(const std::string& entry) {
    std::snprintf(context_.settings.servers[0], sizeof context_.settings.servers[0], "%s",
                  entry.c_str());
  }
  // Every record on the free stack, seen by taking them all and putting them back.
  bool AllRecordsFree() {
    std::vector<RequestRecord*> taken;
    while (RequestRecord* record = AcquireRecord(context_.queue)) taken.push_back(record);
    for (RequestRecord* record : taken) ReleaseRecord(context_.queue, record);
    return taken.size() == kQueueCapacity;
  }
  // Names of the files now in a directory.
  static std::vector<std::string> FilesIn(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  std::vector<std::string> SpoolFiles() const { return FilesIn(spool_.path()); }
  size_t QueuedCount() {
    size_t count = 0;
    while (DequeueRecord(context_.queue) != nullptr) ++count;
    return count;
  }

  TempDir spool_;
  ModuleContext context_;
};

// --- Spool names and paths ---

TEST(SpoolNameTest, FreshNamesAreThirtyTwoUpperHexDigits) {
  char first[kSpoolNameCapacity];
  char second[kSpoolNameCapacity];
  ASSERT_EQ(MakeSpoolName(first), kSOk);
  ASSERT_EQ(MakeSpoolName(second), kSOk);
  EXPECT_EQ(std::string(first).size(), 32u);
  EXPECT_TRUE(IsUpperHex(first)) << first;
  EXPECT_STRNE(first, second);
}

TEST(SpoolNameTest, NarrowsGuidText) {
  struct Case {
    const char* text;
    HResult result;
    const char* name;
  };
  const Case cases[] = {
      {"{0123ABCD-4567-89EF-0123-456789ABCDEF}", kSOk, "0123ABCD456789EF0123456789ABCDEF"},
      // A 33rd digit where the closing brace belongs: 32 digits, but the text does not end.
      {"{0123ABCD-4567-89EF-0123-456789ABCDEF0}", kEFail, "0123ABCD456789EF0123456789ABCDEF"},
      {"{0123ABCD456789EF0123456789ABCDEF}", kEFail, "0123ABCD456789EF0123456789ABCDEF"},
      {"{0123}", kEFail, "0123"},
      {"", kEFail, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char name[kSpoolNameCapacity];
    EXPECT_EQ(SpoolNameFromGuidText(c.text, name), c.result);
    EXPECT_STREQ(name, c.name);
  }
}

TEST(SpoolPathTest, JoinsDirectorySlashAndName) {
  const std::string name(32, 'A');
  char path[kPathCapacity];
  ASSERT_TRUE(BuildSpoolPath("/var/spool/dav", name.c_str(), path));
  EXPECT_EQ(std::string(path), "/var/spool/dav/" + name);

  // 226 + 1 + 32 bytes fill the 260-byte path with its terminator; one more is never cut.
  const std::string longest = std::string("/").append(225, 'd');
  ASSERT_TRUE(BuildSpoolPath(longest.c_str(), name.c_str(), path));
  EXPECT_EQ(std::string(path).size(), 259u);
  const std::string tooLong = longest + "d";
  EXPECT_FALSE(BuildSpoolPath(tooLong.c_str(), name.c_str(), path));
  EXPECT_STREQ(path, "");
}

TEST(SpoolPathTest, EmptyDirectoryMeansSystemTemporaryDirectory) {
  const std::string name(32, 'B');
  char path[kPathCapacity];
  ASSERT_EQ(setenv("TMPDIR", "/some/tmp", 1), 0);
  ASSERT_TRUE(BuildSpoolPath("", name.c_str(), path));
  EXPECT_EQ(std::string(path), "/some/tmp/" + name);
  ASSERT_EQ(unsetenv("TMPDIR"), 0);
  ASSERT_TRUE(BuildSpoolPath("", name.c_str(), path));
  EXPECT_EQ(std::string(path), "/tmp/" + name);
}

// --- LOCK ---

TEST_F(RequestHandlerTest, LockInAnyCaseIsRefusedAtOnce) {
  ScriptedServer primary(test::Reply(kCreated));
  SetPrimary(primary.Entry());
  for (const char* method : {"LOCK", "lock", "Lock"}) {
    SCOPED_TRACE(method);
    FakeHost host(method, "<lockinfo/>", 4);
    EXPECT_EQ(host.Run(&context_), static_cast<DWORD>(HSE_STATUS_SUCCESS));
    std::vector<HostCall> calls = host.Calls();
    ASSERT_EQ(calls.size(), 1u);
    ExpectOwnHead(calls[0], "501 Not Implemented(Bramblewick)");
    EXPECT_TRUE(host.ReadOffers().empty());
  }
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_EQ(primary.ConnectionCount(), 0u);
  EXPECT_EQ(QueuedCount(), 0u);
}

// --- Without a context (a host that serves without a successful start) ---

TEST(RequestHandlerWithoutContextTest, RefusesLockAndCapturesNothing) {
  FakeHost lock("LOCK");
  lock.Run(nullptr);
  ASSERT_EQ(lock.Calls().size(), 1u);
  ExpectOwnHead(lock.Calls()[0], "501 Not Implemented(Bramblewick)");
  FakeHost put("PUT");
  put.Run(nullptr);
  ASSERT_EQ(put.Calls().size(), 1u);
  ExpectOwnHead(put.Calls()[0], kCaptureFailed);
}

// --- Without a primary ---

TEST_F(RequestHandlerTest, NoPrimaryGetIsSentNothingAndPutOnlyTheOutcome) {
  FakeHost get("GET");
  EXPECT_EQ(get.Run(&context_), static_cast<DWORD>(HSE_STATUS_SUCCESS));
  EXPECT_TRUE(get.Calls().empty());

  FakeHost put("PUT", "hello");
  EXPECT_EQ(put.Run(&context_), static_cast<DWORD>(HSE_STATUS_SUCCESS));
  std::vector<HostCall> calls = put.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ExpectOwnHead(calls[0], kQueued);
}

TEST_F(RequestHandlerTest, WriteMethodsAreCapturedOthersAreNot) {
  struct Case {
    const char* method;
    bool captured;
  };
  const Case cases[] = {
      {"PUT", true},    {"put", true},     {"Put", true},       {"MOVE", true},
      {"copy", true},   {"DELETE", true},  {"PropPatch", true}, {"MKCOL", true},
      {"MKCOPY", true}, {"UNLOCK", false}, {"PROPFIND", false}, {"GET", false},
      {"HEAD", false},  {"POST", false},   {"OPTIONS", false},  {"PU", false},
      {"PUTS", false},  {"MKCOLX", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    FakeHost host(c.method, "body");
    host.Run(&context_);
    std::vector<HostCall> calls = host.Calls();
    RequestRecord* record = DequeueRecord(context_.queue);
    if (c.captured) {
      ASSERT_EQ(calls.size(), 1u);
      ExpectOwnHead(calls[0], kQueued);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->method, c.method);
      EXPECT_EQ(test::ReadFile(record->spoolPath), "body");
      std::filesystem::remove(record->spoolPath);
      ReleaseRecord(context_.queue, record);
    } else {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(record, nullptr);
    }
    EXPECT_TRUE(SpoolFiles().empty());
  }
}

TEST_F(RequestHandlerTest, DeleteWithoutBodyIsQueuedWithEmptySpoolPath) {
  FakeHost host("DELETE");
  host.SetVariable("HTTP_URL", "/dav/old%20file.txt");
  host.SetVariable("HTTP_VERSION", "HTTP/1.0");
  host.SetVariable("ALL_RAW", "Host: localhost\r\nDepth: infinity\r\n");
  host.Run(&context_);
  std::vector<HostCall> calls = host.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ExpectOwnHead(calls[0], kQueued);
  RequestRecord* record = DequeueRecord(context_.queue);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->method, "DELETE");
  EXPECT_EQ(record->url, "/dav/old%20file.txt");
  EXPECT_EQ(record->version, "HTTP/1.0");
  EXPECT_EQ(record->rawHeaders, "Host: localhost\r\nDepth: infinity\r\n");
  EXPECT_STREQ(record->spoolPath, "");
  EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(RequestHandlerTest, CompletePutLeavesItsSpoolFileToTheRecord) {
  const std::string body = BinaryBody(5000);
  FakeHost host("PUT", body, 1000);
  host.SetReadPiece(700);
  host.Run(&context_);
  std::vector<HostCall> calls = host.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ExpectOwnHead(calls[0], kQueued);

  RequestRecord* record = DequeueRecord(context_.queue);
  ASSERT_NE(record, nullptr);
  const std::string path = record->spoolPath;
  const std::string prefix = spool_.path() + "/";
  ASSERT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
  const std::string name = path.substr(prefix.size());
  EXPECT_EQ(name.size(), 32u);
  EXPECT_TRUE(IsUpperHex(name)) << name;
  EXPECT_EQ(test::ReadFile(path), body);
  EXPECT_EQ(SpoolFiles(), std::vector<std::string>{name});
}

// A body that stops short, whether ReadClient fails or reports 0 bytes before the end.
TEST_F(RequestHandlerTest, IncompletePutFailsAndRemovesItsFile) {
  for (FakeHost::BodyEnd end : {FakeHost::BodyEnd::kZeroBytes, FakeHost::BodyEnd::kFailure}) {
    SCOPED_TRACE(end == FakeHost::BodyEnd::kZeroBytes ? "zero bytes" : "failure");
    FakeHost host("PUT", BinaryBody(600), 100);
    host.Announce(1000, end);
    host.Run(&context_);
    std::vector<HostCall> calls = host.Calls();
    ASSERT_EQ(calls.size(), 1u);
    ExpectOwnHead(calls[0], kCaptureFailed);
    // The ReadClient that ended the body was the last one asked.
    EXPECT_FALSE(host.ReadOffers().empty());
    EXPECT_LE(host.ReadOffers().size(), 2u);
    EXPECT_TRUE(AllRecordsFree());
    EXPECT_EQ(QueuedCount(), 0u);
    EXPECT_TRUE(SpoolFiles().empty());
  }
}

TEST_F(RequestHandlerTest, FullPoolAnswersQueueFullAndDeletesTheFile) {
  for (uint32_t i = 0; i < kQueueCapacity; ++i) ASSERT_NE(AcquireRecord(context_.queue), nullptr);
  FakeHost put("PUT", "data");
  put.Run(&context_);
  std::vector<HostCall> calls = put.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ExpectOwnHead(calls[0], kQueueFull);

  // The pool is looked at before the body: an incomplete one also gets "Queue is full".
  FakeHost cut("MOVE", "dat");
  cut.Announce(4);
  cut.Run(&context_);
  calls = cut.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ExpectOwnHead(calls[0], kQueueFull);
  EXPECT_TRUE(SpoolFiles().empty());
}

// Variables are taken as long as they come (a second call at the size the host names), up to
// the module's own limit; a longer or missing one fails the capture.
TEST_F(RequestHandlerTest, ServerVariableOverTheLimitFailsTheCapture) {
  struct Case {
    const char* variable;
    size_t length;
    const char* outcome;
  };
  const Case cases[] = {
      {"ALL_RAW", 2047, kQueued},          {"ALL_RAW", 2048, kQueued},
      {"ALL_RAW", 16000, kQueued},         {"ALL_RAW", 65535, kQueued},
      {"ALL_RAW", 65536, kCaptureFailed},  {"HTTP_URL", 4000, kQueued},
      {"HTTP_URL", 65536, kCaptureFailed}, {"HTTP_VERSION", 16, kQueued},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " " + std::to_string(c.length));
    FakeHost host("PUT", "data");
    host.SetVariable(c.variable, std::string(c.length, 'x'));
    host.Run(&context_);
    std::vector<HostCall> calls = host.Calls();
    ASSERT_EQ(calls.size(), 1u);
    ExpectOwnHead(calls[0], c.outcome);
    RequestRecord* record = DequeueRecord(context_.queue);
    if (record != nullptr) {
      std::filesystem::remove(record->spoolPath);
      ReleaseRecord(context_.queue, record);
    }
    EXPECT_TRUE(SpoolFiles().empty());
    EXPECT_TRUE(AllRecordsFree());
  }
  FakeHost missing("PUT");
  missing.RemoveVariable("HTTP_VERSION");
  missing.Run(&context_);
  ASSERT_EQ(missing.Calls().size(), 1u);
  ExpectOwnHead(missing.Calls()[0], kCaptureFailed);
}

// A spool directory too long for a whole spool path gives no file, never one at a cut path,
// and the request is refused with 507.
TEST_F(RequestHandlerTest, SpoolDirectoryTooLongForAPathGivesNoFile) {
  std::string directory = spool_.path();
  ASSERT_LT(directory.size(), 224u);
  // Nested directories of at most 100 bytes each, until the path is exactly 226 bytes long.
  while (226 - directory.size() > 101) directory.append("/").append(99, 's');
  const size_t last = 226 - directory.size() - 1;
  directory.append("/").append(last, 's');
  ASSERT_EQ(directory.size(), 226u);
  ASSERT_TRUE(std::filesystem::create_directories(directory));
  SetSpoolDirectory(directory);
  FakeHost fits("PUT", "data");
  fits.Run(&context_);
  ASSERT_EQ(fits.Calls().size(), 1u);
  ExpectOwnHead(fits.Calls()[0], kQueued);
  RequestRecord* record = DequeueRecord(context_.queue);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(test::ReadFile(record->spoolPath), "data");
  std::filesystem::remove(record->spoolPath);
  ReleaseRecord(context_.queue, record);

  const std::string parent = directory.substr(0, directory.rfind('/'));
  const std::string longer = parent + "/" + std::string(directory.size() - parent.size(), 't');
  ASSERT_EQ(longer.size(), 227u);
  ASSERT_TRUE(std::filesystem::create_directories(longer));
  SetSpoolDirectory(longer);
  FakeHost tooLong("PUT", "data");
  tooLong.Run(&context_);
  ASSERT_EQ(tooLong.Calls().size(), 1u);
  EXPECT_EQ(tooLong.Calls()[0].status, "507 Insufficient Storage");
  EXPECT_TRUE(FilesIn(longer).empty());
  EXPECT_EQ(FilesIn(parent).size(), 2u);  // the two directories only
  EXPECT_EQ(QueuedCount(), 0u);
}

TEST_F(RequestHandlerTest, EmptySpoolDirectoryUsesTemporaryDirectory) {
  TempDir temporary;
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous != nullptr ? previous : "";
  ASSERT_EQ(setenv("TMPDIR", temporary.path().c_str(), 1), 0);
  SetSpoolDirectory("");
  FakeHost host("PUT", "data");
  host.Run(&context_);
  ASSERT_EQ(host.Calls().size(), 1u);
  ExpectOwnHead(host.Calls()[0], kQueued);
  RequestRecord* record = DequeueRecord(context_.queue);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::filesystem::path(record->spoolPath).parent_path(), temporary.path());
  EXPECT_EQ(test::ReadFile(record->spoolPath), "data");
  if (previous != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// --- With a scripted primary ---

TEST_F(RequestHandlerTest, LargeBodyReachesThePrimaryWhole) {
  ScriptedServer primary(test::Reply(kCreated));
  SetPrimary(primary.Entry());
  const std::string body = BinaryBody(100000);
  FakeHost host("PROPPATCH", body, 16384);
  host.Run(&context_);
  ASSERT_TRUE(primary.WaitForConnections(1, 10000));
  const std::string expected =
      "PROPPATCH /dav/file.txt HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Length: 100000\r\n\r\n" +
      body;
  ASSERT_EQ(primary.Received().size(), 1u);
  EXPECT_EQ(primary.Received()[0], expected);
  EXPECT_EQ(host.ReadOffers(), (std::vector<uint32_t>{32768, 32768, 32768}));

  RequestRecord* record = DequeueRecord(context_.queue);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(test::ReadFile(record->spoolPath), body);
}

TEST_F(RequestHandlerTest, WholeBodyWithTheHeadNeedsNoReadClient) {
  ScriptedServer primary(test::Reply(kCreated));
  SetPrimary(primary.Entry());
  FakeHost host("PUT", BinaryBody(40000));
  host.Run(&context_);
  EXPECT_TRUE(host.ReadOffers().empty());
  ASSERT_TRUE(primary.WaitForConnections(1, 10000));
  EXPECT_EQ(QueuedCount(), 1u);
}

// Primary head, primary body, then the outcome head; the primary's texts unchanged.
TEST_F(RequestHandlerTest, PrimaryAnswerPassesUnchangedBeforeTheOutcome) {
  const std::string headers =
      "X-Odd:  spaced value \r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
      "Content-Length: 7\r\n\r\n";
  const std::string body("<a>\0</a", 7);
  ScriptedServer primary(test::Reply("HTTP/1.1 207 Multi-Status Odd(Reason)\r\n" + headers + body));
  SetPrimary(primary.Entry());

  FakeHost put("PUT", "payload");
  put.Run(&context_);
  std::vector<HostCall> calls = put.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, HostCall::Kind::kResponseHeader);
  EXPECT_EQ(calls[0].status, "207 Multi-Status Odd(Reason)");
  EXPECT_EQ(calls[0].data, headers);
  EXPECT_EQ(calls[1].kind, HostCall::Kind::kWriteClient);
  EXPECT_EQ(calls[1].data, body);
  ExpectOwnHead(calls[2], kQueued);

  FakeHost propfind("PROPFIND", "<propfind/>");
  propfind.SetVariable("HTTP_URL", "/dav/dir/");
  propfind.Run(&context_);
  calls = propfind.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].status, "207 Multi-Status Odd(Reason)");
  EXPECT_EQ(calls[0].data, headers);
  EXPECT_EQ(calls[1].data, body);
  ASSERT_TRUE(primary.WaitForConnections(2, 10000));
  EXPECT_EQ(primary.Received()[1],
            "PROPFIND /dav/dir/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: 11\r\n\r\n"
            "<propfind/>");
  // Only the captured PUT keeps its file.
  EXPECT_EQ(SpoolFiles().size(), 1u);
  EXPECT_EQ(QueuedCount(), 1u);
}

TEST_F(RequestHandlerTest, UnreachablePrimaryGivesEmptyHeadAndEmptyWrite) {
  SetPrimary("127.0.0.1:" + std::to_string(test::RefusedPort()));
  FakeHost get("GET");
  get.Run(&context_);
  std::vector<HostCall> calls = get.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, HostCall::Kind::kResponseHeader);
  EXPECT_EQ(calls[0].status, "");
  EXPECT_EQ(calls[0].data, "");
  EXPECT_EQ(calls[1].kind, HostCall::Kind::kWriteClient);
  EXPECT_EQ(calls[1].data, "");

  FakeHost put("PUT", "data");
  put.Run(&context_);
  calls = put.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].status, "");
  EXPECT_EQ(calls[1].data, "");
  ExpectOwnHead(calls[2], kQueued);
}

// The primary's answer streams: its head, then its body in pieces of at most 64 KiB as they
// come, then the outcome head; an answer without a body gets one write of 0 bytes.
TEST_F(RequestHandlerTest, PrimaryAnswerStreamsInBoundedPiecesBeforeTheOutcome) {
  const std::string body = BinaryBody(300000);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n";
  const struct {
    const char* name;
    std::vector<test::ScriptPiece> reply;
    std::string body;
  } cases[] = {
      {"large length body",
       {{head + body.substr(0, 3)}, {body.substr(3, 70000), 30}, {body.substr(70003), 30}},
       body},
      {"no body", test::Reply(kCreated), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer primary(c.reply);
    SetPrimary(primary.Entry());
    FakeHost put("PUT", "data");
    put.Run(&context_);
    std::vector<HostCall> calls = put.Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front().kind, HostCall::Kind::kResponseHeader);
    std::string written;
    for (size_t i = 1; i + 1 < calls.size(); ++i) {
      EXPECT_EQ(calls[i].kind, HostCall::Kind::kWriteClient);
      EXPECT_LE(calls[i].data.size(), 65536u);
      EXPECT_EQ(calls[i].data.empty(), c.body.empty());
      written += calls[i].data;
    }
    EXPECT_TRUE(written == c.body) << written.size() << " of " << c.body.size();
    if (c.body.empty()) {
      EXPECT_EQ(calls.size(), 3u) << "exactly one write of 0 bytes";
    }
    ExpectOwnHead(calls.back(), kQueued);
    EXPECT_EQ(QueuedCount(), 1u);
  }
}

// A primary that breaks off after its head: the client gets the bytes that came and nothing
// invented; the outcome head still follows.
TEST_F(RequestHandlerTest, PrimaryBreakingOffMidBodyGivesWhatCame) {
  const struct {
    const char* name;
    std::string reply;
    std::string delivered;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", "0123456789"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n9\r\nabc",
       "5\r\nhello\r\n9\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer primary(test::Reply(c.reply));
    SetPrimary(primary.Entry());
    FakeHost put("PUT", "data");
    put.Run(&context_);
    std::vector<HostCall> calls = put.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].status, "200 OK");
    EXPECT_EQ(calls[1].data, c.delivered);
    ExpectOwnHead(calls[2], kQueued);
  }
}

// A client that leaves mid-body ends the exchange with the primary at once: the primary, still
// pausing before the rest of its body, finds its connection closed.
TEST_F(RequestHandlerTest, ClientLeavingMidBodyEndsTheExchange) {
  ScriptedServer primary({{"HTTP/1.1 200 OK\r\nContent-Length: 100011\r\n\r\nfirst"},
                          {"second", 50},
                          {std::string(100000, 'r'), 20000}});
  SetPrimary(primary.Entry());
  FakeHost get("GET");
  get.LeaveAfter(5);
  get.Run(&context_);
  std::vector<HostCall> calls = get.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].data, "first");
  EXPECT_EQ(calls[2].data, "second");
  EXPECT_FALSE(primary.WaitForConnections(1, 0)) << "the rest was never waited for";
}

// A head the client could misread gets it nothing of that head: the empty head (the host
// answers 502) and the empty write, then the outcome head as for a primary that gave no answer.
TEST_F(RequestHandlerTest, RefusedPrimaryHeadGivesTheNoAnswerHeads) {
  for (const char* reply : {"HTTP/1.1 200 OK\r-Injected: cr\r\nContent-Length: 0\r\n\r\n",
                            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"}) {
    SCOPED_TRACE(reply);
    ScriptedServer primary(test::Reply(reply));
    SetPrimary(primary.Entry());
    FakeHost put("PUT", "data");
    put.Run(&context_);
    std::vector<HostCall> calls = put.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].status, "");
    EXPECT_EQ(calls[0].data, "");
    EXPECT_EQ(calls[1].data, "");
    ExpectOwnHead(calls[2], kQueued);
  }
}

TEST_F(RequestHandlerTest, SpoolFilesAreForTheOwnerOnly) {
  FakeHost put("PUT", "secret");
  put.Run(&context_);
  RequestRecord* record = DequeueRecord(context_.queue);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::filesystem::status(record->spoolPath).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// With KeepAlive the primary's connection is kept after an answer whose end was certain. One
// the primary has closed while idle costs the client nothing: a write's connection is looked at
// before use and not used; a read goes on it unlooked (it was kept for under a second), finds it
// closed before any answer and is sent once more on a new connection. The pool is empty once
// the module stops.
TEST_F(RequestHandlerTest, KeptConnectionClosedWhileIdleCostsTheClientNothing) {
  for (const char* method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    context_.pool.reset(new ConnectionPool(4, 15));
    ScriptedServer primary(test::Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    SetPrimary(primary.Entry());
    for (int round = 0; round < 2; ++round) {
      FakeHost request(method, std::string(method) == "PUT" ? "data" : "");
      request.Run(&context_);
      std::vector<HostCall> calls = request.Calls();
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(calls[0].status, "200 OK");
      EXPECT_EQ(calls[1].data, "ok");
      EXPECT_EQ(context_.pool->IdleCount(), 1u);
      // The primary has closed its side of the kept connection.
      ASSERT_TRUE(primary.WaitForConnections(round + 1, 10000));
    }
    EXPECT_EQ(primary.ConnectionCount(), 2u) << "the second request went on a new connection";
    if (std::string(method) == "PUT") {
      std::vector<std::string> received = primary.Received();
      EXPECT_EQ(received.at(0).find("PUT ", 1), std::string::npos)
          << "and the write never went on the closed one";
    }
    while (RequestRecord* record = DequeueRecord(context_.queue)) {
      ReleaseRecord(context_.queue, record);
    }
  }
  StopModule(&context_);
  EXPECT_EQ(context_.pool, nullptr);
}

// A failure after the first byte of the answer is not retried.
TEST_F(RequestHandlerTest, KeptConnectionFailingAfterTheFirstByteIsNotRetried) {
  context_.pool.reset(new ConnectionPool(4, 15));
  ScriptedServer primary({{"HTTP/1.1 204 No Content\r\n\r\n"}, {"HTTP/1.1 200 OK\r\nCont", 1000}});
  SetPrimary(primary.Entry());
  FakeHost first("GET");
  first.Run(&context_);
  EXPECT_EQ(first.Calls().at(0).status, "204 No Content");
  EXPECT_EQ(context_.pool->IdleCount(), 1u);
  FakeHost second("GET");
  second.Run(&context_);
  EXPECT_EQ(second.Calls().at(0).status, "") << "no usable answer: the host answers 502";
  EXPECT_EQ(primary.ConnectionCount(), 1u);
  EXPECT_EQ(context_.pool->IdleCount(), 0u);
}

// Raw headers over the module's limit: the primary is sent nothing and the client gets only the
// failure head.
TEST_F(RequestHandlerTest, OverlongRawHeadersGiveOnlyTheFailureHead) {
  ScriptedServer primary(test::Reply(kCreated));
  SetPrimary(primary.Entry());
  FakeHost host("PUT", "data");
  host.SetVariable("ALL_RAW", std::string("X-Long: ").append(70000, 'v').append("\r\n"));
  host.Run(&context_);
  std::vector<HostCall> calls = host.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ExpectOwnHead(calls[0], kCaptureFailed);
  EXPECT_FALSE(primary.WaitForConnections(1, 200)) << "no connection is opened for nothing";
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_TRUE(AllRecordsFree());
}

// A primary that takes a write on a kept connection and then drops the connection without an
// answer may have applied it: the write is not sent again (the client gets the empty head, so
// 502, never a second attempt's answer), it is not captured, it is counted, and the cause goes
// to standard error. A read in the same place is sent once more on a new connection.
TEST_F(RequestHandlerTest, KeptConnectionDroppedAfterTheRequestSendsAWriteOnceAndGives502) {
  context_.pool.reset(new ConnectionPool(4, 15));
  context_.metrics = std::make_unique<MetricsCounters>(std::vector<std::string>{});
  test::ReportLines reports;
  context_.diagnostics = reports.Sink();
  const struct {
    const char* method;
    bool sentAgain;
  } cases[] = {{"MOVE", false}, {"DELETE", false}, {"PUT", false}, {"GET", true}};
  uint64_t unknown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Every connection: an answer to its first request at once, then a close 800 ms later,
    // whatever came in between.
    ScriptedServer primary({{kCreated}, {"", 800}}, /*readRequest=*/false);
    SetPrimary(primary.Entry());
    FakeHost first("PUT", "first");
    first.Run(&context_);
    ASSERT_EQ(first.Calls().at(0).status, "201 Created");
    ASSERT_EQ(context_.pool->IdleCount(), 1u);
    while (RequestRecord* record = DequeueRecord(context_.queue)) {
      ReleaseRecord(context_.queue, record);
    }

    FakeHost second(c.method, std::string(c.method) == "PUT" ? "second" : "");
    second.SetVariable("ALL_RAW", "Host: localhost\r\nDestination: /dav/other.txt\r\n");
    second.Run(&context_);
    std::vector<HostCall> calls = second.Calls();
    ASSERT_GE(calls.size(), 2u);
    if (c.sentAgain) {
      EXPECT_EQ(calls[0].status, "201 Created");
      EXPECT_TRUE(primary.WaitForConnections(2, 10000));
      EXPECT_EQ(primary.ConnectionCount(), 2u);
      continue;
    }
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].status, "") << "no usable answer: the host answers 502";
    EXPECT_EQ(calls[1].data, "");
    ExpectOwnHead(calls[2], kNotReplayed);
    EXPECT_EQ(QueuedCount(), 0u) << "a write whose outcome is unknown is not captured";
    EXPECT_EQ(context_.metrics->notReplayedOutcomeUnknown.load(), ++unknown);
    ASSERT_TRUE(primary.WaitForConnections(1, 10000));
    EXPECT_FALSE(primary.WaitForConnections(2, 300)) << "no second connection";
    std::string received = primary.Received().at(0);
    EXPECT_EQ(test::CountOccurrences(received, std::string(c.method) + " /dav/file.txt"),
              std::string(c.method) == "PUT" ? 2 : 1);
  }
  std::vector<std::string> lines = reports.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("gave no answer to MOVE /dav/file.txt: recv: connection closed without "
                          "a response; the write may have been applied and is not replayed"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines.size(), 1u) << "further failures within the period are held back";
}

// A write waits for the locks of a conflicting one and, when they do not come in time, is
// answered 503 without reaching the primary; reads and writes elsewhere do not wait. A write's
// locks are gone once it is answered.
TEST_F(RequestHandlerTest, WriteWaitsForConflictingLocksAndIsRefusedWhenTheyDoNotCome) {
  ScriptedServer primary(test::Reply(kCreated));
  SetPrimary(primary.Entry());
  context_.lockWaitMs = 200;
  PathLockSet held = LockSetFor("DELETE", "/dav", "");
  uint64_t ticket = context_.pathLocks->Acquire(held, 0);
  ASSERT_NE(ticket, 0u);

  FakeHost put("PUT", "data");
  put.Run(&context_);
  std::vector<HostCall> calls = put.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ExpectOwnHead(calls[0], kLocksTimedOut);
  EXPECT_FALSE(primary.WaitForConnections(1, 100)) << "the write went nowhere";
  EXPECT_TRUE(SpoolFiles().empty());

  FakeHost get("GET");
  get.Run(&context_);
  EXPECT_EQ(get.Calls().at(0).status, "201 Created");
  FakeHost elsewhere("PUT", "data");
  elsewhere.SetVariable("HTTP_URL", "/other/file.txt");
  elsewhere.Run(&context_);
  EXPECT_EQ(elsewhere.Calls().back().status, kQueued);
  EXPECT_EQ(QueuedCount(), 1u);

  context_.pathLocks->Release(ticket);
  FakeHost after("PUT", "data");
  after.Run(&context_);
  EXPECT_EQ(after.Calls().back().status, kQueued);
  EXPECT_EQ(static_cast<LocalPathLocks*>(context_.pathLocks.get())->HeldPaths(), 0u);
}

// A write is captured and its locks released at the primary's head, while the primary's body is
// still on its way to the client: a conflicting write need not wait for a slow reader.
TEST_F(RequestHandlerTest, WriteIsCapturedAndUnlockedAtThePrimarysHead) {
  ScriptedServer primary({{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n"}, {"done", 1000}});
  SetPrimary(primary.Entry());
  FakeHost put("PUT", "data");
  std::thread request([&] { put.Run(&context_); });
  ASSERT_TRUE(test::WaitUntil([&] { return !put.Calls().empty(); }));
  EXPECT_EQ(put.Calls().size(), 1u) << "only the head so far";
  EXPECT_EQ(static_cast<LocalPathLocks*>(context_.pathLocks.get())->HeldPaths(), 0u);
  RequestRecord* record = DequeueRecord(context_.queue);
  EXPECT_NE(record, nullptr) << "queued before the body";
  request.join();
  std::vector<HostCall> calls = put.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].data, "done");
  ExpectOwnHead(calls[2], kQueued);
}

// A spool folder that cannot take the body (here: removed) gets 507 at once: nothing reaches the
// primary, nothing is captured, one report line names the folder and the cause (the next
// refusal within the interval adds none), and the counter counts both.
TEST_F(RequestHandlerTest, SpoolFolderGoneGives507AndNothingReachesThePrimary) {
  ScriptedServer primary(test::Reply(kCreated));
  SetPrimary(primary.Entry());
  context_.metrics = std::make_unique<MetricsCounters>(std::vector<std::string>{});
  std::vector<std::string> lines;
  context_.diagnostics.user = &lines;
  context_.diagnostics.write = [](void* user, const char* line) {
    static_cast<std::vector<std::string>*>(user)->push_back(line);
  };
  const std::string gone = spool_.path() + "/gone";
  SetSpoolDirectory(gone);
  for (const char* method : {"PUT", "POST"}) {
    SCOPED_TRACE(method);
    FakeHost host(method, BinaryBody(70000), 100);
    host.Run(&context_);
    std::vector<HostCall> calls = host.Calls();
    ASSERT_EQ(calls.size(), 1u);
    ExpectOwnHead(calls[0], "507 Insufficient Storage");
  }
  EXPECT_EQ(primary.ConnectionCount(), 0u);
  EXPECT_EQ(QueuedCount(), 0u);
  EXPECT_TRUE(AllRecordsFree());
  EXPECT_EQ(context_.metrics->refusedNoStorage.load(), 2u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("spool folder " + gone), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("open " + gone + "/"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("No such file or directory"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace bramblewick
