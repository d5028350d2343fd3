// Placeholder until the upstream client lands.
#include "upstream/upstream.h"

#include <unistd.h>

namespace bramblewick {

UpstreamEndpoint::~UpstreamEndpoint() { CloseEndpoint(this); }

void CloseEndpoint(UpstreamEndpoint* endpoint) {
  if (endpoint->socketHandle != kInvalidSocket) close(endpoint->socketHandle);
  endpoint->socketHandle = kInvalidSocket;
}

void ParseEndpoint(UpstreamEndpoint* endpoint, const char*) {
  endpoint->socketHandle = kInvalidSocket;
}
bool ConnectEndpoint(UpstreamEndpoint*) { return false; }
int32_t RelayExchange(UpstreamEndpoint*, const char*, const char*, const char*, const char*, FILE*,
                      RelayResponse*) {
  return 0;
}

}  // namespace bramblewick
