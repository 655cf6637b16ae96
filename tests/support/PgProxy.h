// A Unix-socket proxy between a PostgreSQL client and server, for tests of lost connections: it
// forwards every byte both ways and, when told to, cuts the next connection that sends COMMIT (as
// a simple query, or as a statement of the extended protocol, sent with its text), just before
// or just after the server gets it.
#ifndef TESTS_SUPPORT_PGPROXY_H
#define TESTS_SUPPORT_PGPROXY_H

#include <atomic>
#include <string>
#include <thread>

namespace test_support {

class PgProxy {
 public:
  // Listens on `dir`/.s.PGSQL.`port` and forwards to the server's socket in `server_dir`.
  PgProxy(const std::string& dir, const std::string& server_dir, int port);
  ~PgProxy();
  PgProxy(const PgProxy&) = delete;
  PgProxy& operator=(const PgProxy&) = delete;

  enum class Cut {
    kNone,
    kBeforeCommit,  // the COMMIT never reaches the server, which rolls the transaction back
    kAfterCommit,   // the server gets the COMMIT, the client never gets its answer
    // The COMMIT is dropped and only the client's side is closed: the server keeps the session
    // in its transaction, as when the network between them went down.
    kHalfOpen,
  };
  // Cuts the connection of each of the next `times` COMMITs, both sides, as `how` says; with
  // `then_refuse`, the last cut also starts refuse_connections(true), as a server lost at that
  // moment. With `changes_only`, only the COMMIT of a change of the store (one that follows a
  // NOTIFY on its connection) is cut, not that of a read.
  void cut_next_commits(Cut how, int times = 1, bool then_refuse = false,
                        bool changes_only = false) {
    refuse_after_cut_ = then_refuse;
    changes_only_ = changes_only;
    remaining_ = times;
    cut_ = how;
  }
  // How many connections were cut so far.
  int cuts() const { return cuts_; }
  // Closes every connection now and each new one at once, while `refuse` holds; returns once
  // the proxy has closed them, so that nothing a client sends after it reaches the server.
  void refuse_connections(bool refuse);

 private:
  void serve();

  std::string server_socket_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<Cut> cut_{Cut::kNone};
  std::atomic<int> remaining_{0};
  std::atomic<int> cuts_{0};
  std::atomic<bool> refuse_{false};
  std::atomic<bool> refuse_after_cut_{false};
  std::atomic<bool> changes_only_{false};
  // Calls of refuse_connections, and how many of them the proxy has carried out.
  std::atomic<int> refusals_asked_{0};
  std::atomic<int> refusals_done_{0};
  std::thread thread_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_PGPROXY_H
