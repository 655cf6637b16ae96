// One session on the server, as the PostgreSQL store uses it: set up for the store (the lock's
// timeout, LISTEN), statements run one at a time, prepared once, or sent together in a pipeline,
// and the notifications of other sessions' commits. Every failure is a Lost or a SqlFailure
// (Wire.h). Internal to the PostgreSQL store.
#ifndef CLUB_PG_CONNECTION_H
#define CLUB_PG_CONNECTION_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desk/pg/Wire.h"

namespace club::pg {

// How long a change waits for another desk's write lock, as the server takes it.
inline constexpr const char* kLockTimeout = "5s";
inline constexpr const char* kLockTimeoutWords = "5 seconds";
// The channel on which each change announces its commit.
inline constexpr const char* kChannel = "club_changes";

// How long an answer may take before the store asks whether to wait on for it.
inline constexpr std::chrono::milliseconds kUnanswered{3000};

class Connection {
 public:
  // Asked every few hundred milliseconds while a pipeline's answer has not come for kUnanswered
  // or more: true waits on, false cancels the statement that the server runs.
  using Unanswered = std::function<bool(std::chrono::milliseconds waited)>;

  explicit Connection(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects (again), closing the old session's connection, and sets the session up. Throws
  // Lost when the server cannot be reached, SqlFailure when the session cannot be set up.
  void open();
  // Whether the connection is up, as far as libpq knows.
  bool up() const;
  // Reads what the server sent meanwhile, without waiting: a server that closed the session
  // (a restart, an ended backend) throws Lost before anything is sent.
  void take_input();
  // Waits until another session's commit is announced (true) or `until` (false). Throws Lost.
  bool wait_for_notification(std::chrono::steady_clock::time_point until);

  Result exec(const char* sql);
  Result run(const char* name, const char* sql, const Params& params);
  // Sends `batch` at once and returns the answer to each statement, in order. Throws Lost as
  // soon as the session ends, and the first refusal once every answer is in.
  std::vector<Result> pipeline(const Batch& batch);
  // Sets what is asked while an answer does not come.
  void set_unanswered(Unanswered unanswered) { unanswered_ = std::move(unanswered); }
  // Whether a statement was cancelled since the last call (a commit that the server had made
  // but not yet confirmed then answers as made).
  bool take_cancelled() { return std::exchange(cancelled_, false); }
  // The socket of the connection, -1 when it is not up.
  int socket() const;

  // Ends the open transaction, if any, when the connection is still up.
  void rollback();

  // What names the session on the server (its pid and start), "" when unknown.
  const std::string& session() const { return session_; }
  // Ends `session`, an earlier one of this store's, if the server still runs it: a session whose
  // client is gone may hold the registry row until the server notices.
  void end_session(const std::string& session);
  // Whether the session listens for other desks' commits (not on a standby, or through a pooler
  // that keeps no session).
  bool listening() const { return listening_; }
  // How many rows the statements returned since the store was opened.
  std::int64_t rows_read() const { return rows_read_; }

 private:
  Result checked(PGresult* result);
  // Waits until the next answer can be read without blocking, asking `unanswered_` once it has
  // been waited for since `sent` for kUnanswered; a connection that fails is left to the read.
  void await_answer(std::chrono::steady_clock::time_point sent);

  std::string conninfo_;
  PGconn* conn_ = nullptr;
  std::set<std::string> prepared_;  // the statements prepared on this connection
  std::string session_;
  bool listening_ = false;
  std::int64_t rows_read_ = 0;
  Unanswered unanswered_;
  bool cancelled_ = false;
};

}  // namespace club::pg

#endif  // CLUB_PG_CONNECTION_H
