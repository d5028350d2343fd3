// A test module for bramblewick-host that answers by the request's path: by default it echoes
// what the host handed it (server variables, record fields, the body read in pieces); other
// paths misbehave on purpose (two heads, no head, bad framing). If HOST_TEST_MARKER names a
// file, start, stop and slow requests are noted in it, one word a line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "extension/host_interface.h"

namespace {

// Calls of HttpExtensionProc before the current one.
std::atomic<int> calls{0};

void Mark(const char* word) {
  const char* path = std::getenv("HOST_TEST_MARKER");
  if (path == nullptr) return;
  FILE* file = std::fopen(path, "a");
  if (file == nullptr) return;
  std::fprintf(file, "%s\n", word);
  std::fclose(file);
}

// A server variable read the way a careful module does: ask for the size, then read it.
std::string Variable(EXTENSION_CONTROL_BLOCK* ecb, const char* name) {
  uint32_t size = 0;
  if (ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), nullptr, &size) || size == 0)
    return "<none>";
  std::string value(size, '\0');
  uint32_t have = size;
  if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), value.data(), &have))
    return "<failed>";
  value.resize(have - 1);
  return value;
}

void SendHead(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const char* headers) {
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>(status),
                             nullptr, const_cast<char*>(headers));
}

void Write(EXTENSION_CONTROL_BLOCK* ecb, const std::string& data) {
  uint32_t n = static_cast<uint32_t>(data.size());
  ecb->WriteClient(ecb->ConnID, const_cast<char*>(data.data()), &n, HSE_IO_SYNC);
}

// The body: what came with the head, then ReadClient in pieces of 1000 bytes.
std::string ReadBody(EXTENSION_CONTROL_BLOCK* ecb) {
  std::string body(reinterpret_cast<char*>(ecb->lpbData), ecb->cbAvailable);
  for (int round = 0; round < 1000000 && body.size() < ecb->cbTotalBytes; ++round) {
    char piece[1000];
    uint32_t n = sizeof piece;
    if (!ecb->ReadClient(ecb->ConnID, piece, &n) || n == 0) break;
    body.append(piece, n);
  }
  return body;
}

void Echo(EXTENSION_CONTROL_BLOCK* ecb, int before) {
  std::string url = Variable(ecb, "HTTP_URL");
  char small[4];
  uint32_t smallSize = sizeof small;
  BOOL smallOk =
      ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("HTTP_URL"), small, &smallSize);
  uint32_t unknownSize = 64;
  char unknown[64];
  BOOL unknownOk =
      ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("REMOTE_USER"), unknown, &unknownSize);
  uint32_t total = ecb->cbTotalBytes;
  uint32_t available = ecb->cbAvailable;
  std::string body = ReadBody(ecb);
  std::string text = "method=" + std::string(ecb->lpszMethod) + "\n";
  text += "HTTP_METHOD=" + Variable(ecb, "HTTP_METHOD") + "\n";
  text += "HTTP_URL=" + url + "\n";
  text += "HTTP_VERSION=" + Variable(ecb, "HTTP_VERSION") + "\n";
  text += "total=" + std::to_string(total) + "\n";
  text += "available=" + std::to_string(available) + "\n";
  text += "small=" + std::to_string(smallOk) + " needed=" + std::to_string(smallSize) + "\n";
  text += "unknown=" + std::to_string(unknownOk) + "\n";
  text += "calls=" + std::to_string(before) + "\n";
  text += "ALL_RAW:\n" + Variable(ecb, "ALL_RAW");
  text += "BODY " + std::to_string(body.size()) + ":\n" + body;
  std::string headers =
      "Content-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n";
  SendHead(ecb, "200 OK", headers.c_str());
  // Written in two pieces, as a relaying module does.
  Write(ecb, text.substr(0, text.size() / 2));
  Write(ecb, text.substr(text.size() / 2));
}

bool PathIs(const std::string& url, const char* path) {
  return url == path || url.rfind(std::string(path) + "?", 0) == 0;
}

}  // namespace

extern "C" BOOL GetExtensionVersion(HSE_VERSION_INFO* info) {
  info->dwExtensionVersion = (1u << 16) | 0u;
  std::snprintf(info->lpszExtensionDesc, sizeof info->lpszExtensionDesc, "%s", "echo test module");
  Mark("start");
  return TRUE;
}

extern "C" DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  int before = calls.fetch_add(1);
  std::string url = Variable(ecb, "HTTP_URL");
  if (std::strcmp(ecb->lpszMethod, "HEAD") == 0) {
    SendHead(ecb, "200 OK", "Content-Length: 5\r\n\r\n");
    Write(ecb, "hello");  // must not reach the client: HEAD has no body
  } else if (PathIs(url, "/count")) {
    std::string text = std::to_string(before);
    std::string headers = "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n";
    SendHead(ecb, "200 OK", headers.c_str());
    Write(ecb, text);
  } else if (PathIs(url, "/two-heads")) {
    SendHead(ecb, "201 Created", "Content-Length: 0\r\n\r\n");
    SendHead(ecb, "200 OK(Bramblewick)", "Content-Length: 0\r\n\r\n");
  } else if (PathIs(url, "/no-head")) {
    Write(ecb, "stray bytes");
  } else if (PathIs(url, "/empty-status")) {
    SendHead(ecb, "", "Content-Length: 4\r\n\r\n");
    Write(ecb, "junk");
  } else if (PathIs(url, "/no-length")) {
    SendHead(ecb, "200 OK", "Content-Type: text/plain\r\n\r\n");
    Write(ecb, "abc");
  } else if (PathIs(url, "/short")) {
    SendHead(ecb, "200 OK", "Content-Length: 10\r\n\r\n");
    Write(ecb, "hello");
  } else if (PathIs(url, "/long")) {
    SendHead(ecb, "200 OK", "Content-Length: 5\r\n\r\n");
    Write(ecb, "helloEXTRA");
  } else if (PathIs(url, "/chunked-done")) {
    SendHead(ecb, "200 OK", "Transfer-Encoding: chunked\r\n\r\n");
    Write(ecb, "3\r\nab");
    Write(ecb, "c\r\n0\r\n\r\n");
  } else if (PathIs(url, "/chunked-cut")) {
    SendHead(ecb, "200 OK", "Transfer-Encoding: chunked\r\n\r\n");
    Write(ecb, "3\r\nabc\r\n");
  } else if (PathIs(url, "/close")) {
    SendHead(ecb, "200 OK", "Content-Length: 2\r\nConnection: close\r\n\r\n");
    Write(ecb, "ok");
  } else if (PathIs(url, "/big")) {
    // 8 MiB (or "/big?N": N pieces) in 64 KiB pieces, each filled with its index's letter.
    constexpr size_t kPiece = 64 * 1024;
    size_t question = url.find('?');
    size_t pieces =
        question == std::string::npos ? 128 : std::strtoul(url.c_str() + question + 1, nullptr, 10);
    SendHead(ecb, "200 OK",
             ("Content-Length: " + std::to_string(kPiece * pieces) + "\r\n\r\n").c_str());
    for (size_t i = 0; i < pieces; ++i)
      Write(ecb, std::string(kPiece, static_cast<char>('a' + i % 26)));
    Mark("big written");
  } else if (PathIs(url, "/no-read")) {
    SendHead(ecb, "200 OK", "Content-Length: 0\r\n\r\n");
  } else if (PathIs(url, "/sleep")) {
    Mark("sleeping");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Echo(ecb, before);
  } else {
    Echo(ecb, before);
  }
  return HSE_STATUS_SUCCESS;
}

extern "C" BOOL TerminateExtension(DWORD) {
  Mark("terminate");
  return TRUE;
}
