// What the PostgreSQL store gives the desk to take in: the whole store, the changes since a
// revision, and the wait for another desk's commit (notifications on a channel, with a poll of
// the revision beside them), with the checked reading of the rows they read.
#include <algorithm>
#include <climits>

#include "desk/ChangeRules.h"
#include "desk/pg/Connection.h"
#include "desk/pg/PgStore.h"
#include "desk/pg/Statements.h"

namespace club {
namespace {

using pg::Lost;
using pg::Params;
using pg::Result;
using pg::RowReader;
using pg::SqlFailure;

// How often wait_for_change() reads the revision, beside the notifications.
constexpr std::chrono::milliseconds kPollListening{5000};
// Without LISTEN this poll is the only sign of another desk's commit, hence the shorter interval.
constexpr std::chrono::milliseconds kPollUnlistened{1000};

}  // namespace

// `first` is the column where the position starts. It fills three columns, so the callers that
// pass 0 find the revision in column 3.
Position PgStore::read_position(const Result& result, int row, int first) const {
  RowReader reader(result.get(), row);
  Position position;
  if (!store_rows::read_position(reader, first, position)) {
    refuse("is damaged: its data file name, version or next id is not valid");
  }
  return position;
}

// The reader collects what is wrong while the columns are read, so one check after the last column
// covers the whole row.
Change PgStore::read_change(const Result& result, int row) const {
  RowReader reader(result.get(), row);
  Change change = store_rows::read_change(reader);
  if (!reader.problem().empty()) {
    refuse("is damaged: history row " + std::to_string(change.number) + " has " + reader.problem());
  }
  return change;
}

// Rows after the first are ignored, so the statement must put the wanted change first.
std::optional<Change> PgStore::first_change(const Result& result) const {
  if (result.rows() == 0) {
    return std::nullopt;
  }
  return read_change(result, 0);
}

// An empty result means that the client is not there, while a row without a record counts as
// damage. `id` serves only the message; the record starts at column 1.
std::optional<Sportsman> PgStore::client(const Result& result, int id) const {
  if (result.rows() == 0) {
    return std::nullopt;
  }
  RowReader row(result.get(), 0);
  std::optional<Sportsman> record = row.record(1);
  if (!record) {
    row.wrong("no record");
  }
  if (!row.problem().empty()) {
    refuse("is damaged: client row " + std::to_string(id) + " has " + row.problem());
  }
  return record;
}

// The position and the clients come from two statements, which load() therefore runs inside one
// read_transaction().
Contents PgStore::read_contents() {
  Contents contents;
  const Result position = conn_->run("get_position", pg::kGetPosition, Params());
  if (position.rows() != 1) {
    refuse(position.rows() == 0 ? "is damaged: it names no data file"
                                : "is damaged: it names more than one data file");
  }
  contents.position = read_position(position, 0, 0);
  contents.revision = RowReader(position.get(), 0).integer(3, 0, INT64_MAX);
  const Result clients = conn_->run("get_clients", pg::kGetClients, Params());
  for (int i = 0; i < clients.rows(); ++i) {
    RowReader row(clients.get(), i);
    const int id = row.id(0);
    std::optional<Sportsman> record = row.record(1);
    if (!record) {
      row.wrong("no record");
    }
    if (!row.problem().empty()) {
      refuse("is damaged: client row " + std::to_string(id) + " has " + row.problem());
    }
    // The hint makes each insertion cheap while the rows come in ascending id order; another order
    // would still be placed correctly, only more slowly.
    contents.clients.emplace_hint(contents.clients.end(), id, std::move(*record));
  }
  seen_revision_ = contents.revision;
  seen_position_ = contents.position;
  return contents;
}

// The position is returned even when no change is newer, because move_data_file() alters it
// without giving out a new revision number.
Update PgStore::read_changes(std::int64_t revision) {
  Update update;
  const Result position = conn_->run("get_position", pg::kGetPosition, Params());
  if (position.rows() != 1) {
    refuse("is damaged: it does not name one data file");
  }
  update.position = read_position(position, 0, 0);
  update.revision = RowReader(position.get(), 0).integer(3, 0, INT64_MAX);
  // This has to come before the comparison below: with the store at 40 and the caller at 44, that
  // test alone would pass for "nothing new".
  if (const auto why = rules::behind(update.revision, revision)) {
    refuse(*why);
  }
  if (update.revision > revision) {
    const Result changes = conn_->run("changes_after", pg::kChangesAfter, Params().int8(revision));
    for (int i = 0; i < changes.rows(); ++i) {
      update.changes.push_back(read_change(changes, i));
    }
  }
  return update;
}

Contents PgStore::load(const std::function<void(const Contents&)>& write_mirror) {
  check_filled();
  Contents contents;
  // The result is assigned whole, so a read that is run again after a lost connection leaves
  // nothing of the first. The mirror is written after the transaction has ended.
  with_connection([&] { read_transaction([&] { contents = read_contents(); }); });
  // The data file is this desk's own: no other desk writes it.
  if (write_mirror) {
    write_mirror(contents);
  }
  return contents;
}

Update PgStore::changes_since(std::int64_t revision) {
  check_filled();
  Update update;
  with_connection([&] { read_transaction([&] { update = read_changes(revision); }); });
  // Set only once the read has succeeded: after a throw, the old values and `missed_` still make
  // the next wait report a change.
  seen_revision_ = update.revision;
  seen_position_ = update.position;
  // The desk has looked: what a reconnect may have missed is in `update`.
  missed_ = false;
  return update;
}

// Compares the position as well as the revision, since a moved data file keeps the revision.
bool PgStore::moved_since_seen() {
  const Result position = conn_->run("get_position", pg::kGetPosition, Params());
  if (position.rows() != 1) {
    // Counted as a move, so that the desk reads the store and changes_since() gives the refusal.
    return true;
  }
  const Position current = read_position(position, 0, 0);
  return RowReader(position.get(), 0).integer(3, 0, INT64_MAX) != seen_revision_ ||
         current != seen_position_;
}

// True means only that the desk should call for the changes; there may turn out to be none. Even a
// zero timeout takes in notifications that have already arrived.
bool PgStore::wait_for_change(std::chrono::milliseconds timeout) {
  if (empty_) {
    return false;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  const auto poll_interval = [&] { return conn_->listening() ? kPollListening : kPollUnlistened; };
  try {
    if (missed_ || !conn_->up()) {
      // Goes straight to the handler below, which reconnects only if `missed_` is not already set.
      throw Lost{};
    }
    Clock::time_point next_poll = Clock::now() + poll_interval();
    for (;;) {
      // Wakes at whichever comes first: a listening wait of 12 seconds polls after about 5 and 10
      // seconds, then ends at 12.
      if (conn_->wait_for_notification(std::min(deadline, next_poll))) {
        return true;
      }
      const Clock::time_point now = Clock::now();
      if (now >= next_poll) {
        if (moved_since_seen()) {
          return true;
        }
        next_poll = now + poll_interval();
      }
      // Tested after the poll, so a poll due at the deadline is still made before the answer is
      // false.
      if (now >= deadline) {
        return false;
      }
    }
  } catch (const Lost&) {
    // Notifications sent while the connection was down are gone: the desk looks itself.
    if (!missed_) {
      reconnect();
    }
    // Cleared so that the next call waits again instead of returning at once.
    missed_ = false;
    return true;
  } catch (const SqlFailure& failure) {
    conn_->rollback();
    refuse("cannot be read: " + failure.message);
  }
}

}  // namespace club
