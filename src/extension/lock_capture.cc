// The empty PUT of a lock-created file, and which refused writes stay off the mirrors.
#include "extension/lock_capture.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/text.h"
#include "replication/replay_policy.h"

namespace bramblewick {

namespace {

constexpr char kEmptyBody[] = "Content-Length: 0\r\n";

// The LOCK's own fields: its lock and its body (the lockinfo document), not the PUT's.
bool IsLockOrBodyHeader(const char* name, size_t length) {
  constexpr std::string_view kContent = "content-";
  if (length >= kContent.size() &&
      EqualsIgnoringCase(std::string_view(name, kContent.size()), "content-")) {
    return true;
  }
  std::string_view field(name, length);
  return IsLockHeader(name, length) || EqualsIgnoringCase(field, "depth") ||
         EqualsIgnoringCase(field, "transfer-encoding") || EqualsIgnoringCase(field, "expect");
}

}  // namespace

bool LockCreatedFileAsPut(const RequestRecord& lock, int32_t primaryStatus, RequestRecord* put) {
  if (primaryStatus != 201) return false;
  *put = lock;
  put->spoolPath[0] = '\0';
  put->method = "PUT";
  put->rawHeaders.resize(StripHeaders(put->rawHeaders.data(), IsLockOrBodyHeader));
  // A last field without its line end would swallow the one appended.
  if (!put->rawHeaders.empty() && put->rawHeaders.back() != '\n') put->rawHeaders += "\r\n";
  put->rawHeaders += kEmptyBody;
  return true;
}

bool RefusedForLock(int32_t primaryStatus) { return primaryStatus == 412 || primaryStatus == 423; }

}  // namespace bramblewick
