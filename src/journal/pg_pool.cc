// The shared PostgreSQL connections and the one way statements are run on them.
#include "journal/pg_pool.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace bramblewick {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PgPool::~PgPool() {
  for (PGconn* connection : idle_) PQfinish(connection);
}

PGconn* PgPool::Take(ErrorText* cause) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      PGconn* connection = idle_.back();
      idle_.pop_back();
      return connection;
    }
  }
  // Defaults first, the settings' connection string after them, so that its own values win.
  // A host cut off from the database must notice within seconds, not after TCP's quarter of an
  // hour: keepalives and a user timeout on its side, and on the server's side (options) so that
  // the server ends the sessions of a host it lost, with the advisory locks they hold.
  static const char* const kKeywords[] = {"connect_timeout",
                                          "keepalives",
                                          "keepalives_idle",
                                          "keepalives_interval",
                                          "keepalives_count",
                                          "tcp_user_timeout",
                                          "options",
                                          "dbname",
                                          nullptr};
  const char* const values[] = {"5",
                                "1",
                                "2",
                                "1",
                                "3",
                                "5000",
                                durableCommits_
                                    ? "-c tcp_keepalives_idle=2 -c tcp_keepalives_interval=1"
                                      " -c tcp_keepalives_count=3 -c tcp_user_timeout=5000"
                                    : "-c tcp_keepalives_idle=2 -c tcp_keepalives_interval=1"
                                      " -c tcp_keepalives_count=3 -c tcp_user_timeout=5000"
                                      " -c synchronous_commit=off",
                                database_.c_str(),
                                nullptr};
  PGconn* connection = PQconnectdbParams(kKeywords, values, 1);
  if (PQstatus(connection) != CONNECTION_OK) {
    SetErrorText(cause, "journal database: %s", Message(connection));
    NoteDown(Message(connection));
    PQfinish(connection);
    return nullptr;
  }
  // Notices ("relation already exists") stay off the host's stderr.
  PQsetNoticeProcessor(
      connection, [](void*, const char*) {}, nullptr);
  NoteUp();
  return connection;
}

void PgPool::Give(PGconn* connection) {
  if (connection == nullptr) return;
  if (PQstatus(connection) != CONNECTION_OK) {
    NoteDown(Message(connection));
    PQfinish(connection);
    std::lock_guard<std::mutex> lock(mutex_);
    for (PGconn* idle : idle_) PQfinish(idle);
    idle_.clear();
    return;
  }
  if (PQtransactionStatus(connection) != PQTRANS_IDLE) {
    PQfinish(connection);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(connection);
}

const char* PgPool::Message(PGconn* connection) {
  thread_local char line[kErrorTextCapacity];
  const char* text = connection != nullptr ? PQerrorMessage(connection) : "out of memory";
  std::snprintf(line, sizeof line, "%s", text);
  if (char* end = std::strchr(line, '\n')) *end = '\0';
  return line;
}

void PgPool::NoteDown(const char* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (down_) return;
  down_ = true;
  downSinceMs_ = SteadyMs();
  Report(diagnostics_, "journal database is gone: %s", why);
}

void PgPool::NoteUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!down_) return;
  down_ = false;
  Report(diagnostics_, "journal database is back after %lld s",
         static_cast<long long>((SteadyMs() - downSinceMs_ + 500) / 1000));
}

PgBorrowed::~PgBorrowed() {
  if (connection_ != nullptr && PQtransactionStatus(connection_) == PQTRANS_INERROR) {
    PQclear(PQexec(connection_, "ROLLBACK"));
  }
  pool_->Give(connection_);
}

PgResult PgRun(PGconn* connection, const char* sql, const std::vector<const char*>& values,
               ErrorText* cause, const std::vector<int>& lengths) {
  std::vector<int> formats(values.size(), 0);
  for (size_t i = 0; i < lengths.size() && i < formats.size(); ++i) {
    formats[i] = lengths[i] >= 0 ? 1 : 0;
  }
  PgResult result(values.empty()
                      ? PQexec(connection, sql)
                      : PQexecParams(connection, sql, static_cast<int>(values.size()), nullptr,
                                     values.data(), lengths.empty() ? nullptr : lengths.data(),
                                     lengths.empty() ? nullptr : formats.data(), 0),
                  &PQclear);
  ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    SetErrorText(cause, "journal database: %s", PgPool::Message(connection));
    return PgResult(nullptr, &PQclear);
  }
  return result;
}

bool PgRunPipeline(PGconn* connection, const std::vector<PgStatement>& statements, ErrorText* cause,
                   size_t kept, PgResult* result) {
  if (PQenterPipelineMode(connection) != 1) {
    SetErrorText(cause, "journal database: %s", PgPool::Message(connection));
    return false;
  }
  bool sent = true;
  for (const PgStatement& statement : statements) {
    std::vector<int> formats(statement.values.size(), 0);
    for (size_t i = 0; i < statement.lengths.size() && i < formats.size(); ++i) {
      formats[i] = statement.lengths[i] >= 0 ? 1 : 0;
    }
    sent = sent &&
           PQsendQueryParams(connection, statement.sql, static_cast<int>(statement.values.size()),
                             nullptr, statement.values.data(),
                             statement.lengths.empty() ? nullptr : statement.lengths.data(),
                             statement.lengths.empty() ? nullptr : formats.data(), 0) == 1;
  }
  sent = sent && PQpipelineSync(connection) == 1;
  bool ok = sent;
  // Each statement's result, then the null that ends it; then the sync's own result.
  for (size_t i = 0; sent && i < statements.size(); ++i) {
    PgResult one(PQgetResult(connection), &PQclear);
    ExecStatusType status = PQresultStatus(one.get());
    if (ok && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      SetErrorText(cause, "journal database: %s", PgPool::Message(connection));
      ok = false;
    }
    if (one == nullptr) break;
    while (PGresult* rest = PQgetResult(connection)) PQclear(rest);
    if (i == kept) *result = std::move(one);
  }
  if (sent) {
    while (PGresult* rest = PQgetResult(connection)) {
      bool synced = PQresultStatus(rest) == PGRES_PIPELINE_SYNC;
      PQclear(rest);
      if (synced) break;
    }
  }
  if (!sent && ok) SetErrorText(cause, "journal database: %s", PgPool::Message(connection));
  PQexitPipelineMode(connection);
  return ok;
}

}  // namespace bramblewick
