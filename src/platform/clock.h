// Local wall-clock time, read through a replaceable source so that tests can step across
// midnight or set the clock back without waiting. The real source is the system's local time.
#pragma once

#include <cstdint>

namespace bramblewick {

// Wall-clock milliseconds since 1970-01-01 UTC, from the system clock. Thread-safe.
int64_t WallClockMs();

// A local calendar time, split into fields.
struct LocalTime {
  unsigned year;    // e.g. 2024
  unsigned month;   // 1 to 12
  unsigned day;     // 1 to 31
  unsigned hour;    // 0 to 23
  unsigned minute;  // 0 to 59
  unsigned second;  // 0 to 60
};

// A function that reports the current local time; must be thread-safe.
using LocalTimeSource = LocalTime (*)();

// The current local time from the installed source. Thread-safe.
LocalTime ReadLocalTime();

// Installs a source in place of the system clock; null restores the system clock.
// Thread-safe; meant for tests.
void SetLocalTimeSource(LocalTimeSource source);

// True when both times fall on the same calendar date (year, month and day).
bool SameDate(const LocalTime& a, const LocalTime& b);

}  // namespace bramblewick
