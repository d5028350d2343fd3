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

bool FindHeaderField(std::string_view lines, const char* name, std::string_view* value) {
  while (!lines.empty()) {
    size_t end = lines.find("\r\n");
    std::string_view line = lines.substr(0, end);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsIgnoringCase(line.substr(0, colon), name)) {
      *value = TrimBlanks(line.substr(colon + 1));
      return true;
    }
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 2);
  }
  return false;
}

}  // namespace bramblewick
