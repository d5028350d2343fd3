// A diagnostic sink for tests that keeps every report line the module writes, so that a test can
// say which lines a behaviour produced and how many.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"

namespace bramblewick::test {

// Keeps every report line, in order. Thread-safe; must outlive whatever reports to its sink.
class ReportLines {
 public:
  DiagnosticSink Sink() { return DiagnosticSink{&ReportLines::Keep, this}; }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  static void Keep(void* user, const char* line) {
    auto* self = static_cast<ReportLines*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace bramblewick::test
