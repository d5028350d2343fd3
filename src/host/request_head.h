// Checks the host makes on a request head beyond what the HTTP parser enforces: line endings
// and folded lines in the raw head, and one unambiguous body framing from the Content-Length
// and Transfer-Encoding fields. The framing decided here is the only one the module ever sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace bramblewick {

// Largest request head accepted; a longer one gets 431.
constexpr size_t kHeadLimit = 16 * 1024;
// Body bytes handed to the module together with the head.
constexpr size_t kReadAheadLimit = 48 * 1024;
// cbTotalBytes is a 32-bit field: no body longer than this can be presented.
constexpr uint64_t kInterfaceBodyLimit = 4294967295u;

enum class BodyFraming { kNone, kLength, kChunked };

// The outcome of ClassifyFraming: status 0 and the framing when the request may go on,
// otherwise the status to answer with (400, 413 or 501).
struct FramingDecision {
  unsigned status = 0;
  BodyFraming framing = BodyFraming::kNone;
  uint64_t length = 0;  // the body's length when framing is kLength
};

// Decides the body framing from the values of every Content-Length and every
// Transfer-Encoding field, in the order received. Both kinds present, a Content-Length that is
// not all digits, or differing Content-Length values give 400; a transfer coding other than
// exactly one "chunked" gives 501; a length over maxBody or over kInterfaceBodyLimit gives 413.
FramingDecision ClassifyFraming(const std::vector<std::string_view>& contentLengths,
                                const std::vector<std::string_view>& transferEncodings,
                                uint64_t maxBody);

// True when every line of the raw head (request line, fields, final empty line) ends in CR LF,
// no CR or LF stands alone, no NUL occurs and no field line is folded (starts with SP or HTAB).
bool HeadLinesWellFormed(std::string_view head);

// Collects the values of Content-Length and Transfer-Encoding fields from a raw head, for the
// heads that the parser refused on framing grounds, so that the answer does not depend on the
// order of the fields. Stops at the first empty line.
void CollectFramingFields(std::string_view head, std::vector<std::string_view>& contentLengths,
                          std::vector<std::string_view>& transferEncodings);

// True when a and b are equal ignoring ASCII case.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// text without leading and trailing spaces and tabs.
std::string_view TrimWhitespace(std::string_view text);

}  // namespace bramblewick
