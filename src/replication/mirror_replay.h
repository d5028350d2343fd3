// What every replication worker does for one mirror: one replay attempt, over a fresh connection
// or one kept in a connection pool, that a stop can cut short and that carries the mirror's own
// login when it has one, the activity log lines of a replay, and the mirror's health (one
// diagnostic line when it stops answering, one when it answers again).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "activitylog/activity_log.h"
#include "platform/error.h"
#include "platform/thread.h"
#include "replication/replication_queue.h"
#include "settings/settings.h"
#include "upstream/connection_pool.h"
#include "upstream/http_auth.h"

namespace bramblewick {

// "501 <spool path> <method> <url>": the body of a captured write cannot be read.
void LogUnreadableBody(ActivityLog* log, const RequestRecord& record);
// "201 <mirror> <method> <url> <status>": one replay attempt and its outcome (0: no answer).
void LogReplay(ActivityLog* log, const char (&entry)[kServerCapacity], const RequestRecord& record,
               int32_t status);

// Sends `record` once to the mirror `entry`, its body from `body` (or none; rewound afterwards),
// publishing the connection on `socket` so that a stop can cut it short. With a pool the
// connection is taken from it when it holds a usable one and given back when reusable; a null
// pool opens and closes a connection of its own. A write is never sent twice (PooledExchange).
// Returns false when a stop came first or cut the exchange short; otherwise *status is the mirror's
// answer (0: none) and *cause says why there was none. With a login (the mirror's line in the
// Credentials file), the client's Authorization is replaced by the mirror's own, and a 401 is
// answered with it once (the login keeps what the challenge taught for later replays); without
// one, the client's header goes as it came.
bool ReplayOnce(const char (&entry)[kServerCapacity], const RequestRecord& record, std::FILE* body,
                ConnectionPool* pool, InterruptibleSocket& socket, StopSignal& stop,
                int32_t* status, ErrorText* cause, ServerAuth* login = nullptr);

// What a SocketWatch made by MakeStopWatch needs: where the socket is published, and the stop.
struct StopWatchState {
  InterruptibleSocket* socket;
  StopSignal* stop;
};

// A SocketWatch that publishes each exchange's socket on state->socket, so that the worker's
// stop cuts it short; it refuses (publish or withdraw false) once a stop was asked for. The
// state must outlive the watch's use.
SocketWatch MakeStopWatch(StopWatchState* state);

// Since when a mirror has not answered. Used by one worker thread only.
class MirrorHealth {
 public:
  // Notes the outcome of an attempt; reports the change when the mirror stopped answering
  // (status 0) or answers again.
  void Note(const char (&entry)[kServerCapacity], int32_t status, const ErrorText& cause,
            const DiagnosticSink& diagnostics);

 private:
  bool down_ = false;
  std::chrono::steady_clock::time_point since_;
};

}  // namespace bramblewick
