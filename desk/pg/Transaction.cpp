// The PostgreSQL store's changes as transactions: the registry row's lock that queues the
// writers, the two round trips (or one on a guess), the retries after a serialization failure,
// a deadlock or a lost connection, and the token that tells how a commit cut off ended.
#include "desk/pg/Transaction.h"

#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "desk/ChangeRules.h"
#include "desk/Changes.h"
#include "desk/pg/Connection.h"
#include "desk/pg/Statements.h"

namespace club {
namespace {

using pg::Lost;
using pg::Params;
using pg::Result;
using pg::RowReader;
using pg::SqlFailure;

// A random token of 16 bytes, unique to one change.
std::string random_token() {
  std::string token(16, '\0');
  std::size_t filled = 0;
  while (filled < token.size()) {
    const ssize_t got = ::getrandom(token.data() + filled, token.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw StoreError(std::string("cannot make a change's token: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return token;
}

pg::Statement history_row(const Change& change, const std::string& token) {
  Params params;
  params.int8(change.number).bytes(store_rows::kind_name(change.kind), pg::kText);
  params.int4(change.id);
  params.record(change.before ? &*change.before : nullptr);
  params.record(change.after ? &*change.after : nullptr);
  if (change.kind == ChangeKind::kUndo) {
    params.int8(change.undoes);
  } else {
    params.null(pg::kInt8);
  }
  if (const char* kind = store_rows::author_kind_name(change.author.kind)) {
    params.bytes(kind, pg::kText).bytes(change.author.name).bytes(change.author.host);
  } else {
    params.null(pg::kText).null(pg::kBytea).null(pg::kBytea);
  }
  params.bytes(token);
  return {"put_history", pg::kPutHistory, std::move(params)};
}

pg::Statement set_position(const char* name, const char* sql, const Position& position) {
  return {name, sql,
          Params().bytes(position.data_file).int4(position.version).int4(position.next_id)};
}

}  // namespace

PgStore::Made PgStore::transact(Mirror& mirror, const Plan& plan) {
  Attempt attempt;
  attempt.token = mirror.change_token();
  attempt.given = !attempt.token.empty();
  if (!attempt.given) {
    attempt.token = random_token();
  } else if (attempt.token.size() != kChangeTokenSize) {
    throw ChangeRefused("the change's token is not " + std::to_string(kChangeTokenSize) + " bytes");
  }
  bool made_again = false;
  for (int tries = 1;; ++tries) {
    attempt.made = Made();
    attempt.commit_sent = false;
    try {
      try_change(mirror, plan, attempt);
    } catch (const Lost& lost) {
      if (!attempt.commit_sent) {
        // Nothing was committed: the whole change is made again on a new connection.
        if (tries == pg::kAttempts) {
          refuse_away("cannot be used: the connection to its server was lost again: " +
                      lost.message);
        }
        reconnect();
        continue;
      }
      if (!committed_before_loss(plan, attempt)) {
        if (made_again) {
          throw ChangeRefused("the change was not made: the connection to the server " +
                              shown_name_ + " was lost twice while it was committed");
        }
        notice("the change was not committed before the connection was lost; it is made again");
        made_again = true;
        continue;
      }
      notice(plan.records ? "the change was committed before the connection was lost: " +
                                describe(attempt.made.change)
                          : std::string("the move of the data file was committed before the "
                                        "connection was lost"));
    } catch (const SqlFailure& failure) {
      conn_->rollback();
      // A serialization failure or a deadlock ends the transaction before anything is
      // reported, so it can be run again whole.
      if (pg::sqlstate::is_retryable(failure.state) && tries < pg::kAttempts) {
        continue;
      }
      if (failure.state == pg::sqlstate::kQueryCanceled && conn_->take_cancelled()) {
        throw ChangeRefused("the change was given up while the server " + shown_name_ +
                            " did not answer; nothing was changed");
      }
      if (failure.state == pg::sqlstate::kLockNotAvailable) {
        throw StoreBusy("the store " + shown_name_ +
                        " is busy: another desk has held it for more than " +
                        pg::kLockTimeoutWords);
      }
      refuse("could not be written: " + failure.message);
    } catch (...) {
      conn_->rollback();
      throw;
    }
    Made& made = attempt.made;
    if (made.nothing || made.made_before) {
      return made;
    }
    if (conn_->take_cancelled()) {
      notice(
          "the wait for the server's confirmation was given up, after the server had made the "
          "change: it is on the server " +
          shown_name_ + ", but a synchronous standby may not have it yet");
    }
    if (plan.records) {
      seen_revision_ = made.change.number;
    }
    seen_position_ = made.position;
    // The data file is this desk's own, written once the change is durable.
    mirror.write(plan.records ? &made.change : nullptr, made.position);
    return made;
  }
}

void PgStore::try_change(Mirror& mirror, const Plan& plan, Attempt& attempt) {
  // A connection that the server closed (a restart, an ended session) shows it before anything
  // is sent: the change is then made again on a new one, as nothing was committed.
  conn_->take_input();
  std::vector<Result> written;
  if (plan.guess && guessing_ && seen_revision_ >= 0 && mirror.revision() == seen_revision_) {
    written = try_on_seen(mirror, plan, attempt);
  }
  if (written.empty()) {
    const Locked locked = lock_and_take_in(mirror, plan, attempt);
    if (locked.made_before) {
      // An earlier send of this change made it: the history's change is the answer.
      conn_->rollback();
      attempt.made.change = *locked.made_before;
      attempt.made.position = locked.position;
      attempt.made.made_before = true;
      return;
    }
    // The second round trip: the writes and the commit.
    Batch second;
    attempt.made = plan.body(locked, second);
    attempt.made.change.author = mirror.author();
    if (attempt.made.nothing) {
      // Only read and locked: nothing to commit.
      conn_->rollback();
      return;
    }
    check_position(attempt.made.position);
    second.push_back(set_position("set_position", pg::kSetPosition, attempt.made.position));
    finish(second, plan, attempt);
    attempt.commit_sent = true;
    written = conn_->pipeline(second);
  }
  if (written.back().command() != "COMMIT") {
    refuse("could not be written: the server rolled the transaction back");
  }
  const Result& history = written[attempt.history_at];
  if (plan.records && history.rows() == 1) {
    attempt.made.change.time = RowReader(history.get(), 0).integer(0, INT64_MIN, INT64_MAX);
  }
}

std::vector<Result> PgStore::try_on_seen(Mirror& mirror, const Plan& plan, Attempt& attempt) {
  // The position is set where the registry row still holds the one seen, which takes the lock,
  // and the history row gets the number after the revision seen. When another desk committed
  // meanwhile, one of the two fails (its change moved the position, or took that number),
  // nothing is written, and the change is made in two round trips on what the store holds.
  // Each failed try costs a round trip and a wait for the lock, so after one the desk tries
  // again only once a change in two round trips finds the store as the desk last saw it
  // (desks that change the store at once do not).
  Locked locked;
  locked.position = seen_position_;
  locked.revision = seen_revision_;
  mirror.take_in(Update{{}, seen_position_, seen_revision_});
  Batch writes;
  attempt.made = plan.body(locked, writes);
  attempt.made.change.author = mirror.author();
  check_position(attempt.made.position);
  Batch batch;
  batch.push_back({"begin", "BEGIN ISOLATION LEVEL READ COMMITTED", Params()});
  const std::size_t moved = batch.size();
  pg::Statement set =
      set_position("set_seen_position", pg::kSetSeenPosition, attempt.made.position);
  set.params.bytes(seen_position_.data_file)
      .int4(seen_position_.version)
      .int4(seen_position_.next_id);
  batch.push_back(std::move(set));
  batch.insert(batch.end(), writes.begin(), writes.end());
  finish(batch, plan, attempt);
  attempt.commit_sent = true;
  try {
    return conn_->pipeline(batch);
  } catch (const SqlFailure& failure) {
    const bool number_taken = plan.records && failure.statement == attempt.history_at &&
                              failure.state == pg::sqlstate::kUniqueViolation;
    if (failure.statement != moved && !number_taken) {
      throw;
    }
    attempt.commit_sent = false;
    guessing_ = false;
    conn_->rollback();
    return {};
  }
}

PgStore::Locked PgStore::lock_and_take_in(Mirror& mirror, const Plan& plan,
                                          const Attempt& attempt) {
  // Each statement after the lock has a snapshot of its own, taken once the lock is held: it
  // sees what the lock's previous holder committed.
  Batch first;
  first.push_back({"begin", "BEGIN ISOLATION LEVEL READ COMMITTED", Params()});
  first.push_back({"lock_position", pg::kLockPosition, Params()});
  first.push_back({"locked_state", pg::kLockedState, Params()});
  first.push_back({"changes_after", pg::kChangesAfter, Params().int8(mirror.revision())});
  // A token that the front end gave may be an earlier send's, committed already.
  const bool look_up = plan.records && attempt.given;
  if (look_up) {
    first.push_back({"get_by_token", pg::kGetByToken, Params().bytes(attempt.token)});
  }
  const std::size_t own = first.size();
  first.insert(first.end(), plan.reads.begin(), plan.reads.end());
  std::vector<Result> answers = conn_->pipeline(first);
  if (answers[1].rows() != 1) {
    refuse("is damaged: it names no data file");
  }
  const Result& state = answers[2];
  if (state.rows() != 1) {
    refuse("is damaged: it does not name one data file");
  }
  Locked locked;
  locked.position = read_position(state, 0, 0);
  locked.revision = RowReader(state.get(), 0).integer(3, 0, INT64_MAX);
  if (const auto why = rules::behind(locked.revision, mirror.revision())) {
    refuse(*why);
  }
  Update update{{}, locked.position, locked.revision};
  for (int i = 0; i < answers[3].rows(); ++i) {
    update.changes.push_back(read_change(answers[3], i));
  }
  mirror.take_in(update);
  guessing_ = update.revision == seen_revision_ && update.position == seen_position_;
  seen_revision_ = update.revision;
  seen_position_ = update.position;
  if (look_up) {
    locked.made_before = first_change(answers[own - 1]);
  }
  for (std::size_t i = own; i < answers.size(); ++i) {
    locked.read.push_back(std::move(answers[i]));
  }
  return locked;
}

void PgStore::finish(Batch& batch, const Plan& plan, Attempt& attempt) const {
  attempt.history_at = batch.size();
  if (plan.records) {
    batch.push_back(history_row(attempt.made.change, attempt.token));
  }
  batch.push_back({nullptr,
                   "NOTIFY " + std::string(pg::kChannel) + ", '" +
                       std::to_string(attempt.made.change.number) + "'",
                   Params()});
  batch.push_back({nullptr, "COMMIT", Params()});
}

bool PgStore::committed_before_loss(const Plan& plan, const Attempt& attempt) {
  // A front end that waits for the server has it looked again after each loss (a failover may
  // cut the look too), a bounded number of times.
  for (int looks = 1;; ++looks) {
    try {
      reconnect();
    } catch (const StoreAway& error) {
      throw StoreAway(std::string(error.what()) +
                          "; a change was being committed, and whether it was is not known: see "
                          "the history before making it again",
                      true);
    }
    // Once the lost session's transaction has ended, which the registry row's lock waits for,
    // the history tells how: the token's row for a change, the position for a move.
    try {
      conn_->exec("BEGIN ISOLATION LEVEL READ COMMITTED");
      conn_->run("lock_position", pg::kLockPosition, Params());
      const Result row = conn_->run("locked_state", pg::kLockedState, Params());
      bool committed = false;
      if (plan.records) {
        committed =
            conn_->run("find_token", pg::kFindToken, Params().bytes(attempt.token)).rows() == 1;
      } else {
        const Position now = read_position(row, 0, 0);
        committed = now.data_file == attempt.made.position.data_file &&
                    now.version == attempt.made.position.version;
      }
      conn_->rollback();
      return committed;
    } catch (const Lost& again) {
      if (has_waiting() && looks < pg::kAttempts) {
        continue;
      }
      throw StoreAway("the store " + shown_name_ +
                          " lost the connection to its server while a change was committed, and "
                          "again while looking whether it was: " +
                          again.message + "; see the history before making the change again",
                      true);
    } catch (const SqlFailure& failure) {
      conn_->rollback();
      refuse(
          "lost the connection to its server while a change was committed, and cannot tell "
          "whether it was: " +
          failure.message + "; see the history before making the change again");
    }
  }
}

}  // namespace club
