// Failure causes as short texts, and where the module reports them. A failing call records
// itself and its errno ("connect 127.0.0.1:8082: Connection refused") into an ErrorText that
// the caller passes down; the module writes its own one-line reports (start refused, mirror
// gone, mirror back) through a DiagnosticSink, which is standard error unless a test installs
// its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace bramblewick {

// Room for one cause: a settings path (at most 259 bytes), a quoted value and the words around
// them.
constexpr size_t kErrorTextCapacity = 640;

// One failure's cause. Empty (text[0] == '\0') while no failure has been recorded.
struct ErrorText {
  char text[kErrorTextCapacity] = {};
};

// Formats a cause into *error; no effect when error is null. A cause longer than the capacity
// is cut: it is read by people, never parsed.
void SetErrorText(ErrorText* error, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "<what>: <strerror(code)>", or "<what>: timed out" for EAGAIN/EWOULDBLOCK. No effect when
// error is null.
void SetSystemError(ErrorText* error, const char* what, int code);

// Receives one report line, without line end. Must be thread-safe; called by the request and
// worker threads.
using DiagnosticWrite = void (*)(void* user, const char* line);

// Writes line and a line end to standard error in one call.
void WriteToStandardError(void* user, const char* line);

// Where the module's report lines go.
struct DiagnosticSink {
  DiagnosticWrite write = WriteToStandardError;
  void* user = nullptr;
};

// Formats one line, "Bramblewick: " then the text, and hands it to the sink (cut at
// kErrorTextCapacity + 64 bytes).
void Report(const DiagnosticSink& sink, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Keeps a report that may recur with every request (the primary failing) to one line per
// period: the first goes out at once, the next only once the period has passed, saying how
// many were held back. Thread-safe.
class ReportLimiter {
 public:
  explicit ReportLimiter(std::chrono::milliseconds period = std::chrono::seconds(10))
      : period_(period) {}
  // True when a line may go out now; *heldBack is then how many were refused since the last.
  bool Allow(uint64_t* heldBack);

 private:
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  bool any_ = false;                            // guarded by mutex_
  std::chrono::steady_clock::time_point last_;  // when the last line went out; mutex_
  uint64_t heldBack_ = 0;                       // guarded by mutex_
};

}  // namespace bramblewick
