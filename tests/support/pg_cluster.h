// A private PostgreSQL cluster for tests: initdb into a temporary folder, the server run as the
// unprivileged `postgres` user when the test runs as root (PostgreSQL refuses root), listening
// on a Unix socket in that folder (and on TCP at an address a test names, such as one of its
// own network namespace's), started and stopped by its PID. Never the system's own.
#pragma once

#include <string>

#include "support/process.h"
#include "support/test_paths.h"

namespace bramblewick::test {

class PgCluster {
 public:
  PgCluster() = default;
  ~PgCluster() { Stop(); }
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // True when the PostgreSQL server programs are installed (tests skip otherwise).
  static bool Available();

  // Creates the cluster on the first call, then starts the server and waits until it accepts
  // connections (at most 30 s). False, with the server's log in *why, when it fails.
  bool Start(std::string* why);
  // Instead of initdb: a standby of `primary` (pg_basebackup -R, streaming from its socket),
  // started and read-only until Promote. False, with *why, when it fails.
  bool StartStandbyOf(const PgCluster& primary, std::string* why);
  // Promotes a standby (pg_ctl promote, which waits until it takes writes).
  bool Promote(std::string* why);
  // Fast shutdown (SIGINT) by PID; waits for the server to end. Safe when nothing runs.
  void Stop();
  // Kills the server without a shutdown (SIGKILL): a crash, recovered at the next Start.
  void Kill();
  bool Running() { return server_.Running(); }

  // Makes the server listen on TCP at `address` too (a port of its own), from the next Start.
  void ListenOn(const std::string& address);
  // A libpq connection string naming `database` on this cluster's socket.
  std::string ConnectionString(const std::string& database = "postgres") const;
  // One naming this cluster and `standby`, for whichever takes writes (target_session_attrs).
  std::string FailoverConnectionString(const PgCluster& standby, const std::string& database) const;
  // The same over TCP to the ListenOn address.
  std::string TcpConnectionString(const std::string& database) const;
  // Creates a database (a fresh one per test keeps tests apart). False when it fails.
  bool CreateDatabase(const std::string& name, std::string* why);
  // Runs one SQL command on `database`; the first row's first value (or "") into *value.
  bool Query(const std::string& database, const std::string& sql, std::string* value,
             std::string* why);

  const std::string& directory() const { return dir_.path(); }

 private:
  bool Init(std::string* why);
  // argv run as the postgres user when this process is root.
  std::vector<std::string> AsServerUser(std::vector<std::string> argv) const;

  TempDir dir_;
  bool initialized_ = false;
  std::string tcpAddress_;  // empty: Unix socket only
  int port_ = 5432;         // the TCP port, and the number in the socket's name
  ChildProcess server_;
};

}  // namespace bramblewick::test
