// Pieces of the upstream exchange that its tests reach directly: the input of the chunked body
// reader (the bytes that came with the response head, then the connection) and the line reader
// that takes from it one byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/error.h"

namespace bramblewick {

// Bytes that arrived with the response head, taken first, then the socket, one receive at a
// time. pending[pendingOffset, pendingLength) are the buffered bytes not yet taken.
struct ExchangeInput {
  int socket;
  const uint8_t* pending;
  size_t pendingLength;
  size_t pendingOffset;
  ErrorText* error = nullptr;  // where a failed receive records its cause; may be null
};

// Takes up to count (> 0) bytes: from the buffered bytes while any are left, else with one
// receive. Returns the number taken, 0 when the connection has ended, -1 when a receive failed.
int64_t TakeInput(ExchangeInput* input, uint8_t* buffer, size_t count);

// Reads one line into buffer, one byte at a time and at most limit bytes, adding no terminator.
// Returns its length with the CR LF when it ended with CR LF within the limit; 0 otherwise (too
// long, a bare LF, the input ended or failed). Bytes of a failed line stay consumed.
int32_t ReadCrlfLine(ExchangeInput* input, uint8_t* buffer, int32_t limit);

}  // namespace bramblewick
