// GUID creation from getrandom(2) and the GUID's text form. The bytes are laid out as the
// usual GUID record (a 32-bit, two 16-bit and eight 8-bit fields, little-endian), though with
// random bits only the text's shape matters.
#include "platform/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>

namespace bramblewick {

namespace {

constexpr int32_t kFacilityWin32 = static_cast<int32_t>(0x80070000);
// Bounds the retries of a getrandom call cut short by a signal or a short read.
constexpr int kMaxRandomAttempts = 16;

}  // namespace

int32_t CreateGuid(Guid* guid) {
  size_t filled = 0;
  for (int attempt = 0; attempt < kMaxRandomAttempts && filled < sizeof guid->bytes; ++attempt) {
    ssize_t got = getrandom(guid->bytes + filled, sizeof guid->bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return kFacilityWin32 | static_cast<int32_t>(errno & 0xFFFF);
    }
    filled += static_cast<size_t>(got);
  }
  if (filled < sizeof guid->bytes) return kFacilityWin32 | EIO;
  return 0;
}

size_t GuidToText(const Guid& guid, char* text, size_t capacity) {
  if (capacity < kGuidTextCapacity) return 0;
  const uint8_t* b = guid.bytes;
  unsigned data1 = static_cast<unsigned>(b[0]) | static_cast<unsigned>(b[1]) << 8 |
                   static_cast<unsigned>(b[2]) << 16 | static_cast<unsigned>(b[3]) << 24;
  unsigned data2 = static_cast<unsigned>(b[4]) | static_cast<unsigned>(b[5]) << 8;
  unsigned data3 = static_cast<unsigned>(b[6]) | static_cast<unsigned>(b[7]) << 8;
  int written =
      std::snprintf(text, capacity, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1,
                    data2, data3, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  if (written != static_cast<int>(kGuidTextCapacity - 1)) {
    text[0] = '\0';
    return 0;
  }
  return kGuidTextCapacity;
}

}  // namespace bramblewick
