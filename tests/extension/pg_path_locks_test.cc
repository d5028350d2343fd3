// The advisory path locks of two hosts on one private cluster: a write on a path waits for
// another host's write on it or on an ancestor and gets it once released; unrelated paths and
// two ancestors' intention locks never wait; a database out of reach refuses at once, and its
// going and coming back are reported once each; a write's append and mark run on the connection
// holding its locks, which the mark releases, and a lost lock connection fails the append; locks
// left for the append are taken in its round trip, or refused with it.
#include "extension/pg_path_locks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "journal/pg_journal.h"
#include "support/pg_cluster.h"
#include "support/test_paths.h"

namespace bramblewick {
namespace {

using test::PgCluster;

class PgPathLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PgCluster::Available()) GTEST_SKIP() << "PostgreSQL 15 is not installed";
    std::string why;
    ASSERT_TRUE(cluster_.Start(&why)) << why;
  }
  std::shared_ptr<PgPool> Pool() {
    return std::make_shared<PgPool>(cluster_.ConnectionString(), DiagnosticSink{});
  }
  static PathLockSet Locks(const char* method, const char* url) {
    return LockSetFor(method, url, "");
  }
  // A host with a journal (one mirror) and its path locks, and another host's path locks.
  bool OpenHosts() {
    std::shared_ptr<PgPool> pool = Pool();
    PgJournalOptions options;
    options.database = cluster_.ConnectionString();
    options.pool = pool;
    options.journal.directory = dir_.path();
    options.journal.mirrors = {"http://127.0.0.1:1/"};
    ErrorText cause;
    journal_ = OpenPgJournal(options, &cause);
    EXPECT_NE(journal_, nullptr) << cause.text;
    locks_ = std::make_unique<PgPathLocks>(pool);
    other_ = std::make_unique<PgPathLocks>(Pool());
    return journal_ != nullptr;
  }
  static RequestRecord Put(const char* url) {
    RequestRecord write;
    write.method = "PUT";
    write.url = url;
    write.version = "HTTP/1.1";
    return write;
  }

  PgCluster cluster_;
  test::TempDir dir_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<PgPathLocks> locks_;
  std::unique_ptr<PgPathLocks> other_;
};

TEST_F(PgPathLocksTest, ConflictingWritesOnTwoHostsWaitForEachOther) {
  PgPathLocks first(Pool());
  PgPathLocks second(Pool());
  uint64_t held = first.Acquire(Locks("PUT", "/a/b/c.txt"), 1000);
  ASSERT_NE(held, 0u);

  struct Case {
    const char* method;
    const char* url;
    bool waits;
  } cases[] = {
      {"PUT", "/a/b/c.txt", true},   // the same path
      {"DELETE", "/a/b", true},      // an ancestor of the held path
      {"PUT", "/a/b/d.txt", false},  // a sibling: both hold intention locks on /a and /a/b
      {"MKCOL", "/x", false},        // elsewhere
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t ticket = second.Acquire(Locks(c.method, c.url), 300);
    EXPECT_EQ(ticket == 0, c.waits) << c.method << " " << c.url;
    if (c.waits) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
      EXPECT_FALSE(second.StoreUnavailable()) << "a conflict, not an outage";
    }
    second.Release(ticket);
  }

  first.Release(held);
  uint64_t after = second.Acquire(Locks("DELETE", "/a/b"), 1000);
  EXPECT_NE(after, 0u) << "released on the other host";
  second.Release(after);
}

TEST_F(PgPathLocksTest, DatabaseOutOfReachRefusesAtOnceAndTheOutageIsReportedOnce) {
  std::vector<std::string> lines;
  DiagnosticSink sink{[](void* user, const char* line) {
                        static_cast<std::vector<std::string>*>(user)->push_back(line);
                      },
                      &lines};
  PgPathLocks locks(std::make_shared<PgPool>(cluster_.ConnectionString(), sink));
  locks.Release(locks.Acquire(Locks("PUT", "/a"), 1000));
  cluster_.Stop();
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(locks.Acquire(Locks("PUT", "/a"), 5000), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(locks.StoreUnavailable());
  }
  // A request with no paths to lock (not a write) needs no database.
  EXPECT_NE(locks.Acquire({}, 100), 0u);

  std::string why;
  ASSERT_TRUE(cluster_.Start(&why)) << why;
  uint64_t ticket = locks.Acquire(Locks("PUT", "/a"), 1000);
  EXPECT_NE(ticket, 0u);
  EXPECT_FALSE(locks.StoreUnavailable());
  locks.Release(ticket);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("journal database is gone: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("journal database is back after "), std::string::npos) << lines[1];
}

TEST_F(PgPathLocksTest, TheMarkReleasesTheLocksAndALostLockConnectionFailsTheAppend) {
  ASSERT_TRUE(OpenHosts());
  const RequestRecord write = Put("/f");
  ErrorText cause;

  uint64_t ticket = locks_->Acquire(Locks("PUT", "/f"), 1000);
  ASSERT_NE(ticket, 0u);
  AppendOutcome outcome;
  ASSERT_EQ(journal_->AppendPending(write, 1, &outcome, &cause), JournalResult::kOk) << cause.text;
  EXPECT_EQ(other_->Acquire(Locks("PUT", "/f"), 200), 0u) << "held until the mark";
  ASSERT_EQ(journal_->MarkOutcome(outcome.sequence, WriteOutcome::kReplayable, &cause),
            JournalResult::kOk)
      << cause.text;
  uint64_t after = other_->Acquire(Locks("PUT", "/f"), 1000);
  EXPECT_NE(after, 0u) << "the mark released the locks before the write's end";
  other_->Release(after);
  locks_->Release(ticket);

  // The locks' session ends under the write: it must not go on to the primary without them.
  ticket = locks_->Acquire(Locks("PUT", "/f"), 1000);
  ASSERT_NE(ticket, 0u);
  std::string value, why;
  ASSERT_TRUE(cluster_.Query("postgres",
                             "SELECT count(pg_terminate_backend(pid)) FROM (SELECT DISTINCT"
                             " pid FROM pg_locks WHERE locktype = 'advisory') held",
                             &value, &why))
      << why;
  EXPECT_EQ(value, "1");
  EXPECT_EQ(journal_->AppendPending(write, 2, &outcome, &cause), JournalResult::kError);
  EXPECT_NE(std::string(cause.text).find("path locks"), std::string::npos) << cause.text;
  locks_->Release(ticket);
  // The next write has locks and a connection again.
  ticket = locks_->Acquire(Locks("PUT", "/f"), 1000);
  ASSERT_NE(ticket, 0u);
  EXPECT_EQ(journal_->AppendPending(write, 3, &outcome, &cause), JournalResult::kOk) << cause.text;
  EXPECT_EQ(journal_->MarkOutcome(outcome.sequence, WriteOutcome::kRetired, &cause),
            JournalResult::kOk)
      << cause.text;
  locks_->Release(ticket);
}

TEST_F(PgPathLocksTest, LocksLeftForTheAppendAreTakenWithItOrRefusedWithIt) {
  ASSERT_TRUE(OpenHosts());
  const RequestRecord write = Put("/f");
  ErrorText cause;
  // The other host's locks are taken on a thread of their own, as that host's would be: a thread
  // pins the connection of its first lock set only.
  auto otherAcquire = [&](const char* method, const char* url, int timeoutMs) {
    uint64_t ticket = 0;
    std::thread([&] { ticket = other_->Acquire(Locks(method, url), timeoutMs); }).join();
    return ticket;
  };

  // Carried by the append: held from its commit until the mark.
  uint64_t ticket = locks_->AcquireWithAppend(Locks("PUT", "/f"), 1000);
  ASSERT_NE(ticket, 0u);
  AppendOutcome outcome;
  ASSERT_EQ(journal_->AppendPending(write, 1, &outcome, &cause), JournalResult::kOk) << cause.text;
  EXPECT_TRUE(locks_->Confirm(ticket));
  EXPECT_EQ(otherAcquire("PUT", "/f/g", 200), 0u) << "held after the append";
  ASSERT_EQ(journal_->MarkOutcome(outcome.sequence, WriteOutcome::kReplayable, &cause),
            JournalResult::kOk)
      << cause.text;
  locks_->Release(ticket);

  // Another host holds the path: the append fails on the locks, nothing is journaled, and the
  // refusal is a conflict, not the database out of reach.
  uint64_t held = otherAcquire("DELETE", "/f", 1000);
  ASSERT_NE(held, 0u);
  ticket = locks_->AcquireWithAppend(Locks("PUT", "/f"), 300);
  ASSERT_NE(ticket, 0u);
  EXPECT_EQ(journal_->AppendPending(write, 2, &outcome, &cause), JournalResult::kError);
  EXPECT_FALSE(locks_->Confirm(ticket));
  EXPECT_FALSE(locks_->StoreUnavailable());
  std::string count, why;
  EXPECT_TRUE(cluster_.Query("postgres", "SELECT count(*) FROM writes", &count, &why)) << why;
  EXPECT_EQ(count, "1");
  other_->Release(held);

  // No append carried them (a write not journaled ahead): Confirm takes them itself, and none of
  // the refused set's locks was left behind.
  ticket = locks_->AcquireWithAppend(Locks("PUT", "/f"), 1000);
  ASSERT_NE(ticket, 0u);
  EXPECT_TRUE(locks_->Confirm(ticket));
  EXPECT_EQ(otherAcquire("PUT", "/f", 200), 0u) << "taken by Confirm";
  locks_->Release(ticket);
  held = otherAcquire("PUT", "/f", 1000);
  EXPECT_NE(held, 0u) << "released";
  other_->Release(held);
}

}  // namespace
}  // namespace bramblewick
