// The request handler behind HttpExtensionProc: refuses LOCK, spools the request body to a file,
// relays the request to the primary and hands its answer to the client, then captures write
// requests into the replication queue (in journal mode: into the journal, at the point where the
// primary's head is complete and nothing has gone to the client) and reports the outcome in a
// second, short response head. A body that cannot be spooled gets 507 and nothing goes to the
// primary. The spool file is deleted at the end unless a queued record or the journal has taken
// it over.
#include "extension/request_handler.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "extension/journal_capture.h"
#include "extension/module_context.h"
#include "extension/spool.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/guid.h"
#include "platform/text.h"
#include "replication/replication_queue.h"
#include "settings/settings.h"
#include "upstream/upstream.h"

namespace bramblewick {

namespace {

// Room for the header block of the module's own responses.
constexpr size_t kResponseHeadCapacity = 8192;
// Length of a GUID's text form without the terminator, and the digits a spool name keeps.
constexpr size_t kGuidTextLength = kGuidTextCapacity - 1;
constexpr uint32_t kSpoolNameDigits = kSpoolNameCapacity - 1;

constexpr char kLockRefused[] = "501 Not Implemented(Bramblewick)";

// The methods whose requests are captured for the mirrors, in the order they are compared.
constexpr const char* kWriteMethods[] = {"PUT",       "MOVE",  "COPY",  "DELETE",
                                         "PROPPATCH", "MKCOL", "MKCOPY"};

static_assert(sizeof(RequestRecord::spoolPath) == kPathCapacity);

bool IsWriteMethod(const char* method) {
  for (const char* writeMethod : kWriteMethods) {
    if (EqualsIgnoringCase(method, writeMethod)) return true;
  }
  return false;
}

// Room first offered for a server variable; a longer one is asked for again at the size the
// host names.
constexpr uint32_t kFirstVariableOffer = 2048;

// Reads one server variable whole into *value: first into kFirstVariableOffer bytes, then once
// more at the size the host says it needs, up to kRequestTextLimit. False when the host has no
// such variable or it is longer; *value is then empty.
bool ReadServerVariable(EXTENSION_CONTROL_BLOCK* ecb, const char* name, std::string* value) {
  char nameCopy[32];
  int written = std::snprintf(nameCopy, sizeof nameCopy, "%s", name);
  if (written < 0 || static_cast<size_t>(written) >= sizeof nameCopy) return false;
  uint32_t offer = kFirstVariableOffer;
  for (int attempt = 0; attempt < 2; ++attempt) {
    value->assign(offer, '\0');
    uint32_t size = offer;
    if (ecb->GetServerVariable(ecb->ConnID, nameCopy, value->data(), &size)) {
      // The host terminates the text; the bound keeps a faulty host from running reads past it.
      value->resize(strnlen(value->data(), offer));
      return true;
    }
    if (size <= offer || size > kRequestTextLimit) break;
    offer = size;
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

// Sends one of the module's own response heads: the status text and "Content-Length: 0".
void SendOwnResponseHead(EXTENSION_CONTROL_BLOCK* ecb, const char* statusText) {
  char head[kResponseHeadCapacity];
  int first = std::snprintf(head, sizeof head, "%s", "Content-Length: 0\r\n");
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
  RequestRecord request;                 // method, URL, version and raw headers once read
  bool variablesRead = false;            // the four server variables were read whole
  bool bodyComplete = true;              // the whole announced body is in the spool file
  uint64_t bodyLength = 0;               // bytes in the spool file
  char spoolPath[kPathCapacity] = {};    // empty when there is no spool file (any more)
  const char* journalOutcome = nullptr;  // journal mode: the write's outcome, once committed
};

// The one point where the primary's final head is complete and nothing of its answer has gone
// to the client yet: called exactly once for every request but LOCK, before its first head is
// sent. status is the primary's status number, or 0 when there is no usable answer (no primary,
// no connection, a head refused, the request unreadable); the client then gets 502 from the
// host, or for a write whose request could not be read, the capture's failure head.
// In journal mode a write is committed here, so that nothing a client has seen answered is lost.
void OnPrimaryHead(RequestState* state, int32_t status) {
  ModuleContext* context = state->context;
  if (context == nullptr || context->journal == nullptr || !IsWriteMethod(state->ecb->lpszMethod))
    return;
  state->journalOutcome = CommitJournalWrite(context, state->request, status, state->variablesRead,
                                             state->bodyComplete, state->spoolPath);
}

// The relay's side of one exchange with the primary: the client's connection.
struct PrimaryRelay {
  RequestState* state;
  bool headSent = false;
  bool bodyWritten = false;  // at least one body piece went to WriteClient
};

bool SendPrimaryHead(void* user, const RelayHead& head) {
  PrimaryRelay* relay = static_cast<PrimaryRelay*>(user);
  EXTENSION_CONTROL_BLOCK* ecb = relay->state->ecb;
  OnPrimaryHead(relay->state, head.status);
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
// server variables could not be read the client is sent nothing.
void RelayToPrimary(RequestState* state, const char* primaryEntry) {
  EXTENSION_CONTROL_BLOCK* ecb = state->ecb;
  const RequestRecord& request = state->request;
  ConnectionPool* pool = state->context != nullptr ? state->context->pool.get() : nullptr;
  UpstreamEndpoint primary;
  bool reused = false;
  OpenConnection(pool, primaryEntry, &primary, &reused);
  if (!state->variablesRead) {
    FinishConnection(nullptr, primaryEntry, &primary);
    OnPrimaryHead(state, 0);
    return;
  }

  FILE* bodyFile = state->spoolPath[0] != '\0' ? std::fopen(state->spoolPath, "rb") : nullptr;
  PrimaryRelay relay{state};
  ResponseSink sink;
  sink.head = SendPrimaryHead;
  sink.body = WritePrimaryBody;
  sink.user = &relay;
  int32_t status =
      RelayExchange(&primary, request.method.c_str(), request.url.c_str(), request.version.c_str(),
                    request.rawHeaders.c_str(), bodyFile, &sink);
  // A pooled connection the primary closed while idle: once more on a new one.
  if (RetryOnNewConnection(reused, status, primary)) {
    if (bodyFile != nullptr) std::rewind(bodyFile);
    CloseEndpoint(&primary);
    ConnectEndpoint(&primary);
    RelayExchange(&primary, request.method.c_str(), request.url.c_str(), request.version.c_str(),
                  request.rawHeaders.c_str(), bodyFile, &sink);
  }
  if (bodyFile != nullptr) std::fclose(bodyFile);
  FinishConnection(pool, primaryEntry, &primary);

  if (!relay.headSent) {
    OnPrimaryHead(state, 0);
    char empty[1] = {};
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, empty, nullptr, empty);
  }
  if (!relay.bodyWritten) {
    uint32_t length = 0;
    ecb->WriteClient(ecb->ConnID, nullptr, &length, HSE_IO_SYNC);
  }
}

// Fills an acquired record from the request's server variables and the spool path, then
// queues it. On success the spool file belongs to the record and spoolPath is emptied. On
// failure the record is the caller's to release; a file already handed over is deleted here.
bool FillAndQueue(ReplicationQueue* queue, RequestRecord* record, const RequestRecord& request,
                  bool variablesRead, bool bodyComplete, char (&spoolPath)[kPathCapacity]) {
  if (!bodyComplete || !variablesRead) return false;
  *record = request;
  int written = std::snprintf(record->spoolPath, sizeof record->spoolPath, "%s", spoolPath);
  if (written < 0 || static_cast<size_t>(written) >= sizeof record->spoolPath) return false;
  spoolPath[0] = '\0';
  if (EnqueueRecord(queue, record) == nullptr) {
    if (record->spoolPath[0] != '\0') DeleteFile(record->spoolPath);
    return false;
  }
  return true;
}

// Captures a write request for the mirrors and sends the outcome head: in journal mode the
// outcome of the commit at the primary's head, else of queueing it now. Other methods pass.
void CaptureWrite(RequestState* state, ReplicationQueue* queue) {
  EXTENSION_CONTROL_BLOCK* ecb = state->ecb;
  if (!IsWriteMethod(ecb->lpszMethod)) return;
  if (state->journalOutcome != nullptr) {
    SendOwnResponseHead(ecb, state->journalOutcome);
    return;
  }
  const char* outcome = kCaptureFailed;
  // Without a queue (a start-up that failed) nothing can be captured.
  if (queue != nullptr) {
    RequestRecord* record = AcquireRecord(queue);
    if (record == nullptr) {
      outcome = kQueueFull;
    } else if (FillAndQueue(queue, record, state->request, state->variablesRead,
                            state->bodyComplete, state->spoolPath)) {
      outcome = kQueued;
    } else {
      ReleaseRecord(queue, record);
    }
  }
  if (MetricsCounters* counters =
          state->context != nullptr ? state->context->metrics.get() : nullptr) {
    std::atomic<uint64_t>& counter = outcome == kQueued      ? counters->writesCaptured
                                     : outcome == kQueueFull ? counters->refusedQueueFull
                                                             : counters->refusedSpool;
    counter.fetch_add(1, std::memory_order_relaxed);
  }
  SendOwnResponseHead(ecb, outcome);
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
  ReplicationQueue* queue = context != nullptr ? context->queue : nullptr;

  RequestState state;
  state.context = context;
  state.ecb = ecb;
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
  if (primaryEntry[0] != '\0') {
    RelayToPrimary(&state, primaryEntry);
  } else {
    OnPrimaryHead(&state, 0);
  }
  CaptureWrite(&state, queue);
  if (state.spoolPath[0] != '\0') DeleteFile(state.spoolPath);
  return HSE_STATUS_SUCCESS;
}

}  // namespace bramblewick
