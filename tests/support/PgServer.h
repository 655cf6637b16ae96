// A PostgreSQL server of a test's own: made with initdb in a scratch folder, reachable only
// through a Unix socket in that folder (no TCP), stopped and removed at the end. Under root the
// server's programs run as the user postgres, since initdb and postgres refuse root.
#ifndef TESTS_SUPPORT_PGSERVER_H
#define TESTS_SUPPORT_PGSERVER_H

#include <memory>
#include <string>
#include <vector>

namespace test_support {

class PgServer {
 public:
  // Starts a server. Returns null with `why` set when the server's programs are not installed;
  // throws std::runtime_error, with the server's log, when they fail.
  static std::unique_ptr<PgServer> start(std::string& why);
  // Stops the server (pg_ctl stop -m fast) and removes its folder.
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // The folder that holds the server's socket, its host for libpq.
  const std::string& socket_dir() const { return dir_; }
  // The port that names the socket (.s.PGSQL.PORT); no TCP listens on it.
  int port() const { return port_; }
  // The superuser that the tests connect as, with no password (trust).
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

 private:
  PgServer() = default;
  // Runs a program of the server's (as postgres under root) with `args`; throws on failure.
  void run(const std::string& program, const std::vector<std::string>& args) const;

  std::string bindir_;
  std::string dir_;
  int port_ = 0;
  bool as_postgres_ = false;
  int watchdog_ = -1;  // the pipe whose end stops the server if this process dies first
  int watchdog_pid_ = -1;
};

// The server of this test program, started at the first call; null, with `why` set, when it
// cannot run here. Stopped when the program ends.
PgServer* test_pg_server(std::string& why);

}  // namespace test_support

#endif  // TESTS_SUPPORT_PGSERVER_H
