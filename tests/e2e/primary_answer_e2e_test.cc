// Through the host, against a scripted primary: a head the client could misread reaches it as a
// clean 502 on a connection that stays usable, and a primary that breaks off mid-body gives the
// client the bytes that came and then the close, nothing invented.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/http_client.h"
#include "support/scripted_server.h"
#include "support/test_paths.h"

namespace bramblewick::test {
namespace {

constexpr char kBadGateway[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

TEST(PrimaryAnswerE2e, MisreadableHeadsReachTheClientAsACleanBadGateway) {
  using namespace std::string_literals;
  const std::string replies[] = {
      "HTTP/1.1 200 OK\r-Injected: cr\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX: a\0b\r\nContent-Length: 0\r\n\r\n"s,
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: upgrade\r\n\r\n",
  };
  TempDir work;
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply.substr(0, 20));
    ScriptedServer primary(Reply(reply));
    HostProcess host(SettingsXml({primary.Entry()}, work.path(), ""));
    ASSERT_TRUE(host.running()) << host.Output();
    HttpConnection connection;
    ASSERT_TRUE(connection.Connect(host.port()));
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(connection.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto response = connection.ReadResponse("GET");
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->raw(), kBadGateway);
    }
  }
}

TEST(PrimaryAnswerE2e, APrimaryBreakingOffMidBodyGivesWhatCameThenTheClose) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  const std::string came(70000, 'b');
  ScriptedServer primary(Reply(head + came));
  TempDir work;
  HostProcess host(SettingsXml({primary.Entry()}, work.path(), ""));
  ASSERT_TRUE(host.running()) << host.Output();
  HttpConnection connection;
  ASSERT_TRUE(connection.Connect(host.port()));
  ASSERT_TRUE(connection.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string all = connection.ReadToClose();
  EXPECT_TRUE(connection.closed());
  ASSERT_GE(all.size(), head.size());
  EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), came);
}

}  // namespace
}  // namespace bramblewick::test
