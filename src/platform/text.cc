// The module's one case-insensitive compare and one trim: ASCII only, so that a method name or
// header name compares the same whatever the process locale.
#include "platform/text.h"

namespace bramblewick {

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool EqualsIgnoringCase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  return EqualsIgnoringCase(std::string_view(a), b);
}

// Its own signature: the host program defines a (string_view, string_view) compare of its own,
// and the fuzz targets link both.
bool EqualsIgnoringCase(std::string_view a, const char* text) {
  if (text == nullptr) return false;
  std::string_view b(text);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace bramblewick
