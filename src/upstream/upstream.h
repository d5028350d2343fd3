// The upstream HTTP client: one configured server (UpstreamEndpoint), one TCP connection to it,
// and one blocking HTTP/1.x exchange over that connection (RelayExchange). Nothing is shared
// between calls; any number of exchanges run at once on different threads.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/error.h"

namespace bramblewick {

constexpr int kInvalidSocket = -1;
constexpr uint32_t kHostCapacity = 128;
constexpr int kUpstreamTimeoutMs = 30000;

// Capacities, terminator included, of the request texts callers pass to RelayExchange: the
// longest method, URL, version and raw header block a request can carry.
constexpr uint32_t kMethodCapacity = 16;
constexpr uint32_t kUrlCapacity = 1024;
constexpr uint32_t kVersionCapacity = 16;
constexpr uint32_t kRawHeadersCapacity = 2048;

// One server and its connection. Owns its socket: the destructor closes a valid one.
struct UpstreamEndpoint {
  int socketHandle = kInvalidSocket;  // kInvalidSocket whenever there is no connection
  char host[kHostCapacity] = {};      // host name or dotted IPv4; at most 126 characters
  int32_t port = 0;                   // only the low 16 bits are used

  UpstreamEndpoint() = default;
  ~UpstreamEndpoint();
  UpstreamEndpoint(const UpstreamEndpoint&) = delete;
  UpstreamEndpoint& operator=(const UpstreamEndpoint&) = delete;
};

// Sets socketHandle invalid, then splits a server entry into host and port: "host:port", else
// the first word with port 80, else an empty host and port 0. Never fails.
void ParseEndpoint(UpstreamEndpoint* endpoint, const char* entry);

// Opens a TCP connection to the endpoint with 30000 ms receive and send time-outs. On failure
// returns false and leaves socketHandle invalid with no socket open; *error (when non-null)
// then names the step that failed, e.g. "connect 127.0.0.1:8082: Connection refused".
bool ConnectEndpoint(UpstreamEndpoint* endpoint, ErrorText* error = nullptr);

// Closes the endpoint's socket, if any, and marks it invalid.
void CloseEndpoint(UpstreamEndpoint* endpoint);

// What one exchange captured. The caller hands it in empty and owns `body` afterwards (free()).
struct RelayResponse {
  char statusText[256] = {};    // status line after its first space, e.g. "404 Not Found"
  char headerBlock[8192] = {};  // header lines as received, with the empty line
  uint8_t* body = nullptr;      // malloc'd block of bodyLength bytes, or null
  uint32_t bodyLength = 0;
};

// Sends "method url version\r\n" + rawHeaders + "\r\n", then bodyFile from its current
// position to its end, then reads and (when response is non-null) captures the final response.
// Returns the status number, or 0 when none was found or the exchange failed. On failure the
// socket is closed and marked invalid; otherwise the caller closes it. bodyFile is neither
// closed nor rewound. Whenever the result is 0, *error (when non-null) says why, e.g. "recv:
// timed out after 30 s"; a body cut short after a status was read is not a failure and
// records nothing.
int32_t RelayExchange(UpstreamEndpoint* endpoint, const char* method, const char* url,
                      const char* version, const char* rawHeaders, FILE* bodyFile,
                      RelayResponse* response, ErrorText* error = nullptr);

}  // namespace bramblewick
