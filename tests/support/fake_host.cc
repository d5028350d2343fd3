// The fake extension host: an EXTENSION_CONTROL_BLOCK whose callbacks serve scripted server
// variables and body pieces and record what the module sends to the client.
#include "support/fake_host.h"

#include <algorithm>
#include <cstring>

#include "extension/extension.h"

namespace bramblewick::test {

// Splits the body as a web server does: the first withHead bytes come with the control block and
// the rest through ReadClient. With a body of 10 bytes and withHead 4, cbTotalBytes is 10,
// cbAvailable is 4 and the reads deliver the other 6.
FakeHost::FakeHost(const std::string& method, const std::string& body, size_t withHead)
    : method_(method), body_(body) {
  readPosition_ = std::min(withHead, body_.size());
  ecb_.cbSize = sizeof ecb_;
  // The static hooks find their way back to this object through ConnID. The block also points into
  // method_ and body_, so the object must stay where it is while the block is in use.
  ecb_.ConnID = this;
  ecb_.lpszMethod = method_.data();
  ecb_.cbTotalBytes = static_cast<uint32_t>(body_.size());
  ecb_.cbAvailable = static_cast<uint32_t>(readPosition_);
  ecb_.lpbData = reinterpret_cast<uint8_t*>(body_.data());
  ecb_.GetServerVariable = &GetServerVariableHook;
  ecb_.WriteClient = &WriteClientHook;
  ecb_.ReadClient = &ReadClientHook;
  ecb_.ServerSupportFunction = &ServerSupportHook;

  variables_["HTTP_METHOD"] = method;
  variables_["HTTP_URL"] = "/dav/file.txt";
  variables_["HTTP_VERSION"] = "HTTP/1.1";
  std::string raw = "Host: localhost\r\n";
  if (!body_.empty()) raw += "Content-Length: " + std::to_string(body_.size()) + "\r\n";
  variables_["ALL_RAW"] = raw;
}

void FakeHost::SetVariable(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  variables_[name] = value;
}

void FakeHost::RemoveVariable(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  variables_.erase(name);
}

// Changes only the announced total, not the body or the Content-Length in ALL_RAW, so a test can
// announce more or less than the reads will deliver.
void FakeHost::Announce(uint32_t total, BodyEnd end) {
  std::lock_guard<std::mutex> lock(mutex_);
  ecb_.cbTotalBytes = total;
  bodyEnd_ = end;
}

void FakeHost::SetReadPiece(size_t maxBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  readPiece_ = maxBytes;
}

// Runs without holding mutex_, since the hooks called from inside HandleRequest lock it
// themselves.
DWORD FakeHost::Run(ModuleContext* context) { return HandleRequest(context, &ecb_); }

std::vector<HostCall> FakeHost::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<uint32_t> FakeHost::ReadOffers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readOffers_;
}

BOOL FakeHost::GetServerVariableHook(HCONN conn, char* name, void* buffer, uint32_t* size) {
  auto* host = static_cast<FakeHost*>(conn);
  std::lock_guard<std::mutex> lock(host->mutex_);
  auto found = host->variables_.find(name);
  if (found == host->variables_.end()) return FALSE;
  uint32_t needed = static_cast<uint32_t>(found->second.size() + 1);
  // A buffer that is too small gets the size needed, terminator included, so the caller can try
  // again.
  if (*size < needed) {
    *size = needed;
    return FALSE;
  }
  std::memcpy(buffer, found->second.c_str(), needed);
  *size = needed;
  return TRUE;
}

BOOL FakeHost::WriteClientHook(HCONN conn, void* buffer, uint32_t* bytes, uint32_t /*flags*/) {
  auto* host = static_cast<FakeHost*>(conn);
  std::lock_guard<std::mutex> lock(host->mutex_);
  HostCall call{HostCall::Kind::kWriteClient, 0, "", ""};
  if (*bytes > 0) call.data.assign(static_cast<const char*>(buffer), *bytes);
  // Recorded before the limit is checked, so a refused write also shows up in Calls.
  host->calls_.push_back(call);
  // The limit is compared with what was written before, so the write that crosses it still
  // succeeds whole. With a limit of 10 and writes of 8 bytes, two succeed and the third fails.
  if (*bytes > 0 && host->written_ >= host->writeLimit_) {
    *bytes = 0;
    return FALSE;
  }
  host->written_ += *bytes;
  return TRUE;
}

void FakeHost::LeaveAfter(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeLimit_ = bytes;
}

BOOL FakeHost::ReadClientHook(HCONN conn, void* buffer, uint32_t* size) {
  auto* host = static_cast<FakeHost*>(conn);
  std::lock_guard<std::mutex> lock(host->mutex_);
  host->readOffers_.push_back(*size);
  size_t left = host->body_.size() - host->readPosition_;
  // Once the body is used up, bodyEnd_ decides whether the module sees a successful read of zero
  // bytes or a failed one.
  if (left == 0) {
    *size = 0;
    return host->bodyEnd_ == BodyEnd::kZeroBytes ? TRUE : FALSE;
  }
  size_t count = std::min({left, static_cast<size_t>(*size), host->readPiece_});
  std::memcpy(buffer, host->body_.data() + host->readPosition_, count);
  host->readPosition_ += count;
  *size = static_cast<uint32_t>(count);
  return TRUE;
}

BOOL FakeHost::ServerSupportHook(HCONN conn, uint32_t request, void* buffer, uint32_t* /*size*/,
                                 void* data) {
  auto* host = static_cast<FakeHost*>(conn);
  std::lock_guard<std::mutex> lock(host->mutex_);
  HostCall call{HostCall::Kind::kOtherSupport, request, "", ""};
  // Any other request is recorded with its number only and reported as successful.
  if (request == HSE_REQ_SEND_RESPONSE_HEADER) {
    call.kind = HostCall::Kind::kResponseHeader;
    if (buffer != nullptr) call.status = static_cast<const char*>(buffer);
    if (data != nullptr) call.data = static_cast<const char*>(data);
  }
  host->calls_.push_back(call);
  return TRUE;
}

}  // namespace bramblewick::test
