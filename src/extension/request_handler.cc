// The request handler behind HttpExtensionProc: refuses LOCK, spools the request body to a file,
// takes a write's path locks, relays the request to the primary and hands its answer to the
// client. A write is captured (queued, or committed to the journal) where the primary's head is
// complete and nothing has gone to the client, its locks released there, and its outcome sent
// in a second, short response head at the end. With a journal the write is appended as
// pending before the relay (a journal that cannot be written answers 503 and the primary never
// sees the write) and marked with the primary's outcome at that point. The spool file is deleted
// at the end unless a queued record or the journal has taken it over. A body that cannot be
// spooled gets 507 and nothing goes to the primary. With locks relayed, LOCK goes to the primary
// like a write, and one that created a file is captured as the empty PUT it amounts to.
#include "extension/request_handler.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "extension/capture.h"
#include "extension/lock_capture.h"
#include "extension/module_context.h"
#include "extension/path_locks.h"
#include "extension/spool.h"
#include "platform/clock.h"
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
// Length of a GUID's text form without the terminator, and the digits a spool name keeps.
constexpr size_t kGuidTextLength = kGuidTextCapacity - 1;
constexpr uint32_t kSpoolNameDigits = kSpoolNameCapacity - 1;

constexpr char kLockRefused[] = "501 Not Implemented(Bramblewick)";

static_assert(sizeof(RequestRecord::spoolPath) == kPathCapacity);

// Room first offered for a server variable; a longer one is asked for again at the size the
// host names.
constexpr uint32_t kFirstVariableOffer = 2048;

// Reads one server variable whole into *value: first into kFirstVariableOffer bytes on the
// stack, so that a short one costs no allocation, then once more at the size the host says it
// needs, up to kRequestTextLimit. False when the host has no such variable or it is longer;
// *value is then empty.
bool ReadServerVariable(EXTENSION_CONTROL_BLOCK* ecb, const char* name, std::string* value) {
  char nameCopy[32];
  int written = std::snprintf(nameCopy, sizeof nameCopy, "%s", name);
  if (written < 0 || static_cast<size_t>(written) >= sizeof nameCopy) return false;
  char first[kFirstVariableOffer];
  uint32_t size = sizeof first;
  // The host terminates the text; the bound keeps a faulty host from running reads past it.
  if (ecb->GetServerVariable(ecb->ConnID, nameCopy, first, &size)) {
    value->assign(first, strnlen(first, sizeof first));
    return true;
  }
  if (size > sizeof first && size <= kRequestTextLimit) {
    const uint32_t offer = size;
    value->assign(offer, '\0');
    if (ecb->GetServerVariable(ecb->ConnID, nameCopy, value->data(), &size)) {
      value->resize(strnlen(value->data(), offer));
      return true;
    }
  }
  value->clear();
  return false;
}

// Reads the four server variables the relay and the capture need into the request's text
// fields, once per request. False at the first that is missing or too long.
bool ReadServerVariables(EXTENSION_CONTROL_BLOCK* ecb, RequestRecord* request) {
  return ReadServerVariable(ecb, "HTTP_METHOD", &request->method) &&
         ReadServerVariable(ecb, "HTTP_URL", &request->url) &&
         ReadServerVariable(ecb, "HTTP_VERSION", &request->version) &&
         ReadServerVariable(ecb, "ALL_RAW", &request->rawHeaders);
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

// Answers 507 for a body that could not be spooled, before anything reaches the primary: one
// report line (rate-limited) names the folder and the cause, and a counter counts it.
void RefuseForStorage(ModuleContext* context, EXTENSION_CONTROL_BLOCK* ecb, const char* directory,
                      const ErrorText& cause) {
  if (context != nullptr) {
    if (context->metrics != nullptr)
      context->metrics->refusedNoStorage.fetch_add(1, std::memory_order_relaxed);
    if (context->spoolReports.Allow(WallClockMs())) {
      Report(context->diagnostics, "spool folder %s cannot take a request body: %s",
             directory[0] != '\0' ? directory : SystemTempDirectory(), cause.text);
    }
  }
  SendOwnResponseHead(ecb, kInsufficientStorage);
}

// What the handler knows of one request while it serves it.
struct RequestState {
  ModuleContext* context = nullptr;  // may be null: no servers, no queue
  EXTENSION_CONTROL_BLOCK* ecb = nullptr;
  RequestRecord request;               // method, URL, version and raw headers once read
  bool variablesRead = false;          // the four server variables were read whole
  bool bodyComplete = true;            // the whole announced body is in the spool file
  uint64_t bodyLength = 0;             // bytes in the spool file
  char spoolPath[kPathCapacity] = {};  // empty when there is no spool file (any more)
  bool isWrite = false;                // locked, and captured for the mirrors
  bool isLock = false;                 // a LOCK relayed to the primary: locked like a PUT
  PathLockHold locks;                  // a write's path locks, until its capture
  bool captured = false;               // CaptureOnce has run
  const char* outcome = nullptr;       // a write's capture outcome head, if it has one
  bool lockStoreDown = false;          // the locks were refused: their database is out of reach
  AheadCapture ahead;                  // journal mode: the write appended before the relay
};

// The one capture point of a write, reached once its outcome at the primary is known and
// before anything of the primary's answer goes to the client. The write's locks go right
// after: a conflicting write reaches the primary only once this one is queued or committed.
// A LOCK is captured only when it created a file, as the empty PUT it amounts to; and with
// locks relayed, a write the primary refused for a lock is not captured, since the replays
// leave the lock out and a mirror would apply it.
void CaptureOnce(RequestState* state, PrimaryOutcome outcome, int32_t status) {
  if (!state->isWrite || state->captured) return;
  state->captured = true;
  ModuleContext* context = state->context;
  if (state->isLock) {
    // A LOCK is never appended ahead: only its answer says whether it amounts to a PUT.
    RequestRecord put;
    if (outcome == PrimaryOutcome::kAnswered && state->variablesRead &&
        LockCreatedFileAsPut(state->request, status, &put)) {
      // The LOCK's body (its lockinfo document) has gone to the primary; the PUT has none.
      if (state->spoolPath[0] != '\0') DeleteFile(state->spoolPath);
      state->spoolPath[0] = '\0';
      state->outcome = CaptureWrite(context, put, outcome, status, true, true, state->spoolPath);
    }
  } else if (state->ahead.sequence == 0 && outcome == PrimaryOutcome::kAnswered &&
             context != nullptr && context->settings.locksRelay && RefusedForLock(status)) {
    if (context->metrics != nullptr) {
      context->metrics->notReplayedPrimaryStatus.fetch_add(1, std::memory_order_relaxed);
    }
    state->outcome = kNotReplayed;
  } else {
    // A write appended ahead is marked here: a 412 or 423 retires it like any other refusal.
    state->outcome = CaptureWrite(context, state->request, outcome, status, state->variablesRead,
                                  state->bodyComplete, state->spoolPath, state->ahead);
  }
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
  int written =
      std::snprintf(line, sizeof line, "primary %s gave no answer to %s %s: %s%s", primaryEntry,
                    state->request.method.c_str(), state->request.url.c_str(),
                    cause.text[0] != '\0' ? cause.text : "no answer",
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
  ExchangeRequest exchange{request.method.c_str(), request.url.c_str(), request.version.c_str(),
                           request.rawHeaders.c_str(), bodyFile};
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

// Notes why a write's path locks were not had. The journal database out of reach: the write
// goes nowhere, and is worth trying again.
void NoteLocksRefused(RequestState* state) {
  ModuleContext* context = state->context;
  if (context->pathLocks->StoreUnavailable()) {
    state->lockStoreDown = true;
    return;
  }
  char line[kErrorTextCapacity];
  int written =
      std::snprintf(line, sizeof line, "%s %s waited %d ms for a conflicting write and was refused",
                    state->request.method.c_str(), state->request.url.c_str(), context->lockWaitMs);
  if (written >= 0) ReportLimited(context, line);
}

// Takes the path locks of a write whose request was read. False when they could not be had in
// time: the write is then answered kLocksTimedOut and goes nowhere.
bool TakePathLocks(RequestState* state) {
  ModuleContext* context = state->context;
  if (!state->isWrite || !state->variablesRead || context == nullptr ||
      context->pathLocks == nullptr) {
    return true;
  }
  // A LOCK may create the file it names: it is locked as the PUT it may amount to. Any other
  // write is appended next, which may carry the locks.
  PathLockSet locks = LockSetFor(state->isLock ? "PUT" : state->ecb->lpszMethod,
                                 state->request.url.c_str(), state->request.rawHeaders.c_str());
  uint64_t ticket = state->isLock
                        ? context->pathLocks->Acquire(locks, context->lockWaitMs)
                        : context->pathLocks->AcquireWithAppend(locks, context->lockWaitMs);
  if (ticket == 0) {
    NoteLocksRefused(state);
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
  bool isLock = EqualsIgnoringCase(ecb->lpszMethod, "LOCK");
  if (isLock && (context == nullptr || !context->settings.locksRelay)) {
    SendOwnResponseHead(ecb, kLockRefused);
    return HSE_STATUS_SUCCESS;
  }
  const char* spoolDirectory = context != nullptr ? context->settings.spoolDirectory : "";
  const char* primaryEntry = context != nullptr ? context->settings.servers[0] : "";

  RequestState state;
  state.context = context;
  state.ecb = ecb;
  state.isLock = isLock;
  state.isWrite = isLock || IsWriteMethod(ecb->lpszMethod);
  if (ecb->cbTotalBytes != 0) {
    char spoolName[kSpoolNameCapacity] = {};
    if (MakeSpoolName(spoolName) >= 0) BuildSpoolPath(spoolDirectory, spoolName, state.spoolPath);
    ErrorText cause;
    SpoolOutcome spooled = SpoolBody(ecb, state.spoolPath, &state.bodyLength, &cause);
    if (spooled == SpoolOutcome::kNoStorage) {
      RefuseForStorage(context, ecb, spoolDirectory, cause);
      return HSE_STATUS_SUCCESS;
    }
    state.bodyComplete = spooled == SpoolOutcome::kComplete;
  }

  state.variablesRead = ReadServerVariables(ecb, &state.request);
  // The spooled body goes on with its length taken from the file: beyond 32 bits too, and the
  // same for the primary and every replay.
  if (state.variablesRead && ecb->cbTotalBytes != 0 && state.bodyComplete)
    SetContentLength(&state.request.rawHeaders, state.bodyLength);
  // The write's path locks, then (journal mode) its append ahead of the primary, which may carry
  // them; a write whose locks were not all had goes nowhere.
  bool locksHeld = TakePathLocks(&state);
  bool journaled = true;
  if (locksHeld) {
    if (state.isWrite && !state.isLock) {
      journaled = CaptureAhead(context, state.request, state.variablesRead, state.bodyComplete,
                               state.spoolPath, &state.locks, &state.ahead);
      locksHeld = !state.ahead.locksRefused;
    }
    if (locksHeld && journaled) locksHeld = state.locks.Confirm();
    if (!locksHeld) NoteLocksRefused(&state);
  }
  if (!locksHeld) {
    SendOwnResponseHead(ecb, kLocksTimedOut, state.lockStoreDown ? "Retry-After: 5\r\n" : "");
  } else if (!journaled) {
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
