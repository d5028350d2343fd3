// HTTPS both ways against real servers: lighttpd primary and mirrors over TLS with a test CA
// named by <TLS CAFile>, and curl talking HTTPS to the host.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/host_process.h"
#include "support/http_client.h"
#include "support/test_certificates.h"
#include "support/webdav_server.h"

namespace bramblewick::test {
namespace {

// What a curl run printed (its -w text and any error) and its exit code.
struct CurlRun {
  int exitCode = -1;
  std::string output;
};

CurlRun RunCurl(const std::vector<std::string>& args, const TempDir& work) {
  std::vector<std::string> argv = {"curl", "-sS"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string log = work.File("curl.out");
  std::filesystem::remove(log);
  ChildProcess curl;
  CurlRun run;
  if (!curl.Start(argv, log)) return run;
  run.exitCode = curl.WaitForExit(std::chrono::seconds(20));
  curl.Stop();
  run.output = ReadFile(log);
  return run;
}

// A host serving HTTPS on its --listen with a certificate of the test CA, in front of plain
// lighttpd servers.
struct HttpsHost {
  explicit HttpsHost(std::vector<std::string> extraArgs = {}) {
    EXPECT_TRUE(certificates.ok()) << certificates.failure();
    certificates.Server("host", "IP:127.0.0.1,DNS:localhost");
    std::vector<std::string> args = {"--tls-cert", certificates.Path("host.crt"), "--tls-key",
                                     certificates.Path("host.key")};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    system = std::make_unique<WholeSystem>(args);
  }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(system->host->port()) + path;
  }

  TestCertificates certificates;
  std::unique_ptr<WholeSystem> system;
};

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
      EXPECT_TRUE(put->status == 201 || put->status == 204) << put->status;
    }
    // The client names a plain http:// Destination; each server gets its own scheme there.
    const std::string moved = std::string("/moved-") + (keepAlive[0] == '\0' ? "1" : "2");
    auto move = Exchange(host.port(),
                         "MOVE /f0.txt HTTP/1.1\r\nHost: localhost\r\nDestination: "
                         "http://localhost" +
                             moved + "\r\n\r\n",
                         "MOVE");
    ASSERT_TRUE(move.has_value());
    EXPECT_EQ(move->status, 201);
    ASSERT_TRUE(WaitUntil([&] {
      return CountOccurrences(ReadActivityLog(work.File("log")), " PUT ") == 9 &&
             CountOccurrences(ReadActivityLog(work.File("log")), " MOVE ") == 3;
    })) << ReadActivityLog(work.File("log"));
    std::string log = ReadActivityLog(work.File("log"));
    EXPECT_EQ(CountOccurrences(log, HttpsEntry(wrongName) + " PUT "), 3) << log;
    EXPECT_EQ(CountOccurrences(log, " 0\r\n"), 8) << log;
    EXPECT_EQ(CountOccurrences(log, HttpsEntry(mirror) + " MOVE /f0.txt 201\r\n"), 1) << log;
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

// A primary whose certificate fails the check gets no request; the client gets 502.
TEST(TlsServersE2e, UnverifiedPrimaryGives502) {
  TestCertificates certificates;
  ASSERT_TRUE(certificates.ok()) << certificates.failure();
  WebDavServer primary("", 0, certificates.Server("self", "IP:127.0.0.1", true));
  ASSERT_TRUE(primary.running()) << primary.Diagnostics();
  TempDir work;
  std::filesystem::create_directories(work.File("spool"));
  std::string xml = SettingsXml({HttpsEntry(primary)}, work.File("spool"), "");
  xml.insert(xml.rfind("</Bramblewick>"), "  <TLS CAFile=\"" + certificates.CaFile() + "\"/>\n");
  HostProcess host(xml);
  ASSERT_TRUE(host.running()) << host.Output();
  auto put =
      Exchange(host.port(), "PUT /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", "PUT");
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->status, 502);
  EXPECT_TRUE(ReadTree(primary.root()).empty());
  EXPECT_EQ(host.Stop(), 0) << host.Output();
}

// curl over HTTPS, verifying the host's certificate: GET, PUT with Expect: 100-continue, chunked
// PUT, and two requests on one kept connection; the bodies come back whole and the writes reach
// both mirrors.
TEST(TlsHostE2e, CurlSpeaksHttpsToTheHost) {
  HttpsHost https;
  ASSERT_TRUE(https.system->ready()) << https.system->Diagnostics();
  TempDir work;
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(WriteFile(work.File("big.txt"), big));
  const std::string ca = https.certificates.CaFile();
  const std::vector<std::vector<std::string>> writes = {
      {"-T", work.File("big.txt"), "-H", "Expect: 100-continue", https.Url("/expect.txt")},
      {"-T", work.File("big.txt"), "-H", "Transfer-Encoding: chunked",
       https.Url("/chunked.txt", "localhost")},
  };
  for (const auto& write : writes) {
    std::vector<std::string> args = {"--cacert", ca, "-o", "/dev/null", "-w", "%{http_code}"};
    args.insert(args.end(), write.begin(), write.end());
    CurlRun put = RunCurl(args, work);
    EXPECT_EQ(put.exitCode, 0) << put.output;
    EXPECT_EQ(put.output, "201");
  }
  CurlRun get =
      RunCurl({"--cacert", ca, "-w", "%{http_code} %{num_connects}\n", "-o", work.File("a.txt"),
               https.Url("/expect.txt"), "-o", work.File("b.txt"), https.Url("/chunked.txt")},
              work);
  EXPECT_EQ(get.exitCode, 0) << get.output;
  EXPECT_EQ(get.output, "200 1\n200 0\n") << "the second GET reuses the connection";
  EXPECT_TRUE(ReadFile(work.File("a.txt")) == big && ReadFile(work.File("b.txt")) == big);
  ASSERT_TRUE(https.system->WaitForReplays(2)) << https.system->ActivityLog();
  EXPECT_EQ(TreeDifference(ReadTree(https.system->primary.root()),
                           ReadTree(https.system->mirror1.root())),
            "");
  https.system->ExpectCleanHostExit();
}

// With one request thread: a client stalled in its handshake, one that sends garbage for a
// ClientHello and one that speaks plain HTTP hold no thread; the last two are dropped with no
// answer in clear, and a sound HTTPS client is served meanwhile.
TEST(TlsHostE2e, BrokenHandshakesCostNoThreadAndAreDropped) {
  HttpsHost https({"--threads", "1"});
  ASSERT_TRUE(https.system->ready()) << https.system->Diagnostics();
  const int port = https.system->host->port();
  HttpConnection stalled(port);
  ASSERT_TRUE(stalled.Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));  // a ClientHello's start
  for (const std::string& garbage :
       {std::string("\x01\x02garbage\r\n\r\n"), std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")}) {
    HttpConnection client(port);
    ASSERT_TRUE(client.Send(garbage));
    std::string answer = client.ReadToClose(std::chrono::seconds(5));
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << answer;
  }
  TempDir work;
  CurlRun get = RunCurl({"--cacert", https.certificates.CaFile(), "-o", "/dev/null", "-w",
                         "%{http_code}", "--max-time", "10", https.Url("/missing")},
                        work);
  EXPECT_EQ(get.output, "404");
  https.system->ExpectCleanHostExit();
}

// --listen-tls: HTTPS there, plain HTTP still on --listen, the same module behind both.
TEST(TlsHostE2e, HttpAndHttpsSideBySide) {
  HttpsHost https({"--listen-tls", "127.0.0.1:0"});
  ASSERT_TRUE(https.system->ready()) << https.system->Diagnostics();
  std::smatch match;
  const std::string output = https.system->host->Output();
  ASSERT_TRUE(
      std::regex_search(output, match, std::regex(R"( and 127\.0\.0\.1:([0-9]+) \(HTTPS\))")))
      << output;
  const std::string tlsUrl = "https://127.0.0.1:" + match[1].str() + "/missing";
  TempDir work;
  CurlRun get = RunCurl(
      {"--cacert", https.certificates.CaFile(), "-o", "/dev/null", "-w", "%{http_code}", tlsUrl},
      work);
  EXPECT_EQ(get.output, "404");
  auto plain = Exchange(https.system->host->port(), "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 404);
  https.system->ExpectCleanHostExit();
}

// SIGHUP rereads the certificate and key for the connections that follow; files that cannot be
// used leave the one in use, with the cause on standard error.
TEST(TlsHostE2e, HangupRereadsTheCertificate) {
  HttpsHost https;
  ASSERT_TRUE(https.system->ready()) << https.system->Diagnostics();
  TestCertificates renewed;
  ASSERT_TRUE(renewed.ok()) << renewed.failure();
  renewed.Server("host", "IP:127.0.0.1");
  TempDir work;
  auto status = [&](const TestCertificates& trusted) {
    return RunCurl({"--cacert", trusted.CaFile(), "-o", "/dev/null", "-w", "%{http_code}",
                    https.Url("/missing")},
                   work)
        .output;
  };
  ASSERT_EQ(status(https.certificates), "404");
  for (const char* file : {"host.crt", "host.key"}) {
    ASSERT_TRUE(WriteFile(https.certificates.Path(file), ReadFile(renewed.Path(file))));
  }
  ASSERT_EQ(kill(https.system->host->pid(), SIGHUP), 0);
  EXPECT_TRUE(WaitUntil([&] { return status(renewed) == "404"; })) << https.system->host->Output();

  ASSERT_TRUE(WriteFile(https.certificates.Path("host.crt"), "not a certificate\n"));
  ASSERT_EQ(kill(https.system->host->pid(), SIGHUP), 0);
  EXPECT_TRUE(WaitUntil([&] {
    return https.system->host->Output().find("certificate not reread, the one in use stays") !=
           std::string::npos;
  })) << https.system->host->Output();
  EXPECT_EQ(status(renewed), "404");
  https.system->ExpectCleanHostExit();
}

TEST(TlsHostE2e, UnusableCertificatesStopTheStart) {
  TestCertificates certificates;
  ASSERT_TRUE(certificates.ok()) << certificates.failure();
  certificates.Server("a", "IP:127.0.0.1");
  certificates.Server("b", "IP:127.0.0.1");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--tls-cert", certificates.Path("a.crt")}, "--tls-cert and --tls-key go together"},
      {{"--listen-tls", "127.0.0.1:0"}, "--listen-tls needs --tls-cert and --tls-key"},
      {{"--tls-cert", "/nonexistent.pem", "--tls-key", certificates.Path("a.key")},
       "--tls-cert /nonexistent.pem: No such file or directory"},
      {{"--tls-cert", certificates.Path("a.key"), "--tls-key", certificates.Path("a.key")},
       "--tls-cert " + certificates.Path("a.key") + ": "},
      {{"--tls-cert", certificates.Path("a.crt"), "--tls-key", certificates.Path("b.key")},
       "--tls-key " + certificates.Path("b.key") + ": key values mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"--module", "/nonexistent/Bramblewick.so"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HostRun run = RunHostToEnd(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err.rfind("bramblewick-host: " + c.message, 0), 0u) << run.err;
  }
}

}  // namespace
}  // namespace bramblewick::test
