// Fuzzes ParseEndpoint with arbitrary server entries, short and long: the host must always be
// terminated within its 128 bytes and hold at most 126 characters, and host and port must be
// what the C library's "%[^:]:%d", then "%s", make of the same entry under the length rule, after
// a leading "https://" (port 443 for a bare host, secure) or "http://" is taken off.
// Nothing connects: the resolver is replaced by one that always fails.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/net.h"
#include "upstream/upstream.h"

namespace {

constexpr size_t kMaxHostLength = bramblewick::kHostCapacity - 2;
// Ports of more digits may overflow the library's %d, whose result is then undefined.
constexpr size_t kMaxComparedPortDigits = 18;

bool FailingResolver(const char*, uint32_t*) { return false; }

void Fail(const char* what, const char* entry) {
  std::fprintf(stderr, "endpoint_fuzz: %s for entry \"%s\"\n", what, entry);
  std::abort();
}

size_t PortDigits(const char* portText) {
  while (*portText == ' ' || (*portText >= '\t' && *portText <= '\r')) ++portText;
  if (*portText == '+' || *portText == '-') ++portText;
  size_t digits = 0;
  while (portText[digits] >= '0' && portText[digits] <= '9') ++digits;
  return digits;
}

struct Expected {
  std::vector<char> host;
  int32_t port = 0;
  bool portComparable = true;
  bool secure = false;
};

// The reference: the library scanner with room for any host, then the rule that a host part of
// more than 126 characters fills nothing.
Expected Reference(const char* entry, size_t length) {
  Expected expected;
  if (strncasecmp(entry, "https://", 8) == 0) {
    expected.secure = true;
    entry += 8;
  } else if (strncasecmp(entry, "http://", 7) == 0) {
    entry += 7;
  }
  expected.host.assign(length + 1, '\0');
  int port = 0;
  if (std::sscanf(entry, "%[^:]:%d", expected.host.data(), &port) == 2 &&
      std::strlen(expected.host.data()) <= kMaxHostLength) {
    expected.port = port;
    const char* portText = entry + std::strlen(expected.host.data()) + 1;
    expected.portComparable = PortDigits(portText) <= kMaxComparedPortDigits;
    return expected;
  }
  std::fill(expected.host.begin(), expected.host.end(), '\0');
  if (std::sscanf(entry, "%s", expected.host.data()) == 1 &&
      std::strlen(expected.host.data()) <= kMaxHostLength) {
    expected.port = expected.secure ? 443 : 80;
    return expected;
  }
  std::fill(expected.host.begin(), expected.host.end(), '\0');
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bramblewick::SetResolver(&FailingResolver);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bramblewick;
  // An exact-size block, so that a read past the terminator is caught.
  char* entry = static_cast<char*>(std::malloc(size + 1));
  std::memcpy(entry, data, size);
  entry[size] = '\0';

  UpstreamEndpoint endpoint;
  std::memset(endpoint.host, 'x', sizeof endpoint.host);
  endpoint.port = -7;
  endpoint.socketHandle = kInvalidSocket;
  ParseEndpoint(&endpoint, entry);

  if (endpoint.socketHandle != kInvalidSocket) Fail("a socket handle was set", entry);
  const void* terminator = std::memchr(endpoint.host, '\0', sizeof endpoint.host);
  if (terminator == nullptr) Fail("the host is not terminated", entry);
  if (std::strlen(endpoint.host) > kMaxHostLength) Fail("the host is longer than 126", entry);

  Expected expected = Reference(entry, std::strlen(entry));
  if (std::strcmp(endpoint.host, expected.host.data()) != 0) {
    std::fprintf(stderr, "host \"%s\", expected \"%s\"\n", endpoint.host, expected.host.data());
    Fail("wrong host", entry);
  }
  if (expected.portComparable && endpoint.port != expected.port) {
    std::fprintf(stderr, "port %d, expected %d\n", endpoint.port, expected.port);
    Fail("wrong port", entry);
  }
  if (expected.host[0] == '\0' && endpoint.port != 0) Fail("a port without a host", entry);
  if (endpoint.secure != expected.secure) Fail("wrong scheme", entry);
  if (endpoint.tls != nullptr) Fail("a TLS state was set", entry);
  std::free(entry);
  return 0;
}
