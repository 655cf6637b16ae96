#include "desk/pg/Connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace club::pg {
namespace {

void ignore_notice(void*, const char*) {}

bool succeeded(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return result != nullptr && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
}

}  // namespace

Connection::~Connection() { PQfinish(conn_); }

void Connection::open() {
  PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();
  cancelled_ = false;
  // A server out of reach fails the connect in bounded time, unless the user set a time.
  std::vector<const char*> keywords, values;
  if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) {
    keywords.push_back("connect_timeout");
    values.push_back("10");
  }
  keywords.push_back("dbname");
  values.push_back(conninfo_.c_str());
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectdbParams(keywords.data(), values.data(), 1);
  if (conn_ == nullptr) {
    throw Lost{"out of memory"};
  }
  if (PQstatus(conn_) != CONNECTION_OK) {
    throw Lost{server_text(PQerrorMessage(conn_))};
  }
  PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
  exec((std::string("SET lock_timeout = '") + kLockTimeout +
        "'; SET default_transaction_isolation = 'read committed'")
           .c_str());
  // Without notifications the store polls the revision.
  try {
    exec((std::string("LISTEN ") + kChannel).c_str());
    listening_ = true;
  } catch (const SqlFailure&) {
    listening_ = false;
  }
  try {
    const Result session = exec(
        "SELECT pg_backend_pid()::text, backend_start::text FROM pg_stat_activity"
        " WHERE pid = pg_backend_pid()");
    session_ = session.rows() == 1 ? session.text(0, 0) + " " + session.text(0, 1) : "";
  } catch (const SqlFailure&) {
    session_.clear();
  }
}

bool Connection::up() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

int Connection::socket() const { return up() ? PQsocket(conn_) : -1; }

void Connection::await_answer(std::chrono::steady_clock::time_point sent) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kSlice{250};
  if (PQflush(conn_) != 0) {
    return;
  }
  while (PQisBusy(conn_) == 1) {
    pollfd socket{PQsocket(conn_), POLLIN, 0};
    if (::poll(&socket, 1, static_cast<int>(kSlice.count())) < 0 && errno != EINTR) {
      return;
    }
    if (PQconsumeInput(conn_) == 0) {
      return;  // PQgetResult says how the connection failed
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    if (!cancelled_ && waited >= kUnanswered && unanswered_ && !unanswered_(waited)) {
      // The server stops the statement; a commit that it made already answers as made.
      if (PGcancel* cancel = PQgetCancel(conn_)) {
        char error[256];
        PQcancel(cancel, error, sizeof error);
        PQfreeCancel(cancel);
      }
      cancelled_ = true;
    }
  }
}

void Connection::take_input() {
  if (!up()) {
    throw Lost{"the connection is closed"};
  }
  // (A last message from the server may come before the end of its side.)
  for (int reads = 0; reads < 4; ++reads) {
    pollfd socket{PQsocket(conn_), POLLIN, 0};
    if (::poll(&socket, 1, 0) <= 0) {
      break;
    }
    if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) {
      throw Lost{server_text(PQerrorMessage(conn_))};
    }
  }
}

bool Connection::wait_for_notification(std::chrono::steady_clock::time_point until) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) {
      throw Lost{server_text(PQerrorMessage(conn_))};
    }
    bool changed = false;
    while (PGnotify* note = PQnotifies(conn_)) {
      // The server tells a listener of its own commits too.
      changed = changed || note->be_pid != PQbackendPID(conn_);
      PQfreemem(note);
    }
    if (changed) {
      return true;
    }
    const Clock::time_point now = Clock::now();
    if (now >= until) {
      return false;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    pollfd socket{PQsocket(conn_), POLLIN, 0};
    if (::poll(&socket, 1, static_cast<int>(std::min<std::int64_t>(wait.count(), INT_MAX))) < 0 &&
        errno != EINTR) {
      throw Lost{std::strerror(errno)};
    }
  }
}

Result Connection::checked(PGresult* raw) {
  Result result(raw);
  if (!succeeded(result.get())) {
    failed(conn_, result.get());
  }
  rows_read_ += result.rows();
  return result;
}

Result Connection::exec(const char* sql) { return checked(PQexec(conn_, sql)); }

Result Connection::run(const char* name, const char* sql, const Params& params) {
  if (!prepared_.contains(name)) {
    Result prepared(PQprepare(conn_, name, sql, params.size(), params.types()));
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
      failed(conn_, prepared.get());
    }
    prepared_.insert(name);
  }
  const std::vector<const char*> values = params.values();
  const std::vector<int> lengths = params.lengths();
  const std::vector<int> formats(values.size(), 1);
  return checked(
      PQexecPrepared(conn_, name, params.size(), values.data(), lengths.data(), formats.data(), 1));
}

std::vector<Result> Connection::pipeline(const Batch& batch) {
  const auto sent = [&](int ok) {
    if (ok != 1) {
      throw Lost{server_text(PQerrorMessage(conn_))};
    }
  };
  sent(PQenterPipelineMode(conn_));
  // What each answer is for: the statement of that index, or (-1 - index) its preparing.
  std::vector<int> answers;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Statement& statement = batch[i];
    const std::vector<const char*> values = statement.params.values();
    const std::vector<int> lengths = statement.params.lengths();
    const std::vector<int> formats(values.size(), 1);
    const int index = static_cast<int>(i);
    if (statement.name == nullptr) {
      sent(PQsendQueryParams(conn_, statement.sql.c_str(), statement.params.size(),
                             statement.params.types(), values.data(), lengths.data(),
                             formats.data(), 1));
    } else {
      if (!prepared_.contains(statement.name)) {
        sent(PQsendPrepare(conn_, statement.name, statement.sql.c_str(), statement.params.size(),
                           statement.params.types()));
        answers.push_back(-1 - index);
      }
      sent(PQsendQueryPrepared(conn_, statement.name, statement.params.size(), values.data(),
                               lengths.data(), formats.data(), 1));
    }
    answers.push_back(index);
  }
  sent(PQpipelineSync(conn_));
  const auto sent_at = std::chrono::steady_clock::now();
  std::vector<Result> results(batch.size());
  // The first statement that the server refused; those after it did not run.
  std::optional<SqlFailure> refused;
  for (const int answer : answers) {
    await_answer(sent_at);
    Result result(PQgetResult(conn_));
    // Each statement's answer ends with a null result.
    while (PGresult* more = PQgetResult(conn_)) {
      PQclear(more);
    }
    if (succeeded(result.get())) {
      if (answer < 0) {
        prepared_.insert(batch[static_cast<std::size_t>(-1 - answer)].name);
      } else {
        rows_read_ += result.rows();
        results[static_cast<std::size_t>(answer)] = std::move(result);
      }
    } else if (PQresultStatus(result.get()) != PGRES_PIPELINE_ABORTED && !refused) {
      // A session that the server ends says so here (Lost), before answers that never come.
      try {
        failed(conn_, result.get());
      } catch (SqlFailure& failure) {
        failure.statement = static_cast<std::size_t>(answer < 0 ? -1 - answer : answer);
        refused = std::move(failure);
      }
    }
  }
  await_answer(sent_at);
  const Result sync(PQgetResult(conn_));
  const bool synced = PQresultStatus(sync.get()) == PGRES_PIPELINE_SYNC;
  if (synced) {
    sent(PQexitPipelineMode(conn_));
  }
  // A refusal is what the batch did, even when the connection is lost after it: the statements
  // after it were skipped and its transaction rolled back. A lost connection then shows at the
  // next statement.
  if (refused) {
    throw *refused;
  }
  // A connection whose pipeline does not end as sent is given up, like a lost one.
  if (!synced) {
    throw Lost{server_text(PQerrorMessage(conn_))};
  }
  return results;
}

void Connection::rollback() {
  if (up() && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    PQclear(PQexec(conn_, "ROLLBACK"));
  }
}

void Connection::end_session(const std::string& session) {
  const std::size_t space = session.find(' ');
  if (space == std::string::npos) {
    return;
  }
  // Ended after its COMMIT if it got one; a session that is gone already is no failure.
  try {
    exec(("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE pid = " +
          session.substr(0, space) + " AND backend_start::text = '" + session.substr(space + 1) +
          "'")
             .c_str());
  } catch (const SqlFailure&) {
    // Not allowed, or gone already: the lock's timeout bounds the wait all the same.
  }
}

}  // namespace club::pg
