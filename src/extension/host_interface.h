// The records and callbacks that a host and an extension module exchange. Both sides are built
// from these declarations, so their binary layout is fixed here with fixed-width types; the
// static_asserts hold it for the 64-bit Linux ABI.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef void* HCONN;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

enum : uint32_t {
  HSE_STATUS_SUCCESS = 1,
  HSE_IO_SYNC = 1,
  HSE_REQ_SEND_RESPONSE_HEADER = 3,
};

// cbTotalBytes of a body of 0xFFFFFFFF bytes or more: its length is not announced, and the
// module calls ReadClient until it gives 0 bytes.
constexpr uint32_t kBodyLengthUnannounced = 0xFFFFFFFFu;

// Capacity of lpszExtensionDesc, terminator included.
constexpr size_t HSE_MAX_EXT_DLL_NAME_LEN = 256;

struct HSE_VERSION_INFO {
  uint32_t dwExtensionVersion;  // major version in the high 16 bits, minor in the low 16
  char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
};

// The host's callbacks, each taking the request's ConnID back.
typedef BOOL (*GetServerVariableFn)(HCONN conn, char* name, void* buffer, uint32_t* size);
typedef BOOL (*WriteClientFn)(HCONN conn, void* buffer, uint32_t* bytes, uint32_t flags);
typedef BOOL (*ReadClientFn)(HCONN conn, void* buffer, uint32_t* size);
typedef BOOL (*ServerSupportFunctionFn)(HCONN conn, uint32_t request, void* buffer, uint32_t* size,
                                        void* data);

// One request, filled by the host and passed to HttpExtensionProc. The callbacks are the
// host's; each takes ConnID back.
//   cbTotalBytes: the body's length, or kBodyLengthUnannounced for 0xFFFFFFFF bytes or more;
//     cbAvailable of them are at lpbData, the rest come through ReadClient.
//   GetServerVariable: TRUE and the terminated text when it fits in *size bytes; otherwise FALSE,
//     with *size set to the bytes needed when the name is known.
//   WriteClient: writes *bytes bytes before returning (flags HSE_IO_SYNC).
//   ReadClient: blocks for further body bytes; TRUE with *size = count read (0 at the body's
//     end or when the client has gone), FALSE on failure.
//   ServerSupportFunction(HSE_REQ_SEND_RESPONSE_HEADER): buffer is the status text, size null,
//     data the header block ending with the empty line.
struct EXTENSION_CONTROL_BLOCK {
  uint32_t cbSize;
  uint32_t dwVersion;
  HCONN ConnID;
  uint32_t dwHttpStatusCode;
  char lpszLogData[80];
  char* lpszMethod;
  char* lpszQueryString;
  char* lpszPathInfo;
  char* lpszPathTranslated;
  uint32_t cbTotalBytes;
  uint32_t cbAvailable;
  uint8_t* lpbData;
  char* lpszContentType;
  GetServerVariableFn GetServerVariable;
  WriteClientFn WriteClient;
  ReadClientFn ReadClient;
  ServerSupportFunctionFn ServerSupportFunction;
};

static_assert(sizeof(HSE_VERSION_INFO) == 260);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, ConnID) == 8);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszLogData) == 20);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpszMethod) == 104);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, cbTotalBytes) == 136);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, lpbData) == 144);
static_assert(offsetof(EXTENSION_CONTROL_BLOCK, GetServerVariable) == 160);
static_assert(sizeof(EXTENSION_CONTROL_BLOCK) == 192);

// bramblewick-host's own ServerSupportFunction request, outside the numbers of the standard
// ones: buffer is a BRAMBLEWICK_PARKING whose cbSize the caller set. TRUE, with the rest filled
// in, when the host runs this call on a fiber that may park; FALSE from any other host, and from
// this one when the call runs on a thread of its own.
constexpr uint32_t HSE_REQ_BRAMBLEWICK_PARKING = 0x42570001u;

// What a host that runs module calls on fibers offers them.
//   waitSocket: parks the calling fiber until socket is ready for events (POLLIN, POLLOUT) or
//     timeoutMs passes (negative: no limit): 1 ready, 0 timed out, -1 when the caller is not on
//     one of the host's fibers and must wait in the kernel itself. events may also carry
//     BRAMBLEWICK_WAIT_NEW_SOCKET: the socket is new, never waited on before. Valid on the
//     calling thread for the module's life; any call on that thread may use it.
//   runBlocking: runs call(argument) on a thread where waiting in the kernel holds up nobody
//     else (file writes, locks, the journal), parks the fiber until it returns and gives its
//     result. The call's ConnID and callbacks stay usable there.
constexpr int BRAMBLEWICK_WAIT_NEW_SOCKET = 0x10000;
struct BRAMBLEWICK_PARKING {
  uint32_t cbSize;
  void* host;
  int (*waitSocket)(void* host, int socket, int events, int timeoutMs);
  DWORD (*runBlocking)(void* host, DWORD (*call)(void* argument), void* argument);
};

// The module's exports, looked up by these names.
typedef BOOL (*GetExtensionVersionFn)(HSE_VERSION_INFO* info);
typedef DWORD (*HttpExtensionProcFn)(EXTENSION_CONTROL_BLOCK* ecb);
typedef BOOL (*TerminateExtensionFn)(DWORD flags);

}  // extern "C"
