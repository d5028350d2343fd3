// The pool of request records and the dispatch ring that carry captured write requests from the
// request threads to the one replication worker. Built once at start-up, torn down at shutdown;
// the queue itself allocates nothing in between (a record's texts take memory as they are
// filled, outside its locks). Each operation holds one lock for its short body only.
#pragma once

#include <cstdint>
#include <mutex>

#include "record/request_record.h"

namespace bramblewick {

struct ReplicationQueue {
  uint32_t capacity;          // number of records; never changes
  RequestRecord* records;     // block of `capacity` records
  RequestRecord** freeStack;  // freeStack[0, freeTop - 1] are the free records; top last
  uint32_t freeTop;           // number of free records
  std::mutex freeLock;        // guards freeStack and freeTop
  RequestRecord** ring;       // slot contents matter only while occupied
  uint32_t readIndex;         // oldest queued slot; == capacity when the ring is empty
  uint32_t writeIndex;        // next slot to fill; == capacity when the ring is full
  std::mutex ringLock;        // guards ring, readIndex, writeIndex
};

// Builds a queue of `capacity` records, all free, the ring empty (readIndex = capacity,
// writeIndex = 0). Returns null when a block cannot be allocated; never throws.
ReplicationQueue* CreateReplicationQueue(uint32_t capacity);
// Frees the queue and its blocks. Records still queued or held are dropped unexamined.
void DestroyReplicationQueue(ReplicationQueue* queue);

// A free record (the most recently released first), or null when none is free. Thread-safe.
RequestRecord* AcquireRecord(ReplicationQueue* queue);
// Puts a record back on the free stack; no effect when the stack is already full. Thread-safe.
void ReleaseRecord(ReplicationQueue* queue, RequestRecord* record);
// Appends a record to the ring; returns it, or null (nothing changed) when the ring is full.
RequestRecord* EnqueueRecord(ReplicationQueue* queue, RequestRecord* record);
// Takes the oldest queued record, or null (nothing changed) when the ring is empty.
RequestRecord* DequeueRecord(ReplicationQueue* queue);

}  // namespace bramblewick
