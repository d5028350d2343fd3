// Placeholder until the replication worker lands.
#include "replication/replication_worker.h"

namespace bramblewick {

bool StartReplicationWorkers() { return true; }
void StopReplicationWorkers() {}

}  // namespace bramblewick
