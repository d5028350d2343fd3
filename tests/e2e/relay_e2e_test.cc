// Reads through the host answer exactly what the primary answers directly, byte for byte apart
// from Date, and LOCK is refused by the module without reaching the primary.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/host_process.h"
#include "support/webdav_server.h"

namespace bramblewick::test {
namespace {

// Each test gets a WholeSystem of its own. The ASSERT in SetUp keeps the test body from running
// when the system is not ready, while gtest still calls TearDown, so the host's exit is checked
// after failed tests too.
class RelayE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(system_.ready()) << system_.Diagnostics(); }
  void TearDown() override { system_.ExpectCleanHostExit(); }
  WholeSystem system_;
};

TEST_F(RelayE2e, ReadsMatchThePrimaryByteForByteApartFromDate) {
  std::string binary(70000, '\0');
  // The pattern repeats every 251 bytes, so it does not line up with power-of-two buffers: byte
  // 256 holds 5, not 0. A piece repeated or moved by such a buffer size therefore shows. CR, LF
  // and NUL all occur in it.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i % 251);
  ASSERT_TRUE(std::filesystem::create_directories(system_.primary.root() + "/r"));
  ASSERT_TRUE(WriteFile(system_.primary.root() + "/r/hello.txt", "hello, world\n"));
  ASSERT_TRUE(WriteFile(system_.primary.root() + "/r/data.bin", binary));

  // The same bytes go to the host and to the primary, Host header included.
  const std::string host = "Host: " + system_.host->Address() + "\r\n";
  const std::string propfindBody =
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>";
  // The method is kept beside the request text because a response cannot be delimited without it:
  // an answer to HEAD may announce a Content-Length that no body follows.
  struct Case {
    const char* name;
    std::string method;
    std::string request;
  } cases[] = {
      {"small file", "GET", "GET /r/hello.txt HTTP/1.1\r\n" + host + "\r\n"},
      {"binary file", "GET", "GET /r/data.bin HTTP/1.1\r\n" + host + "\r\n"},
      {"range", "GET", "GET /r/data.bin HTTP/1.1\r\n" + host + "Range: bytes=10-19\r\n\r\n"},
      {"missing", "GET", "GET /r/missing.txt HTTP/1.1\r\n" + host + "\r\n"},
      {"head", "HEAD", "HEAD /r/data.bin HTTP/1.1\r\n" + host + "\r\n"},
      {"options", "OPTIONS", "OPTIONS /r/ HTTP/1.1\r\n" + host + "\r\n"},
      {"propfind depth 1", "PROPFIND",
       "PROPFIND /r/ HTTP/1.1\r\n" + host +
           "Depth: 1\r\nContent-Type: application/xml\r\nContent-Length: " +
           std::to_string(propfindBody.size()) + "\r\n\r\n" + propfindBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto direct = Exchange(system_.primary.port(), c.request, c.method);
    auto relayed = Exchange(system_.host->port(), c.request, c.method);
    ASSERT_TRUE(direct.has_value());
    ASSERT_TRUE(relayed.has_value());
    // No status is fixed here; the primary's own answer is the expectation, its 404 for the
    // missing file included. Date is taken out of both because the two answers may be made in
    // different seconds.
    EXPECT_EQ(WithoutDate(relayed->raw()), WithoutDate(direct->raw()));
  }
  // Reads are not replayed.
  SleepMilliseconds(300);
  // The pause gives a replay queued by mistake time to be logged; an empty log straight after the
  // last answer would prove little.
  EXPECT_EQ(system_.ActivityLog(), "");
}

TEST_F(RelayE2e, LockIsRefusedWithoutReachingThePrimary) {
  const std::string body =
      "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
      "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>";
  HttpConnection connection;
  ASSERT_TRUE(connection.Connect(system_.host->port()));
  ASSERT_TRUE(connection.Send("LOCK /locked.txt HTTP/1.1\r\nHost: " + system_.host->Address() +
                              "\r\nContent-Type: application/xml\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
  auto response = connection.ReadResponse("LOCK");
  ASSERT_TRUE(response.has_value());
  // The raw comparison fixes the reason phrase and the header fields, so a field added to the
  // refusal fails here.
  EXPECT_EQ(response->raw(),
            "HTTP/1.1 501 Not Implemented(Bramblewick)\r\nContent-Length: 0\r\n\r\n");
  // The connection stays usable after the refusal.
  ASSERT_TRUE(
      connection.Send("GET /locked.txt HTTP/1.1\r\nHost: " + system_.host->Address() + "\r\n\r\n"));
  auto after = connection.ReadResponse("GET");
  ASSERT_TRUE(after.has_value());
  // WebDAV lets a LOCK on an unused path create an empty resource; the 404 shows that none was
  // made.
  EXPECT_EQ(after->status, 404);

  const std::string accessLog = system_.primary.SyncedAccessLog();
  ASSERT_NE(accessLog, "") << "the primary's access log never showed the marker request";
  EXPECT_EQ(accessLog.find("\"LOCK "), std::string::npos) << accessLog;
  // This GET is the control for the check above: finding it proves that the log had caught up with
  // this connection, so the absence of LOCK means something.
  EXPECT_NE(accessLog.find("\"GET /locked.txt "), std::string::npos) << accessLog;
  EXPECT_TRUE(ReadTree(system_.SpoolDirectory()).empty());
}

}  // namespace
}  // namespace bramblewick::test
