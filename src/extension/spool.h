// The request body's spool file: the body the host hands over (with the head, then through
// ReadClient) written whole to a file of its own before anything goes to the primary, of any
// length, including the host's "4 GiB or more" convention. A body that cannot be spooled is
// refused with 507 before the primary sees the request.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "extension/host_interface.h"
#include "platform/error.h"

namespace bramblewick {

// The status text of a request whose body could not be spooled (folder missing, disk full).
constexpr char kInsufficientStorage[] = "507 Insufficient Storage";

// Least time between two report lines about spool failures.
constexpr int64_t kSpoolReportIntervalMs = 10000;

// What spooling a request body came to.
enum class SpoolOutcome {
  kComplete,   // the whole body is in the file
  kNoStorage,  // the file could not be created, written or closed: nothing is left of it
  kBodyCut,    // the host gave fewer bytes than it announced, or ReadClient failed
};

// Writes the request body to a new file at spoolPath (owner-only): the bytes that came with the
// request, then the rest from ReadClient, until the announced length, or with cbTotalBytes ==
// kBodyLengthUnannounced until ReadClient gives 0 bytes. *length is the count of bytes in the
// file. kNoStorage for an empty spoolPath or a file that cannot be created or written; the
// partial file is then removed and *cause (when non-null) names the failing call and path, e.g.
// "open /x/spool/ABC: No space left on device". Thread-safe.
SpoolOutcome SpoolBody(EXTENSION_CONTROL_BLOCK* ecb, const char* spoolPath, uint64_t* length,
                       ErrorText* cause);

// Sets every Content-Length field of a raw header block ("Name: value\r\n" lines) to length,
// adding one at the end when there is none and dropping Transfer-Encoding fields: the spooled
// body goes on whole, its length taken from the file. Other lines are kept as they are.
void SetContentLength(std::string* rawHeaders, uint64_t length);

// Rate limit of the spool failure reports: at most one line per kSpoolReportIntervalMs.
struct SpoolReportLimit {
  std::atomic<int64_t> lastReportMs{INT64_MIN};

  // True when a line may be written at nowMs (and then none may before the interval has
  // passed). Thread-safe.
  bool Allow(int64_t nowMs);
};

}  // namespace bramblewick
