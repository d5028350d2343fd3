// Moving bytes from one connected socket to another through a pipe with splice(2), so that they
// never enter user space: a large body passed on from one server to another unchanged.
#pragma once

#include <cstdint>

#include "platform/error.h"

namespace bramblewick {

// How a SpliceSockets call ended.
enum class SpliceEnd {
  kDone,          // all the bytes went to the target
  kSourceFailed,  // the source closed, failed or timed out before all of them came
  kTargetFailed,  // the target failed or timed out
};

// Moves exactly count bytes from socket `from` to socket `to`, on the calling thread. Each side
// waits as long as its own time-out allows (SO_RCVTIMEO for the source, SO_SNDTIMEO for the
// target, whether the socket is blocking or not). fromName and toName ("127.0.0.1:8081") name
// the peers in the cause, e.g. "splice from 127.0.0.1:8081: Connection reset by peer". Where
// splice(2) cannot be used at all, the bytes are copied through a buffer instead. *moved (when
// non-null) is how many bytes reached the target. A peer that has gone away never raises
// SIGPIPE.
SpliceEnd SpliceSockets(int from, const char* fromName, int to, const char* toName, uint64_t count,
                        uint64_t* moved, ErrorText* error);

}  // namespace bramblewick
