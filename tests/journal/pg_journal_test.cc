// The PostgreSQL journal against a private cluster: a body of several pieces stored and given
// back byte for byte, then gone from the database once the mirror is done; mirrors added and
// removed; no write skipped
// while two journals ("hosts") append as fast as they can and a reader follows; the replay lease
// taken over once it expires, and a stale holder fenced off from moving the position.
#include "journal/pg_journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "journal/pg_pool.h"
#include "support/pg_cluster.h"
#include "support/process.h"
#include "support/test_paths.h"

namespace bramblewick {
namespace {

using test::PgCluster;
using test::TempDir;

constexpr const char* kMirror = "http://127.0.0.1:1/";

RequestRecord Write(const std::string& url, const std::string& spool = "") {
  RequestRecord r;
  r.method = "PUT";
  r.url = url;
  r.version = "HTTP/1.1";
  r.rawHeaders = "Host: a\r\n";
  std::snprintf(r.spoolPath, sizeof r.spoolPath, "%s", spool.c_str());
  return r;
}

// One cluster for the whole program; each test has a database of its own.
class PgJournalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PgCluster::Available()) return;
    cluster_ = new PgCluster();
    std::string why;
    if (!cluster_->Start(&why)) {
      ADD_FAILURE() << why;
      delete cluster_;
      cluster_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    if (!PgCluster::Available()) GTEST_SKIP() << "PostgreSQL 15 is not installed";
    ASSERT_NE(cluster_, nullptr);
    database_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : database_) c = static_cast<char>(std::tolower(c));
    std::string why;
    ASSERT_TRUE(cluster_->CreateDatabase(database_, &why)) << why;
  }

  std::unique_ptr<Journal> Open(int leaseSeconds = 8, std::vector<std::string> mirrors = {kMirror},
                                uint64_t maxWrites = 1000000) {
    PgJournalOptions options;
    options.journal.maxWrites = maxWrites;
    options.database = cluster_->ConnectionString(database_);
    options.journal.directory = dir_.path();
    options.journal.mirrors = std::move(mirrors);
    options.leaseSeconds = leaseSeconds;
    ErrorText cause;
    std::unique_ptr<Journal> journal = OpenPgJournal(options, &cause);
    EXPECT_NE(journal, nullptr) << cause.text;
    return journal;
  }

  std::string Value(const std::string& sql) {
    std::string value, why;
    EXPECT_TRUE(cluster_->Query(database_, sql, &value, &why)) << why;
    return value;
  }

  static PgCluster* cluster_;
  std::string database_;
  TempDir dir_;
};

PgCluster* PgJournalTest::cluster_ = nullptr;

TEST_F(PgJournalTest, BodyInPiecesComesBackWholeAndGoesWhenDone) {
  std::unique_ptr<Journal> journal = Open();
  ASSERT_NE(journal, nullptr);
  ErrorText cause;
  // In step, as after its first resync: a Done out of order is then an error.
  ASSERT_EQ(journal->SetMirrorState(kMirror, MirrorState::kInStep, nullptr, &cause),
            JournalResult::kOk)
      << cause.text;
  std::string body(2 * 1024 * 1024 + 12345, '\0');
  std::mt19937 random(7);
  for (char& c : body) c = static_cast<char>(random());
  const std::string spool = dir_.File("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(test::WriteFile(spool, body));

  AppendOutcome outcome;
  ASSERT_EQ(journal->Append(Write("/big", spool), 1000, &outcome, &cause), JournalResult::kOk)
      << cause.text;
  EXPECT_EQ(outcome.sequence, 1u);
  EXPECT_FALSE(test::FileExists(spool)) << "the database holds the body now";
  EXPECT_EQ(Value("SELECT count(*) FROM bodies"), "3");
  EXPECT_EQ(Value("SELECT max(length(data)) FROM bodies"), "1048576");
  ASSERT_EQ(journal->Append(Write("/empty"), 1001, &outcome, &cause), JournalResult::kOk);

  MirrorBacklog backlog;
  ASSERT_EQ(journal->Backlog(kMirror, &backlog, &cause), JournalResult::kOk);
  EXPECT_EQ(backlog.pending, 2u);
  EXPECT_EQ(backlog.oldestCaptureTimeMs, 1000);

  JournalWrite write;
  ASSERT_EQ(journal->Next(kMirror, &write, &cause), JournalResult::kOk) << cause.text;
  EXPECT_EQ(write.sequence, 1u);
  EXPECT_EQ(write.request.url, "/big");
  EXPECT_EQ(test::ReadFile(write.request.spoolPath), body);
  const std::string copy = write.request.spoolPath;
  ASSERT_EQ(journal->Done(kMirror, 1, &cause), JournalResult::kOk) << cause.text;
  EXPECT_FALSE(test::FileExists(copy));
  EXPECT_EQ(journal->Done(kMirror, 1, &cause), JournalResult::kError) << "out of order";

  ASSERT_EQ(journal->Next(kMirror, &write, &cause), JournalResult::kOk);
  EXPECT_STREQ(write.request.spoolPath, "");
  ASSERT_EQ(journal->Done(kMirror, 2, &cause), JournalResult::kOk);
  // Finished rows go in batches, and whenever the mirror has caught up, as now.
  EXPECT_EQ(Value("SELECT count(*) FROM bodies"), "0");
  EXPECT_EQ(journal->Next(kMirror, &write, &cause), JournalResult::kEmpty);
  EXPECT_EQ(Value("SELECT count(*) FROM writes"), "0");
  EXPECT_EQ(Value("SELECT version FROM schema_version"), std::to_string(kPgSchemaVersion));
}

// A mirror added later starts at the end, waiting for a resync (it lacks what the primary held
// before); a known one keeps its state; one no longer configured is dropped, and the writes only
// it still needed go with their bodies.
TEST_F(PgJournalTest, MirrorsAddedStartAtTheEndWaitingAndRemovedOnesAreDropped) {
  const std::string other = "http://127.0.0.1:2/\"odd\\name";
  AppendOutcome outcome;
  ErrorText cause;
  MirrorBacklog backlog;
  {
    std::unique_ptr<Journal> journal = Open();
    ASSERT_NE(journal, nullptr);
    ASSERT_EQ(journal->Backlog(kMirror, &backlog, &cause), JournalResult::kOk) << cause.text;
    EXPECT_EQ(backlog.state, MirrorState::kWaiting) << "a new journal's mirror is resynced";
    ASSERT_EQ(journal->SetMirrorState(kMirror, MirrorState::kInStep, nullptr, &cause),
              JournalResult::kOk)
        << cause.text;
    const std::string spool = dir_.File("body");
    ASSERT_TRUE(test::WriteFile(spool, "abc"));
    ASSERT_EQ(journal->Append(Write("/1", spool), 1, &outcome, &cause), JournalResult::kOk);
  }
  {
    std::unique_ptr<Journal> journal = Open(8, {kMirror, other});
    ASSERT_NE(journal, nullptr);
    ASSERT_EQ(journal->Backlog(other, &backlog, &cause), JournalResult::kOk) << cause.text;
    EXPECT_EQ(backlog.pending, 0u);
    EXPECT_EQ(backlog.state, MirrorState::kWaiting);
    ASSERT_EQ(journal->Backlog(kMirror, &backlog, &cause), JournalResult::kOk);
    EXPECT_EQ(backlog.pending, 1u);
    EXPECT_EQ(backlog.state, MirrorState::kInStep) << "a known mirror keeps its state";
  }
  std::unique_ptr<Journal> journal = Open(8, {other});
  ASSERT_NE(journal, nullptr);
  EXPECT_EQ(Value("SELECT count(*) FROM mirrors"), "1");
  EXPECT_EQ(Value("SELECT count(*) FROM writes"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM bodies"), "0");
}

// Two journals append from several threads each (half of them ahead of the primary, marked a
// moment later) while a reader follows the mirror: a write that commits or is marked after a
// later-numbered one must still be read, in order, with none skipped.
TEST_F(PgJournalTest, ReaderSkipsNoWriteWhileTwoHostsAppend) {
  std::unique_ptr<Journal> reader = Open();  // opened first: it holds the replay lease
  std::unique_ptr<Journal> other = Open();
  ASSERT_TRUE(reader && other);
  constexpr int kThreadsPerHost = 4;
  constexpr int kWritesPerThread = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (Journal* host : {reader.get(), other.get()}) {
    for (int t = 0; t < kThreadsPerHost; ++t) {
      const std::string name = host == reader.get() ? "a" : "b";
      writers.emplace_back([this, host, name, t, &failures] {
        for (int i = 0; i < kWritesPerThread; ++i) {
          // Every third write has a body, so appends take unequal times and the numbers
          // handed out would commit out of order if nothing kept them in order.
          std::string spool;
          if (i % 3 == 0) {
            spool = dir_.File(name + std::to_string(t) + "-" + std::to_string(i));
            test::WriteFile(spool, std::string(128 * 1024, 'x'));
          }
          AppendOutcome outcome;
          ErrorText cause;
          const RequestRecord write =
              Write("/t" + std::to_string(t) + "/" + std::to_string(i), spool);
          // Half the threads append ahead of a primary that answers a moment later.
          if (t % 2 == 0) {
            if (host->Append(write, 1, &outcome, &cause) != JournalResult::kOk) ++failures;
          } else if (host->AppendPending(write, 1, &outcome, &cause) != JournalResult::kOk) {
            ++failures;
          } else {
            test::SleepMilliseconds(i % 2);
            if (host->MarkOutcome(outcome.sequence, WriteOutcome::kReplayable, &cause) !=
                JournalResult::kOk) {
              ++failures;
            }
          }
          // A short pause keeps the reader at the head, where a late commit would show.
          test::SleepMilliseconds(1 + i % 3);
        }
      });
    }
  }
  const uint64_t total = 2 * kThreadsPerHost * kWritesPerThread;
  uint64_t expected = 1;
  bool inOrder = true;
  // The reader asks again at once, without a pause, so that it looks while a write is late.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  while (expected <= total && inOrder && std::chrono::steady_clock::now() < deadline) {
    JournalWrite write;
    ErrorText cause;
    if (reader->Next(kMirror, &write, &cause) != JournalResult::kOk) continue;
    inOrder = write.sequence == expected;
    if (!inOrder) break;
    ++expected;
    if (reader->Done(kMirror, write.sequence, &cause) != JournalResult::kOk) {
      ADD_FAILURE() << cause.text;
      break;
    }
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(inOrder) << "write " << expected << " was skipped";
  EXPECT_EQ(expected, total + 1);
}

// An expired lease is taken again under a new epoch: a write handed out under the old one can no
// longer move the position, and the holder now is handed the same write again.
TEST_F(PgJournalTest, ExpiredLeaseIsRetakenAndTheStaleHandOutFenced) {
  std::unique_ptr<Journal> first = Open(3);
  std::unique_ptr<Journal> second = Open(3);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->ReplaysHere(kMirror));
  EXPECT_FALSE(second->ReplaysHere(kMirror));
  AppendOutcome outcome;
  ErrorText cause;
  ASSERT_EQ(second->Append(Write("/a"), 1, &outcome, &cause), JournalResult::kOk);
  JournalWrite write;
  EXPECT_EQ(second->Next(kMirror, &write, &cause), JournalResult::kEmpty) << "not its mirror";
  ASSERT_EQ(first->Next(kMirror, &write, &cause), JournalResult::kOk) << cause.text;

  // The lease runs out in the database (the first host's renewals stopped reaching it): the next
  // renewal, by either host, takes it with a new epoch.
  Value("UPDATE leases SET expires = now() - interval '1 second'");
  ASSERT_TRUE(test::WaitUntil([&] { return Value("SELECT epoch FROM leases") == "2"; }));
  EXPECT_EQ(first->Done(kMirror, write.sequence, &cause), JournalResult::kError);
  EXPECT_NE(std::string(cause.text).find("no longer replayed here"), std::string::npos)
      << cause.text;
  EXPECT_EQ(Value("SELECT position FROM mirrors"), "0");
  Journal* holder = nullptr;
  ASSERT_TRUE(test::WaitUntil([&] {
    bool firstHolds = first->ReplaysHere(kMirror);
    bool secondHolds = second->ReplaysHere(kMirror);
    EXPECT_FALSE(firstHolds && secondHolds) << "two replayers";
    holder = firstHolds ? first.get() : secondHolds ? second.get() : nullptr;
    return holder != nullptr;
  }));
  JournalWrite again;
  ASSERT_EQ(holder->Next(kMirror, &again, &cause), JournalResult::kOk);
  EXPECT_EQ(again.sequence, write.sequence);
  EXPECT_EQ(holder->Done(kMirror, again.sequence, &cause), JournalResult::kOk) << cause.text;
  EXPECT_EQ(Value("SELECT epoch FROM leases"), "2");
}

// Written ahead of the primary: a pending write holds back the mirror until its mark, whatever
// the later writes' marks; a retired one is passed over and its body goes; one whose outcome is
// unknown is handed out for a repair, without a body; the spool file is the journal's only once
// marked replayable.
TEST_F(PgJournalTest, PendingWriteHoldsBackTheMirrorUntilItsOutcomeIsMarked) {
  std::unique_ptr<Journal> journal = Open();
  ASSERT_NE(journal, nullptr);
  EXPECT_TRUE(journal->WritesAhead());
  ErrorText cause;
  auto pending = [&](const std::string& url, bool body) {
    std::string spool;
    if (body) {
      spool = dir_.File("spool" + url.substr(1));
      EXPECT_TRUE(test::WriteFile(spool, "body of " + url));
    }
    AppendOutcome outcome;
    EXPECT_EQ(journal->AppendPending(Write(url, spool), 1, &outcome, &cause), JournalResult::kOk)
        << cause.text;
    if (body) {
      EXPECT_TRUE(test::FileExists(spool)) << "still the caller's, sent to the primary";
    }
    return outcome.sequence;
  };
  const uint64_t first = pending("/1", true);
  const uint64_t second = pending("/2", true);
  const uint64_t third = pending("/3", false);
  const uint64_t fourth = pending("/4", true);
  EXPECT_EQ(journal->PendingOutcomes(), 4u);
  JournalWrite write;
  ASSERT_EQ(journal->MarkOutcome(fourth, WriteOutcome::kReplayable, &cause), JournalResult::kOk)
      << cause.text;
  EXPECT_FALSE(test::FileExists(dir_.File("spool4"))) << "the database holds the body";
  ASSERT_EQ(journal->MarkOutcome(second, WriteOutcome::kRetired, &cause), JournalResult::kOk);
  EXPECT_TRUE(test::FileExists(dir_.File("spool2"))) << "the caller deletes a retired write's";
  ASSERT_EQ(journal->MarkOutcome(third, WriteOutcome::kUnknown, &cause), JournalResult::kOk);
  EXPECT_EQ(journal->Next(kMirror, &write, &cause), JournalResult::kEmpty) << "1 is pending";
  EXPECT_EQ(journal->MarkOutcome(second, WriteOutcome::kReplayable, &cause), JournalResult::kError);
  ASSERT_EQ(journal->MarkOutcome(first, WriteOutcome::kReplayable, &cause), JournalResult::kOk);
  EXPECT_EQ(journal->PendingOutcomes(), 0u);
  EXPECT_EQ(Value("SELECT count(DISTINCT body) FROM bodies"), "2") << "the retired body is gone";

  std::vector<std::string> seen;
  while (journal->Next(kMirror, &write, &cause) == JournalResult::kOk) {
    seen.push_back(write.request.url + (write.outcomeUnknown ? "?" : "") + "=" +
                   test::ReadFile(write.request.spoolPath));
    ASSERT_EQ(journal->Done(kMirror, write.sequence, &cause), JournalResult::kOk) << cause.text;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/1=body of /1", "/3?=", "/4=body of /4"}));
  EXPECT_EQ(Value("SELECT count(*) FROM writes"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM bodies"), "0");
}

// Done reads the write after the one it finishes, for the next Next: a pending one, or none, is
// read again then, and a position moved by a resync since is not passed by.
TEST_F(PgJournalTest, TheWriteReadWithDoneIsHandedOutOnlyWhileStillTheNext) {
  std::unique_ptr<Journal> journal = Open();
  ASSERT_NE(journal, nullptr);
  ErrorText cause;
  ASSERT_EQ(journal->SetMirrorState(kMirror, MirrorState::kInStep, nullptr, &cause),
            JournalResult::kOk);
  AppendOutcome outcome;
  JournalWrite write;
  auto next = [&]() {
    JournalResult result = journal->Next(kMirror, &write, &cause);
    return result == JournalResult::kOk ? write.request.url : std::string("none");
  };
  ASSERT_EQ(journal->Append(Write("/1"), 1, &outcome, &cause), JournalResult::kOk);
  ASSERT_EQ(journal->AppendPending(Write("/2"), 2, &outcome, &cause), JournalResult::kOk);
  const uint64_t second = outcome.sequence;
  EXPECT_EQ(next(), "/1");
  ASSERT_EQ(journal->Done(kMirror, write.sequence, &cause), JournalResult::kOk) << cause.text;
  EXPECT_EQ(next(), "none") << "/2 is pending";
  ASSERT_EQ(journal->MarkOutcome(second, WriteOutcome::kReplayable, &cause), JournalResult::kOk);
  EXPECT_EQ(next(), "/2");
  ASSERT_EQ(journal->Done(kMirror, write.sequence, &cause), JournalResult::kOk) << cause.text;
  ASSERT_EQ(journal->Append(Write("/3"), 3, &outcome, &cause), JournalResult::kOk);
  EXPECT_EQ(next(), "/3") << "appended after the Done that found nothing";
  ASSERT_EQ(journal->Append(Write("/4"), 4, &outcome, &cause), JournalResult::kOk);
  ASSERT_EQ(journal->Done(kMirror, write.sequence, &cause), JournalResult::kOk) << cause.text;
  uint64_t pin = 0;
  ASSERT_EQ(journal->SetMirrorState(kMirror, MirrorState::kResyncing, &pin, &cause),
            JournalResult::kOk);
  EXPECT_EQ(pin, outcome.sequence);
  EXPECT_EQ(next(), "none") << "/4 is in the resync's walk";
}

// A mirror far behind does not keep every finished row until it has caught up.
TEST_F(PgJournalTest, FinishedRowsGoInBatchesDuringALongCatchUp) {
  std::unique_ptr<Journal> journal = Open();
  ASSERT_NE(journal, nullptr);
  ErrorText cause;
  AppendOutcome outcome;
  for (int i = 0; i < 40; ++i) {
    std::string url = "/";
    url += std::to_string(i);
    ASSERT_EQ(journal->Append(Write(url), 1, &outcome, &cause), JournalResult::kOk);
  }
  JournalWrite write;
  for (int i = 0; i < 33; ++i) {
    ASSERT_EQ(journal->Next(kMirror, &write, &cause), JournalResult::kOk) << cause.text;
    ASSERT_EQ(journal->Done(kMirror, write.sequence, &cause), JournalResult::kOk) << cause.text;
  }
  const std::string held = Value("SELECT count(*) FROM writes");
  EXPECT_LE(std::stoi(held), 40 - 32);
  // The counts the lease thread refreshes: rows held, and the writes the mirror lacks.
  for (int i = 0; i < 50 && journal->TotalPending() != std::stoull(held); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(journal->TotalPending(), std::stoull(held));
  EXPECT_EQ(journal->MaxPending(), 40u - 33u);
}

// A host that goes with writes still pending (killed, or cut off for longer than its lease):
// another host, or its own next start, gives them an unknown outcome, so that the mirrors go on.
TEST_F(PgJournalTest, PendingWritesOfAHostGoneGetAnUnknownOutcome) {
  std::unique_ptr<Journal> survivor = Open();
  std::unique_ptr<Journal> gone = Open();
  ASSERT_TRUE(survivor && gone);
  AppendOutcome outcome;
  ErrorText cause;
  ASSERT_EQ(gone->AppendPending(Write("/lost"), 1, &outcome, &cause), JournalResult::kOk);
  ASSERT_EQ(survivor->Append(Write("/after"), 2, &outcome, &cause), JournalResult::kOk);
  JournalWrite write;
  // Its row in hosts runs out, as a killed host's does after the lease time.
  Value(
      "UPDATE hosts SET expires = now() - interval '1 second' WHERE holder <> (SELECT holder"
      " FROM leases)");
  gone.reset();
  ASSERT_TRUE(
      test::WaitUntil([&] { return survivor->Next(kMirror, &write, &cause) == JournalResult::kOk; },
                      std::chrono::seconds(10)));
  EXPECT_EQ(write.request.url, "/lost");
  EXPECT_TRUE(write.outcomeUnknown);

  // At a start the same: the write a stop left pending is repaired at once.
  ASSERT_EQ(survivor->AppendPending(Write("/at-stop"), 3, &outcome, &cause), JournalResult::kOk);
  survivor.reset();
  EXPECT_EQ(Value("SELECT state FROM writes WHERE url = '/at-stop'"), "pending");
  std::unique_ptr<Journal> next = Open();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(Value("SELECT state FROM writes WHERE url = '/at-stop'"), "unknown");
}

// A mirror with MaxWrites pending is released past the write being appended, in its commit:
// its backlog goes, the other mirror keeps every write.
TEST_F(PgJournalTest, MirrorWithMaxWritesPendingIsReleasedPastTheWrite) {
  const std::string other = "http://127.0.0.1:2/";
  std::unique_ptr<Journal> journal = Open(8, {kMirror, other}, 2);
  ASSERT_NE(journal, nullptr);
  AppendOutcome outcome;
  ErrorText cause;
  ASSERT_EQ(journal->SetMirrorState(kMirror, MirrorState::kInStep, nullptr, &cause),
            JournalResult::kOk)
      << cause.text;
  for (const char* url : {"/1", "/2"}) {
    ASSERT_EQ(journal->Append(Write(url), 1, &outcome, &cause), JournalResult::kOk) << cause.text;
    EXPECT_TRUE(outcome.released.empty());
  }
  JournalWrite write;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(journal->Next(other, &write, &cause), JournalResult::kOk) << cause.text;
    ASSERT_EQ(journal->Done(other, write.sequence, &cause), JournalResult::kOk) << cause.text;
  }
  ASSERT_EQ(journal->Append(Write("/3"), 1, &outcome, &cause), JournalResult::kOk) << cause.text;
  EXPECT_EQ(outcome.sequence, 3u);
  ASSERT_EQ(outcome.released.size(), 1u);
  EXPECT_EQ(outcome.released[0].mirror, kMirror);
  EXPECT_EQ(outcome.released[0].writesLost, 3u);
  EXPECT_TRUE(outcome.released[0].firstOfEpisode);
  EXPECT_EQ(outcome.released[0].previous, MirrorState::kInStep);
  MirrorBacklog backlog;
  ASSERT_EQ(journal->Backlog(kMirror, &backlog, &cause), JournalResult::kOk);
  EXPECT_EQ(backlog.pending, 0u);
  EXPECT_EQ(backlog.state, MirrorState::kWaiting);
  EXPECT_EQ(Value("SELECT string_agg(url, ',' ORDER BY sequence) FROM writes"), "/3");
  ASSERT_EQ(journal->Next(other, &write, &cause), JournalResult::kOk);
  EXPECT_EQ(write.request.url, "/3");
}

TEST_F(PgJournalTest, ResyncRequestFromAnotherProcessIsTakenOnce) {
  std::unique_ptr<Journal> journal = Open();
  ASSERT_NE(journal, nullptr);
  const std::string database = cluster_->ConnectionString(database_);
  ErrorText cause;
  EXPECT_EQ(RecordResyncRequest("", database, "nobody", &cause), JournalResult::kError);
  EXPECT_NE(std::string(cause.text).find("knows no such mirror"), std::string::npos) << cause.text;
  EXPECT_EQ(RecordResyncRequest("", "host=/nonexistent dbname=x", kMirror, &cause),
            JournalResult::kError);
  ASSERT_EQ(RecordResyncRequest("", database, kMirror, &cause), JournalResult::kOk) << cause.text;
  bool requested = false;
  ASSERT_EQ(journal->TakeResyncRequest(kMirror, &requested, &cause), JournalResult::kOk);
  EXPECT_TRUE(requested);
  ASSERT_EQ(journal->TakeResyncRequest(kMirror, &requested, &cause), JournalResult::kOk);
  EXPECT_FALSE(requested);
}

// Statements are prepared once per connection: a preparation that failed (its table missing) is
// tried again once the table exists, a statement twice in one pipeline on a new connection runs
// both times, a pipeline cut short by an earlier failure leaves nothing believed prepared, and a
// pipeline's statements commit together or not at all.
TEST_F(PgJournalTest, StatementsArePreparedOncePerConnectionAndFailedPreparationsAreRetried) {
  PgPool pool(cluster_->ConnectionString(database_), DiagnosticSink{});
  ErrorText cause;
  PgBorrowed connection(&pool, &cause);
  ASSERT_TRUE(connection) << cause.text;
  PGconn* db = connection.get();
  const char* select = "SELECT count(*) FROM items WHERE id > $1::int";
  const char* insert = "INSERT INTO items VALUES($1::int)";
  EXPECT_EQ(PgRun(db, select, {"0"}, &cause), nullptr);
  PgResult made(nullptr, &PQclear);
  EXPECT_FALSE(PgRunPipeline(db, {{insert, {"1"}, {}}, {select, {"0"}, {}}}, &cause, 1, &made));
  EXPECT_NE(std::string(cause.text).find("\"items\" does not exist"), std::string::npos)
      << "the server's own words: " << cause.text;
  ASSERT_NE(PgRun(db, "CREATE TABLE items(id int)", {}, &cause), nullptr) << cause.text;
  ASSERT_TRUE(PgRunPipeline(db, {{insert, {"1"}, {}}, {insert, {"2"}, {}}, {select, {"0"}, {}}},
                            &cause, 2, &made))
      << cause.text;
  EXPECT_STREQ(PQgetvalue(made.get(), 0, 0), "2");
  for (int i = 0; i < 10; ++i) {
    PgResult counted = PgRun(db, select, {"1"}, &cause);
    ASSERT_NE(counted, nullptr) << cause.text;
    EXPECT_STREQ(PQgetvalue(counted.get(), 0, 0), "1");
  }
  PgResult names = PgRun(db, "SELECT count(*) FROM pg_prepared_statements", {}, &cause);
  ASSERT_NE(names, nullptr) << cause.text;
  // The insert, the select, the CREATE TABLE and this count itself, each once.
  EXPECT_STREQ(PQgetvalue(names.get(), 0, 0), "4");

  // A pipeline is one transaction, committed at its end: a failure undoes what came before it.
  EXPECT_FALSE(PgRunPipeline(db, {{insert, {"3"}, {}}, {"SELECT 1 / $1::int", {"0"}, {}}}, &cause,
                             0, &made));
  EXPECT_EQ(PQtransactionStatus(db), PQTRANS_IDLE);
  PgResult counted = PgRun(db, select, {"2"}, &cause);
  ASSERT_NE(counted, nullptr) << cause.text;
  EXPECT_STREQ(PQgetvalue(counted.get(), 0, 0), "0");
}

}  // namespace
}  // namespace bramblewick
