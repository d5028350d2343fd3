// The Content-Length a spooled body goes on with: set from the file's length, 64-bit, whatever
// framing fields the host passed.
#include "extension/spool.h"

#include <gtest/gtest.h>

#include <string>

namespace bramblewick {
namespace {

TEST(SetContentLengthTest, FieldsTakeTheSpooledLength) {
  struct Case {
    const char* raw;
    uint64_t length;
    const char* expected;
  };
  const Case cases[] = {
      {"Host: a\r\nContent-Length: 5\r\n", 5, "Host: a\r\nContent-Length: 5\r\n"},
      {"Host: a\r\ncontent-length: 4294967295\r\nX: y\r\n", 5368709127,
       "Host: a\r\ncontent-length: 5368709127\r\nX: y\r\n"},
      // Repeated fields become one; chunked framing is gone once the body is decoded.
      {"Content-Length: 1\r\nContent-Length: 1\r\n", 2, "Content-Length: 2\r\n"},
      {"Host: a\r\nTransfer-Encoding: chunked\r\n", 7, "Host: a\r\nContent-Length: 7\r\n"},
      {"", 18446744073709551615u, "Content-Length: 18446744073709551615\r\n"},
      // A field whose name merely starts alike stays.
      {"Content-Length-X: 1\r\n", 3, "Content-Length-X: 1\r\nContent-Length: 3\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string raw = c.raw;
    SetContentLength(&raw, c.length);
    EXPECT_EQ(raw, c.expected);
  }
}

}  // namespace
}  // namespace bramblewick
