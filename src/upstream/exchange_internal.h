// Pieces of the upstream exchange that its tests reach directly: the chunked framing follower
// that decides, byte by byte, where a chunked body ends and which of its bytes may be passed on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bramblewick {

// Follows chunked framing over a byte stream fed in any pieces: chunk-size lines of at most 16
// bytes, chunk data of the size's leading hex number (signed 32-bit, clamped; a negative size
// counts as a very large unsigned one), a line of at most 1024 bytes after the data, then
// trailer lines of at most 256 bytes up to the empty line. Every line must end with CR LF.
// A trailer line that is too long or ends with a bare LF ends the body before that line.
class ChunkedFraming {
 public:
  enum class Result { kMore, kEnd, kMalformed };

  // Examines bytes[from, to); bytes[0, from) were examined by earlier calls and those not yet
  // taken out are still in place (the buffer's start moves only by what *end reported).
  // kMore: all examined, *end is where the bytes the framing has accepted end (an incomplete
  // line is held back). kEnd: the body ends at *end. kMalformed: a size line or the line after
  // chunk data is too long or ends with a bare LF; *end is where that line starts.
  Result Scan(const uint8_t* bytes, size_t from, size_t to, size_t* end);

  // Bytes of the incomplete line held back at the end of what was examined.
  size_t Held() const { return state_ == State::kData ? 0 : lineLength_; }
  bool InTrailer() const { return state_ == State::kTrailer; }

 private:
  enum class State { kSizeLine, kData, kDataLine, kTrailer };
  uint32_t LineLimit() const;

  State state_ = State::kSizeLine;
  uint32_t lineLength_ = 0;    // bytes of the current line so far, its LF not counted
  bool lastWasCr_ = false;     // the line's last byte so far is a CR
  uint32_t dataLeft_ = 0;      // chunk data bytes still to come
  uint8_t sizeLine_[16] = {};  // sizeLine_[0, lineLength_) is the size line so far
};

}  // namespace bramblewick
