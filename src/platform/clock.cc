// Local time through localtime_r (thread-safe, unlike localtime), behind a source pointer that
// tests may replace.
#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <chrono>

namespace bramblewick {

// Reads the system clock as milliseconds since the epoch and as local calendar fields. Local time
// goes through one atomic function pointer, where null stands for the system's own clock.
int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

LocalTime SystemLocalTime() {
  time_t now = time(nullptr);
  struct tm fields {};
  // If the conversion fails, midnight on 1 January 1970 keeps each field within its range.
  if (localtime_r(&now, &fields) == nullptr) return LocalTime{1970, 1, 1, 0, 0, 0};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
  return LocalTime{
      static_cast<unsigned>(fields.tm_year + 1900), static_cast<unsigned>(fields.tm_mon + 1),
      static_cast<unsigned>(fields.tm_mday),        static_cast<unsigned>(fields.tm_hour),
      static_cast<unsigned>(fields.tm_min),         static_cast<unsigned>(fields.tm_sec)};
}

std::atomic<LocalTimeSource> source{nullptr};

}  // namespace

LocalTime ReadLocalTime() {
  // Loaded once, so the pointer tested is the one called even if another thread swaps it
  // meanwhile.
  LocalTimeSource installed = source.load();
  return installed != nullptr ? installed() : SystemLocalTime();
}

void SetLocalTimeSource(LocalTimeSource replacement) { source.store(replacement); }

bool SameDate(const LocalTime& a, const LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

}  // namespace bramblewick
