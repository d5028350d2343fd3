// Fresh GUIDs: 128 random bits from the kernel, and their standard text form. The stand-in for
// the system's GUID creation and its conversion to text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bramblewick {

struct Guid {
  uint8_t bytes[16];
};

// Capacity of a GUID's text form: "{8-4-4-4-12}", 38 characters, and the terminator.
constexpr size_t kGuidTextCapacity = 39;

// Fills guid with 128 random bits from the kernel. Returns 0, or a negative status code in the
// 32-bit HRESULT form (0x8007xxxx, the errno in the low bits) when no random bits could be had;
// guid is then unspecified. Thread-safe.
int32_t CreateGuid(Guid* guid);

// Writes the standard text form, e.g. "{0123ABCD-4567-89EF-0123-456789ABCDEF}", upper-case
// hexadecimal, into text (capacity bytes). Returns the characters written with the terminator
// (39), or 0, writing nothing, when capacity is below kGuidTextCapacity.
size_t GuidToText(const Guid& guid, char* text, size_t capacity);

}  // namespace bramblewick
