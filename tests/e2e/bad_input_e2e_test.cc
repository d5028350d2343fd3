// Malformed or oversized requests get their status from the host and never reach the module:
// the primary's access log shows none of them and nothing is spooled or replayed. Framing
// vectors are sent with their headers in both orders, since the HTTP parser's laxness depends on
// the order.
#include <gtest/gtest.h>

#include <string>

#include "support/host_process.h"
#include "support/webdav_server.h"

namespace bramblewick::test {
namespace {

constexpr int kBodyLimit = 1024;

struct BadInput {
  const char* name;
  std::string request;  // sent as is; every path starts with /bad/
  int status;
  bool mustClose;  // the connection cannot be trusted after it
};

std::vector<BadInput> BadInputs() {
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string hello = "5\r\nhello\r\n0\r\n\r\n";
  std::string bigChunked;
  for (int i = 0; i < 4; ++i) bigChunked += "200\r\n" + std::string(0x200, 'x') + "\r\n";
  bigChunked += "0\r\n\r\n";
  return {
      {"head over 16 KiB",
       "GET /bad/long HTTP/1.1\r\n" + host + "X-Long: " + std::string(17000, 'a') + "\r\n\r\n", 431,
       false},
      {"malformed request line", "GET /bad/line HTTX/1.1\r\n" + host + "\r\n", 400, true},
      {"request line with extra field", "GET /bad/extra HTTP/1.1 more\r\n" + host + "\r\n", 400,
       true},
      {"header without colon", "GET /bad/colon HTTP/1.1\r\n" + host + "No colon here\r\n\r\n", 400,
       true},
      {"space before colon", "GET /bad/space HTTP/1.1\r\n" + host + "X-Name : v\r\n\r\n", 400,
       true},
      {"obs-fold", "GET /bad/fold HTTP/1.1\r\n" + host + "X-A: one\r\n two\r\n\r\n", 400, true},
      {"content-length then chunked",
       "PUT /bad/clte HTTP/1.1\r\n" + host +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + hello,
       400, true},
      {"chunked then content-length",
       "PUT /bad/tecl HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + hello,
       400, true},
      {"content-length then gzip",
       "PUT /bad/clgzip HTTP/1.1\r\n" + host +
           "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\nhello",
       400, true},
      {"gzip then content-length",
       "PUT /bad/gzipcl HTTP/1.1\r\n" + host +
           "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
       400, true},
      {"differing content-lengths",
       "PUT /bad/cl56 HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       400, true},
      {"differing content-lengths, reversed",
       "PUT /bad/cl65 HTTP/1.1\r\n" + host + "Content-Length: 6\r\nContent-Length: 5\r\n\r\nhello!",
       400, true},
      {"content-length not a number",
       "PUT /bad/clx HTTP/1.1\r\n" + host + "Content-Length: 5x\r\n\r\nhello", 400, true},
      {"chunk size not hex",
       "PUT /bad/chunkzz HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       400, true},
      {"chunk longer than its size",
       "PUT /bad/chunklong HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n",
       400, true},
      {"body over the limit",
       "PUT /bad/big HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(kBodyLimit + 1) +
           "\r\n\r\n" + std::string(kBodyLimit + 1, 'x'),
       413, false},
      {"chunked body over the limit",
       "PUT /bad/bigchunked HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
           bigChunked,
       413, false},
      {"transfer coding gzip",
       "PUT /bad/gzip HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nhello", 501, false},
      {"transfer coding gzip, chunked",
       "PUT /bad/gzipchunked HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n" +
           hello,
       501, false},
  };
}

TEST(BadInputE2e, EachGetsItsStatusAndNoneReachesThePrimary) {
  WholeSystem system({"--max-body-bytes", std::to_string(kBodyLimit)});
  ASSERT_TRUE(system.ready()) << system.Diagnostics();

  for (const BadInput& input : BadInputs()) {
    SCOPED_TRACE(input.name);
    HttpConnection connection;
    SendExpectingStatus(connection, system.host->port(), input.request, input.status,
                        input.mustClose);
  }

  // A sound request still works afterwards, and is the only one the primary saw.
  system.ExpectRefusedRequestsNeverReachedThePrimary({"/bad/"});
}

}  // namespace
}  // namespace bramblewick::test
