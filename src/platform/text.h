// Small text helpers shared by the module's parsers: ASCII case-insensitive comparison and
// trimming of blanks. Locale-independent; nothing here allocates.
#pragma once

#include <string_view>

namespace bramblewick {

// True for the C locale's blanks: space, tab, LF, VT, FF and CR.
bool IsBlank(char c);

// True when two texts are equal ignoring ASCII letter case. A null text equals nothing.
bool EqualsIgnoringCase(const char* a, const char* b);
bool EqualsIgnoringCase(std::string_view a, const char* b);

// The part of text between its leading and trailing blanks (a view into text).
std::string_view TrimBlanks(std::string_view text);

// The value, without surrounding blanks, of the first field called name (any letter case) in a
// header block of "Name: value\r\n" lines; false when there is none.
bool FindHeaderField(std::string_view lines, const char* name, std::string_view* value);

}  // namespace bramblewick
