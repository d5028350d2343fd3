// DavRequest against scripted servers: bodies as the caller gets them (chunked framing removed,
// a body cut short noticed, since a copy must never pass on part of a file), and the login
// exchange: the request sent again with the answer to the challenge, a refused login stopping.
#include "sync/dav_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scripted_server.h"

namespace bramblewick {
namespace {

using test::Reply;
using test::ScriptedServer;

struct Got {
  DavAnswer answer;
  std::string body;
};

Got Get(DavServer& server, const std::string& target = "/f") {
  Got got;
  got.answer =
      DavRequest(server, "GET", target, "", nullptr, 0, [&got](const uint8_t* bytes, size_t count) {
        got.body.append(reinterpret_cast<const char*>(bytes), count);
        return true;
      });
  return got;
}

TEST(DavRequest, BodiesAreDecodedAndCutsNoticed) {
  const struct {
    const char* name;
    std::string reply;
    int32_t status;
    bool complete;
    std::string body;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, true, "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\n\r\n",
       200, true, "hello"},
      {"to close", "HTTP/1.0 200 OK\r\n\r\nhello", 200, true, "hello"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", 200, false, "hello"},
      {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhel", 0,
       true, "hel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Reply(c.reply));
    DavServer dav{server.Entry(), {}};
    Got got = Get(dav);
    EXPECT_EQ(got.answer.status, c.status) << got.answer.error.text;
    EXPECT_EQ(got.answer.complete, c.complete);
    EXPECT_EQ(got.body, c.body);
    if (!c.complete || c.status == 0) {
      EXPECT_NE(got.answer.error.text[0], '\0');
    }
  }
}

TEST(DavRequest, AnswersAChallengeAndStopsAtARefusal) {
  const std::string challenge =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
      "Content-Length: 6\r\n\r\ndenied";
  ScriptedServer server(Reply(challenge));
  DavServer dav{server.Entry(), ServerAuth("u", "p")};
  // Both attempts are refused: the second carries the login, and then the server's no stands.
  Got got = Get(dav, "/a%20b");
  EXPECT_EQ(got.answer.status, 401);
  EXPECT_STREQ(got.answer.error.text, "401: the server refuses the login of the Credentials file");
  EXPECT_EQ(got.body, "denied");  // the final answer's body, not the first one's as well
  std::vector<std::string> received = server.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].find("Authorization"), std::string::npos) << received[0];
  EXPECT_NE(received[1].find("GET /a%20b HTTP/1.1\r\nHost: " + server.Entry() +
                             "\r\nAuthorization: Basic dTpw\r\n"),
            std::string::npos)
      << received[1];

  // Once the scheme is known, the login goes with the first request.
  server.SetReply(Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  got = Get(dav);
  EXPECT_EQ(got.answer.status, 200);
  EXPECT_EQ(server.Received().size(), 3u);
  EXPECT_NE(server.Received()[2].find("Authorization: Basic dTpw\r\n"), std::string::npos);

  // Without a login, a 401 says what is missing.
  ScriptedServer other(Reply(challenge));
  DavServer anonymous{other.Entry(), {}};
  got = Get(anonymous);
  EXPECT_EQ(got.answer.status, 401);
  EXPECT_NE(std::string(got.answer.error.text).find("the Credentials file has none"),
            std::string::npos);
}

}  // namespace
}  // namespace bramblewick
