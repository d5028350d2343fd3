// The retry and header rules of replays.
#include "replication/replay_policy.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/text.h"

namespace bramblewick {

// Outcomes such as 302, 404 or 600 are final here, just like a 2xx.
bool ShouldRetryReplay(int status) {
  if (status == 0 || status == 408 || status == 429) return true;
  return status >= 500 && status <= 599 && status != 501 && status != 505;
}

uint32_t RetryPauseMs(uint32_t failedAttempts, uint32_t retryMaxSeconds) {
  // The product is taken in 64 bits because 32 bits would wrap from 4294968 seconds on; the clamp
  // keeps the final cast lossless.
  const uint64_t ceiling =
      std::min<uint64_t>(static_cast<uint64_t>(retryMaxSeconds) * 1000, UINT32_MAX);
  uint64_t pause = kFirstRetryPauseMs;
  // With a maximum of 3 seconds, failures 1 to 4 give 500, 1000, 2000 and 3000 ms. Stopping at the
  // ceiling keeps a huge failure count from looping long or overflowing the pause.
  for (uint32_t i = 1; i < failedAttempts && pause < ceiling; ++i) pause *= 2;
  return static_cast<uint32_t>(std::min(pause, ceiling));
}

bool IsConditionalHeader(const char* name, size_t length) {
  static constexpr const char* kConditional[] = {"if-match", "if-none-match", "if-modified-since",
                                                 "if-unmodified-since", "if"};
  for (const char* word : kConditional) {
    if (EqualsIgnoringCase(std::string_view(name, length), word)) return true;
  }
  return false;
}

bool IsLockHeader(const char* name, size_t length) {
  static constexpr const char* kLock[] = {"if", "lock-token", "timeout"};
  for (const char* word : kLock) {
    if (EqualsIgnoringCase(std::string_view(name, length), word)) return true;
  }
  return false;
}

// Compacts the block in one pass: `write` never passes `read`, so unread lines stay intact.
size_t StripHeaders(char* rawHeaders, bool (*drop)(const char* name, size_t length)) {
  const size_t length = std::strlen(rawHeaders);
  size_t read = 0;
  size_t write = 0;
  bool dropping = false;  // the line before was a dropped header or its continuation
  while (read < length) {
    const char* line = rawHeaders + read;
    const char* end = static_cast<const char*>(std::memchr(line, '\n', length - read));
    size_t lineLength = end != nullptr ? static_cast<size_t>(end - line) + 1 : length - read;
    // A folded line has no name of its own, so it keeps the decision made for the line before.
    bool continuation = line[0] == ' ' || line[0] == '\t';
    if (!continuation) {
      const char* colon = static_cast<const char*>(std::memchr(line, ':', lineLength));
      size_t nameLength = colon != nullptr ? static_cast<size_t>(colon - line) : 0;
      // Blanks before the colon are trimmed, so "If-Match :" is still recognised.
      while (nameLength > 0 && (line[nameLength - 1] == ' ' || line[nameLength - 1] == '\t')) {
        --nameLength;
      }
      // A line without a colon, such as the closing blank line, is kept and ends any dropping.
      dropping = colon != nullptr && drop(line, nameLength);
    }
    if (!dropping) {
      // Source and target can overlap: after a dropped 7-byte "If: x\r\n", a 9-byte line moves
      // from offset 7 to 0.
      std::memmove(rawHeaders + write, line, lineLength);
      write += lineLength;
    }
    read += lineLength;
  }
  rawHeaders[write] = '\0';
  return write;
}

size_t StripConditionalHeaders(char* rawHeaders) {
  return StripHeaders(rawHeaders, IsConditionalHeader);
}

size_t StripLockHeaders(char* rawHeaders) { return StripHeaders(rawHeaders, IsLockHeader); }

}  // namespace bramblewick
