// The record pool and dispatch ring as their callers see them: every result through the
// capacity-3 walk, the smallest capacities, the free stack's order, first-in first-out across
// wrap-arounds, failed construction, and records passed between many capturing threads and one
// drainer.
#include "replication/replication_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace bramblewick {
namespace {

// Lets a unique_ptr free the queue through its own destroy function, also when an ASSERT leaves
// the test early. A null pointer from a failed creation never reaches the deleter.
struct QueueDeleter {
  void operator()(ReplicationQueue* queue) const { DestroyReplicationQueue(queue); }
};
using QueuePtr = std::unique_ptr<ReplicationQueue, QueueDeleter>;

QueuePtr MakeQueue(uint32_t capacity) { return QueuePtr(CreateReplicationQueue(capacity)); }

// Takes every free record and puts them back in the reverse order, so that the stack's order is
// kept; returns how many there were.
size_t FreeCount(ReplicationQueue* queue) {
  // The count is right only while no other thread takes or releases records, because the stack is
  // emptied for a moment.
  std::vector<RequestRecord*> taken;
  while (RequestRecord* record = AcquireRecord(queue)) taken.push_back(record);
  // If A, B and C were taken in that order, releasing C, B, A leaves A on top again.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) ReleaseRecord(queue, *it);
  return taken.size();
}

// The records of a new queue start on the free stack, not in the ring, so a dequeue finds nothing
// although five records exist.
TEST(ReplicationQueueTest, FreshQueueHasAllRecordsFreeAndEmptyAndEmptyRing) {
  QueuePtr queue = MakeQueue(5);
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(DequeueRecord(queue.get()), nullptr);
  std::vector<RequestRecord*> taken;
  while (RequestRecord* record = AcquireRecord(queue.get())) taken.push_back(record);
  ASSERT_EQ(taken.size(), 5u);
  for (const RequestRecord* record : taken) {
    EXPECT_EQ(record->method, "");
    EXPECT_EQ(record->url, "");
    EXPECT_EQ(record->version, "");
    EXPECT_EQ(record->rawHeaders, "");
    EXPECT_EQ(record->spoolPath[0], '\0');
  }
}

// The worked capacity-3 sequence: every result, through a full ring and two wrap-arounds.
TEST(ReplicationQueueTest, CapacityThreeSequence) {
  QueuePtr queue = MakeQueue(3);
  ASSERT_NE(queue, nullptr);
  // These records do not come from the queue's pool. The ring passes on the pointers it is given,
  // so it can be tested without touching the free stack.
  RequestRecord a, b, c, d, e;
  struct Step {
    bool enqueue;
    RequestRecord* argument;
    RequestRecord* result;
  };
  // A refused enqueue returns null and leaves the ring as it was: d is turned away while a, b and
  // c fill it, gets in once a has left, and still comes out after b and c.
  const Step steps[] = {
      {true, &a, &a},       {true, &b, &b},
      {true, &c, &c},       {true, &d, nullptr},
      {false, nullptr, &a}, {true, &d, &d},
      {false, nullptr, &b}, {false, nullptr, &c},
      {false, nullptr, &d}, {false, nullptr, nullptr},
      {true, &e, &e},       {false, nullptr, &e},
  };
  int number = 1;
  for (const Step& step : steps) {
    // Counted from 1, so a failure names the step by its place in the table.
    SCOPED_TRACE(number++);
    RequestRecord* result =
        step.enqueue ? EnqueueRecord(queue.get(), step.argument) : DequeueRecord(queue.get());
    EXPECT_EQ(result, step.result);
  }
}

// With a single slot every enqueue fills the ring and every dequeue empties it, so full and empty
// must be told apart although the same slot is next in both cases.
TEST(ReplicationQueueTest, CapacityOne) {
  QueuePtr queue = MakeQueue(1);
  ASSERT_NE(queue, nullptr);
  RequestRecord a, b;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(EnqueueRecord(queue.get(), &a), &a);
    EXPECT_EQ(EnqueueRecord(queue.get(), &b), nullptr);
    EXPECT_EQ(DequeueRecord(queue.get()), &a);
    EXPECT_EQ(DequeueRecord(queue.get()), nullptr);
  }
}

// Zero capacity is a valid queue and not a failed creation: the pointer is non-null, and each
// operation then reports that it has no record or no room.
TEST(ReplicationQueueTest, CapacityZeroRefusesEverything) {
  QueuePtr queue = MakeQueue(0);
  ASSERT_NE(queue, nullptr);
  RequestRecord a;
  EXPECT_EQ(AcquireRecord(queue.get()), nullptr);
  EXPECT_EQ(EnqueueRecord(queue.get(), &a), nullptr);
  EXPECT_EQ(DequeueRecord(queue.get()), nullptr);
  ReleaseRecord(queue.get(), &a);  // no room on the stack: no effect
  EXPECT_EQ(AcquireRecord(queue.get()), nullptr);
}

// Each new pointer is compared with all earlier ones, so a record handed out twice would be caught
// before the stack runs dry at the fifth call.
TEST(ReplicationQueueTest, FreeStackHandsOutDistinctRecordsAndLastReleasedFirst) {
  constexpr uint32_t kCapacity = 4;
  QueuePtr queue = MakeQueue(kCapacity);
  ASSERT_NE(queue, nullptr);
  RequestRecord* taken[kCapacity];
  for (uint32_t i = 0; i < kCapacity; ++i) {
    taken[i] = AcquireRecord(queue.get());
    ASSERT_NE(taken[i], nullptr);
    for (uint32_t j = 0; j < i; ++j) EXPECT_NE(taken[i], taken[j]);
  }
  EXPECT_EQ(AcquireRecord(queue.get()), nullptr);

  ReleaseRecord(queue.get(), taken[3]);
  ReleaseRecord(queue.get(), taken[1]);
  EXPECT_EQ(AcquireRecord(queue.get()), taken[1]);
  EXPECT_EQ(AcquireRecord(queue.get()), taken[3]);
}

// Neither release nor acquire clears a record. Whoever acquires one must set every field, the
// spool path included, or the values of the previous request remain in it.
TEST(ReplicationQueueTest, RecordKeepsItsFieldsAcrossReuse) {
  QueuePtr queue = MakeQueue(2);
  ASSERT_NE(queue, nullptr);
  RequestRecord* record = AcquireRecord(queue.get());
  ASSERT_NE(record, nullptr);
  record->method = "PUT";
  std::snprintf(record->spoolPath, sizeof record->spoolPath, "%s", "/spool/X");
  ReleaseRecord(queue.get(), record);
  RequestRecord* again = AcquireRecord(queue.get());
  ASSERT_EQ(again, record);
  EXPECT_EQ(again->method, "PUT");
  EXPECT_STREQ(again->spoolPath, "/spool/X");
}

// All records of a fresh queue are already free, so there is no room for the stranger. It must be
// dropped without replacing one of the two real records.
TEST(ReplicationQueueTest, ReleaseOnFullStackHasNoEffect) {
  QueuePtr queue = MakeQueue(2);
  ASSERT_NE(queue, nullptr);
  RequestRecord stranger;
  ReleaseRecord(queue.get(), &stranger);
  for (int i = 0; i < 2; ++i) {
    RequestRecord* record = AcquireRecord(queue.get());
    EXPECT_NE(record, nullptr);
    EXPECT_NE(record, &stranger);
  }
  EXPECT_EQ(AcquireRecord(queue.get()), nullptr);
}

// Order is kept over many wrap-arounds with the ring at every fill level.
TEST(ReplicationQueueTest, FirstInFirstOutAcrossWrapArounds) {
  constexpr uint32_t kCapacity = 5;
  QueuePtr queue = MakeQueue(kCapacity);
  ASSERT_NE(queue, nullptr);
  // At most five records are in the ring at once, so 64 distinct ones used in rotation make each
  // pointer there unique, and a wrong order shows as a wrong address.
  std::vector<RequestRecord> records(64);
  size_t nextIn = 0;
  size_t nextOut = 0;
  for (int round = 0; round < 40; ++round) {
    // Pushes per round go 1, 2, 3, 4, 5 and pops 1, 4, 2, 5, 3, so the fill level keeps changing.
    // The ring is first full in the fourth round, where one waiting record is joined by four more.
    size_t pushes = 1 + static_cast<size_t>(round) % kCapacity;
    for (size_t i = 0; i < pushes && nextIn - nextOut < kCapacity; ++i) {
      RequestRecord* record = &records[nextIn % records.size()];
      ASSERT_EQ(EnqueueRecord(queue.get(), record), record);
      ++nextIn;
    }
    if (nextIn - nextOut == kCapacity) {
      EXPECT_EQ(EnqueueRecord(queue.get(), &records[0]), nullptr);
    }
    size_t pops = 1 + static_cast<size_t>(round * 3) % kCapacity;
    for (size_t i = 0; i < pops && nextOut < nextIn; ++i) {
      ASSERT_EQ(DequeueRecord(queue.get()), &records[nextOut % records.size()]);
      ++nextOut;
    }
  }
  while (nextOut < nextIn) {
    ASSERT_EQ(DequeueRecord(queue.get()), &records[nextOut % records.size()]);
    ++nextOut;
  }
  EXPECT_EQ(DequeueRecord(queue.get()), nullptr);
  // Makes sure the loop really went round the ring more than three times; the rounds above push
  // 120 records.
  EXPECT_GT(nextIn, 3 * kCapacity);
}

TEST(ReplicationQueueTest, BlockThatCannotBeAllocatedGivesNull) {
  // 4294967295 records need about 14 TB: more than this machine can provide.
  EXPECT_EQ(CreateReplicationQueue(UINT32_MAX), nullptr);
}

// Several threads capture (acquire, fill, enqueue) while one drains (dequeue, check, release);
// each captured request is seen exactly once, and every record ends up free again.
TEST(ReplicationQueueTest, CapturingThreadsAndOneDrainer) {
  constexpr uint32_t kCapacity = 8;
  constexpr int kThreads = 4;
  // 8000 requests share 8 records, so the threads must keep waiting for records that the drainer
  // gives back.
  constexpr int kPerThread = 2000;
  QueuePtr queue = MakeQueue(kCapacity);
  ASSERT_NE(queue, nullptr);

  std::vector<std::atomic<int>> seen(kThreads * kPerThread);
  std::atomic<int> drained{0};
  std::atomic<bool> failed{false};
  // A lost record would leave a thread waiting for ever. The deadline turns that into a failure,
  // and the shared flag then ends the other threads.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread && !failed; ++i) {
        RequestRecord* record = nullptr;
        while ((record = AcquireRecord(queue.get())) == nullptr) {
          if (std::chrono::steady_clock::now() > deadline) {
            failed = true;
            return;
          }
          std::this_thread::yield();
        }
        // The id is unique across threads: thread 2 with i = 5 writes 4005. It must be written
        // before the enqueue, after which the drainer may read the record.
        record->url = std::to_string(t * kPerThread + i);
        // The ring has as many slots as there are records, so a thread that holds a record must
        // find room. A refusal here is an error and not a reason to wait.
        if (EnqueueRecord(queue.get(), record) != record) failed = true;
      }
    });
  }
  std::thread drainer([&] {
    while (drained < kThreads * kPerThread && !failed) {
      RequestRecord* record = DequeueRecord(queue.get());
      if (record == nullptr) {
        if (std::chrono::steady_clock::now() > deadline) failed = true;
        std::this_thread::yield();
        continue;
      }
      int id = std::atoi(record->url.c_str());
      if (id < 0 || id >= kThreads * kPerThread) {
        failed = true;
      } else {
        seen[id]++;
      }
      // The url has been read by now. Once released, the record may be taken and overwritten by a
      // capturing thread at any moment.
      ReleaseRecord(queue.get(), record);
      ++drained;
    }
  });
  // The drainer has to be running while these threads are joined, since they may still be waiting
  // for it to release records.
  for (std::thread& producer : producers) producer.join();
  drainer.join();

  ASSERT_FALSE(failed);
  EXPECT_EQ(drained, kThreads * kPerThread);
  // The drained total alone would hide one request seen twice and another lost; the count per id
  // does not.
  for (int id = 0; id < kThreads * kPerThread; ++id) ASSERT_EQ(seen[id], 1) << id;
  EXPECT_EQ(FreeCount(queue.get()), kCapacity);
  EXPECT_EQ(DequeueRecord(queue.get()), nullptr);
}

}  // namespace
}  // namespace bramblewick
