// The SQLite journal against a temporary directory: order per mirror, independent positions,
// restart, mirrors added and removed, MaxWrites releasing only the mirror with no room,
// compaction to no rows with spool files deleted only after their rows are gone, outcome marks
// carried by later commits across a kill, a journal made before mirror states, refusal of a
// corrupt file, and concurrent appends.
#include "journal/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "journal/spool_sweep.h"
#include "support/process.h"
#include "support/test_paths.h"

namespace bramblewick {
namespace {

using test::TempDir;

RequestRecord Write(const std::string& method, const std::string& url,
                    const std::string& spool = "") {
  RequestRecord r;
  r.method = method;
  r.url = url;
  r.version = "HTTP/1.1";
  r.rawHeaders = "Host: a\r\nX-Url: " + url + "\r\n";
  std::snprintf(r.spoolPath, sizeof r.spoolPath, "%s", spool.c_str());
  return r;
}

// prefix followed by n in decimal.
std::string Numbered(const std::string& prefix, int n) {
  char text[64];
  std::snprintf(text, sizeof text, "%s%d", prefix.c_str(), n);
  return text;
}

// Runs one SQL query returning a single integer on a connection of its own.
int64_t QueryInt(const std::string& database, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t value = -1;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

class JournalTest : public ::testing::Test {
 protected:
  std::unique_ptr<Journal> Open(std::vector<std::string> mirrors, uint64_t maxWrites = 1000,
                                JournalSync sync = JournalSync::kNormal) {
    JournalOptions options;
    options.sync = sync;
    options.directory = dir_.path();
    options.mirrors = std::move(mirrors);
    options.maxWrites = maxWrites;
    options.deleteSpool = [this](const std::string& path) {
      std::lock_guard<std::mutex> lock(deletedMutex_);
      // The row naming the file must already be gone, as seen by another connection.
      rowsAtDeletion_.push_back(
          QueryInt(Database(), "SELECT count(*) FROM writes WHERE spool = '" + path + "'"));
      deleted_.push_back(path);
    };
    ErrorText cause;
    std::unique_ptr<Journal> journal = OpenSqliteJournal(options, &cause);
    EXPECT_NE(journal, nullptr) << cause.text;
    return journal;
  }

  uint64_t Append(Journal& journal, const RequestRecord& request, int64_t captured = 1000) {
    return AppendFor(journal, request, captured).sequence;
  }
  AppendOutcome AppendFor(Journal& journal, const RequestRecord& request, int64_t captured = 1000) {
    AppendOutcome outcome;
    ErrorText cause;
    EXPECT_EQ(journal.Append(request, captured, &outcome, &cause), JournalResult::kOk)
        << cause.text;
    return outcome;
  }

  // The URL of the mirror's next write, or "" when none is pending.
  std::string NextUrl(Journal& journal, const std::string& mirror, uint64_t* sequence = nullptr) {
    JournalWrite write;
    ErrorText cause;
    JournalResult result = journal.Next(mirror, &write, &cause);
    EXPECT_NE(result, JournalResult::kError) << cause.text;
    if (sequence != nullptr) *sequence = write.sequence;
    return result == JournalResult::kOk ? write.request.url : "";
  }

  // The mirror's next write as "<url> <spool path>", with " unknown" for an outcome unknown.
  std::string NextDescribed(Journal& journal, const std::string& mirror, uint64_t* sequence) {
    JournalWrite write;
    ErrorText cause;
    EXPECT_EQ(journal.Next(mirror, &write, &cause), JournalResult::kOk) << cause.text;
    *sequence = write.sequence;
    return write.request.url + " " + write.request.spoolPath +
           (write.outcomeUnknown ? " unknown" : "");
  }

  void Done(Journal& journal, const std::string& mirror, uint64_t sequence) {
    ErrorText cause;
    EXPECT_EQ(journal.Done(mirror, sequence, &cause), JournalResult::kOk) << cause.text;
  }

  // Finishes every pending write for `mirror`, returning their URLs in the order given.
  std::vector<std::string> Drain(Journal& journal, const std::string& mirror) {
    std::vector<std::string> urls;
    uint64_t sequence = 0;
    for (std::string url; !(url = NextUrl(journal, mirror, &sequence)).empty();) {
      urls.push_back(url);
      Done(journal, mirror, sequence);
    }
    return urls;
  }

  // Sets mirrors in step, as their first resync leaves them (a new mirror starts waiting).
  void InStep(Journal& journal, const std::vector<std::string>& mirrors) {
    for (const std::string& mirror : mirrors) {
      ErrorText cause;
      EXPECT_EQ(journal.SetMirrorState(mirror, MirrorState::kInStep, nullptr, &cause),
                JournalResult::kOk)
          << cause.text;
    }
  }

  MirrorBacklog Backlog(Journal& journal, const std::string& mirror) {
    MirrorBacklog backlog;
    ErrorText cause;
    EXPECT_EQ(journal.Backlog(mirror, &backlog, &cause), JournalResult::kOk) << cause.text;
    return backlog;
  }

  std::string Database() const { return dir_.File(kJournalFileName); }
  int64_t Rows() const { return QueryInt(Database(), "SELECT count(*) FROM writes"); }

  TempDir dir_;
  std::mutex deletedMutex_;
  std::vector<std::string> deleted_;
  std::vector<int64_t> rowsAtDeletion_;
};

TEST_F(JournalTest, GivesEachWriteWhole_InCaptureOrder_UntilDone) {
  auto journal = Open({"m:80"});
  RequestRecord first = Write("PUT", "/a", "/spool/0001");
  EXPECT_EQ(Append(*journal, first, 1234567), 1u);
  EXPECT_EQ(Append(*journal, Write("DELETE", "/b")), 2u);
  EXPECT_EQ(Append(*journal, Write("MKCOL", "/c/")), 3u);

  JournalWrite write;
  ErrorText cause;
  for (int i = 0; i < 2; ++i) {  // the same write until Done
    ASSERT_EQ(journal->Next("m:80", &write, &cause), JournalResult::kOk) << cause.text;
    EXPECT_EQ(write.sequence, 1u);
    EXPECT_EQ(write.captureTimeMs, 1234567);
    EXPECT_EQ(write.request.method, "PUT");
    EXPECT_EQ(write.request.url, "/a");
    EXPECT_EQ(write.request.version, "HTTP/1.1");
    EXPECT_EQ(write.request.rawHeaders, first.rawHeaders);
    EXPECT_STREQ(write.request.spoolPath, "/spool/0001");
  }
  // Only the next write may be finished.
  EXPECT_EQ(journal->Done("m:80", 2, &cause), JournalResult::kError);
  EXPECT_NE(std::string(cause.text).find("not the next"), std::string::npos) << cause.text;
  EXPECT_EQ(journal->Next("other", &write, &cause), JournalResult::kError);
  EXPECT_EQ(journal->Done("other", 1, &cause), JournalResult::kError);

  EXPECT_EQ(Drain(*journal, "m:80"), (std::vector<std::string>{"/a", "/b", "/c/"}));
  EXPECT_EQ(journal->Next("m:80", &write, &cause), JournalResult::kEmpty);
  EXPECT_EQ(journal->Done("m:80", 4, &cause), JournalResult::kError);
  // Only the write with a body had a spool file to delete.
  EXPECT_EQ(deleted_, std::vector<std::string>{"/spool/0001"});
}

TEST_F(JournalTest, MirrorsKeepTheirOwnPositions_RowsGoWhenEveryMirrorIsDone) {
  auto journal = Open({"a", "b"});
  for (int i = 1; i <= 3; ++i) {
    Append(*journal, Write("PUT", Numbered("/", i), Numbered("/s/", i)), i * 1000);
  }
  EXPECT_EQ(Drain(*journal, "a").size(), 3u);
  uint64_t sequence = 0;
  EXPECT_EQ(NextUrl(*journal, "b", &sequence), "/1");
  Done(*journal, "b", sequence);

  EXPECT_EQ(Backlog(*journal, "a").pending, 0u);
  EXPECT_EQ(Backlog(*journal, "a").oldestCaptureTimeMs, 0);
  EXPECT_EQ(Backlog(*journal, "b").pending, 2u);
  EXPECT_EQ(Backlog(*journal, "b").oldestCaptureTimeMs, 2000);
  EXPECT_EQ(journal->MaxPending(), 2u);
  EXPECT_EQ(journal->TotalPending(), 2u);
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(deleted_, std::vector<std::string>{"/s/1"});
  EXPECT_EQ(rowsAtDeletion_, std::vector<int64_t>{0});

  EXPECT_EQ(Drain(*journal, "b"), (std::vector<std::string>{"/2", "/3"}));
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(deleted_, (std::vector<std::string>{"/s/1", "/s/2", "/s/3"}));
  EXPECT_EQ(rowsAtDeletion_, (std::vector<int64_t>{0, 0, 0}));
}

TEST_F(JournalTest, RestartResumesPositions_AndNeverReusesSequences) {
  {
    auto journal = Open({"a", "b"}, 1000, JournalSync::kFull);
    for (int i = 1; i <= 3; ++i) Append(*journal, Write("PUT", Numbered("/", i)));
    uint64_t sequence = 0;
    NextUrl(*journal, "b", &sequence);
    Done(*journal, "b", sequence);
    Drain(*journal, "a");
  }
  {
    auto journal = Open({"a", "b"});
    EXPECT_EQ(NextUrl(*journal, "a"), "");
    EXPECT_EQ(Drain(*journal, "b"), (std::vector<std::string>{"/2", "/3"}));
    EXPECT_EQ(Rows(), 0);
  }
  auto journal = Open({"a", "b"});
  EXPECT_EQ(Append(*journal, Write("PUT", "/4")), 4u);
  EXPECT_EQ(NextUrl(*journal, "a"), "/4");
}

TEST_F(JournalTest, AddedMirrorStartsAtTheEnd_RemovedMirrorIsDropped) {
  {
    auto journal = Open({"a", "b"});
    Append(*journal, Write("PUT", "/1", "/s/1"));
    Append(*journal, Write("PUT", "/2", "/s/2"));
    Drain(*journal, "a");
  }
  {
    // b, the only one behind, is gone: its writes are forgotten at once.
    auto journal = Open({"a", "c"});
    // A mirror new to the journal lacks what came before it: it waits for its resync.
    EXPECT_EQ(Backlog(*journal, "c").state, MirrorState::kWaiting);
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(deleted_, (std::vector<std::string>{"/s/1", "/s/2"}));
    EXPECT_EQ(NextUrl(*journal, "c"), "");
    Append(*journal, Write("PUT", "/3"));
    EXPECT_EQ(NextUrl(*journal, "c"), "/3");
  }
  auto journal = Open({"c", "b"});
  // b comes back as a new mirror: at the end, not where it was.
  EXPECT_EQ(NextUrl(*journal, "b"), "");
  EXPECT_EQ(NextUrl(*journal, "c"), "/3");
  JournalWrite write;
  ErrorText cause;
  EXPECT_EQ(journal->Next("a", &write, &cause), JournalResult::kError);
  EXPECT_EQ(QueryInt(Database(), "SELECT count(*) FROM mirrors"), 2);
}

TEST_F(JournalTest, MaxWritesReleasesOnlyTheMirrorWithNoRoom_TheOtherGetsEveryWrite) {
  auto journal = Open({"a", "b"}, 3);
  InStep(*journal, {"a", "b"});
  std::vector<std::string> toA, gotA;  // a keeps up: it finishes each write at once
  auto append = [&](int i) {
    toA.push_back(Numbered("/", i));
    AppendOutcome outcome = AppendFor(*journal, Write("PUT", toA.back(), Numbered("/s/", i)));
    for (const std::string& url : Drain(*journal, "a")) gotA.push_back(url);
    return outcome;
  };
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(append(i).released.empty());
  EXPECT_EQ(Rows(), 3);
  // b has 3 pending: the 4th write releases its backlog, b lacks writes 1 to 4.
  AppendOutcome fourth = append(4);
  EXPECT_EQ(fourth.sequence, 4u);
  ASSERT_EQ(fourth.released.size(), 1u);
  EXPECT_EQ(fourth.released[0].mirror, "b");
  EXPECT_EQ(fourth.released[0].writesLost, 4u);
  EXPECT_TRUE(fourth.released[0].firstOfEpisode);
  EXPECT_EQ(Backlog(*journal, "b").pending, 0u);
  EXPECT_EQ(Backlog(*journal, "b").state, MirrorState::kWaiting);
  EXPECT_EQ(Backlog(*journal, "a").state, MirrorState::kInStep);
  EXPECT_EQ(NextUrl(*journal, "b"), "");
  // The rows b was released past go, with their spool files.
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(deleted_.size(), 4u);

  // b, still down, gets the next writes and overflows again: the same episode.
  for (int i = 5; i <= 7; ++i) EXPECT_TRUE(append(i).released.empty());
  AppendOutcome eighth = append(8);
  ASSERT_EQ(eighth.released.size(), 1u);
  EXPECT_FALSE(eighth.released[0].firstOfEpisode);
  EXPECT_EQ(deleted_.size(), 8u);
  EXPECT_EQ(std::count(rowsAtDeletion_.begin(), rowsAtDeletion_.end(), 0), 8);

  // b takes a write and, while its replay runs, is released past it: Done is then no error.
  append(9);
  uint64_t inFlight = 0;
  EXPECT_EQ(NextUrl(*journal, "b", &inFlight), "/9");
  Done(*journal, "b", inFlight);  // b answers again: the episode ends
  for (int i = 10; i <= 12; ++i) append(i);
  EXPECT_EQ(NextUrl(*journal, "b", &inFlight), "/10");
  AppendOutcome thirteenth = append(13);
  ASSERT_EQ(thirteenth.released.size(), 1u);
  EXPECT_TRUE(thirteenth.released[0].firstOfEpisode);
  Done(*journal, "b", inFlight);
  EXPECT_EQ(NextUrl(*journal, "b"), "");
  append(14);
  EXPECT_EQ(NextUrl(*journal, "b"), "/14");
  EXPECT_EQ(gotA, toA);

  // The state lasts: b is still waiting after a restart.
  journal.reset();
  EXPECT_EQ(QueryInt(Database(),
                     "SELECT count(*) FROM mirrors WHERE name = 'b' AND state = "
                     "'waiting'"),
            1);
  journal = Open({"a", "b"}, 3);
  EXPECT_EQ(Backlog(*journal, "b").state, MirrorState::kWaiting);
  EXPECT_EQ(Backlog(*journal, "a").state, MirrorState::kInStep);
  EXPECT_EQ(NextUrl(*journal, "b"), "/14");
}

TEST_F(JournalTest, OnlyMirrorReleased_TheWriteAndItsSpoolFileGoAtOnce) {
  auto journal = Open({"a"}, 2);
  InStep(*journal, {"a"});
  Append(*journal, Write("PUT", "/1", "/s/1"));
  Append(*journal, Write("PUT", "/2", "/s/2"));
  AppendOutcome third = AppendFor(*journal, Write("PUT", "/3", "/s/3"));
  // Stored and forgotten in one commit: the spool file is the journal's, and it deletes it.
  EXPECT_EQ(third.sequence, 3u);
  ASSERT_EQ(third.released.size(), 1u);
  EXPECT_EQ(third.released[0].writesLost, 3u);
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(deleted_, (std::vector<std::string>{"/s/1", "/s/2", "/s/3"}));
  EXPECT_EQ(journal->TotalPending(), 0u);
  EXPECT_EQ(Append(*journal, Write("PUT", "/4")), 4u);
  EXPECT_EQ(NextUrl(*journal, "a"), "/4");
}

TEST_F(JournalTest, PendingWriteHoldsBackEveryMirror_UntilItsOutcomeIsMarked) {
  auto journal = Open({"a", "b"});
  InStep(*journal, {"a", "b"});
  auto pending = [&](const char* url, const char* spool) {
    AppendOutcome outcome;
    ErrorText cause;
    EXPECT_EQ(journal->AppendPending(Write("PUT", url, spool), 1, &outcome, &cause),
              JournalResult::kOk)
        << cause.text;
    return outcome.sequence;
  };
  auto mark = [&](uint64_t sequence, WriteOutcome outcome) {
    ErrorText cause;
    return journal->MarkOutcome(sequence, outcome, &cause);
  };
  uint64_t first = pending("/1", "/s/1");
  uint64_t second = pending("/2", "/s/2");
  uint64_t third = pending("/3", "/s/3");
  EXPECT_EQ(journal->PendingOutcomes(), 3u);
  // The later writes' outcomes come first: nobody passes the first until it has its own.
  EXPECT_EQ(mark(third, WriteOutcome::kReplayable), JournalResult::kOk);
  EXPECT_EQ(mark(second, WriteOutcome::kRetired), JournalResult::kOk);
  EXPECT_EQ(NextUrl(*journal, "a"), "");
  EXPECT_EQ(mark(first, WriteOutcome::kReplayable), JournalResult::kOk);
  EXPECT_EQ(journal->PendingOutcomes(), 0u);
  EXPECT_EQ(mark(first, WriteOutcome::kRetired), JournalResult::kError);
  // The retired write is passed over and never given; its spool path is the caller's again.
  EXPECT_EQ(Drain(*journal, "a"), (std::vector<std::string>{"/1", "/3"}));
  EXPECT_EQ(Drain(*journal, "b"), (std::vector<std::string>{"/1", "/3"}));
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(deleted_, (std::vector<std::string>{"/s/1", "/s/3"}));

  // A write left pending by a stop has an unknown outcome at the next start: given once, flagged
  // for a repair of its paths, without its body.
  pending("/4", "/s/4");
  journal.reset();
  journal = Open({"a", "b"});
  EXPECT_EQ(journal->PendingOutcomes(), 0u);
  uint64_t sequence = 0;
  EXPECT_EQ(NextDescribed(*journal, "a", &sequence), "/4  unknown");
}

// An outcome mark is stored by the next commit, not one of its own. A process killed with a
// mark not yet carried leaves that write pending, so the next start repairs its paths; a mark
// given before a later append is carried by that append's commit and survives.
TEST_F(JournalTest, KilledProcess_MarkCarriedByALaterAppendSurvives_UncarriedOneIsRepaired) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No gtest here: an exit code says which step failed, and SIGKILL ends a child that got
    // through, skipping every destructor as a kill would.
    JournalOptions options;
    options.directory = dir_.path();
    options.mirrors = {"a"};
    ErrorText cause;
    std::unique_ptr<Journal> journal = OpenSqliteJournal(options, &cause);
    AppendOutcome first, second;
    if (journal == nullptr ||
        journal->SetMirrorState("a", MirrorState::kInStep, nullptr, &cause) != JournalResult::kOk)
      _exit(2);
    if (journal->AppendPending(Write("PUT", "/1", "/s/1"), 1, &first, &cause) !=
            JournalResult::kOk ||
        journal->MarkOutcome(first.sequence, WriteOutcome::kReplayable, &cause) !=
            JournalResult::kOk)
      _exit(3);
    if (journal->AppendPending(Write("PUT", "/2", "/s/2"), 1, &second, &cause) !=
            JournalResult::kOk ||
        journal->MarkOutcome(second.sequence, WriteOutcome::kReplayable, &cause) !=
            JournalResult::kOk)
      _exit(4);
    kill(getpid(), SIGKILL);
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child failed at step " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

  auto journal = Open({"a"});
  uint64_t sequence = 0;
  EXPECT_EQ(NextDescribed(*journal, "a", &sequence), "/1 /s/1");
  Done(*journal, "a", sequence);
  EXPECT_EQ(NextDescribed(*journal, "a", &sequence), "/2  unknown");
  EXPECT_EQ(journal->PendingOutcomes(), 0u);
}

TEST_F(JournalTest, MirrorStates_WaitingDropsTheBacklog_ResyncingPinsBeforePendingWrites) {
  auto journal = Open({"a", "b"});
  InStep(*journal, {"a", "b"});
  for (int i = 1; i <= 3; ++i) Append(*journal, Write("PUT", Numbered("/", i)));
  ErrorText cause;
  ASSERT_EQ(journal->SetMirrorState("b", MirrorState::kWaiting, nullptr, &cause),
            JournalResult::kOk);
  EXPECT_EQ(Backlog(*journal, "b").pending, 0u);
  // A waiting mirror moves on with the journal, so that it holds no rows while it is down.
  Append(*journal, Write("PUT", "/4"));
  ASSERT_EQ(journal->SkipWaiting("b", &cause), JournalResult::kOk);
  EXPECT_EQ(Backlog(*journal, "b").pending, 0u);
  Drain(*journal, "a");
  EXPECT_EQ(Rows(), 0);

  // The pin stays below a write still waiting for the primary: b replays it after its walk.
  AppendOutcome outcome;
  ASSERT_EQ(journal->AppendPending(Write("PUT", "/5"), 1, &outcome, &cause), JournalResult::kOk);
  Append(*journal, Write("PUT", "/6"));
  uint64_t pin = 0;
  ASSERT_EQ(journal->SetMirrorState("b", MirrorState::kResyncing, &pin, &cause),
            JournalResult::kOk);
  EXPECT_EQ(pin, 4u);
  ASSERT_EQ(journal->MarkOutcome(outcome.sequence, WriteOutcome::kReplayable, &cause),
            JournalResult::kOk);
  EXPECT_EQ(Drain(*journal, "b"), (std::vector<std::string>{"/5", "/6"}));

  // A resync cut short by a stop waits again; the state is stored.
  journal.reset();
  journal = Open({"a", "b"});
  EXPECT_EQ(Backlog(*journal, "b").state, MirrorState::kWaiting);
  EXPECT_EQ(Backlog(*journal, "a").state, MirrorState::kInStep);
}

TEST_F(JournalTest, ResyncRequestFromAnotherConnection_IsTakenOnce) {
  auto journal = Open({"a", "b"});
  ErrorText cause;
  EXPECT_EQ(RecordResyncRequest(dir_.path(), "nobody", &cause), JournalResult::kError);
  EXPECT_NE(std::string(cause.text).find("knows no such mirror"), std::string::npos) << cause.text;
  ASSERT_EQ(RecordResyncRequest(dir_.path(), "a", &cause), JournalResult::kOk) << cause.text;
  bool requested = false;
  ASSERT_EQ(journal->TakeResyncRequest("a", &requested, &cause), JournalResult::kOk);
  EXPECT_TRUE(requested);
  ASSERT_EQ(journal->TakeResyncRequest("a", &requested, &cause), JournalResult::kOk);
  EXPECT_FALSE(requested);
  TempDir empty;
  EXPECT_EQ(RecordResyncRequest(empty.path(), "a", &cause), JournalResult::kError);

  // A request made while the host commits: it waits for the host's commit, then is recorded.
  sqlite3* host = nullptr;
  ASSERT_EQ(sqlite3_open(Database().c_str(), &host), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(host, "BEGIN IMMEDIATE; UPDATE state SET value = value", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  std::thread commit([host] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(host, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(RecordResyncRequest(dir_.path(), "a", &cause), JournalResult::kOk) << cause.text;
  commit.join();
  sqlite3_close(host);
  ASSERT_EQ(journal->TakeResyncRequest("a", &requested, &cause), JournalResult::kOk);
  EXPECT_TRUE(requested);

  // Each mirror looks for its own: one mirror's look after the request's commit does not hide
  // the request from the other.
  ASSERT_EQ(journal->TakeResyncRequest("b", &requested, &cause), JournalResult::kOk);
  EXPECT_FALSE(requested);
  ASSERT_EQ(RecordResyncRequest(dir_.path(), "b", &cause), JournalResult::kOk) << cause.text;
  ASSERT_EQ(journal->TakeResyncRequest("a", &requested, &cause), JournalResult::kOk);
  EXPECT_FALSE(requested);
  ASSERT_EQ(journal->TakeResyncRequest("b", &requested, &cause), JournalResult::kOk);
  EXPECT_TRUE(requested);
}

TEST_F(JournalTest, JournalFromBeforeMirrorStatesOpens_ItsMirrorsInStep) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Database().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE writes(sequence INTEGER PRIMARY KEY, captured INTEGER NOT"
                           " NULL, method TEXT NOT NULL, url TEXT NOT NULL, version TEXT NOT NULL,"
                           " headers TEXT NOT NULL, spool TEXT NOT NULL);"
                           "CREATE TABLE mirrors(name TEXT PRIMARY KEY, position INTEGER NOT NULL)"
                           " WITHOUT ROWID;"
                           "CREATE TABLE state(key TEXT PRIMARY KEY, value INTEGER NOT NULL)"
                           " WITHOUT ROWID;"
                           "INSERT INTO state VALUES('last_sequence', 1);"
                           "INSERT INTO writes VALUES(1, 5, 'PUT', '/old', 'HTTP/1.1', '', '');"
                           "INSERT INTO mirrors VALUES('a', 0);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto journal = Open({"a"});
  ASSERT_NE(journal, nullptr);
  EXPECT_EQ(Backlog(*journal, "a").state, MirrorState::kInStep);
  EXPECT_EQ(Drain(*journal, "a"), std::vector<std::string>{"/old"});
}

TEST_F(JournalTest, CompactsToNoRows_AndKeepsTheWalSmall) {
  constexpr int kWrites = 3000;
  auto journal = Open({"a", "b"}, kWrites);
  for (int i = 0; i < kWrites; ++i) {
    Append(*journal, Write("PUT", Numbered("/", i), Numbered("/s/", i)));
  }
  EXPECT_EQ(Rows(), kWrites);
  EXPECT_EQ(Drain(*journal, "a").size(), static_cast<size_t>(kWrites));
  EXPECT_EQ(Drain(*journal, "b").size(), static_cast<size_t>(kWrites));
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(journal->TotalPending(), 0u);
  EXPECT_EQ(deleted_.size(), static_cast<size_t>(kWrites));
  EXPECT_EQ(std::count(rowsAtDeletion_.begin(), rowsAtDeletion_.end(), 0), kWrites);
  // Checkpoints run beside the commits. Back-to-back commits leave the WAL growing until the
  // committing thread finishes a checkpoint at 8000 pages, so it stays bounded; once commits
  // pause, the checkpoint catches up and the next write reuses the WAL, cut back to 4 MiB.
  auto walSize = [this] {
    struct stat wal;
    return stat((Database() + "-wal").c_str(), &wal) == 0 ? wal.st_size : -1;
  };
  EXPECT_LT(walSize(), 40 << 20);
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        uint64_t sequence = Append(*journal, Write("PUT", "/after"));
        Drain(*journal, "a");
        Drain(*journal, "b");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return sequence != 0 && walSize() <= (4 << 20);
      },
      std::chrono::seconds(30)))
      << walSize();
}

TEST_F(JournalTest, OpenRefusesWithACause) {
  JournalOptions options;
  options.mirrors = {"a"};
  ErrorText cause;

  ASSERT_TRUE(test::WriteFile(Database(), std::string(8192, 'x')));
  options.directory = dir_.path();
  EXPECT_EQ(OpenSqliteJournal(options, &cause), nullptr);
  EXPECT_EQ(std::string(cause.text), "journal " + Database() + ": file is not a database");

  options.directory = dir_.File("missing");
  EXPECT_EQ(OpenSqliteJournal(options, &cause), nullptr);
  EXPECT_EQ(std::string(cause.text),
            "journal " + dir_.File("missing") + "/journal.db: unable to open database file");

  std::remove(Database().c_str());
  options.directory = dir_.path();
  options.mirrors = {"a", "b", "a"};
  EXPECT_EQ(OpenSqliteJournal(options, &cause), nullptr);
  EXPECT_EQ(std::string(cause.text), "journal " + Database() + ": a mirror is configured twice");
}

TEST_F(JournalTest, WithoutMirrorsStoresNothing) {
  auto journal = Open({});
  EXPECT_EQ(Append(*journal, Write("PUT", "/1", "/s/1")), 0u);
  EXPECT_EQ(Rows(), 0);
  EXPECT_TRUE(deleted_.empty());
}

TEST_F(JournalTest, ConcurrentAppendsAreEachStoredOnce_InEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;
  auto journal = Open({"a"}, kThreads * kPerThread);
  std::vector<std::vector<uint64_t>> sequences(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        AppendOutcome outcome;
        ErrorText cause;
        std::string url = Numbered(Numbered("/", t) + "/", i);
        EXPECT_EQ(journal->Append(Write("PUT", url), 0, &outcome, &cause), JournalResult::kOk)
            << cause.text;
        sequences[t].push_back(outcome.sequence);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> urls = Drain(*journal, "a");
  ASSERT_EQ(urls.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), urls.size());
  std::map<int, int> nextOfThread;
  for (const std::string& url : urls) {
    int t = 0;
    int i = 0;
    ASSERT_EQ(std::sscanf(url.c_str(), "/%d/%d", &t, &i), 2);
    EXPECT_EQ(i, nextOfThread[t]++) << url;
  }
  std::set<uint64_t> all;
  for (const auto& each : sequences) all.insert(each.begin(), each.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<uint64_t>(kThreads * kPerThread));
}

TEST_F(JournalTest, SpoolSweepDeletesOrphans_AndListsMissingFiles) {
  TempDir spool;
  const std::string kept = spool.File("0123456789abcdef0123456789ABCDEF");
  const std::string gone = spool.File("11111111111111111111111111111111");
  const std::string orphan = spool.File("22222222222222222222222222222222");
  const std::string shortName = spool.File("3333333333333333333333333333333");
  const std::string other = spool.File("notes.txt");
  for (const std::string& path : {kept, orphan, shortName, other}) {
    ASSERT_TRUE(test::WriteFile(path, "body"));
  }
  auto journal = Open({"a"});
  Append(*journal, Write("PUT", "/kept", kept));
  Append(*journal, Write("PUT", "/gone", gone));
  Append(*journal, Write("DELETE", "/none"));

  SpoolSweep sweep;
  ErrorText cause;
  ASSERT_TRUE(SweepSpoolDirectory(*journal, spool.path(), &sweep, &cause)) << cause.text;
  EXPECT_EQ(sweep.deleted, std::vector<std::string>{orphan});
  EXPECT_EQ(sweep.missing, std::vector<std::string>{gone});
  EXPECT_TRUE(test::FileExists(kept));
  EXPECT_FALSE(test::FileExists(orphan));
  EXPECT_TRUE(test::FileExists(shortName));
  EXPECT_TRUE(test::FileExists(other));

  EXPECT_FALSE(SweepSpoolDirectory(*journal, spool.File("nope"), &sweep, &cause));
  EXPECT_EQ(std::string(cause.text),
            "opendir " + spool.File("nope") + ": No such file or directory");
}

}  // namespace
}  // namespace bramblewick
