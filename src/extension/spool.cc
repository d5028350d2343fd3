// Spooling a request body to its file, with the cause of a failure kept for the report line,
// and the Content-Length the spooled body goes on with. Lengths are 64-bit throughout: a body
// of any size passes through a fixed chunk buffer.
#include "extension/spool.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "platform/files.h"
#include "platform/text.h"

namespace bramblewick {

namespace {

// Most body bytes asked of the host per ReadClient call.
constexpr uint32_t kReadChunkCapacity = 32768;

// Writes count bytes; on failure names the call and the path in *cause.
bool WriteAll(std::FILE* file, const void* bytes, size_t count, const char* path,
              ErrorText* cause) {
  if (count == 0 || std::fwrite(bytes, 1, count, file) == count) return true;
  char what[kErrorTextCapacity];
  std::snprintf(what, sizeof what, "write %s", path);
  SetSystemError(cause, what, errno);
  return false;
}

// A header line's name, up to its colon; empty when it has none.
std::string_view FieldName(std::string_view line) {
  size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

}  // namespace

SpoolOutcome SpoolBody(EXTENSION_CONTROL_BLOCK* ecb, const char* spoolPath, uint64_t* length,
                       ErrorText* cause) {
  *length = 0;
  if (spoolPath[0] == '\0') {
    SetErrorText(cause, "no spool path fits the spool folder's name");
    return SpoolOutcome::kNoStorage;
  }
  std::FILE* file = CreatePrivateFile(spoolPath, cause);
  if (file == nullptr) return SpoolOutcome::kNoStorage;

  const bool unannounced = ecb->cbTotalBytes == kBodyLengthUnannounced;
  uint64_t remaining = ecb->cbTotalBytes;
  // A host never gives more bytes with the head than it announces; should one, only the
  // announced bytes are kept.
  uint64_t first = ecb->cbAvailable < remaining ? ecb->cbAvailable : remaining;
  bool storageFailed = !WriteAll(file, ecb->lpbData, first, spoolPath, cause);
  bool cut = false;
  *length = first;
  if (!unannounced) remaining -= first;
  uint8_t chunk[kReadChunkCapacity];
  while (!storageFailed && (unannounced || remaining != 0)) {
    uint32_t size = kReadChunkCapacity;
    if (!ecb->ReadClient(ecb->ConnID, chunk, &size) || size > kReadChunkCapacity) {
      cut = true;
      break;
    }
    if (size == 0) {
      // The end of an unannounced body; before the announced end, the client has gone.
      cut = !unannounced || *length < kBodyLengthUnannounced;
      break;
    }
    if (!unannounced && size > remaining) size = static_cast<uint32_t>(remaining);
    storageFailed = !WriteAll(file, chunk, size, spoolPath, cause);
    *length += size;
    if (!unannounced) remaining -= size;
  }
  // Buffered bytes meet a full disk here at the latest.
  if (std::fclose(file) != 0 && !storageFailed) {
    storageFailed = true;
    char what[kErrorTextCapacity];
    std::snprintf(what, sizeof what, "close %s", spoolPath);
    SetSystemError(cause, what, errno);
  }
  if (storageFailed) {
    DeleteFile(spoolPath);
    return SpoolOutcome::kNoStorage;
  }
  return cut ? SpoolOutcome::kBodyCut : SpoolOutcome::kComplete;
}

void SetContentLength(std::string* rawHeaders, uint64_t length) {
  const std::string value = std::to_string(length);
  std::string result;
  result.reserve(rawHeaders->size() + 32);
  bool written = false;
  size_t start = 0;
  while (start < rawHeaders->size()) {
    size_t end = rawHeaders->find("\r\n", start);
    end = end == std::string::npos ? rawHeaders->size() : end + 2;
    std::string_view line(rawHeaders->data() + start, end - start);
    start = end;
    std::string_view name = FieldName(line);
    if (EqualsIgnoringCase(name, "Transfer-Encoding")) continue;
    if (EqualsIgnoringCase(name, "Content-Length")) {
      if (!written) result.append(name).append(": ").append(value).append("\r\n");
      written = true;
      continue;
    }
    result.append(line);
  }
  if (!written) result.append("Content-Length: ").append(value).append("\r\n");
  *rawHeaders = std::move(result);
}

bool SpoolReportLimit::Allow(int64_t nowMs) {
  int64_t last = lastReportMs.load(std::memory_order_relaxed);
  if (last != INT64_MIN && nowMs - last < kSpoolReportIntervalMs) return false;
  return lastReportMs.compare_exchange_strong(last, nowMs, std::memory_order_relaxed);
}

}  // namespace bramblewick
