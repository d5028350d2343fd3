// The one step that reads requests off a connection: given the bytes in hand, it says whether
// more must come, a request is ready for the module, or the host refuses with its own answer.
// Pure: it reads and moves the connection's buffered bytes, head and body, and does no I/O, so
// the event loop (waiting without a thread) and a request thread (waiting briefly for a
// keep-alive client's next request) share it and differ only in how they wait.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/connection.h"
#include "host/request.h"

namespace bramblewick {

// What the bytes in hand come to.
struct RequestStep {
  enum class Kind {
    kNeedMore,  // read up to room more bytes, in phase, and step again
    kReady,     // the head and the whole body are in hand: the request may go to the module
    kRefuse,    // the host answers answer itself and closes the connection
  };
  Kind kind = Kind::kNeedMore;
  Phase phase = Phase::kIdle;  // kNeedMore: kIdle, kHead or kBody
  size_t room = 0;             // kNeedMore: the most to read next (never past a body's end)
  HostAnswer answer = HostAnswer::kBadRequest;  // kRefuse
};

// Advances connection's next request with the bytes in connection.pending: drops blank lines
// before a head, parses the head once it has ended (then connection.head, rawHead, framing,
// body and received are set and the head's bytes leave pending), and moves body bytes into
// connection.body. Bytes after the request stay in pending. On kReady the caller serves the
// request and, before the next step, clears head, rawHead and body (FinishRequest). On kRefuse
// with kSpoolFailed, connection.body.failure() says why. maxBodyBytes 0 means no limit.
RequestStep AdvanceRequest(Connection& connection, uint64_t maxBodyBytes);

// Forgets the request just served (its head and body) so the next one can be read.
void FinishRequest(Connection& connection);

}  // namespace bramblewick
