// OutgoingQueue in-process, over a socket pair whose reader the test paces: every byte arrives
// once and in order through direct sends, memory, the spill file and its start-over, whatever
// the socket takes at a time; the spill stays under its bound per connection and in total; a
// spill that meets a full disk (an injected writer) holds the writer back instead of cutting
// the response, and any other write failure fails the queue with its cause.
#include "host/outgoing.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace bramblewick {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1024 * 1024;

char PatternByte(uint64_t i) { return static_cast<char>((i * 131 + i / 4096) & 0xff); }

std::string Pattern(uint64_t from, size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = PatternByte(from + i);
  return bytes;
}

// The injected spill writer: fails with failErrno while failing is set, and writes at most
// writeLimit bytes a call.
std::atomic<bool> failing{false};
std::atomic<int> failErrno{ENOSPC};
std::atomic<size_t> writeLimit{SIZE_MAX};

ssize_t InjectedWrite(int fd, const void* data, size_t n, off_t offset) {
  if (failing.load()) {
    errno = failErrno.load();
    return -1;
  }
  return pwrite(fd, data, std::min(n, writeLimit.load()), offset);
}

// One connection: the queue's end of a socket pair with small buffers, and the client's end.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = fds[0];
    client = fds[1];
    int size = 16 * 1024;
    setsockopt(server, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Pair() {
    close(server);
    close(client);
  }
  int server = -1;
  int client = -1;
  OutgoingQueue out;
};

// Writes total pattern bytes as a request thread does: a piece at a time, waiting for room
// after each. written counts what was taken; ok is false once a write failed.
struct Writer {
  Writer(Pair& pair, uint64_t total, size_t piece) {
    thread = std::thread([this, &pair, total, piece] {
      for (uint64_t done = 0; done < total && ok;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(piece, total - done));
        std::string bytes = Pattern(done, n);
        bool wake = false;
        ok = pair.out.Write(pair.server, bytes.data(), n, &wake) && pair.out.WaitForRoom();
        done += n;
        written = done;
      }
      finished = true;
    });
  }
  ~Writer() { thread.join(); }
  std::atomic<bool> ok{true};
  std::atomic<bool> finished{false};
  std::atomic<uint64_t> written{0};
  std::thread thread;
};

// Returns once the writer has finished, or has taken nothing more for 200 ms.
void WaitUntilDoneOrHeld(const Writer& writer) {
  uint64_t last = writer.written;
  Clock::time_point still = Clock::now();
  while (!writer.finished && Clock::now() - still < std::chrono::milliseconds(200)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (writer.written != last) {
      last = writer.written;
      still = Clock::now();
    }
  }
}

// The event loop and a client reading at most readPiece bytes a round, until want bytes came,
// the queue failed or 20 s passed. Returns what the client received; maxSpill is the most the
// queue's spill (or with budget, all spills together) held at any round.
std::string Drain(Pair& pair, uint64_t want, size_t readPiece, uint64_t* maxSpill,
                  const SpillBudget* budget = nullptr) {
  std::string received;
  std::vector<char> buffer(readPiece);
  Clock::time_point limit = Clock::now() + std::chrono::seconds(20);
  while (received.size() < want && Clock::now() < limit) {
    bool progressed = false;
    if (pair.out.Flush(pair.server, &progressed) == OutgoingQueue::Flushed::kFailed) break;
    *maxSpill = std::max(*maxSpill, budget != nullptr ? budget->used() : pair.out.SpillBytes());
    ssize_t n = recv(pair.client, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      received.append(buffer.data(), static_cast<size_t>(n));
    } else if (!progressed) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return received;
}

void ExpectPattern(const std::string& received, uint64_t from, uint64_t length) {
  ASSERT_EQ(received.size(), length);
  EXPECT_TRUE(received == Pattern(from, length)) << "bytes out of order or changed";
}

struct SpillCase {
  const char* name;
  uint64_t total;          // bytes the writer writes
  uint64_t perConnection;  // the spill's bound
  size_t writeLimit;       // the most the spill file takes a call (partial writes)
  bool diskFull;           // every spill write fails with ENOSPC
  uint64_t maxSpill;       // the most the spill may hold
};

TEST(OutgoingQueueTest, EveryByteArrivesInOrderAndTheSpillStaysUnderItsBound) {
  const SpillCase cases[] = {
      {"fits in memory", 900 * 1024, 1 << 30, SIZE_MAX, false, 0},
      {"spills, unbounded", 6 * kMiB, 1 << 30, SIZE_MAX, false, 6 * kMiB},
      {"spills in short writes", 3 * kMiB, 1 << 30, 1000, false, 3 * kMiB},
      {"bounded spill", 8 * kMiB, kMiB, SIZE_MAX, false, kMiB},
      {"no spill allowed", 4 * kMiB, 0, SIZE_MAX, false, 0},
      {"disk full", 4 * kMiB, 1 << 30, SIZE_MAX, true, 0},
  };
  for (const SpillCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeLimit = c.writeLimit;
    failing = c.diskFull;
    failErrno = ENOSPC;
    Pair pair;
    pair.out.Bound({c.perConnection, nullptr, InjectedWrite});
    uint64_t maxSpill = 0;
    std::string received;
    {
      Writer writer(pair, c.total, 100 * 1000);
      // The client reads nothing until the writer is done or held back, so the spill fills.
      WaitUntilDoneOrHeld(writer);
      maxSpill = pair.out.SpillBytes();
      received = Drain(pair, c.total, 64 * 1024, &maxSpill);
      EXPECT_TRUE(writer.ok);
    }
    ExpectPattern(received, 0, c.total);
    EXPECT_LE(maxSpill, c.maxSpill);
    EXPECT_EQ(pair.out.SpillBytes(), 0u) << "a file sent to its end starts over, empty";
    EXPECT_TRUE(pair.out.Idle());
  }
  writeLimit = SIZE_MAX;
  failing = false;
}

TEST(OutgoingQueueTest, TheSpillFileStartsOverOnceSentAndWritesGoOnAfterIt) {
  Pair pair;
  pair.out.Bound({1 << 30, nullptr, nullptr});
  uint64_t maxSpill = 0;
  for (uint64_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string bytes = Pattern(round * 3 * kMiB, 3 * kMiB);
    bool wake = false;
    ASSERT_TRUE(pair.out.Write(pair.server, bytes.data(), bytes.size(), &wake));
    EXPECT_GT(pair.out.SpillBytes(), kMiB);
    std::string received = Drain(pair, bytes.size(), 256 * 1024, &maxSpill);
    ExpectPattern(received, round * 3 * kMiB, bytes.size());
    EXPECT_EQ(pair.out.SpillBytes(), 0u);
  }
  EXPECT_LE(maxSpill, 3 * kMiB);
}

TEST(OutgoingQueueTest, TheTotalBoundIsSharedAndAFreedDiskLetsAHeldWriterOn) {
  SpillBudget budget(kMiB);
  Pair first;
  Pair second;
  first.out.Bound({1 << 30, &budget, nullptr});
  second.out.Bound({1 << 30, &budget, InjectedWrite});
  // The second connection's disk is full at first, then frees up while its writer waits.
  failErrno = EDQUOT;
  failing = true;
  uint64_t maxUsed = 0;
  std::string a;
  std::string b;
  {
    Writer two(second, 5 * kMiB, 256 * 1024);
    WaitUntilDoneOrHeld(two);
    EXPECT_FALSE(two.finished) << "a writer whose spill meets a full disk waits";
    EXPECT_EQ(second.out.SpillBytes(), 0u);
    Writer one(first, 5 * kMiB, 256 * 1024);
    WaitUntilDoneOrHeld(one);
    failing = false;
    // The first client reads, the second after it: the second's writer waits for the budget
    // the first one's spill gives back.
    a = Drain(first, 5 * kMiB, 32 * 1024, &maxUsed, &budget);
    b = Drain(second, 5 * kMiB, 32 * 1024, &maxUsed, &budget);
    EXPECT_TRUE(one.ok);
    EXPECT_TRUE(two.ok);
  }
  ExpectPattern(a, 0, 5 * kMiB);
  ExpectPattern(b, 0, 5 * kMiB);
  EXPECT_LE(maxUsed, kMiB);
  EXPECT_EQ(budget.used(), 0u) << "every spilled byte is given back";
}

TEST(OutgoingQueueTest, AWriteFailureOtherThanSpaceFailsTheQueueAndFreesAWaitingWriter) {
  failErrno = EIO;
  failing = true;
  Pair pair;
  pair.out.Bound({1 << 30, nullptr, InjectedWrite});
  {
    Writer writer(pair, 4 * kMiB, 256 * 1024);
    WaitUntilDoneOrHeld(writer);
    EXPECT_FALSE(writer.ok);
  }
  failing = false;
  EXPECT_TRUE(pair.out.Failed());
  const std::string failure = pair.out.failure().text;
  EXPECT_EQ(failure.rfind("write /", 0), 0u) << failure;
  EXPECT_NE(failure.find("/bramblewick-host-"), std::string::npos) << failure;
  EXPECT_NE(failure.find(": Input/output error"), std::string::npos) << failure;

  // A writer waiting for a reader that never reads is let go when the queue fails (the event
  // loop's send time-out), with nothing held.
  Pair stuck;
  stuck.out.Bound({0, nullptr, nullptr});
  Writer writer(stuck, 4 * kMiB, 256 * 1024);
  WaitUntilDoneOrHeld(writer);
  EXPECT_FALSE(writer.finished);
  stuck.out.Fail();
  WaitUntilDoneOrHeld(writer);
  EXPECT_TRUE(writer.finished);
  EXPECT_FALSE(writer.ok);
}

}  // namespace
}  // namespace bramblewick
