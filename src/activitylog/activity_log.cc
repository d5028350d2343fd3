// Placeholder until the activity log lands.
#include "activitylog/activity_log.h"

namespace bramblewick {

void AppendLogLine(const char*) {}
bool StartLogWriter() { return true; }
void StopLogWriter() {}

}  // namespace bramblewick
