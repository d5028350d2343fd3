// Writes through the host reach the primary and, replayed by the module, both mirrors: every
// write method, bodies with and without Expect: 100-continue and in chunked coding, all on one
// kept-alive connection. Each replay is logged once per mirror with that mirror's own status,
// and afterwards both mirrors hold the primary's tree byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/host_process.h"
#include "support/webdav_server.h"

namespace bramblewick::test {
namespace {

// A request with a Content-Length body (none when body is empty and the method has none).
std::string Request(const std::string& method, const std::string& path, const std::string& host,
                    const std::string& headers = "", const std::string& body = "") {
  // The headers go in as they are, so each field passed must bring its own line end.
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers;
  // An empty PUT still announces "Content-Length: 0", whereas a bodiless MKCOL or DELETE gets no
  // length field at all.
  if (!body.empty() || method == "PUT")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// Every byte value, repeated up to length.
std::string BinaryBody(size_t length) {
  std::string body(length, '\0');
  // Since 7 is odd, i * 7 runs through all 256 values in each block of 256, and i / 256 shifts the
  // next block by one: byte 0 is 0, byte 256 is 1. Neighbouring blocks thus differ, and a lost or
  // swapped one shows.
  for (size_t i = 0; i < length; ++i) body[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return body;
}

// One write as the activity log should show it. The statuses are separate because the mirrors may
// rightly answer the same request differently; for COPY and MOVE the url is the source, not the
// destination.
struct ExpectedReplay {
  std::string method;
  std::string url;
  int mirror1Status;
  int mirror2Status;
};

// Every Write shares connection_, and each reads its response before the next request goes out, so
// a surplus or missing response would shift all later ones. The test has to connect it first;
// SetUp only checks the servers.
class ReplicationE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(system_.ready()) << system_.Diagnostics(); }
  void TearDown() override { system_.ExpectCleanHostExit(); }

  // Sends one request on the shared connection and returns its final response.
  HttpResponse Write(const std::string& request, const std::string& method) {
    // A function that returns a value cannot use gtest's ASSERT macros, so a missing response is
    // recorded as a failure and the test goes on with a default HttpResponse.
    EXPECT_TRUE(connection_.Send(request));
    auto response = connection_.ReadResponse(method);
    EXPECT_TRUE(response.has_value()) << method << " got no complete response";
    return response.value_or(HttpResponse{});
  }

  // The replay line the activity log holds for one mirror, without its time stamp.
  static std::string ReplayLine(const WebDavServer& mirror, const ExpectedReplay& replay,
                                int status) {
    // The 201 in front is a fixed part of the line; the mirror's status is the last number, as in
    // "PUT /seeded.txt 204". The closing line end stops a status from matching as the start of a
    // longer number.
    return " 201 " + mirror.Address() + " " + replay.method + " " + replay.url + " " +
           std::to_string(status) + "\r\n";
  }

  WholeSystem system_;
  HttpConnection connection_;
};

TEST_F(ReplicationE2e, EveryWriteReachesBothMirrorsAndIsLoggedOncePerMirror) {
  const std::string host = system_.host->Address();
  // Only a beginning: COPY and MOVE below append the path and the line end.
  const std::string destination = "Destination: http://" + host;
  // Present on the second mirror only, so that mirror answers a PUT to it with 204, not 201.
  ASSERT_TRUE(WriteFile(system_.mirror2.root() + "/seeded.txt", "stale"));
  ASSERT_TRUE(connection_.Connect(system_.host->port()));
  std::vector<ExpectedReplay> replays;

  // The order of the writes matters from here on: the collection must exist before files are put
  // in it, and a.txt must be copied before it is deleted. Each write adds its expected replay to
  // the list that the log is checked against.
  HttpResponse mkcol = Write(Request("MKCOL", "/docs/", host), "MKCOL");
  EXPECT_EQ(mkcol.status, 201) << mkcol.raw();
  replays.push_back({"MKCOL", "/docs/", 201, 201});

  const std::string plain = "plain text body\n";
  HttpResponse put = Write(Request("PUT", "/docs/a.txt", host, "", plain), "PUT");
  EXPECT_EQ(put.status, 201) << put.raw();
  replays.push_back({"PUT", "/docs/a.txt", 201, 201});

  // Larger than what the host reads ahead with the head, so the module reads the rest.
  const std::string binary = BinaryBody(150000);
  // Only the head goes out. The body is held back until the interim response has been read, so a
  // host that waited for the body first would fail the next assertion.
  ASSERT_TRUE(connection_.Send(
      "PUT /docs/b.bin HTTP/1.1\r\nHost: " + host +
      "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(binary.size()) + "\r\n\r\n"));
  auto interim = connection_.ReadResponse("PUT", std::chrono::seconds(10));
  ASSERT_TRUE(interim.has_value()) << "no 100 Continue before the body was sent";
  EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue\r\n\r\n");
  // Here Write sends bare body bytes, not a request; they complete the PUT begun above, and the
  // response read is its final one.
  HttpResponse expectPut = Write(binary, "PUT");
  EXPECT_EQ(expectPut.status, 201) << expectPut.raw();
  replays.push_back({"PUT", "/docs/b.bin", 201, 201});

  const std::string chunk1 = "first chunk;";
  const std::string chunk2 = BinaryBody(5000);
  char size2[16];
  // The size line is hexadecimal: 5000 bytes give "1388". The first chunk's size is the literal
  // "c", for the 12 bytes of chunk1, and must change with that text. The second carries an
  // extension, which must not end up in the file.
  std::snprintf(size2, sizeof size2, "%zx", chunk2.size());
  HttpResponse chunked = Write("PUT /docs/c.bin HTTP/1.1\r\nHost: " + host +
                                   "\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n" + chunk1 + "\r\n" +
                                   size2 + ";ext=1\r\n" + chunk2 + "\r\n0\r\n\r\n",
                               "PUT");
  EXPECT_EQ(chunked.status, 201) << chunked.raw();
  EXPECT_EQ(ReadFile(system_.primary.root() + "/docs/c.bin"), chunk1 + chunk2);
  replays.push_back({"PUT", "/docs/c.bin", 201, 201});

  HttpResponse seeded = Write(Request("PUT", "/seeded.txt", host, "", "fresh"), "PUT");
  EXPECT_EQ(seeded.status, 201) << seeded.raw();
  // The differing pair shows that the log holds each mirror's own status; repeating the primary's
  // 201 for both would fail.
  replays.push_back({"PUT", "/seeded.txt", 201, 204});

  HttpResponse copy =
      Write(Request("COPY", "/docs/a.txt", host, destination + "/docs/a-copy.txt\r\n"), "COPY");
  EXPECT_EQ(copy.status, 201) << copy.raw();
  replays.push_back({"COPY", "/docs/a.txt", 201, 201});

  HttpResponse move =
      Write(Request("MOVE", "/docs/c.bin", host, destination + "/docs/moved.bin\r\n"), "MOVE");
  EXPECT_EQ(move.status, 201) << move.raw();
  replays.push_back({"MOVE", "/docs/c.bin", 201, 201});

  HttpResponse remove = Write(Request("DELETE", "/docs/a.txt", host), "DELETE");
  EXPECT_EQ(remove.status, 204) << remove.raw();
  replays.push_back({"DELETE", "/docs/a.txt", 204, 204});

  const std::string propertyUpdate =
      "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:bramblewick\">"
      "<D:set><D:prop><Z:colour>amber</Z:colour></D:prop></D:set></D:propertyupdate>";
  HttpResponse proppatch = Write(Request("PROPPATCH", "/docs/a-copy.txt", host,
                                         "Content-Type: application/xml\r\n", propertyUpdate),
                                 "PROPPATCH");
  EXPECT_TRUE(proppatch.status == 207 || proppatch.status == 204) << proppatch.raw();
  // Either success status is accepted from the primary, but whichever it gives is then expected of
  // both mirrors.
  replays.push_back({"PROPPATCH", "/docs/a-copy.txt", proppatch.status, proppatch.status});

  // The connection still carries exactly one response per request: nothing left over from
  // the writes answers this read.
  HttpResponse get = Write(Request("GET", "/docs/moved.bin", host), "GET");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, chunk1 + chunk2);
  EXPECT_EQ(connection_.pending(), "");

  // Replays run after the client has its answer, so the log and the mirrors' trees can be compared
  // only once this wait succeeds. The GET is not in the list and adds no replay.
  ASSERT_TRUE(system_.WaitForReplays(static_cast<int>(replays.size()))) << "activity log:\n"
                                                                        << system_.ActivityLog();
  const std::string log = system_.ActivityLog();
  for (const ExpectedReplay& replay : replays) {
    EXPECT_EQ(CountOccurrences(log, ReplayLine(system_.mirror1, replay, replay.mirror1Status)), 1)
        << replay.method << " " << replay.url << "\n"
        << log;
    EXPECT_EQ(CountOccurrences(log, ReplayLine(system_.mirror2, replay, replay.mirror2Status)), 1)
        << replay.method << " " << replay.url << "\n"
        << log;
  }
  // Nine writes to two mirrors make 18 lines in all. The checks above find the expected ones; this
  // total rules out any others, such as a replayed GET.
  EXPECT_EQ(CountOccurrences(log, "\r\n"), 2 * static_cast<int>(replays.size())) << log;

  const auto primaryTree = ReadTree(system_.primary.root());
  EXPECT_EQ(TreeDifference(primaryTree, ReadTree(system_.mirror1.root())), "");
  EXPECT_EQ(TreeDifference(primaryTree, ReadTree(system_.mirror2.root())), "");
  // Equal trees could all be wrong in the same way, so one file is also held against the bytes
  // that were sent.
  EXPECT_EQ(primaryTree.at("docs/b.bin"), binary);

  // The property set through the host is on every server.
  const std::string propfind =
      Request("PROPFIND", "/docs/a-copy.txt", host, "Depth: 0\r\nContent-Type: application/xml\r\n",
              "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\" xmlns:Z=\"urn:bramblewick\">"
              "<D:prop><Z:colour/></D:prop></D:propfind>");
  // Each server is asked on its own port, past the host, although the Host field still names the
  // host.
  for (const WebDavServer* server : {&system_.primary, &system_.mirror1, &system_.mirror2}) {
    auto response = Exchange(server->port(), propfind, "PROPFIND");
    ASSERT_TRUE(response.has_value());
    EXPECT_NE(response->body.find(">amber<"), std::string::npos) << response->raw();
  }

  // Spool files are gone once replayed.
  EXPECT_TRUE(WaitUntil([&] { return ReadTree(system_.SpoolDirectory()).empty(); }))
      << TreeDifference({}, ReadTree(system_.SpoolDirectory()));
}

// Each client has its own connection and its own collection, so no outcome depends on how the
// threads interleave; within a client, every response is read before the next request.
TEST_F(ReplicationE2e, ConcurrentClientsWritingDistinctFilesLeaveEqualTrees) {
  constexpr int kClients = 6;
  constexpr int kWritesPerClient = 10;
  const std::string host = system_.host->Address();
  std::atomic<int> created{0};
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    // The client number is captured by value because the loop changes it while threads run. The
    // rest is captured by reference, which holds because all threads are joined before those
    // variables go.
    clients.emplace_back([&, client] {
      HttpConnection connection;
      if (!connection.Connect(system_.host->port())) return;
      const std::string collection = "/c" + std::to_string(client) + "/";
      if (!connection.Send(Request("MKCOL", collection, host))) return;
      auto made = connection.ReadResponse("MKCOL");
      // A client that fails just stops; its missing files show up as a count below 60 after the
      // join.
      if (!made || made->status != 201) return;
      for (int i = 0; i < kWritesPerClient; ++i) {
        // All bodies begin with the same pattern, so length tells them apart: from 1000 bytes for
        // client 0's first file to 9978 for client 5's last. The step of 997 exceeds the number of
        // clients, so no two lengths coincide.
        std::string body = BinaryBody(1000 + 997 * i + client);
        std::string path = collection + "f" + std::to_string(i);
        if (!connection.Send(Request("PUT", path, host, "", body))) return;
        auto put = connection.ReadResponse("PUT");
        if (put && put->status == 201) ++created;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(created.load(), kClients * kWritesPerClient);

  // Each client's MKCOL is replayed as well, hence 6 * 11 = 66 replays rather than 60.
  ASSERT_TRUE(system_.WaitForReplays(kClients * (kWritesPerClient + 1))) << "activity log:\n"
                                                                         << system_.ActivityLog();
  const std::string log = system_.ActivityLog();
  // The status ends each replay line, so this finds replays logged with status 0.
  EXPECT_EQ(CountOccurrences(log, " 0\r\n"), 0) << log;
  const auto primaryTree = ReadTree(system_.primary.root());
  // The 66 entries are 60 files and 6 collections. Without this count, trees that were all empty
  // would pass the comparisons below.
  EXPECT_EQ(primaryTree.size(), static_cast<size_t>(kClients * (kWritesPerClient + 1)));
  EXPECT_EQ(TreeDifference(primaryTree, ReadTree(system_.mirror1.root())), "");
  EXPECT_EQ(TreeDifference(primaryTree, ReadTree(system_.mirror2.root())), "");
}

}  // namespace
}  // namespace bramblewick::test
