// A fake extension host for one request: it builds an EXTENSION_CONTROL_BLOCK from a method,
// server variables and a body, hands out the body in pieces through ReadClient, and records
// every response head and client write the module makes, in order. Tests serve the request with
// Run(context) and then look at Calls().
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "extension/host_interface.h"
#include "extension/module_context.h"

namespace bramblewick::test {

// One callback the module made, in call order.
struct HostCall {
  enum class Kind { kResponseHeader, kWriteClient, kOtherSupport };
  Kind kind;
  uint32_t request = 0;  // ServerSupportFunction's request code (kResponseHeader: 3)
  std::string status;    // kResponseHeader: the status text
  std::string data;      // kResponseHeader: the header block; kWriteClient: the bytes written
};

class FakeHost {
 public:
  // What ReadClient does once the body bytes are used up while the module still asks for more
  // (the announced size is larger than the body): report TRUE with 0 bytes, or FALSE.
  enum class BodyEnd { kZeroBytes, kFailure };

  // A request with this method (lpszMethod and HTTP_METHOD) and body. `withHead` bytes of the
  // body arrive with the request (cbAvailable/lpbData; all of it by default); the rest comes
  // through ReadClient. cbTotalBytes is the body's size. Default server variables: HTTP_URL
  // "/dav/file.txt", HTTP_VERSION "HTTP/1.1", ALL_RAW "Host: localhost\r\n" plus a
  // "Content-Length: <size>\r\n" line when the body is not empty.
  explicit FakeHost(const std::string& method, const std::string& body = "",
                    size_t withHead = SIZE_MAX);
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Sets or removes a server variable. A removed one makes GetServerVariable return FALSE.
  void SetVariable(const std::string& name, const std::string& value);
  void RemoveVariable(const std::string& name);
  // Announces `total` body bytes in cbTotalBytes instead of the body's size. With more than the
  // body holds, ReadClient ends as `end` says once the body is used up.
  void Announce(uint32_t total, BodyEnd end = BodyEnd::kZeroBytes);
  // ReadClient delivers at most this many bytes per call (default: as many as offered).
  void SetReadPiece(size_t maxBytes);
  // The client leaves once it has taken `bytes` body bytes: every later WriteClient with bytes
  // fails (FALSE, nothing taken) and is still recorded.
  void LeaveAfter(size_t bytes);

  // The control block handed to the module; ConnID identifies this host.
  EXTENSION_CONTROL_BLOCK* Ecb() { return &ecb_; }
  // Serves Ecb() against the context (HttpExtensionProc's body) and returns the result.
  DWORD Run(ModuleContext* context);

  // Every ServerSupportFunction and WriteClient call so far, in order.
  std::vector<HostCall> Calls() const;
  // The room offered by each ReadClient call, in order.
  std::vector<uint32_t> ReadOffers() const;

 private:
  static BOOL GetServerVariableHook(HCONN conn, char* name, void* buffer, uint32_t* size);
  static BOOL WriteClientHook(HCONN conn, void* buffer, uint32_t* bytes, uint32_t flags);
  static BOOL ReadClientHook(HCONN conn, void* buffer, uint32_t* size);
  static BOOL ServerSupportHook(HCONN conn, uint32_t request, void* buffer, uint32_t* size,
                                void* data);

  mutable std::mutex mutex_;
  EXTENSION_CONTROL_BLOCK ecb_{};
  std::string method_;
  std::string body_;
  size_t readPosition_ = 0;  // body_[0, readPosition_) has been handed to the module
  size_t readPiece_ = SIZE_MAX;
  BodyEnd bodyEnd_ = BodyEnd::kZeroBytes;
  size_t writeLimit_ = SIZE_MAX;  // body bytes the client takes before it leaves
  size_t written_ = 0;            // body bytes taken so far
  std::map<std::string, std::string> variables_;
  std::vector<HostCall> calls_;
  std::vector<uint32_t> readOffers_;
};

}  // namespace bramblewick::test
