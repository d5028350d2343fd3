// A mirror's resync by its journal worker against real WebDAV servers: a client MOVE of /z to
// /b lands while the walk is between them (it has passed /b, which neither side had, and not yet
// reached /z); the MOVE's replay finds no /z on the mirror, and only the check of the paths
// written since the pin gives the mirror /b. Afterwards the mirror equals the primary.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "journal/journal.h"
#include "replication/journal_worker.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/test_paths.h"
#include "support/webdav_server.h"

namespace bramblewick {
namespace {

using test::SetText;
using test::TempDir;
using test::WaitUntil;
using test::WebDavServer;
using test::WriteFile;

TEST(ResyncWorkerTest, MoveBetweenTheWalksPositions_MirrorEndsWithTheDestinationOnly) {
  TempDir work;
  WebDavServer primary, mirror;
  ASSERT_TRUE(primary.running() && mirror.running());
  // /m and /z differ in their bytes (same size): the walk repairs /m, then /z.
  ASSERT_TRUE(WriteFile(primary.root() + "/m", "new"));
  ASSERT_TRUE(WriteFile(mirror.root() + "/m", "old"));
  ASSERT_TRUE(WriteFile(primary.root() + "/z", "zzz"));
  ASSERT_TRUE(WriteFile(mirror.root() + "/z", "zzy"));

  auto settings = std::make_unique<Settings>(InitialSettings());
  SetText(settings->servers[0], primary.Address());
  SetText(settings->servers[1], mirror.Address());
  SetText(settings->spoolDirectory, work.path());
  settings->journalRetryMaxSeconds = 1;
  JournalOptions options;
  options.directory = work.path();
  options.mirrors = {mirror.Address()};
  ErrorText cause;
  std::unique_ptr<Journal> journal = OpenSqliteJournal(options, &cause);
  ASSERT_NE(journal, nullptr) << cause.text;

  // The client's MOVE, applied by the primary and journaled while /m is being repaired.
  bool moved = false;
  const std::string destination = "Destination: http://" + primary.Address() + "/b\r\n";
  ActivityLog log{work.path().c_str()};
  JournalWorker worker(journal.get(), settings.get(), 1, &log, nullptr);
  worker.SetPathLockHook([&](const std::string& path) -> PathGuard {
    if (path != "/m" || moved) return nullptr;
    moved = true;
    auto answer = test::Exchange(primary.port(),
                                 "MOVE /z HTTP/1.1\r\nHost: " + primary.Address() + "\r\n" +
                                     destination + "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                 "MOVE");
    EXPECT_TRUE(answer && answer->status / 100 == 2);
    RequestRecord record;
    SetText(record.method, "MOVE");
    SetText(record.url, "/z");
    SetText(record.version, "HTTP/1.1");
    SetText(record.rawHeaders, "Host: " + primary.Address() + "\r\n" + destination);
    AppendOutcome outcome;
    ErrorText appendCause;
    EXPECT_EQ(journal->Append(record, 1, &outcome, &appendCause), JournalResult::kOk);
    return nullptr;
  });
  ASSERT_TRUE(worker.Start());
  EXPECT_TRUE(WaitUntil(
      [&] {
        MirrorBacklog backlog;
        ErrorText backlogCause;
        return journal->Backlog(mirror.Address(), &backlog, &backlogCause) == JournalResult::kOk &&
               backlog.state == MirrorState::kInStep;
      },
      std::chrono::seconds(20)));
  worker.Stop();
  EXPECT_TRUE(moved);
  EXPECT_EQ(test::ReadTree(mirror.root()), test::ReadTree(primary.root()));
  EXPECT_EQ(test::ReadFile(mirror.root() + "/b"), "zzz");
  EXPECT_FALSE(test::FileExists(mirror.root() + "/z"));
}

}  // namespace
}  // namespace bramblewick
