// The record pool (a last-in first-out free stack) and the dispatch ring (first-in first-out,
// every slot usable: an index equal to `capacity` marks the ring empty or full). Three blocks
// are allocated at construction and nothing afterwards; each operation holds one lock.
#include "replication/replication_queue.h"

#include <cstddef>
#include <new>

namespace bramblewick {

ReplicationQueue* CreateReplicationQueue(uint32_t capacity) {
  auto* queue = new (std::nothrow) ReplicationQueue{};
  if (queue == nullptr) return nullptr;
  queue->capacity = capacity;
  queue->records = new (std::nothrow) RequestRecord[capacity];
  queue->freeStack = new (std::nothrow) RequestRecord*[capacity];
  queue->ring = new (std::nothrow) RequestRecord*[capacity];
  if (queue->records == nullptr || queue->freeStack == nullptr || queue->ring == nullptr) {
    DestroyReplicationQueue(queue);
    return nullptr;
  }
  // Record capacity - 1 ends on top, so it is handed out first.
  for (uint32_t i = 0; i < capacity; ++i) queue->freeStack[i] = &queue->records[i];
  queue->freeTop = capacity;
  queue->writeIndex = 0;
  queue->readIndex = capacity;
  return queue;
}

void DestroyReplicationQueue(ReplicationQueue* queue) {
  if (queue == nullptr) return;
  delete[] queue->ring;
  delete[] queue->freeStack;
  delete[] queue->records;
  delete queue;
}

RequestRecord* AcquireRecord(ReplicationQueue* queue) {
  std::lock_guard<std::mutex> lock(queue->freeLock);
  if (queue->freeTop == 0) return nullptr;
  --queue->freeTop;
  return queue->freeStack[queue->freeTop];
}

void ReleaseRecord(ReplicationQueue* queue, RequestRecord* record) {
  std::lock_guard<std::mutex> lock(queue->freeLock);
  if (queue->freeTop >= queue->capacity) return;
  queue->freeStack[queue->freeTop] = record;
  ++queue->freeTop;
}

RequestRecord* EnqueueRecord(ReplicationQueue* queue, RequestRecord* record) {
  std::lock_guard<std::mutex> lock(queue->ringLock);
  const uint32_t capacity = queue->capacity;
  if (queue->writeIndex == capacity) return nullptr;
  queue->ring[queue->writeIndex] = record;
  if (queue->readIndex == capacity) queue->readIndex = queue->writeIndex;
  queue->writeIndex = (queue->writeIndex + 1) % capacity;
  if (queue->writeIndex == queue->readIndex) queue->writeIndex = capacity;
  return record;
}

RequestRecord* DequeueRecord(ReplicationQueue* queue) {
  std::lock_guard<std::mutex> lock(queue->ringLock);
  const uint32_t capacity = queue->capacity;
  if (queue->readIndex == capacity) return nullptr;
  RequestRecord* record = queue->ring[queue->readIndex];
  if (queue->writeIndex == capacity) queue->writeIndex = queue->readIndex;
  queue->readIndex = (queue->readIndex + 1) % capacity;
  if (queue->readIndex == queue->writeIndex) queue->readIndex = capacity;
  return record;
}

}  // namespace bramblewick
