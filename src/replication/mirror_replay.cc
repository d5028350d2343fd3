// One replay attempt to one mirror, the replay's log lines, and a mirror's health changes.
#include "replication/mirror_replay.h"

#include <cstring>
#include <string>

#include "upstream/connection_pool.h"
#include "upstream/http_auth.h"
#include "upstream/upstream.h"

namespace bramblewick {

namespace {

constexpr size_t kDurationTextCapacity = 32;

// Field text bounded by its capacity, for "%.*s", so that a field without terminator is never
// read past its end.
template <size_t N>
constexpr int Bound(const char (&)[N]) {
  return static_cast<int>(N);
}

// "42 s", "17 min", "5 h": the time a mirror was away, in the largest unit that keeps it at
// two or more.
void FormatDuration(std::chrono::steady_clock::duration away, char (&text)[kDurationTextCapacity]) {
  long long seconds = std::chrono::duration_cast<std::chrono::seconds>(away).count();
  if (seconds < 120) {
    std::snprintf(text, sizeof text, "%lld s", seconds);
  } else if (seconds < 2 * 3600) {
    std::snprintf(text, sizeof text, "%lld min", seconds / 60);
  } else {
    std::snprintf(text, sizeof text, "%lld h", seconds / 3600);
  }
}

}  // namespace

// Lines are built as long as the URL is: a URL may fill the host's whole head.
void LogUnreadableBody(ActivityLog* log, const RequestRecord& record) {
  std::string line = "501 ";
  line.append(record.spoolPath, strnlen(record.spoolPath, sizeof record.spoolPath));
  line.append(" ").append(record.method).append(" ").append(record.url);
  AppendLogLine(log, line.c_str());
}

void LogReplay(ActivityLog* log, const char (&entry)[kServerCapacity], const RequestRecord& record,
               int32_t status) {
  std::string line = "201 ";
  line.append(entry, strnlen(entry, sizeof entry));
  line.append(" ").append(record.method).append(" ").append(record.url).append(" ");
  line.append(std::to_string(status));
  AppendLogLine(log, line.c_str());
}

namespace {

bool PublishReplaySocket(void* user, int socket) {
  StopWatchState* watch = static_cast<StopWatchState*>(user);
  return !watch->stop->StopRequested() && watch->socket->Publish(socket, *watch->stop);
}

// A connection a stop has shut down is closed with the endpoint, never kept.
bool WithdrawReplaySocket(void* user) {
  StopWatchState* watch = static_cast<StopWatchState*>(user);
  watch->socket->Withdraw();
  return !watch->stop->StopRequested();
}

bool KeepHead(void* user, const RelayHead& head) {
  *static_cast<RelayHead*>(user) = head;
  return true;
}

// One exchange with the given header block; a sink, when given, sees the mirror's answer. A
// write is never sent twice (PooledExchange).
bool ReplayExchange(const char (&entry)[kServerCapacity], const RequestRecord& record,
                    const char* rawHeaders, std::FILE* body, ConnectionPool* pool,
                    InterruptibleSocket& socket, StopSignal& stop, const ResponseSink* sink,
                    int32_t* status, ErrorText* cause) {
  StopWatchState replayWatch{&socket, &stop};
  SocketWatch watch = MakeStopWatch(&replayWatch);
  ExchangeRequest request{record.method.c_str(), record.url.c_str(), record.version.c_str(),
                          rawHeaders, body};
  UpstreamEndpoint endpoint;
  bool done = PooledExchange(pool, entry, request, sink, &watch, &endpoint, status, cause);
  if (body != nullptr) std::rewind(body);
  return done;
}

}  // namespace

SocketWatch MakeStopWatch(StopWatchState* state) {
  SocketWatch watch;
  watch.publish = PublishReplaySocket;
  watch.withdraw = WithdrawReplaySocket;
  watch.user = state;
  return watch;
}

bool ReplayOnce(const char (&entry)[kServerCapacity], const RequestRecord& record, std::FILE* body,
                ConnectionPool* pool, InterruptibleSocket& socket, StopSignal& stop,
                int32_t* status, ErrorText* cause, ServerAuth* login) {
  if (login == nullptr || !login->HasLogin()) {
    return ReplayExchange(entry, record, record.rawHeaders.c_str(), body, pool, socket, stop,
                          nullptr, status, cause);
  }
  RelayHead head;
  ResponseSink sink{KeepHead, nullptr, &head};
  for (int attempt = 0;; ++attempt) {
    std::string headers = ReplaceAuthorization(
        record.rawHeaders.c_str(), login->Header(record.method.c_str(), record.url.c_str()));
    if (!ReplayExchange(entry, record, headers.c_str(), body, pool, socket, stop, &sink, status,
                        cause)) {
      return false;
    }
    // A first 401 teaches the scheme (or a fresh nonce); the write goes once more with it.
    if (*status != 401 || attempt > 0 || !login->Challenge(head.headerBlock)) return true;
    *cause = ErrorText{};
  }
}

void MirrorHealth::Note(const char (&entry)[kServerCapacity], int32_t status,
                        const ErrorText& cause, const DiagnosticSink& diagnostics) {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  if (status == 0) {
    if (down_) return;
    down_ = true;
    since_ = now;
    Report(diagnostics, "mirror %.*s stopped answering: %s", Bound(entry), entry,
           cause.text[0] != '\0' ? cause.text : "no answer");
  } else if (down_) {
    down_ = false;
    char away[kDurationTextCapacity];
    FormatDuration(now - since_, away);
    Report(diagnostics, "mirror %.*s answers again after %s", Bound(entry), entry, away);
  }
}

}  // namespace bramblewick
