// The shared PostgreSQL connections and the one way statements are run on them.
#include "journal/pg_pool.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

namespace bramblewick {

namespace {

// The statements prepared on each open connection, by their text, so that one that runs for
// every write is parsed and planned once per connection rather than each time. A connection is
// used by one thread at a time; the table itself is shared, hence the mutex.
constexpr size_t kMostPrepared = 64;  // per connection; a statement past these runs unprepared
struct Prepared {
  std::unordered_map<std::string, std::string> names;  // statement text to name
  int made = 0;
};
std::mutex preparedMutex;
std::unordered_map<PGconn*, Prepared> prepared;

void Finish(PGconn* connection) {
  {
    std::lock_guard<std::mutex> lock(preparedMutex);
    prepared.erase(connection);
  }
  PQfinish(connection);
}

// How sql is to run on the connection: by the name of its prepared statement (*fresh: not yet
// prepared, to be prepared under that name first), or, with an empty name, unprepared. Only a
// single statement is prepared, and not the short ones (BEGIN, COMMIT) that cost no planning.
// A fresh name counts as prepared from here on (a later statement of the same pipeline uses it),
// until Forget says its preparation failed.
std::string PreparedName(PGconn* connection, const char* sql, bool* fresh) {
  *fresh = false;
  if (std::strchr(sql, ';') != nullptr || std::strlen(sql) <= 16) return {};
  std::lock_guard<std::mutex> lock(preparedMutex);
  Prepared& known = prepared[connection];
  auto found = known.names.find(sql);
  if (found != known.names.end()) return found->second;
  if (known.names.size() >= kMostPrepared) return {};
  *fresh = true;
  std::string name = "bw" + std::to_string(++known.made);
  known.names.emplace(sql, name);
  return name;
}

// The preparation of sql on the connection failed, or its outcome was never heard.
void Forget(PGconn* connection, const char* sql) {
  std::lock_guard<std::mutex> lock(preparedMutex);
  auto found = prepared.find(connection);
  if (found != prepared.end()) found->second.names.erase(sql);
}

// A statement's parameters as libpq takes them: each given a length is sent as binary of that
// length, the others as text.
struct Parameters {
  Parameters(const std::vector<const char*>& given, const std::vector<int>& lengthsGiven)
      : count(static_cast<int>(given.size())),
        values(given.data()),
        lengths(lengthsGiven.empty() ? nullptr : lengthsGiven.data()),
        binary(given.size(), 0) {
    for (size_t i = 0; i < lengthsGiven.size() && i < binary.size(); ++i) {
      binary[i] = lengthsGiven[i] >= 0 ? 1 : 0;
    }
  }
  const int* formats() const { return lengths == nullptr ? nullptr : binary.data(); }

  int count;
  const char* const* values;
  const int* lengths;
  std::vector<int> binary;
};

// The connection pinned on this thread by the path locks, and whose pool it belongs to.
struct Pin {
  const PgPool* pool = nullptr;
  PGconn* connection = nullptr;
  bool unlocked = false;
  PgPool::DeferredLocks deferred;
};
thread_local Pin pin;

}  // namespace

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PgPool::~PgPool() {
  for (PGconn* connection : idle_) Finish(connection);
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
  // Bodies are compressed with LZ4 rather than pglz, which costs several times the CPU; a server
  // built without LZ4 refuses this and keeps its default.
  PQclear(PQexec(connection, "SET default_toast_compression = lz4"));
  NoteUp();
  return connection;
}

void PgPool::Give(PGconn* connection) {
  if (connection == nullptr) return;
  if (PQstatus(connection) != CONNECTION_OK) {
    NoteDown(Message(connection));
    Finish(connection);
    std::lock_guard<std::mutex> lock(mutex_);
    for (PGconn* idle : idle_) Finish(idle);
    idle_.clear();
    return;
  }
  if (PQtransactionStatus(connection) != PQTRANS_IDLE) {
    Finish(connection);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(connection);
}

const char* PgPool::Message(PGconn* connection, const PGresult* failed) {
  thread_local char line[kErrorTextCapacity];
  const char* text = failed != nullptr && PQresultErrorMessage(failed)[0] != '\0'
                         ? PQresultErrorMessage(failed)
                     : connection != nullptr ? PQerrorMessage(connection)
                                             : "out of memory";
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

PGconn* PgPool::Pinned() const { return pin.pool == this ? pin.connection : nullptr; }

void PgPool::Pin(PGconn* connection) {
  if (pin.connection != nullptr || connection == nullptr) return;
  pin = {this, connection, false, {}};
}

void PgPool::Unpin(PGconn* connection) {
  if (pin.pool == this && pin.connection == connection) pin = {};
}

void PgPool::NoteUnlocked() {
  if (pin.pool == this) pin.unlocked = true;
}

bool PgPool::Unlocked() const { return pin.pool == this && pin.unlocked; }

void PgPool::DeferLocks(std::string sql, std::vector<std::string> values) {
  if (pin.pool != this) return;
  pin.deferred = {DeferredLocks::State::kWaiting, std::move(sql), std::move(values)};
}

PgPool::DeferredLocks* PgPool::Deferred() const {
  return pin.pool == this ? &pin.deferred : nullptr;
}

PgBorrowed::PgBorrowed(PgPool* pool, ErrorText* cause, bool pinnedFirst) : pool_(pool) {
  PGconn* pinned = pinnedFirst ? pool->Pinned() : nullptr;
  pinned_ = pinned != nullptr && PQstatus(pinned) == CONNECTION_OK;
  connection_ = pinned_ ? pinned : pool->Take(cause);
}

PgBorrowed::~PgBorrowed() {
  if (connection_ == nullptr) return;
  if (pinned_) {
    // The path locks still need it: only a transaction left open is ended.
    if (PQstatus(connection_) == CONNECTION_OK &&
        PQtransactionStatus(connection_) != PQTRANS_IDLE) {
      PQclear(PQexec(connection_, "ROLLBACK"));
    }
    return;
  }
  if (PQtransactionStatus(connection_) == PQTRANS_INERROR) {
    PQclear(PQexec(connection_, "ROLLBACK"));
  }
  pool_->Give(connection_);
}

PgResult PgRun(PGconn* connection, const char* sql, const std::vector<const char*>& values,
               ErrorText* cause, const std::vector<int>& lengths) {
  const Parameters p(values, lengths);
  bool fresh = false;
  const std::string name = PreparedName(connection, sql, &fresh);
  PgResult result(nullptr, &PQclear);
  if (fresh) {
    result.reset(PQprepare(connection, name.c_str(), sql, p.count, nullptr));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      SetErrorText(cause, "journal database: %s", PgPool::Message(connection, result.get()));
      Forget(connection, sql);
      return PgResult(nullptr, &PQclear);
    }
  }
  if (!name.empty()) {
    result.reset(
        PQexecPrepared(connection, name.c_str(), p.count, p.values, p.lengths, p.formats(), 0));
  } else if (values.empty()) {
    result.reset(PQexec(connection, sql));
  } else {
    result.reset(
        PQexecParams(connection, sql, p.count, nullptr, p.values, p.lengths, p.formats(), 0));
  }
  ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    SetErrorText(cause, "journal database: %s", PgPool::Message(connection, result.get()));
    return PgResult(nullptr, &PQclear);
  }
  return result;
}

std::vector<const char*> PgValues(const std::vector<std::string>& values) {
  std::vector<const char*> pointers;
  pointers.reserve(values.size());
  for (const std::string& value : values) pointers.push_back(value.c_str());
  return pointers;
}

bool PgRunPipeline(PGconn* connection, const std::vector<PgStatement>& statements, ErrorText* cause,
                   size_t kept, PgResult* result, size_t* failedAt) {
  if (failedAt != nullptr) *failedAt = 0;
  if (PQenterPipelineMode(connection) != 1) {
    SetErrorText(cause, "journal database: %s", PgPool::Message(connection));
    return false;
  }
  bool sent = true;
  // The name each statement runs under (empty: unprepared), and whether it is prepared first, in
  // the same pipeline, with no outcome of that preparation heard yet.
  std::vector<std::string> names(statements.size());
  std::vector<char> unconfirmed(statements.size(), 0);
  for (size_t i = 0; i < statements.size() && sent; ++i) {
    const PgStatement& statement = statements[i];
    const Parameters p(statement.values, statement.lengths);
    bool prepareFirst = false;
    names[i] = PreparedName(connection, statement.sql, &prepareFirst);
    unconfirmed[i] = prepareFirst;
    if (prepareFirst) {
      sent = PQsendPrepare(connection, names[i].c_str(), statement.sql, p.count, nullptr) == 1;
    }
    sent =
        sent && (names[i].empty() ? PQsendQueryParams(connection, statement.sql, p.count, nullptr,
                                                      p.values, p.lengths, p.formats(), 0)
                                  : PQsendQueryPrepared(connection, names[i].c_str(), p.count,
                                                        p.values, p.lengths, p.formats(), 0)) == 1;
  }
  sent = sent && PQpipelineSync(connection) == 1;
  bool ok = sent;
  // Each statement's result (after its preparation's, when it had one), then the null that ends
  // each; then the sync's own result.
  for (size_t i = 0; sent && i < statements.size(); ++i) {
    if (unconfirmed[i]) {
      PgResult made(PQgetResult(connection), &PQclear);
      if (made == nullptr) break;
      while (PGresult* rest = PQgetResult(connection)) PQclear(rest);
      if (PQresultStatus(made.get()) == PGRES_COMMAND_OK) {
        unconfirmed[i] = 0;  // prepared, as PreparedName already counts it
      } else if (ok) {
        SetErrorText(cause, "journal database: %s", PgPool::Message(connection, made.get()));
        ok = false;
        if (failedAt != nullptr) *failedAt = i;
      }
    }
    PgResult one(PQgetResult(connection), &PQclear);
    ExecStatusType status = PQresultStatus(one.get());
    if (ok && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      SetErrorText(cause, "journal database: %s", PgPool::Message(connection, one.get()));
      ok = false;
      if (failedAt != nullptr) *failedAt = i;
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
  // A preparation that failed, or whose outcome never came, is tried again next time.
  for (size_t i = 0; i < statements.size(); ++i) {
    if (unconfirmed[i]) Forget(connection, statements[i].sql);
  }
  PQexitPipelineMode(connection);
  if (ok && failedAt != nullptr) *failedAt = statements.size();
  return ok;
}

}  // namespace bramblewick
