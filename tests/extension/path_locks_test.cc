// The path lock table in-process: which pairs of writes conflict (a table of method, path and
// destination), how lock paths are normalized, and the table's waiting: conflicting writes in
// arrival order, others never waiting, crossed MOVEs without deadlock, and the time limit.
#include "extension/path_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace bramblewick {
namespace {

TEST(PathLocksTest, NormalizesPathsAsTheServerResolvesThem) {
  const struct {
    const char* url;
    const char* path;  // null: no path
  } cases[] = {
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a//b///", "/a/b"},
      {"/", "/"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a%20b/%41", "/a b/A"},
      {"/a%2fb", "/a/b"},
      {"/a%zz%4", "/a%zz%4"},
      {"/A/b?x=/c#d", "/A/b"},
      {"http://host:8080/a/b/", "/a/b"},
      {"https://host", "/"},
      {"http://host/dav/x%2Fy", "/dav/x/y"},
      {"", nullptr},
      {"a/b", nullptr},
  };
  for (const auto& c : cases) {
    std::string path;
    bool found = NormalizeLockPath(c.url, &path);
    EXPECT_EQ(found, c.path != nullptr) << c.url;
    if (c.path != nullptr) {
      EXPECT_EQ(path, c.path) << c.url;
    }
  }
}

TEST(PathLocksTest, WritesConflictOnTheSamePathOrOneInsideTheOther) {
  struct Request {
    const char* method;
    const char* url;
    const char* destination;  // null: no Destination header
  };
  const struct {
    Request a;
    Request b;
    bool conflict;
  } cases[] = {
      {{"PUT", "/a", nullptr}, {"PUT", "/a", nullptr}, true},
      {{"PUT", "/a", nullptr}, {"PUT", "/b", nullptr}, false},
      {{"PUT", "/a/", nullptr}, {"put", "/a", nullptr}, true},
      {{"PUT", "/a%62", nullptr}, {"PUT", "/ab", nullptr}, true},
      {{"PUT", "/A", nullptr}, {"PUT", "/a", nullptr}, false},
      {{"MKCOL", "/c/", nullptr}, {"PUT", "/c/f", nullptr}, true},
      {{"DELETE", "/c", nullptr}, {"PROPPATCH", "/c/d/e", nullptr}, true},
      {{"PUT", "/c/f", nullptr}, {"PUT", "/c/g", nullptr}, false},
      {{"PUT", "/c", nullptr}, {"PUT", "/cd", nullptr}, false},
      {{"PROPPATCH", "/", nullptr}, {"PUT", "/x", nullptr}, true},
      {{"COPY", "/s", "http://h/d"}, {"PUT", "/d", nullptr}, true},
      {{"COPY", "/s", "/d/"}, {"PUT", "/d/inner", nullptr}, true},
      {{"COPY", "/s", "/d"}, {"PUT", "/s", nullptr}, true},
      {{"COPY", "/s", "/d"}, {"PUT", "/e", nullptr}, false},
      {{"MOVE", "/a", "/b"}, {"MOVE", "/b", "/a"}, true},
      {{"MOVE", "/a/x", "/b/x"}, {"MOVE", "/a/y", "/b/y"}, false},
      {{"MOVE", "/a", "/a/b"}, {"PUT", "/a/c", nullptr}, true},
      {{"PUT", "/s", "/d"}, {"PUT", "/d", nullptr}, false},  // only MOVE and COPY have one
      {{"GET", "/a", nullptr}, {"PUT", "/a", nullptr}, false},
      {{"PROPFIND", "/a", nullptr}, {"DELETE", "/", nullptr}, false},
      {{"MKCOPY", "/a", nullptr}, {"PUT", "/a/b", nullptr}, true},
  };
  for (const auto& c : cases) {
    auto set = [](const Request& r) {
      std::string raw = "Host: h\r\n";
      if (r.destination != nullptr) raw += std::string("Destination: ") + r.destination + "\r\n";
      return LockSetFor(r.method, r.url, raw.c_str());
    };
    PathLockSet a = set(c.a);
    PathLockSet b = set(c.b);
    SCOPED_TRACE(std::string(c.a.method) + " " + c.a.url + " / " + c.b.method + " " + c.b.url);
    EXPECT_EQ(LockSetsConflict(a, b), c.conflict);
    EXPECT_EQ(LockSetsConflict(b, a), c.conflict);
  }
}

TEST(PathLocksTest, ALockSetIsSortedWithEachPathOnceAtItsStrongest) {
  PathLockSet set = LockSetFor("MOVE", "/a/b", "Destination: http://h/a\r\n");
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set[0].path, "/");
  EXPECT_EQ(set[0].mode, PathLockMode::kIntention);
  EXPECT_EQ(set[1].path, "/a");
  EXPECT_EQ(set[1].mode, PathLockMode::kExclusive);
  EXPECT_EQ(set[2].path, "/a/b");
  EXPECT_EQ(set[2].mode, PathLockMode::kExclusive);
  EXPECT_TRUE(LockSetFor("GET", "/a", "").empty());
}

// Conflicting writes are granted in arrival order, each only after the one before released.
TEST(PathLocksTest, ConflictingWritesGoInArrivalOrderOthersDoNotWait) {
  LocalPathLocks table;
  PathLockSet collection = LockSetFor("DELETE", "/c", "");
  uint64_t first = table.Acquire(collection, 1000);
  ASSERT_NE(first, 0u);

  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  std::vector<PathLockSet> sets;
  for (int i = 0; i < 4; ++i) sets.push_back(LockSetFor("PUT", "/c/f", ""));
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      uint64_t ticket = table.Acquire(sets[i], 10000);
      ASSERT_NE(ticket, 0u);
      {
        std::lock_guard<std::mutex> guard(mutex);
        order.push_back(i);
      }
      table.Release(ticket);
    });
    // Each arrives after the one before is waiting.
    ASSERT_TRUE(
        test::WaitUntil([&] { return table.WaitingCount() == static_cast<size_t>(i + 1); }));
  }
  // A write elsewhere, beside the waiting ones, gets its locks without waiting at all.
  PathLockSet elsewhere = LockSetFor("PUT", "/d/f", "");
  uint64_t other = table.Acquire(elsewhere, 0);
  EXPECT_NE(other, 0u);
  table.Release(other);
  {
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_TRUE(order.empty()) << "nothing inside /c went while /c was held";
  }
  table.Release(first);
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(table.HeldPaths(), 0u);
}

// A write that came later never overtakes a waiting one it conflicts with, even when the locks
// it needs are free: PUT /c/f waits behind the waiting MKCOL /c.
TEST(PathLocksTest, ALaterWriteDoesNotOvertakeAConflictingWaiter) {
  LocalPathLocks table;
  PathLockSet held = LockSetFor("PUT", "/c/g", "");
  uint64_t first = table.Acquire(held, 0);
  PathLockSet collection = LockSetFor("MKCOL", "/c", "");
  std::atomic<bool> collectionGranted{false};
  std::thread waiter([&] {
    uint64_t ticket = table.Acquire(collection, 10000);
    collectionGranted = ticket != 0;
    test::SleepMilliseconds(50);
    table.Release(ticket);
  });
  ASSERT_TRUE(test::WaitUntil([&] { return table.WaitingCount() == 1; }));
  PathLockSet inside = LockSetFor("PUT", "/c/f", "");
  EXPECT_EQ(table.Acquire(inside, 100), 0u) << "behind the waiting MKCOL, and timed out";
  table.Release(first);
  uint64_t after = table.Acquire(inside, 10000);
  EXPECT_NE(after, 0u);
  EXPECT_TRUE(collectionGranted.load()) << "the MKCOL went first";
  table.Release(after);
  waiter.join();
}

// Crossed MOVEs from many threads at once all finish: every lock of a write is taken at once.
TEST(PathLocksTest, CrossedMovesDoNotDeadlock) {
  LocalPathLocks table;
  PathLockSet ab = LockSetFor("MOVE", "/a", "Destination: /b\r\n");
  PathLockSet ba = LockSetFor("MOVE", "/b", "Destination: http://h/a\r\n");
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        uint64_t ticket = table.Acquire(t % 2 == 0 ? ab : ba, 10000);
        if (ticket != 0) ++granted;
        table.Release(ticket);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(granted.load(), 1600);
  EXPECT_EQ(table.HeldPaths(), 0u);
}

}  // namespace
}  // namespace bramblewick
