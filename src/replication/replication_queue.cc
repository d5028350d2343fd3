// Placeholder until the record pool lands: builds an empty queue object only.
#include "replication/replication_queue.h"

#include <new>

namespace bramblewick {

ReplicationQueue* replicationQueue = nullptr;

ReplicationQueue* CreateReplicationQueue(uint32_t capacity) {
  auto* queue = new (std::nothrow) ReplicationQueue{};
  if (queue != nullptr) queue->capacity = capacity;
  return queue;
}

void DestroyReplicationQueue(ReplicationQueue* queue) { delete queue; }

RequestRecord* AcquireRecord(ReplicationQueue*) { return nullptr; }
void ReleaseRecord(ReplicationQueue*, RequestRecord*) {}
RequestRecord* EnqueueRecord(ReplicationQueue*, RequestRecord*) { return nullptr; }
RequestRecord* DequeueRecord(ReplicationQueue*) { return nullptr; }

}  // namespace bramblewick
