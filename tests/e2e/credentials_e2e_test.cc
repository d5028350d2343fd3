// Replays to a mirror that asks for a login: with the mirror's line in the Credentials file the
// replay carries the mirror's own login (Digest here, a password unlike the primary's) in place
// of the client's Authorization; a mirror without a line gets the client's header as it came.
// Both with the in-memory queue and with the journal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "journal/journal.h"
#include "support/host_process.h"
#include "support/scripted_server.h"
#include "support/webdav_server.h"
#include "upstream/http_auth.h"

namespace bramblewick::test {
namespace {

TEST(CredentialsE2e, ReplaysCarryTheMirrorsOwnLogin) {
  for (bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "journal" : "in-memory queue");
    WebDavServer primary("", 0, WebDavLogin{WebDavLogin::Method::kBasic, "alice", "primary-pass"});
    WebDavServer mirror("", 0, WebDavLogin{WebDavLogin::Method::kDigest, "bob", "mirror pass"});
    ScriptedServer plain(Reply("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(primary.running()) << primary.Diagnostics();
    ASSERT_TRUE(mirror.running()) << mirror.Diagnostics();

    TempDir dir;
    const std::string credentials = dir.File("credentials");
    ASSERT_TRUE(WriteFile(credentials, mirror.Address() + " bob mirror pass\n"));
    ASSERT_EQ(chmod(credentials.c_str(), 0600), 0);
    std::string xml =
        SettingsXml({primary.Address(), mirror.Address(), plain.Entry()}, dir.path(), "");
    std::string more = "  <Credentials File=\"" + credentials + "\"/>\n";
    if (journal) {
      more += "  <Journal RetryMax=\"1\">" + dir.path() + "</Journal>\n";
      // Mirrors the journal has resynced before: they replay (a scripted one cannot be walked).
      JournalOptions options;
      options.directory = dir.path();
      options.mirrors = {mirror.Address(), plain.Entry()};
      ErrorText cause;
      std::unique_ptr<Journal> known = OpenSqliteJournal(options, &cause);
      ASSERT_NE(known, nullptr) << cause.text;
      for (const std::string& name : options.mirrors) {
        ASSERT_EQ(known->SetMirrorState(name, MirrorState::kInStep, nullptr, &cause),
                  JournalResult::kOk);
      }
    }
    xml.insert(xml.rfind("</Bramblewick>"), more);
    HostProcess host(xml);
    ASSERT_TRUE(host.running()) << host.Output();

    const std::string clientLogin = "Authorization: Basic " + Base64("alice:primary-pass") + "\r\n";
    for (const char* name : {"/one.txt", "/two.txt"}) {
      const std::string body = std::string("written as ") + name;
      auto answer =
          Exchange(host.port(),
                   std::string("PUT ") + name + " HTTP/1.1\r\nHost: " + host.Address() + "\r\n" +
                       clientLogin + "Content-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body,
                   "PUT");
      ASSERT_TRUE(answer.has_value());
      EXPECT_NE(answer->head.find(" 201 "), std::string::npos) << answer->raw();
      EXPECT_TRUE(WaitUntil([&] { return ReadFile(mirror.root() + name) == body; }))
          << name << " never reached the mirror with a login\n"
          << host.Output() << mirror.AccessLog();
    }
    ASSERT_TRUE(plain.WaitForConnections(2, 10000));
    for (const std::string& received : plain.Received()) {
      EXPECT_NE(received.find(clientLogin), std::string::npos) << received;
    }
    host.Stop();
  }
}

}  // namespace
}  // namespace bramblewick::test
