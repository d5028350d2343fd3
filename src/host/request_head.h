// Reading a request head: the HTTP parser plus the checks the host makes beyond it (line endings
// and folded lines in the raw head, and one unambiguous body framing from the Content-Length
// and Transfer-Encoding fields). The framing decided here is the only one the module ever sees.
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

struct Connection;

enum class BodyFraming { kNone, kLength, kChunked };

// What reading a request head came to. Every outcome but kReady and kIncomplete is a refusal
// that the host answers itself (AnswerFor in host/request.h gives the response).
enum class HeadOutcome {
  kReady,              // a complete, acceptable head
  kIncomplete,         // the head has not ended yet and may still fit
  kMalformed,          // the head or its framing fields are broken
  kBodyTooLarge,       // the announced body is over the limit
  kHeadTooLarge,       // the head is over kHeadLimit
  kUriTooLong,         // the request line alone does not end within kHeadLimit
  kUnsupportedCoding,  // a transfer coding other than a single "chunked"
};

// The outcome of ClassifyFraming: kReady and the framing when the request may go on, otherwise
// the refusal.
struct FramingDecision {
  HeadOutcome outcome = HeadOutcome::kReady;
  BodyFraming framing = BodyFraming::kNone;
  uint64_t length = 0;  // the body's length when framing is kLength
};

// Decides the body framing from the values of every Content-Length and every
// Transfer-Encoding field, in the order received. Both kinds present, a Content-Length that is
// not all digits, or differing Content-Length values give kMalformed; a transfer coding other
// than exactly one "chunked" gives kUnsupportedCoding; a length over maxBody (0: no limit) or
// beyond 64 bits gives kBodyTooLarge.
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

// The refusal of a head over kHeadLimit: kUriTooLong when the request line in pending has no
// end within kHeadLimit bytes, else kHeadTooLarge.
HeadOutcome HeadOverLimit(std::string_view pending);

// Parses the request head at the start of connection.pending (blank lines before it already
// removed) with the HTTP parser and the checks above. kReady with connection.head, headLength
// and framing set; kIncomplete when the head has not ended yet and may still fit; otherwise the
// refusal, and the connection is unchanged. maxBodyBytes 0 means no limit. Pure: reads only
// connection.pending, does no I/O.
HeadOutcome ParseRequestHead(Connection& connection, uint64_t maxBodyBytes);

// True when a and b are equal ignoring ASCII case.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// text without leading and trailing spaces and tabs.
std::string_view TrimWhitespace(std::string_view text);

}  // namespace bramblewick
