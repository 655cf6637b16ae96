// A PostgreSQL server of the benchmark run's own: made with initdb in a fresh folder under the
// system's temporary directory, reachable only through a Unix socket in that folder (no TCP),
// stopped and removed at the end. Under root the server's programs run as the user postgres,
// since initdb and postgres refuse root. The same start and stop as the tests' server, without
// their test framework.
#ifndef BENCH_PG_SERVER_H
#define BENCH_PG_SERVER_H

#include <memory>
#include <string>
#include <vector>

namespace bench {

class PgServer {
 public:
  // Starts a server. Returns null with `why` set when the server's programs are not installed;
  // throws std::runtime_error, with the server's log, when they fail.
  static std::unique_ptr<PgServer> start(std::string& why);
  // Stops the server (pg_ctl stop -m fast) and removes its folder.
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // The superuser that the benchmarks connect as, with no password (trust).
  static constexpr const char* kUser = "club";
  // A connection string for `database` on this server.
  std::string conninfo(const std::string& database) const;
  // Makes a database and returns its connection string.
  std::string create_database(const std::string& database);
  // Runs `sql` on `database`; throws std::runtime_error with the server's message on failure.
  void exec(const std::string& database, const std::string& sql) const;
  // The server's version, as `SHOW server_version` gives it.
  std::string version() const;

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

// The server of this run, started at the first call; null, with `why` set, when it cannot run
// here. Stopped when the program ends.
PgServer* bench_pg_server(std::string& why);

}  // namespace bench

#endif  // BENCH_PG_SERVER_H
