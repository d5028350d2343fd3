// The private PostgreSQL cluster: the data folder and the socket live in one temporary folder
// owned by the server's user; TCP is off (listen_addresses=''), so nothing outside the machine's
// file system can reach it and two clusters never compete for a port.
#include "support/pg_cluster.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace bramblewick::test {

namespace {

// Runs the PostgreSQL programs as child processes and talks to the started server through libpq. A
// cluster begins as a data folder made by initdb, or copied by pg_basebackup for a standby;
// initialized_ records that the folder is complete, so later starts reuse it. Commands pass
// through AsServerUser, and their output goes to logs in dir_ that are read back into *why on
// failure. The server and the connection strings are both built from dir_, port_ and tcpAddress_,
// so ListenOn belongs before Start.
constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";

std::string Program(const char* name) { return std::string(kBinDir) + "/" + name; }

// The postgres user's ids, when this process is root and the user exists.
bool ServerUser(uid_t* uid, gid_t* gid) {
  if (geteuid() != 0) return false;
  // getpwnam returns static storage that a later call may overwrite, so both ids are copied out at
  // once.
  struct passwd* user = getpwnam("postgres");
  if (user == nullptr) return false;
  *uid = user->pw_uid;
  *gid = user->pw_gid;
  return true;
}

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// Makes `path` the server user's when this process is root; false, with *why, when it fails.
bool GiveToServerUser(const std::string& path, std::string* why) {
  uid_t uid;
  gid_t gid;
  // Without a server user there is nobody to give the path to: the && skips chown and the call
  // succeeds.
  if (ServerUser(&uid, &gid) && chown(path.c_str(), uid, gid) != 0) {
    *why = "cannot give " + path + " to postgres";
    return false;
  }
  return true;
}

}  // namespace

bool PgCluster::Available() { return access(Program("postgres").c_str(), X_OK) == 0; }

std::vector<std::string> PgCluster::AsServerUser(std::vector<std::string> argv) const {
  uid_t uid;
  gid_t gid;
  if (!ServerUser(&uid, &gid)) return argv;
  // setpriv changes the ids and then executes the program in its own process, so the pid that
  // ChildProcess holds is the server's and signals reach it directly. The "--" ends setpriv's own
  // options, leaving -D and the rest to the program.
  std::vector<std::string> wrapped = {"setpriv", "--reuid=postgres", "--regid=postgres",
                                      "--init-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

bool PgCluster::Init(std::string* why) {
  // Must come before initdb, which creates the data folder in here as the server's user.
  if (!GiveToServerUser(dir_.path(), why)) return false;
  ChildProcess initdb;
  std::string log = dir_.File("initdb.log");
  // The log sits beside the data folder, which initdb wants empty or missing.
  if (!initdb.Start(AsServerUser({Program("initdb"), "-D", dir_.File("data"), "-U", "postgres",
                                  "--auth=trust", "--no-sync", "-E", "UTF8", "--locale=C"}),
                    log) ||
      initdb.WaitForExit(std::chrono::seconds(60)) != 0) {
    *why = "initdb failed: " + ReadFile(log);
    return false;
  }
  // initdb trusts loopback only; the test's own link-local addresses are as private.
  std::string hba = ReadFile(dir_.File("data/pg_hba.conf"));
  if (!WriteFile(dir_.File("data/pg_hba.conf"), hba + "host all all 169.254.0.0/16 trust\n")) {
    *why = "cannot write pg_hba.conf";
    return false;
  }
  initialized_ = true;
  return true;
}

bool PgCluster::StartStandbyOf(const PgCluster& primary, std::string* why) {
  if (!GiveToServerUser(dir_.path(), why)) return false;
  ChildProcess backup;
  std::string log = dir_.File("basebackup.log");
  // The primary must be running, since the copy is taken through its socket. -R writes the standby
  // signal file and the connection settings into the copy, so a server started on it follows the
  // primary; -c fast asks for the checkpoint at once instead of spreading it out.
  if (!backup.Start(
          AsServerUser({Program("pg_basebackup"), "-h", primary.directory(), "-p",
                        std::to_string(primary.port_), "-U", "postgres", "-D", dir_.File("data"),
                        "-R", "-X", "stream", "-c", "fast", "--no-sync"}),
          log) ||
      backup.WaitForExit(std::chrono::seconds(60)) != 0) {
    *why = "pg_basebackup failed: " + ReadFile(log);
    return false;
  }
  // The copy is already a full data folder, pg_hba.conf included; setting this keeps Start from
  // running Init over it.
  initialized_ = true;
  return Start(why);
}

bool PgCluster::Promote(std::string* why) {
  ChildProcess promote;
  std::string log = dir_.File("promote.log");
  // pg_ctl finds the server by the PID file in the data folder, so the standby has to be running
  // and no port is needed.
  if (!promote.Start(AsServerUser({Program("pg_ctl"), "promote", "-w", "-D", dir_.File("data")}),
                     log) ||
      promote.WaitForExit(std::chrono::seconds(60)) != 0) {
    *why = "pg_ctl promote failed: " + ReadFile(log);
    return false;
  }
  return true;
}

bool PgCluster::Start(std::string* why) {
  if (!initialized_ && !Init(why)) return false;
  // A running server counts as success, but it does not take up an address set by ListenOn since
  // it started.
  if (server_.Running()) return true;
  std::string log = dir_.File("server.log");
  // fsync off: tests never survive a power cut, and it keeps a shared machine's disk quiet.
  if (!server_.Start(
          AsServerUser({Program("postgres"), "-D", dir_.File("data"), "-k", dir_.path(), "-p",
                        std::to_string(port_), "-c", "listen_addresses=" + tcpAddress_, "-c",
                        "fsync=off", "-c", "max_connections=200", "-c", "shared_buffers=32MB"}),
          log)) {
    *why = "postgres cannot be started";
    return false;
  }
  // The wait also ends when the server dies, so a bad start is reported at once and not after 30
  // s. ready is true in that case too, which is why Running is asked again below.
  bool ready = WaitUntil(
      [&] {
        Connection connection(PQconnectdb(ConnectionString().c_str()), &PQfinish);
        return PQstatus(connection.get()) == CONNECTION_OK || !server_.Running();
      },
      std::chrono::seconds(30));
  if (!ready || !server_.Running()) {
    *why = "postgres did not start: " + ReadFile(log);
    // ChildProcess refuses to start while its previous child runs, so a server that missed the
    // deadline must end before a retry.
    server_.Stop();
    return false;
  }
  return true;
}

void PgCluster::Stop() {
  if (!server_.Running()) return;
  // ChildProcess::Stop would begin with SIGTERM, which makes postgres wait for its clients to
  // leave; SIGINT disconnects them.
  kill(server_.pid(), SIGINT);
  if (server_.WaitForExit(std::chrono::seconds(30)) < 0) server_.Stop();
}

void PgCluster::Kill() {
  if (!server_.Running()) return;
  kill(server_.pid(), SIGKILL);
  // Reaps the child, so that the next Start finds no running server and launches one on the same
  // data folder.
  server_.WaitForExit(std::chrono::seconds(10));
}

void PgCluster::ListenOn(const std::string& address) {
  tcpAddress_ = address;
  // The port also names the socket file, so connection strings taken before this call no longer
  // fit once the server restarts.
  port_ = FreeLoopbackPort();
}

std::string PgCluster::ConnectionString(const std::string& database) const {
  // libpq takes a host that starts with a slash as a socket folder, and the port picks the file in
  // it, such as .s.PGSQL.5432.
  return "host=" + dir_.path() + " port=" + std::to_string(port_) +
         " user=postgres dbname=" + database + " connect_timeout=5";
}

std::string PgCluster::FailoverConnectionString(const PgCluster& standby,
                                                const std::string& database) const {
  // libpq pairs the two lists by position and tries them in order; read-write makes it pass over a
  // server that is still a standby.
  return "host=" + dir_.path() + "," + standby.dir_.path() + " port=" + std::to_string(port_) +
         "," + std::to_string(standby.port_) + " user=postgres dbname=" + database +
         " connect_timeout=5 target_session_attrs=read-write";
}

std::string PgCluster::TcpConnectionString(const std::string& database) const {
  return "host=" + tcpAddress_ + " port=" + std::to_string(port_) +
         " user=postgres dbname=" + database + " connect_timeout=5";
}

bool PgCluster::Query(const std::string& database, const std::string& sql, std::string* value,
                      std::string* why) {
  // Each call has a connection of its own, so session state such as SET or temporary tables does
  // not carry over to the next.
  Connection connection(PQconnectdb(ConnectionString(database).c_str()), &PQfinish);
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    *why = PQerrorMessage(connection.get());
    return false;
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), sql.c_str()),
                                                       &PQclear);
  ExecStatusType status = PQresultStatus(result.get());
  // Commands without rows give COMMAND_OK; a SELECT gives TUPLES_OK even when it finds no row. An
  // empty sql string gives neither and fails.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    *why = PQerrorMessage(connection.get());
    return false;
  }
  // The text belongs to the result, so it is copied out before PQclear runs. SQL NULL also arrives
  // as "", the same as no row.
  if (value != nullptr) {
    *value = status == PGRES_TUPLES_OK && PQntuples(result.get()) > 0 && PQnfields(result.get()) > 0
                 ? PQgetvalue(result.get(), 0, 0)
                 : "";
  }
  return true;
}

bool PgCluster::CreateDatabase(const std::string& name, std::string* why) {
  // Sent as a single command because CREATE DATABASE cannot run in a transaction block. The quotes
  // keep capitals and dashes in the name.
  return Query("postgres", "CREATE DATABASE \"" + name + "\"", nullptr, why);
}

}  // namespace bramblewick::test
