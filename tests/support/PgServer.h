// A PostgreSQL server of a test program's or a benchmark run's own: made with initdb in a fresh
// folder, reachable only through a Unix socket in that folder (no TCP), stopped and removed at
// the end. Under root the server's programs run as the user postgres, since initdb and postgres
// refuse root. No test framework here: whether a missing server skips or fails is the caller's
// call (tests/support/PgTestServer.h for the tests).
#ifndef TESTS_SUPPORT_PGSERVER_H
#define TESTS_SUPPORT_PGSERVER_H

#include <memory>
#include <string>
#include <vector>

namespace test_support {

// How a server is made.
struct PgServerOptions {
  // The folder that its folder is made in; "" for the system's temporary one (TMPDIR or /tmp).
  std::string base;
  // The start of its folder's name, before six random letters.
  std::string prefix = "club-pg";
  // What messages call it.
  std::string label = "the test server";
  // Lines added to its postgresql.conf.
  std::string settings = "max_connections = 20\nshared_buffers = 16MB\n";
  // When set, the server is made a streaming standby of that one (pg_basebackup -R) instead of
  // a new one (initdb).
  const class PgServer* standby_of = nullptr;
};

class PgServer {
 public:
  // Starts a server. Returns null with `why` set when the server's programs are not installed;
  // throws std::runtime_error, with the server's log, when they fail.
  static std::unique_ptr<PgServer> start(std::string& why, const PgServerOptions& options = {});
  // Stops the server (pg_ctl stop -m fast) and removes its folder.
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // The folder that holds the server's socket, its host for libpq.
  const std::string& socket_dir() const { return dir_; }
  // The port that names the socket (.s.PGSQL.PORT); no TCP listens on it.
  int port() const { return port_; }
  // The superuser that clients connect as, with no password (trust).
  static constexpr const char* kUser = "club";
  // A connection string for `database` on this server.
  std::string conninfo(const std::string& database) const;
  // Makes a database and returns its connection string.
  std::string create_database(const std::string& database);
  // Runs `sql` on `database`; throws std::runtime_error with the server's message on failure.
  void exec(const std::string& database, const std::string& sql) const;
  // Stops the server as a crash does (pg_ctl restart -m immediate) and starts it again; every
  // connection is cut, and what was committed stays.
  void restart_immediate();
  // The machine lost: the postmaster and each of its processes get SIGKILL at once.
  void kill();
  // Ends a standby's recovery (pg_ctl promote, which waits until it takes changes).
  void promote();
  // The server's version, as `SHOW server_version` gives it; "" when it cannot be asked.
  std::string version() const;

 private:
  PgServer() = default;
  // Runs a program of the server's (as postgres under root) with `args`; throws on failure.
  void run(const std::string& program, const std::vector<std::string>& args) const;

  std::string label_;
  std::string bindir_;
  std::string dir_;
  int port_ = 0;
  bool as_postgres_ = false;
  int watchdog_ = -1;  // the pipe whose end stops the server if this process dies first
  int watchdog_pid_ = -1;
};

// The server of this program and how its start went.
struct ProgramPgServer {
  std::unique_ptr<PgServer> server;  // null when it cannot run here
  std::string why;                   // why not: the programs are missing, or the start's error
  bool failed = false;               // whether the start failed (`why` holds the error)
};

// The server of this program, started with `options` at the first call (later calls take the
// first one's) and stopped when the program ends.
const ProgramPgServer& program_pg_server(const PgServerOptions& options = {});

}  // namespace test_support

#endif  // TESTS_SUPPORT_PGSERVER_H
