/*
 * Creates, drives and removes a private PostgreSQL server by running its command-line programs as
 * child processes, with libpq used for SQL. Starting one finds the programs, makes a folder,
 * writes the settings, launches the server and then forks a watchdog shell that waits on a pipe
 * held by this process. The folder carries the data, the socket and both logs, so later commands
 * and connection strings are built from its path. A program that fails becomes an exception
 * holding the logs, while absent programs are reported through `why` and a null result.
 */
#include "support/PgServer.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace test_support {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// The folder of initdb and pg_ctl: pg_config's, or the newest of Debian's versions; "" if none.
std::string find_bindir() {
  namespace fs = std::filesystem;
  // pg_config can be installed without the server, so a folder counts only when both programs are
  // executable in it.
  const auto has_programs = [](const std::string& dir) {
    return !dir.empty() && ::access((dir + "/initdb").c_str(), X_OK) == 0 &&
           ::access((dir + "/pg_ctl").c_str(), X_OK) == 0;
  };
  if (FILE* pipe = ::popen("pg_config --bindir 2>/dev/null", "r")) {
    char line[4096] = "";
    // popen succeeds even when pg_config is missing, since only the shell has to start; no output
    // then makes fgets return null.
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    if (read && has_programs(trimmed(line))) {
      return trimmed(line);
    }
  }
  std::string best;
  int best_version = -1;
  std::error_code error;
  // With the error code a missing folder yields an empty iteration instead of a throw, and the
  // result stays "".
  for (const fs::directory_entry& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
    const std::string bin = entry.path().string() + "/bin";
    // Versions are compared as numbers: "9.6" gives 9 and loses to 16, though as text it would
    // sort after it.
    const int version = std::atoi(entry.path().filename().c_str());
    if (version > best_version && has_programs(bin)) {
      best = bin;
      best_version = version;
    }
  }
  return best;
}

// Whether something accepts TCP connections on 127.0.0.1:`port`; the socket's name takes the
// port, and a server already on it would refuse to start.
bool tcp_port_in_use(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool in_use = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return in_use;
}

// A file that cannot be opened gives "", so a server log that does not exist yet adds nothing to
// an error message.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::unique_ptr<PgServer> PgServer::start(std::string& why, const PgServerOptions& options) {
  // The constructor is private, out of std::make_unique's reach.
  std::unique_ptr<PgServer> server(new PgServer);
  server->label_ = options.label;
  server->bindir_ = find_bindir();
  if (server->bindir_.empty()) {
    why = "the PostgreSQL server's programs (initdb, pg_ctl) are not installed";
    return nullptr;
  }
  uid_t uid = 0;
  gid_t gid = 0;
  server->as_postgres_ = ::geteuid() == 0;
  if (server->as_postgres_) {
    const passwd* user = ::getpwnam("postgres");
    if (user == nullptr) {
      why = "running as root, and there is no user postgres to run the server as";
      return nullptr;
    }
    uid = user->pw_uid;
    gid = user->pw_gid;
  }
  const std::filesystem::path base = options.base.empty() ? std::filesystem::temp_directory_path()
                                                          : std::filesystem::path(options.base);
  // mkdtemp overwrites the six X's in place, so `dir` holds the real name afterwards.
  std::string dir = (base / (options.prefix + "-XXXXXX")).string();
  if (::mkdtemp(dir.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder for " + options.label + ": " + dir);
  }
  // From here on a throw unwinds through the destructor, which needs this path to stop the server
  // and remove the folder.
  server->dir_ = dir;
  // mkdtemp makes the folder for its owner alone, so under root it must be handed to postgres
  // before any program runs in it.
  if (server->as_postgres_ && ::chown(dir.c_str(), uid, gid) != 0) {
    std::filesystem::remove_all(dir);
    throw std::runtime_error("cannot give " + options.label + "'s folder to postgres");
  }
  std::random_device random;
  do {
    // The remainder is 0 to 39999, which gives ports 20000 to 59999.
    server->port_ = 20000 + static_cast<int>(random() % 40000);
  } while (tcp_port_in_use(server->port_));
  const std::string data = dir + "/data";
  if (options.standby_of != nullptr) {
    // The primary's settings come with its copy; the lines below, later, override its socket.
    server->run("pg_basebackup", {"-D", data, "-R", "-X", "stream", "-c", "fast", "-d",
                                  options.standby_of->conninfo("postgres")});
  } else {
    server->run("initdb",
                {"-D", data, "-U", kUser, "-A", "trust", "-E", "UTF8", "--no-locale", "--no-sync"});
  }
  {
    // The block closes the file, and so flushes it, before pg_ctl reads it. PostgreSQL takes the
    // last value given for a setting, so `options.settings` wins over the lines here too; a port
    // or socket folder set there would no longer match conninfo().
    std::ofstream conf(data + "/postgresql.conf", std::ios::app);
    conf << "listen_addresses = ''\n"
         << "unix_socket_directories = '" << dir << "'\n"
         << "port = " << server->port_ << "\n"
         << options.settings;
  }
  server->run("pg_ctl", {"-D", data, "-l", dir + "/server.log", "-w", "-t", "60", "start"});
  // Stops the server and removes its folder when this process ends without the destructor
  // (a crash, a kill): the shell's read ends when the pipe's last writer is gone.
  int fds[2];
  // Close-on-exec keeps the write end out of programs started by run() and out of the watchdog's
  // own shell; a copy held there would stop the read from ever ending. The dup2 onto descriptor 0
  // clears the flag for the read end alone.
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    const std::string pg_ctl = server->bindir_ + "/pg_ctl";
    // The paths arrive as $0 (pg_ctl), $1 (data) and $2 (the folder), so the script needs no
    // quoting of their text. The semicolons let the removal go on when the stop fails.
    const char* script =
        server->as_postgres_
            ? "read x; runuser -u postgres -- \"$0\" -D \"$1\" -m immediate -w stop; rm -rf \"$2\""
            : "read x; \"$0\" -D \"$1\" -m immediate -w stop; rm -rf \"$2\"";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[0], 0);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/bin/sh", "sh", "-c", script, pg_ctl.c_str(), data.c_str(), dir.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    // Holds the write end for the object's life; -1 tells the destructor that there is no watchdog
    // to wait for.
    server->watchdog_ = pid > 0 ? fds[1] : -1;
    if (pid < 0) {
      ::close(fds[1]);
    }
    server->watchdog_pid_ = pid;
  }
  return server;
}

// The server is stopped first, then closing the pipe wakes the watchdog, and waiting for it
// ensures that its own stop and removal are over before the folder is removed here.
PgServer::~PgServer() {
  try {
    run("pg_ctl", {"-D", dir_ + "/data", "-w", "-t", "60", "-m", "fast", "stop"});
  } catch (const std::exception&) {
    // Removed below all the same; the watchdog stops a server that stayed.
  }
  if (watchdog_ >= 0) {
    ::close(watchdog_);
    ::waitpid(watchdog_pid_, nullptr, 0);
  }
  std::error_code error;
  std::filesystem::remove_all(dir_, error);
}

void PgServer::run(const std::string& program, const std::vector<std::string>& args) const {
  std::vector<std::string> words;
  if (as_postgres_) {
    words = {"runuser", "-u", "postgres", "--"};
  }
  words.push_back(bindir_ + "/" + program);
  words.insert(words.end(), args.begin(), args.end());
  // These pointers lead into `words`, which must not change until the child has called execvp.
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const std::string log = dir_ + "/commands.log";
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // Under root the shell's working folder may be one postgres cannot enter.
    if (::chdir(dir_.c_str()) != 0) {
      ::_exit(126);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (out >= 0) {
    ::close(out);
  }
  int status = 0;
  // The child exits with 126 when it cannot enter the folder and 127 when the program cannot be
  // run; both end here, as does death by a signal.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw std::runtime_error(program + " failed for " + label_ + " in " + dir_ + ":\n" +
                             file_text(log) + file_text(dir_ + "/server.log"));
  }
}

// libpq takes a host that begins with a slash as the folder of a Unix socket.
std::string PgServer::conninfo(const std::string& database) const {
  return "host=" + dir_ + " port=" + std::to_string(port_) + " user=" + kUser +
         " dbname=" + database;
}

std::string PgServer::create_database(const std::string& database) {
  exec("postgres", "CREATE DATABASE " + database);
  return conninfo(database);
}

void PgServer::exec(const std::string& database, const std::string& sql) const {
  PGconn* conn = PQconnectdb(conninfo(database).c_str());
  // The message is copied because PQclear and PQfinish free libpq's own, and the throw waits until
  // both have run.
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      error = PQresultErrorMessage(result);
    }
    PQclear(result);
  }
  PQfinish(conn);
  if (!error.empty()) {
    throw std::runtime_error(sql + ": " + trimmed(error));
  }
}

void PgServer::kill() {
  std::ifstream pid_file(dir_ + "/data/postmaster.pid");
  pid_t postmaster = 0;
  // The first line of the file is the postmaster's pid; without the file the value stays 0 and
  // nothing is killed.
  pid_file >> postmaster;
  if (postmaster <= 0) {
    return;
  }
  // Its processes are its children, found before it goes.
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const pid_t pid = std::atoi(entry.path().filename().c_str());
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line)) {
      continue;
    }
    // The parent's pid is the second field after the command's closing parenthesis.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    // For "4242 (postgres) S 4200 ..." the text left is "S 4200 ...", so the state is S and the
    // parent 4200.
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == postmaster) {
      children.push_back(pid);
    }
  }
  ::kill(postmaster, SIGKILL);
  // The postmaster is killed before them, so it cannot react to a dead child by starting others.
  for (const pid_t child : children) {
    ::kill(child, SIGKILL);
  }
}

void PgServer::promote() { run("pg_ctl", {"-D", dir_ + "/data", "-w", "-t", "60", "promote"}); }

void PgServer::restart_immediate() {
  run("pg_ctl", {"-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60", "-m",
                 "immediate", "restart"});
}

std::string PgServer::version() const {
  PGconn* conn = PQconnectdb(conninfo("postgres").c_str());
  std::string version;
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* result = PQexec(conn, "SHOW server_version");
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) {
      version = PQgetvalue(result, 0, 0);
    }
    PQclear(result);
  }
  PQfinish(conn);
  return version;
}

const ProgramPgServer& program_pg_server(const PgServerOptions& options) {
  static ProgramPgServer started;
  static bool tried = false;
  if (!tried) {
    // Set before the attempt, so a failed start is not repeated and later calls get the same
    // `why`.
    tried = true;
    try {
      started.server = PgServer::start(started.why, options);
    } catch (const std::exception& error) {
      started.why = error.what();
      started.failed = true;
    }
  }
  return started;
}

}  // namespace test_support
