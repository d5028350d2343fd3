// The request handler behind HttpExtensionProc: refuses LOCK, spools the request body to a file,
// takes a write's path locks, relays the request to the primary and hands its answer to the
// client. A write is captured (queued, or committed to the journal) where the primary's head is
// complete and nothing has gone to the client, its locks released there, and its outcome sent
// in a second, short response head at the end. With a journal the write is appended as
// pending before the relay (a journal that cannot be written answers 503 and the primary never
// sees the write) and marked with the primary's outcome at that point. The spool file is deleted
// at the end unless a queued record or the journal has taken it over.
#include "extension/request_handler.h"

#include <cstdio>
#include <cstring>

#include "extension/capture.h"
#include "extension/module_context.h"
#include "extension/path_locks.h"
#include "platform/files.h"
#include "platform/guid.h"
#include "platform/text.h"
#include "settings/settings.h"
#include "upstream/connection_pool.h"
#include "upstream/upstream.h"

namespace bramblewick {

namespace {

// Room for the header block of the module's own responses.
constexpr size_t kResponseHeadCapacity = 8192;
// Most body bytes asked of the host per ReadClient call.
constexpr uint32_t kReadChunkCapacity = 32768;
// Length of a GUID's text form without the terminator, and the digits a spool name keeps.
constexpr size_t kGuidTextLength = kGuidTextCapacity - 1;
constexpr uint32_t kSpoolNameDigits = kSpoolNameCapacity - 1;

constexpr char kLockRefused[] = "501 Not Implemented(Bramblewick)";

static_assert(sizeof(RequestRecord::spoolPath) == kPathCapacity);

// Reads one server variable into a buffer of `capacity` bytes. False when the host has no such
// variable or it does not fit; the buffer then holds an empty text.
bool ReadServerVariable(EXTENSION_CONTROL_BLOCK* ecb, const char* name, char* buffer,
                        uint32_t capacity) {
  char nameCopy[32];
  int written = std::snprintf(nameCopy, sizeof nameCopy, "%s", name);
  if (written < 0 || static_cast<size_t>(written) >= sizeof nameCopy) return false;
  uint32_t size = capacity;
  if (!ecb->GetServerVariable(ecb->ConnID, nameCopy, buffer, &size)) {
    buffer[0] = '\0';
    return false;
  }
  // The host terminates the text; this only keeps a faulty host from running reads past it.
  buffer[capacity - 1] = '\0';
  return true;
}

// Reads the four server variables the relay and the capture need into the request's text
// fields, once per request; the sizes offered are the record's fields. False at the first that
// is missing or does not fit.
bool ReadServerVariables(EXTENSION_CONTROL_BLOCK* ecb, RequestRecord* request) {
  return ReadServerVariable(ecb, "HTTP_METHOD", request->method, sizeof request->method) &&
         ReadServerVariable(ecb, "HTTP_URL", request->url, sizeof request->url) &&
         ReadServerVariable(ecb, "HTTP_VERSION", request->version, sizeof request->version) &&
         ReadServerVariable(ecb, "ALL_RAW", request->rawHeaders, sizeof request->rawHeaders);
}

// Sends one of the module's own response heads: the status text, `extraFields` (whole field
// lines, each ending in CR LF) and "Content-Length: 0".
void SendOwnResponseHead(EXTENSION_CONTROL_BLOCK* ecb, const char* statusText,
                         const char* extraFields = "") {
  char head[kResponseHeadCapacity];
  int first = std::snprintf(head, sizeof head, "%sContent-Length: 0\r\n", extraFields);
  if (first < 0 || static_cast<size_t>(first) >= sizeof head) return;
  int second = std::snprintf(head + first, sizeof head - first, "%s", "\r\n");
  if (second < 0 || static_cast<size_t>(second) >= sizeof head - first) return;
  char status[64];
  std::snprintf(status, sizeof status, "%s", statusText);
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, nullptr, head);
}

// Writes the request body to a new spool file at spoolPath: the bytes that came with the
// request, then the rest from ReadClient. Returns true only when the whole announced body is
// in the file. An empty spoolPath, or a file that cannot be created, gives false and no file.
bool SpoolBody(EXTENSION_CONTROL_BLOCK* ecb, const char* spoolPath) {
  if (spoolPath[0] == '\0') return false;
  FILE* file = CreatePrivateFile(spoolPath);
  if (file == nullptr) return false;

  uint32_t remaining = ecb->cbTotalBytes;
  // A host never gives more bytes with the head than it announces; should one, only the
  // announced bytes are kept.
  uint32_t first = ecb->cbAvailable < remaining ? ecb->cbAvailable : remaining;
  bool writeFailed = false;
  if (first > 0 && std::fwrite(ecb->lpbData, 1, first, file) != first) writeFailed = true;
  if (!writeFailed) {
    remaining -= first;
    uint8_t chunk[kReadChunkCapacity];
    while (remaining != 0) {
      uint32_t size = kReadChunkCapacity;
      if (!ecb->ReadClient(ecb->ConnID, chunk, &size)) break;
      // Zero bytes before the body is complete means the client has gone: more will not come.
      if (size == 0 || size > kReadChunkCapacity || size > remaining) break;
      if (std::fwrite(chunk, 1, size, file) != size) break;
      remaining -= size;
    }
  }
  // A body that cannot be flushed to the file is not whole either.
  bool closed = std::fclose(file) == 0;
  return !writeFailed && remaining == 0 && closed;
}

// What the handler knows of one request while it serves it.
struct RequestState {
  ModuleContext* context = nullptr;  // may be null: no servers, no queue
  EXTENSION_CONTROL_BLOCK* ecb = nullptr;
  RequestRecord request;               // method, URL, version and raw headers once read
  bool variablesRead = false;          // the four server variables were read whole
  bool bodyComplete = true;            // the whole announced body is in the spool file
  char spoolPath[kPathCapacity] = {};  // empty when there is no spool file (any more)
  bool isWrite = false;                // captured for the mirrors
  PathLockHold locks;                  // a write's path locks, until its capture
  AheadCapture ahead;                  // journal mode: the write appended before the relay
  const char* outcome = nullptr;       // a write's capture outcome, once captured
};

// The one capture point of a write, reached once its outcome at the primary is known and
// before anything of the primary's answer goes to the client. The write's locks go right
// after: a conflicting write reaches the primary only once this one is queued or committed.
void CaptureOnce(RequestState* state, PrimaryOutcome outcome, int32_t status) {
  if (!state->isWrite || state->outcome != nullptr) return;
  state->outcome =
      CaptureWrite(state->context, state->request, outcome, status, state->variablesRead,
                   state->bodyComplete, state->spoolPath, state->ahead);
  state->locks.Release();
}

// Says on standard error why a request failed, at most once per period (the context's
// limiter), with how many such lines were held back since the last.
void ReportLimited(ModuleContext* context, const char* line) {
  uint64_t heldBack = 0;
  if (context == nullptr || !context->primaryFailures.Allow(&heldBack)) return;
  if (heldBack == 0) {
    Report(context->diagnostics, "%s", line);
  } else {
    Report(context->diagnostics, "%s (%llu more held back)", line,
           static_cast<unsigned long long>(heldBack));
  }
}

// The primary gave a request no usable answer: the client gets 502.
void ReportPrimaryFailure(RequestState* state, const char* primaryEntry, const ErrorText& cause,
                          bool outcomeUnknown) {
  // A long URL cuts the line short: it is read by people, never parsed.
  char line[kErrorTextCapacity];
  int written = std::snprintf(
      line, sizeof line, "primary %s gave no answer to %s %s: %s%s", primaryEntry,
      state->request.method, state->request.url, cause.text[0] != '\0' ? cause.text : "no answer",
      outcomeUnknown ? "; the write may have been applied and is not replayed" : "");
  if (written >= 0) ReportLimited(state->context, line);
}

// The relay's side of one exchange with the primary: the client's connection.
struct PrimaryRelay {
  RequestState* state;
  const UpstreamEndpoint* primary;
  bool headSent = false;
  bool bodyWritten = false;  // at least one body piece went to WriteClient
};

bool SendPrimaryHead(void* user, const RelayHead& head) {
  PrimaryRelay* relay = static_cast<PrimaryRelay*>(user);
  EXTENSION_CONTROL_BLOCK* ecb = relay->state->ecb;
  // Captured here only when the relay is done with the spool file: a queued record's file is
  // the worker's. A head that came before the whole request went out is captured at the end of
  // the exchange instead, with the locks still held.
  if (relay->primary->requestSent) {
    CaptureOnce(relay->state, PrimaryOutcome::kAnswered, head.status);
  }
  // The host reads both texts up to their terminators; copies keep the exchange's own intact.
  char statusText[sizeof head.statusText];
  std::snprintf(statusText, sizeof statusText, "%s", head.statusText);
  char headerBlock[sizeof head.headerBlock];
  std::snprintf(headerBlock, sizeof headerBlock, "%s", head.headerBlock);
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, statusText, nullptr,
                             headerBlock);
  relay->headSent = true;
  return true;
}

// One piece of the primary's body to the client. False when the client took less, or is gone.
bool WritePrimaryBody(void* user, const uint8_t* bytes, size_t count) {
  PrimaryRelay* relay = static_cast<PrimaryRelay*>(user);
  EXTENSION_CONTROL_BLOCK* ecb = relay->state->ecb;
  relay->bodyWritten = true;
  uint32_t length = static_cast<uint32_t>(count);
  return ecb->WriteClient(ecb->ConnID, const_cast<uint8_t*>(bytes), &length, HSE_IO_SYNC) &&
         length == count;
}

// Relays the request to the primary (the server-list entry `primaryEntry`) and streams its
// answer to the client: the status text and header block as one response head once the head
// is complete, then the body in pieces of at most kBodyPieceCapacity bytes as they arrive, or
// one write of 0 bytes when there is none. A client that takes no more ends the exchange. When
// the primary gives no usable answer the head is empty and the host answers 502; when the
// server variables could not be read the client is sent nothing. A write is captured once
// its outcome is known.
void RelayToPrimary(RequestState* state, const char* primaryEntry) {
  EXTENSION_CONTROL_BLOCK* ecb = state->ecb;
  const RequestRecord& request = state->request;
  if (!state->variablesRead) {
    CaptureOnce(state, PrimaryOutcome::kNotReached, 0);
    return;
  }
  ConnectionPool* pool = state->context != nullptr ? state->context->pool.get() : nullptr;
  FILE* bodyFile = state->spoolPath[0] != '\0' ? std::fopen(state->spoolPath, "rb") : nullptr;
  UpstreamEndpoint primary;
  PrimaryRelay relay{state, &primary};
  ResponseSink sink;
  sink.head = SendPrimaryHead;
  sink.body = WritePrimaryBody;
  sink.user = &relay;
  ExchangeRequest exchange{request.method, request.url, request.version, request.rawHeaders,
                           bodyFile};
  int32_t status = 0;
  ErrorText cause;
  PooledExchange(pool, primaryEntry, exchange, &sink, nullptr, &primary, &status, &cause);
  if (bodyFile != nullptr) std::fclose(bodyFile);

  if (!relay.headSent) {
    // Sent, whole or in part, and nothing came back: the primary may have applied it.
    bool unknown = primary.requestStarted && !primary.answerStarted;
    PrimaryOutcome outcome = primary.answerStarted ? PrimaryOutcome::kAnswered
                             : unknown             ? PrimaryOutcome::kUnknown
                                                   : PrimaryOutcome::kNotReached;
    CaptureOnce(state, outcome, 0);
    ReportPrimaryFailure(state, primaryEntry, cause, unknown && state->isWrite);
    char empty[1] = {};
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, empty, nullptr, empty);
  }
  // The head came before the whole request had gone out: captured now the file is closed.
  CaptureOnce(state, PrimaryOutcome::kAnswered, status);
  if (!relay.bodyWritten) {
    uint32_t length = 0;
    ecb->WriteClient(ecb->ConnID, nullptr, &length, HSE_IO_SYNC);
  }
}

// Takes the path locks of a write whose request was read. False when they could not be had in
// time: the write is then answered kLocksTimedOut and goes nowhere.
bool TakePathLocks(RequestState* state) {
  ModuleContext* context = state->context;
  if (!state->isWrite || !state->variablesRead || context == nullptr ||
      context->pathLocks == nullptr) {
    return true;
  }
  PathLockSet locks =
      LockSetFor(state->ecb->lpszMethod, state->request.url, state->request.rawHeaders);
  uint64_t ticket = context->pathLocks->Acquire(locks, context->lockWaitMs);
  if (ticket == 0) {
    char line[kErrorTextCapacity];
    int written = std::snprintf(line, sizeof line,
                                "%s %s waited %d ms for a conflicting write and was refused",
                                state->request.method, state->request.url, context->lockWaitMs);
    if (written >= 0) ReportLimited(context, line);
    return false;
  }
  state->locks.Hold(context->pathLocks.get(), ticket);
  return true;
}

}  // namespace

HResult SpoolNameFromGuidText(const char* guidText, char (&name)[kSpoolNameCapacity]) {
  size_t length = 0;
  while (length < kGuidTextLength && guidText[length] != '\0') ++length;
  size_t p = 1;
  uint32_t n = 0;
  while (p < length && n < kSpoolNameDigits) {
    name[n++] = guidText[p++];
    while (p < length && (guidText[p] == '{' || guidText[p] == '-' || guidText[p] == '}')) ++p;
  }
  name[n] = '\0';
  return n == kSpoolNameDigits && p == kGuidTextLength ? kSOk : kEFail;
}

HResult MakeSpoolName(char (&name)[kSpoolNameCapacity]) {
  Guid guid;
  int32_t created = CreateGuid(&guid);
  if (created < 0) return created;
  char text[kGuidTextCapacity];
  if (GuidToText(guid, text, sizeof text) == 0) return kEFail;
  return SpoolNameFromGuidText(text, name);
}

bool BuildSpoolPath(const char* directory, const char* name, char (&path)[kPathCapacity]) {
  if (directory[0] == '\0') directory = SystemTempDirectory();
  int written = std::snprintf(path, sizeof path, "%s/%s", directory, name);
  if (written < 0 || static_cast<size_t>(written) >= sizeof path) {
    path[0] = '\0';
    return false;
  }
  return true;
}

DWORD HandleRequest(ModuleContext* context, EXTENSION_CONTROL_BLOCK* ecb) {
  if (EqualsIgnoringCase(ecb->lpszMethod, "LOCK")) {
    SendOwnResponseHead(ecb, kLockRefused);
    return HSE_STATUS_SUCCESS;
  }
  const char* spoolDirectory = context != nullptr ? context->settings.spoolDirectory : "";
  const char* primaryEntry = context != nullptr ? context->settings.servers[0] : "";

  RequestState state;
  state.context = context;
  state.ecb = ecb;
  state.isWrite = IsWriteMethod(ecb->lpszMethod);
  if (ecb->cbTotalBytes != 0) {
    char spoolName[kSpoolNameCapacity] = {};
    if (MakeSpoolName(spoolName) >= 0) BuildSpoolPath(spoolDirectory, spoolName, state.spoolPath);
    state.bodyComplete = SpoolBody(ecb, state.spoolPath);
  }

  state.variablesRead = ReadServerVariables(ecb, &state.request);
  if (!TakePathLocks(&state)) {
    SendOwnResponseHead(ecb, kLocksTimedOut);
  } else if (state.isWrite && !CaptureAhead(context, state.request, state.variablesRead,
                                            state.bodyComplete, state.spoolPath, &state.ahead)) {
    state.locks.Release();
    char retryAfter[32];
    std::snprintf(retryAfter, sizeof retryAfter, "Retry-After: %d\r\n", kJournalRetryAfterSeconds);
    SendOwnResponseHead(ecb, kJournalUnwritable, retryAfter);
  } else {
    if (primaryEntry[0] != '\0') {
      RelayToPrimary(&state, primaryEntry);
    } else {
      CaptureOnce(&state, PrimaryOutcome::kNotReached, 0);
    }
    if (state.outcome != nullptr) SendOwnResponseHead(ecb, state.outcome);
  }
  if (state.spoolPath[0] != '\0') DeleteFile(state.spoolPath);
  return HSE_STATUS_SUCCESS;
}

}  // namespace bramblewick
