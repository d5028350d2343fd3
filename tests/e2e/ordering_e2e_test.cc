// Conflicting writes from many clients at once, against real WebDAV servers, with and without a
// journal: eight clients write the same few paths in each round (PUTs of distinct bodies,
// PROPPATCHes, COPY and MOVE onto paths others PUT, MKCOL of a collection while others PUT in
// it, DELETE of a collection while others write in it), each round on paths of its own. Once
// the replays are done both mirrors equal the primary, byte for byte and in the properties set.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/host_process.h"
#include "support/http_client.h"
#include "support/webdav_server.h"

namespace bramblewick::test {
namespace {

constexpr int kClients = 8;
constexpr int kRounds = 50;
constexpr int kRoundKinds = 5;

std::string Request(const std::string& method, const std::string& path,
                    const std::string& headers = "", const std::string& body = "") {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  if (!body.empty() || method == "PUT") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

std::string PropertyUpdate(const std::string& value) {
  return "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:bramblewick\">"
         "<D:set><D:prop><Z:colour>" +
         value + "</Z:colour></D:prop></D:set></D:propertyupdate>";
}

// A body that differs for every round and client, and in length too.
std::string Body(int round, int client) {
  std::string body = "round " + std::to_string(round) + " client " + std::to_string(client) + "\n";
  return body + std::string(static_cast<size_t>(client * 37 + round % 11), 'x');
}

// The request client `client` sends in round `round`; the kind of round is round % kRoundKinds.
// Paths start with "/r<round>" so that every round's outcome stands on its own.
std::string RoundRequest(int round, int client, const std::string& destinationPrefix,
                         std::string* method) {
  const std::string r = "/r" + std::to_string(round);
  const std::string body = Body(round, client);
  auto put = [&](const std::string& path) {
    *method = "PUT";
    return Request("PUT", path, "", body);
  };
  auto proppatch = [&](const std::string& path) {
    *method = "PROPPATCH";
    return Request("PROPPATCH", path, "Content-Type: application/xml\r\n",
                   PropertyUpdate("c" + std::to_string(client)));
  };
  auto to = [&](const std::string& verb, const std::string& from, const std::string& path) {
    *method = verb;
    return Request(verb, from, "Destination: " + destinationPrefix + path + "\r\n");
  };
  switch (round % kRoundKinds) {
    case 0:  // the same file: PUTs of distinct bodies and PROPPATCHes
      return client % 4 == 3 ? proppatch(r + "-f") : put(r + "-f");
    case 1:  // COPY onto a file others PUT, while its source is PUT too
      if (client % 2 == 0) return to("COPY", r + "-src", r + "-dst");
      return client == 3 ? put(r + "-src") : put(r + "-dst");
    case 2:  // MOVE onto a file others PUT
      if (client % 2 == 0) return to("MOVE", r + "-m" + std::to_string(client), r + "-dst");
      return put(r + "-dst");
    case 3:  // MKCOL of a collection while others PUT inside it
      if (client % 3 == 0) {
        *method = "MKCOL";
        return Request("MKCOL", r + "-c/");
      }
      return put(r + "-c/f" + std::to_string(client % 2));
    default:  // DELETE of a collection while others write inside it
      if (client % 4 == 0) {
        *method = "DELETE";
        return Request("DELETE", r + "-d/");
      }
      if (client % 4 == 1) return proppatch(r + "-d/f");
      if (client % 4 == 2) {
        *method = "MKCOL";
        return Request("MKCOL", r + "-d/");
      }
      return put(r + "-d/f");
  }
}

// What each round needs before it starts, written straight to the primary's and the mirrors'
// trees so that all three start equal.
void Prepare(int round, const std::vector<const WebDavServer*>& servers) {
  const std::string r = "r" + std::to_string(round);
  for (const WebDavServer* server : servers) {
    const std::string root = server->root() + "/";
    switch (round % kRoundKinds) {
      case 1:
        WriteFile(root + r + "-src", "source " + r);
        break;
      case 2:
        for (int client = 0; client < kClients; client += 2) {
          WriteFile(root + r + "-m" + std::to_string(client), Body(round, client));
        }
        break;
      case 4:
        std::filesystem::create_directories(root + r + "-d");
        WriteFile(root + r + "-d/f", "old " + r);
        break;
      default:
        break;
    }
  }
}

// The colour property of path on a server, as its PROPFIND answer's body shows it.
std::string Colour(const WebDavServer& server, const std::string& path) {
  auto response =
      Exchange(server.port(),
               Request("PROPFIND", path, "Depth: 0\r\nContent-Type: application/xml\r\n",
                       "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\" "
                       "xmlns:Z=\"urn:bramblewick\"><D:prop><Z:colour/></D:prop>"
                       "</D:propfind>"),
               "PROPFIND");
  if (!response) return "no answer";
  size_t at = response->body.find(">c");
  if (response->status != 207 || at == std::string::npos) return std::to_string(response->status);
  return response->body.substr(at + 1, response->body.find('<', at) - at - 1);
}

class OrderingE2e : public ::testing::TestWithParam<bool> {};

TEST_P(OrderingE2e, ConflictingWritesReachEveryMirrorInThePrimarysOrder) {
  const bool journal = GetParam();
  WebDavServer primary, mirror1, mirror2;
  ASSERT_TRUE(primary.running() && mirror1.running() && mirror2.running());
  TempDir work;
  for (const char* name : {"spool", "log", "journal"}) {
    std::filesystem::create_directories(work.File(name));
  }
  std::string xml = SettingsXml({primary.Address(), mirror1.Address(), mirror2.Address()},
                                work.File("spool"), work.File("log"));
  std::string extra = "  <KeepAlive>16</KeepAlive>\n";
  if (journal) extra += "  <Journal RetryMax=\"1\">" + work.File("journal") + "</Journal>\n";
  xml.insert(xml.rfind("</Bramblewick>"), extra);
  HostProcess host(xml);
  ASSERT_TRUE(host.running()) << host.Output();
  const std::string destinationPrefix = "http://" + host.Address();

  const std::vector<const WebDavServer*> servers = {&primary, &mirror1, &mirror2};
  for (int round = 0; round < kRounds; ++round) Prepare(round, servers);
  if (journal) {
    // A new journal's mirrors are resynced first; a marker copied by that walk would say
    // nothing about the replays that follow it.
    ASSERT_TRUE(WaitUntil(
        [&] { return CountOccurrences(host.Output(), "state resyncing -> in step") >= 2; },
        std::chrono::seconds(30)))
        << host.Output();
  }

  // Every client sends its request of a round at the same moment; a round starts once every
  // client has its answer to the one before.
  std::barrier start(kClients);
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      for (int round = 0; round < kRounds; ++round) {
        std::string method;
        std::string request = RoundRequest(round, client, destinationPrefix, &method);
        start.arrive_and_wait();
        if (failures[client].empty() && !Exchange(host.port(), request, method).has_value()) {
          failures[client] = "round " + std::to_string(round) + ": " + method + " got no answer";
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");

  // Writes are replayed in capture order: once a last write has reached both mirrors, every
  // earlier one has been replayed.
  auto marker = Exchange(host.port(), Request("PUT", "/marker", "", "done"), "PUT");
  ASSERT_TRUE(marker.has_value() && marker->status == 201);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return std::filesystem::exists(mirror1.root() + "/marker") &&
               std::filesystem::exists(mirror2.root() + "/marker");
      },
      std::chrono::seconds(30)));
  auto expected = ReadTree(primary.root());
  EXPECT_EQ(TreeDifference(expected, ReadTree(mirror1.root())), "");
  EXPECT_EQ(TreeDifference(expected, ReadTree(mirror2.root())), "");
  for (int round = 0; round < kRounds; ++round) {
    for (std::string path : {"-f", "-d/f"}) {
      path = "/r" + std::to_string(round) + path;
      std::string colour = Colour(primary, path);
      EXPECT_EQ(Colour(mirror1, path), colour) << path;
      EXPECT_EQ(Colour(mirror2, path), colour) << path;
    }
  }
  EXPECT_EQ(host.Stop(), 0) << host.Output();
}

INSTANTIATE_TEST_SUITE_P(Modes, OrderingE2e, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Journal" : "Queue";
                         });

}  // namespace
}  // namespace bramblewick::test
