// With <KeepAlive>, against real lighttpd servers: reads and writes through kept connections
// give the same answers, and every write still reaches both mirrors once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/host_process.h"
#include "support/http_client.h"
#include "support/webdav_server.h"

namespace bramblewick::test {
namespace {

// One client connection carries 20 PUTs, each followed by a GET of the same path, so an answer cut
// short or overrun would spoil the next exchange. The mirrors are judged only after the client's
// part is done.
TEST(KeepAliveE2e, WritesAndReadsOverKeptConnections) {
  WebDavServer primary, mirror1, mirror2;
  ASSERT_TRUE(primary.running() && mirror1.running() && mirror2.running());
  TempDir work;
  std::filesystem::create_directories(work.File("spool"));
  std::filesystem::create_directories(work.File("log"));
  std::string xml = SettingsXml({primary.Address(), mirror1.Address(), mirror2.Address()},
                                work.File("spool"), work.File("log"));
  // The element has to sit inside the root, so it goes in just before the last closing tag.
  xml.insert(xml.rfind("</Bramblewick>"), "  <KeepAlive Idle=\"5\">4</KeepAlive>\n");
  HostProcess host(xml);
  ASSERT_TRUE(host.running()) << host.Output();

  const std::string hostField = "Host: " + host.Address() + "\r\n";
  HttpConnection connection;
  ASSERT_TRUE(connection.Connect(host.port()));
  constexpr int kFiles = 20;
  for (int i = 0; i < kFiles; ++i) {
    // Bodies differ per file, and their length goes from 7 bytes ("file 9\n") to 8 ("file 10\n"),
    // so an answer belonging to another request shows up in the comparison.
    std::string body = "file " + std::to_string(i) + "\n";
    std::string path = "/f" + std::to_string(i) + ".txt";
    ASSERT_TRUE(connection.Send("PUT " + path + " HTTP/1.1\r\n" + hostField + "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
    auto put = connection.ReadResponse("PUT");
    ASSERT_TRUE(put.has_value());
    EXPECT_EQ(put->status, 201);
    ASSERT_TRUE(connection.Send("GET " + path + " HTTP/1.1\r\n" + hostField + "\r\n"));
    auto get = connection.ReadResponse("GET");
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->body, body);
  }
  // 20 files on two mirrors make 40 lines. Waiting for them comes first, since a 201 to the client
  // does not show that the mirrors have the file.
  EXPECT_TRUE(WaitUntil(
      [&] { return CountOccurrences(ReadActivityLog(work.File("log")), " PUT ") == 2 * kFiles; }));
  EXPECT_EQ(TreeDifference(ReadTree(primary.root()), ReadTree(mirror1.root())), "");
  EXPECT_EQ(TreeDifference(ReadTree(primary.root()), ReadTree(mirror2.root())), "");
  host.Stop();
}

}  // namespace
}  // namespace bramblewick::test
