// Serving one accepted request on a request thread, and the answers the host gives itself.
// Internal outcomes are named enums; HTTP status numbers come only from StatusOf, so no
// outcome can be mistaken for a status.
#pragma once

#include <functional>
#include <string>

#include "host/connection.h"
#include "host/module_loader.h"
#include "host/request_head.h"

namespace bramblewick {

// Why the host answers a request itself instead of passing on the module's answer.
enum class HostAnswer {
  kBadRequest,        // 400: a broken head, framing or chunked body
  kRequestTimeout,    // 408: the body stopped coming
  kContentTooLarge,   // 413: a body over the limit
  kUriTooLong,        // 414: a request line that does not end within kHeadLimit
  kHeadTooLarge,      // 431: a head over kHeadLimit
  kSpoolFailed,       // 507: the body could not be kept for the module (temporary file)
  kNotImplemented,    // 501: a transfer coding the host does not decode
  kNoModuleResponse,  // 502: the module sent no usable response head
};

// What the module is told of a body of totalBytes bytes of which readAhead come with the
// request: cbTotalBytes is the length, or 0xFFFFFFFF ("that or more: read until ReadClient gives
// 0 bytes") when it does not fit below it; cbAvailable is readAhead.
struct PresentedBody {
  uint32_t cbTotalBytes;
  uint32_t cbAvailable;
};
PresentedBody PresentBody(uint64_t totalBytes, size_t readAhead);

// The HTTP status of each answer (one table in request.cc holds them all).
unsigned StatusOf(HostAnswer answer);

// The answer to a refused head: outcome is neither kReady nor kIncomplete.
HostAnswer AnswerFor(HeadOutcome outcome);
// The answer to a refused body: outcome is neither kNeedMore nor kComplete.
HostAnswer AnswerFor(BodyOutcome outcome);

// "HTTP/1.1 <status> <reason>\r\nContent-Length: 0\r\n" plus "Connection: close\r\n" when
// closing, then the empty line.
std::string HostResponse(HostAnswer answer, bool closing);

// What a module call on the host's fiber is offered, and how it waits for room to write.
struct FiberCall {
  BRAMBLEWICK_PARKING parking{};
  std::function<void()> parkBriefly;  // parks the fiber for a moment
  // Lets the loop's other work run first, then goes on: a call that streams a large answer
  // from a fast server would otherwise hold the loop until its server paused.
  std::function<void()> yield;
};

// Whether the loaded module has asked for parking in any call yet (on a request thread it is
// refused, but the asking says the module parks when offered). Until it has, no call runs on a
// fiber: a module that never asks may block, and would hold up the event loop.
bool ModuleAsksForParking();

// Serves the request whose head is in connection.head and rawHead and whose whole body is in
// connection.body, on the calling request thread: calls HttpExtensionProc once and completes
// the response. The response goes into connection.out; wake is called when the event loop must
// send what the socket did not take at once. With fiber, the call runs on that fiber and the
// module is offered its parking.
ServedRequest ServeRequest(Connection& connection, const HostConfig& config,
                           const LoadedModule& module, const std::function<void()>& wake,
                           const FiberCall* fiber = nullptr);

}  // namespace bramblewick
