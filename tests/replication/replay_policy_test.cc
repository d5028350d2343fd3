// The journal-mode replay rules as tables: which statuses are tried again, the pauses between
// attempts, and the conditional headers left out of a replay.
#include "replication/replay_policy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace bramblewick {
namespace {

// Status 0 stands for a replay that got no answer at all. Within the 5xx range the retries stop
// only for 501 and 505, which a repeat would not change, and the range ends at 599: 600 is not
// retried. Of the 4xx rows, 408 and 429 alone are tried again.
TEST(ReplayPolicyTest, RetriesNoAnswerTimeoutsThrottlingAndPassingServerErrors) {
  struct Case {
    int status;
    bool retried;
  } cases[] = {{0, true},    {408, true},  {429, true},  {500, true},  {502, true},  {503, true},
               {504, true},  {507, true},  {599, true},  {501, false}, {505, false}, {200, false},
               {201, false}, {204, false}, {301, false}, {400, false}, {403, false}, {404, false},
               {409, false}, {412, false}, {413, false}, {428, false}, {600, false}, {100, false}};
  for (const Case& c : cases) EXPECT_EQ(ShouldRetryReplay(c.status), c.retried) << c.status;
}

// The pause is 500 ms doubled for each failure after the first, then cut to the maximum given in
// seconds. Seven failures give 500 * 64 = 32000 ms; the eighth would give 64000 and is held at 60
// * 1000.
TEST(ReplayPolicyTest, PauseStartsAtHalfASecondAndDoublesUpToRetryMax) {
  // The last rows guard the arithmetic. A maximum of 0 means no pause, and 0 failures count as
  // one. After 1000 failures the doubling has to stop before it overflows, and a maximum of
  // 4294967295 s, too large for 32 bits once in milliseconds, gives the largest uint32_t.
  struct Case {
    uint32_t failures;
    uint32_t retryMax;
    uint32_t pauseMs;
  } cases[] = {{1, 60, 500},
               {2, 60, 1000},
               {3, 60, 2000},
               {7, 60, 32000},
               {8, 60, 60000},
               {9, 60, 60000},
               {1000, 60, 60000},
               {1, 1, 500},
               {2, 1, 1000},
               {3, 1, 1000},
               {1, 0, 0},
               {5, 0, 0},
               {40, 4000000, 4000000000u},
               {0, 60, 500},
               {1000, 4294967295u, 4294967295u}};
  for (const Case& c : cases) {
    EXPECT_EQ(RetryPauseMs(c.failures, c.retryMax), c.pauseMs)
        << c.failures << " failures, RetryMax " << c.retryMax;
  }
}

// A header name matches whatever its letter case and even with a space before the colon. Lines may
// end in a bare line feed, and a last line without an ending is removed too.
TEST(ReplayPolicyTest, StripsConditionalHeaderLinesOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"Host: a\r\n", "Host: a\r\n"},
      {"Host: a\r\nIf-Match: \"x\"\r\nContent-Length: 3\r\n", "Host: a\r\nContent-Length: 3\r\n"},
      {"if-none-match: *\r\nIF-MODIFIED-SINCE: Sat, 01 Jan 2000 00:00:00 GMT\r\n"
       "If-Unmodified-Since: x\r\nIf: (<urn:x>)\r\nHost: a\r\n",
       "Host: a\r\n"},
      // Names that only begin like a conditional one stay.
      {"If-Range: x\r\nIfx: y\r\nIf-Matches: z\r\nX-If: w\r\n",
       "If-Range: x\r\nIfx: y\r\nIf-Matches: z\r\nX-If: w\r\n"},
      // A folded continuation goes with its header.
      {"If: (<a>)\r\n (<b>)\r\nHost: a\r\n\tfolded\r\n", "Host: a\r\n\tfolded\r\n"},
      {"If-Match : x\r\nHost: a\r\n", "Host: a\r\n"},
      {"Host: a\r\nIf-Match: x", "Host: a\r\n"},
      {"Host: a\nIf-Match: x\nDepth: 0\n", "Host: a\nDepth: 0\n"},
      {"Destination: /if-match\r\n", "Destination: /if-match\r\n"},
  };
  for (const Case& c : cases) {
    // The function edits the block in place, so the literal is copied to a writable array first. A
    // new row has to fit in 256 bytes with its terminator, because snprintf cuts a longer one
    // silently.
    char block[256];
    std::snprintf(block, sizeof block, "%s", c.in);
    EXPECT_EQ(StripConditionalHeaders(block), std::string(c.out).size()) << c.in;
    EXPECT_STREQ(block, c.out) << c.in;
  }
}

// Queue mode with locks relayed: only what carries the lock goes; the other conditions stay.
TEST(ReplayPolicyTest, StripsLockHeaderLinesOnly) {
  // If is the one header removed by both functions. Here Lock-Token and Timeout go as well, while
  // If-Match and its relatives stay, the reverse of the table above.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Host: a\r\nIf: (<opaquelocktoken:1>)\r\nContent-Length: 3\r\n",
       "Host: a\r\nContent-Length: 3\r\n"},
      {"if: <http://a/f> (<opaquelocktoken:1>)\r\n (Not <urn:x>)\r\nLOCK-TOKEN: <urn:y>\r\n"
       "Timeout: Second-600\r\nHost: a\r\n",
       "Host: a\r\n"},
      {"If-Match: \"x\"\r\nIf-None-Match: *\r\nIf-Modified-Since: x\r\nDepth: 0\r\n",
       "If-Match: \"x\"\r\nIf-None-Match: *\r\nIf-Modified-Since: x\r\nDepth: 0\r\n"},
      {"Timeouts: 1\r\nLock-Tokens: 2\r\n", "Timeouts: 1\r\nLock-Tokens: 2\r\n"},
  };
  for (const Case& c : cases) {
    char block[256];
    std::snprintf(block, sizeof block, "%s", c.in);
    // The returned length and the terminator are checked separately, since a caller may use either
    // to find the end of the shortened block.
    EXPECT_EQ(StripLockHeaders(block), std::string(c.out).size()) << c.in;
    EXPECT_STREQ(block, c.out) << c.in;
  }
}

}  // namespace
}  // namespace bramblewick
