// Cause texts and the standard-error sink. strerror_r's GNU form is used, which returns the
// text to print (not always the buffer it was given).
#include "platform/error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace bramblewick {

namespace {

// Formats failure causes into fixed buffers and passes prefixed report lines to a sink.
// SetSystemError builds its text through SetErrorText, so both cut long text alike. Report's line
// lives on its stack, so a sink must copy what it wants to keep.
constexpr size_t kReportLineCapacity = kErrorTextCapacity + 64;
constexpr size_t kSystemMessageCapacity = 128;

}  // namespace

void SetErrorText(ErrorText* error, const char* format, ...) {
  if (error == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  int written = std::vsnprintf(error->text, sizeof error->text, format, arguments);
  va_end(arguments);
  // The buffer's content is not dependable after a formatting error, so it is emptied.
  if (written < 0) error->text[0] = '\0';
}

void SetSystemError(ErrorText* error, const char* what, int code) {
  if (error == nullptr) return;
  // Socket calls report an expired time-out with these codes, whose system text does not mention
  // time.
  if (code == EAGAIN || code == EWOULDBLOCK) {
    SetErrorText(error, "%s: timed out", what);
    return;
  }
  char buffer[kSystemMessageCapacity];
  const char* message = strerror_r(code, buffer, sizeof buffer);
  SetErrorText(error, "%s: %s", what, message);
}

void WriteToStandardError(void* /*user*/, const char* line) { std::fprintf(stderr, "%s\n", line); }

void Report(const DiagnosticSink& sink, const char* format, ...) {
  char line[kReportLineCapacity];
  constexpr char kPrefix[] = "Bramblewick: ";
  std::memcpy(line, kPrefix, sizeof kPrefix);
  va_list arguments;
  va_start(arguments, format);
  // sizeof kPrefix is 14 with the terminator, so the text starts at offset 13 and overwrites that
  // terminator.
  int written = std::vsnprintf(line + sizeof kPrefix - 1, sizeof line - (sizeof kPrefix - 1),
                               format, arguments);
  va_end(arguments);
  if (written < 0) return;
  if (sink.write != nullptr) sink.write(sink.user, line);
}

bool ReportLimiter::Allow(uint64_t* heldBack) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  // A refusal leaves last_ alone, so steady calls cannot extend the period. With 10 s, calls at 0,
  // 3, 7 and 12 s give yes, no, no, then yes with *heldBack 2.
  if (any_ && now - last_ < period_) {
    ++heldBack_;
    return false;
  }
  any_ = true;
  last_ = now;
  *heldBack = heldBack_;
  heldBack_ = 0;
  return true;
}

}  // namespace bramblewick
