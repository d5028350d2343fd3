// HTTPS both ways against real servers: lighttpd primary and mirrors over TLS with a test CA
// named by <TLS CAFile>, and curl talking HTTPS to the host.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/host_process.h"
#include "support/http_client.h"
#include "support/test_certificates.h"
#include "support/webdav_server.h"

namespace bramblewick::test {
namespace {

std::string HttpsEntry(const WebDavServer& server, const std::string& host = "127.0.0.1") {
  return "https://" + host + ":" + std::to_string(server.port());
}

// With and without kept connections: writes reach the verified mirror; mirrors whose
// certificate names another host or is not signed by the CA get nothing, and each failed replay
// is a status-0 line with its cause on standard error.
TEST(TlsServersE2e, WritesReachVerifiedMirrorsOnly) {
  TestCertificates certificates;
  ASSERT_TRUE(certificates.ok()) << certificates.failure();
  const std::string good = certificates.Server("good", "IP:127.0.0.1,DNS:localhost");
  WebDavServer primary("", 0, good), mirror("", 0, good);
  WebDavServer wrongName("", 0, certificates.Server("wrong", "DNS:other.invalid"));
  WebDavServer selfSigned("", 0, certificates.Server("self", "IP:127.0.0.1", true));
  for (const WebDavServer* server : {&primary, &mirror, &wrongName, &selfSigned}) {
    ASSERT_TRUE(server->running()) << server->Diagnostics();
  }
  for (const char* keepAlive : {"", "  <KeepAlive>4</KeepAlive>\n"}) {
    SCOPED_TRACE(keepAlive[0] == '\0' ? "new connections" : "kept connections");
    TempDir work;
    std::filesystem::create_directories(work.File("spool"));
    std::filesystem::create_directories(work.File("log"));
    std::string xml = SettingsXml({HttpsEntry(primary, "localhost"), HttpsEntry(mirror),
                                   HttpsEntry(wrongName), HttpsEntry(selfSigned)},
                                  work.File("spool"), work.File("log"));
    xml.insert(xml.rfind("</Bramblewick>"),
               "  <TLS CAFile=\"" + certificates.CaFile() + "\"/>\n" + keepAlive);
    HostProcess host(xml);
    ASSERT_TRUE(host.running()) << host.Output();

    for (int i = 0; i < 3; ++i) {
      const std::string body = "secret " + std::to_string(i) + "\n";
      auto put = Exchange(host.port(),
                          "PUT /f" + std::to_string(i) +
                              ".txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body,
                          "PUT");
      ASSERT_TRUE(put.has_value());
      EXPECT_EQ(put->status, keepAlive[0] == '\0' ? 201 : 204);
    }
    ASSERT_TRUE(WaitUntil([&] {
      return CountOccurrences(ReadActivityLog(work.File("log")), " PUT ") == 9;
    })) << ReadActivityLog(work.File("log"));
    std::string log = ReadActivityLog(work.File("log"));
    EXPECT_EQ(CountOccurrences(log, HttpsEntry(wrongName) + " PUT "), 3) << log;
    EXPECT_EQ(CountOccurrences(log, " 0\r\n"), 6) << log;
    EXPECT_EQ(TreeDifference(ReadTree(primary.root()), ReadTree(mirror.root())), "");
    EXPECT_TRUE(ReadTree(wrongName.root()).empty());
    EXPECT_TRUE(ReadTree(selfSigned.root()).empty());
    std::string output = host.Output();
    EXPECT_NE(output.find(std::to_string(wrongName.port()) +
                          ": certificate verify failed: IP address mismatch"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find(std::to_string(selfSigned.port()) +
                          ": certificate verify failed: self-signed certificate"),
              std::string::npos)
        << output;
    EXPECT_EQ(host.Stop(), 0) << host.Output();
  }
}

}  // namespace
}  // namespace bramblewick::test
