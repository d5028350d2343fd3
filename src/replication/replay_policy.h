// How a replay to a mirror is repeated in journal mode, and what of the captured request it
// leaves out (conditions the primary has judged, locks only the primary holds). Pure functions: no
// state, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bramblewick {

// The first pause after a failed attempt; each further failure doubles it, up to RetryMax.
constexpr uint32_t kFirstRetryPauseMs = 500;

// True when an attempt that ended with `status` is to be repeated: 0 (no answer), 408, 429, and
// every 5xx but 501 and 505. Any other status finishes the write for that mirror.
bool ShouldRetryReplay(int status);

// The pause before the next attempt after `failedAttempts` (1 or more) failed attempts in a row:
// 500 ms, doubling with each further failure, never more than retryMaxSeconds seconds (so 0
// with a RetryMax of 0) nor than UINT32_MAX.
uint32_t RetryPauseMs(uint32_t failedAttempts, uint32_t retryMaxSeconds);

// True for the request headers a replay leaves out, compared without regard to case: If-Match,
// If-None-Match, If-Modified-Since, If-Unmodified-Since and If. The primary has already judged
// the condition; the mirror must apply what the primary applied.
bool IsConditionalHeader(const char* name, size_t length);

// True for the request headers that carry a client's lock on the primary, compared without
// regard to case: If (its lock tokens), Lock-Token and Timeout. A mirror holds no locks: with
// them it would refuse the writes the primary applied under a lock.
bool IsLockHeader(const char* name, size_t length);

// Removes the header lines whose name `drop` picks (and their continuation lines) from a raw
// header block of "Name: value\r\n" lines, in place, keeping every other byte and line ending
// as it was. Returns the block's new length.
size_t StripHeaders(char* rawHeaders, bool (*drop)(const char* name, size_t length));

// StripHeaders with IsConditionalHeader (journal mode) and with IsLockHeader (queue mode with
// locks relayed to the primary: those replays keep their other conditions as captured).
size_t StripConditionalHeaders(char* rawHeaders);
size_t StripLockHeaders(char* rawHeaders);

}  // namespace bramblewick
