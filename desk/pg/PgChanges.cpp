// The PostgreSQL store's changes and its history: what each change reads under the registry
// row's lock, the checks that decide whether it is made, the rows it writes, and the reading of
// the history.
#include <termtext/Escape.h>

#include <algorithm>
#include <cstdint>

#include "desk/Changes.h"
#include "desk/pg/PgConnection.h"
#include "desk/pg/PgStatements.h"
#include "desk/pg/PgTransaction.h"

namespace club {
namespace {

using pg::Batch;
using pg::Params;

// Only queues the statement: a plan's body fills the batch and transact() sends it later, so a
// refusal thrown by the body leaves nothing written.
void put(Batch& batch, int id, const Sportsman& record) {
  batch.push_back({"put_client", pg::kPutClient, Params().int4(id).record(&record)});
}

// The client's row is held by the change: it is there to be changed or removed.
void update(Batch& batch, int id, const Sportsman& record) {
  batch.push_back({"update_client", pg::kUpdateClient, Params().int4(id).record(&record)});
}

void drop(Batch& batch, int id) {
  batch.push_back({"drop_client", pg::kDropClient, Params().int4(id)});
}

// What a replace or a delete of the client `id` reads after the lock: the latest change of the
// client after the mirror's revision `shown`, and the client's row, held.
Batch shown_reads(int id, std::int64_t shown) {
  // The order matters: the answers come back by index, and check_shown() takes the history from
  // read[0] and the row from read[1].
  Batch reads;
  reads.push_back({"latest_of", pg::kLatestOf, Params().int4(id).int8(shown)});
  reads.push_back({"lock_client", pg::kLockClient, Params().int4(id)});
  return reads;
}

}  // namespace

Change PgStore::add_client(const Sportsman& record, Mirror& mirror) {
  check_filled();
  // The new id is not known before the lock, so 1 stands in as an id that passes and only the
  // record is really checked.
  check_record(1, record);
  Plan plan;
  // An add depends on no client's row, only on the revision and the next id, so it can first be
  // tried on what this store last saw.
  plan.guess = true;
  // The body may run more than once, on the guess and again after a retry, so it builds its change
  // afresh from `locked` each time.
  plan.body = [&](const Locked& locked, Batch& writes) {
    Made add;
    add.change.number = locked.revision + 1;
    add.change.kind = ChangeKind::kAdd;
    add.change.id = locked.position.next_id;
    add.change.after = record;
    put(writes, add.change.id, record);
    add.position = mirror.position_after(add.change, locked.position);
    return add;
  };
  return transact(mirror, plan).change;
}

Change PgStore::replace_client(int id, const Sportsman& before, const Sportsman& after,
                               Mirror& mirror) {
  return change_shown(id, before, after, mirror);
}

Change PgStore::delete_client(int id, const Sportsman& before, Mirror& mirror) {
  return change_shown(id, before, std::nullopt, mirror);
}

// Both a replace and a delete come here; an empty `after` means delete.
Change PgStore::change_shown(int id, const Sportsman& before, const std::optional<Sportsman>& after,
                             Mirror& mirror) {
  check_filled();
  check_record(id, after);
  Plan plan;
  // The revision is taken before transact() lets the mirror catch up. With the mirror at 40 and
  // another desk's change 42 to this client, the read finds 42 and the change is refused; a
  // revision read afterwards would hide it.
  plan.reads = shown_reads(id, mirror.revision());
  plan.body = [&](const Locked& locked, Batch& writes) {
    const Sportsman stored = check_shown(id, before, locked);
    Made change;
    change.change.number = locked.revision + 1;
    change.change.kind = after ? ChangeKind::kReplace : ChangeKind::kDelete;
    change.change.id = id;
    // The history gets the record as the store holds it, not the caller's copy.
    change.change.before = stored;
    change.change.after = after;
    if (after) {
      update(writes, id, *after);
    } else {
      drop(writes, id);
    }
    change.position = mirror.position_after(change.change, locked.position);
    return change;
  };
  return transact(mirror, plan).change;
}

Sportsman PgStore::check_shown(int id, const Sportsman& before, const Locked& locked) {
  // Refused when another desk changed the client after the desk showed it.
  if (const std::optional<Change> since = first_change(locked.read[0])) {
    throw ChangeRefused(changed_elsewhere(*since));
  }
  std::optional<Sportsman> record = client(locked.read[1], id);
  // Reached when the history shows no later change of the client, so the row itself is compared:
  // it may be gone or differ from what the desk showed.
  if (!record || !same_record(*record, before)) {
    // Searches the client's whole history, not just what came after the mirror's revision, to name
    // a change in the refusal.
    if (const std::optional<Change> last = latest_change_of(id)) {
      throw ChangeRefused(changed_elsewhere(*last));
    }
    throw ChangeRefused("the store " + shown_name_ + " has no client " + std::to_string(id) +
                        " as this desk showed it");
  }
  return std::move(*record);
}

Change PgStore::undo(const Change& change, Mirror& mirror) {
  check_filled();
  check_record(change.id, std::nullopt);
  // Kept from before the mirror catches up, so that a refusal can name a change the desk had not
  // yet seen.
  const std::int64_t shown = mirror.revision();
  Plan plan;
  // The next undo's change and its client's row, held.
  plan.reads.push_back({"next_undo", pg::kGetNextUndo, Params()});
  plan.reads.push_back({"lock_undo_client", pg::kLockUndoClient, Params()});
  plan.body = [&](const Locked& locked, Batch& writes) {
    // The stored change is taken back, not the caller's copy of it.
    const std::optional<Change> latest = first_change(locked.read[0]);
    // If the desk asks to undo 42 while the store's next undo is 45, nothing is taken back.
    if (!latest || latest->number != change.number) {
      const std::optional<Change> later = latest_after(shown);
      throw ChangeRefused(
          "cannot undo change " + std::to_string(change.number) + ": " +
          (later ? changed_elsewhere(*later) : std::string("it is no longer the latest change")));
    }
    const bool present = locked.read[1].rows() == 1;
    const auto missing = [&](const char* what) {
      return ChangeRefused("the store " + shown_name_ + " has no client " +
                           std::to_string(latest->id) + " to " + what);
    };
    Made undo;
    undo.change.number = locked.revision + 1;
    undo.change.kind = ChangeKind::kUndo;
    undo.change.id = latest->id;
    // An undo is a new change with its own number that points to the one it takes back: undoing 42
    // at revision 42 makes change 43 with undoes = 42.
    undo.change.undoes = latest->number;
    switch (latest->kind) {
    case ChangeKind::kAdd:
      if (!present) {
        throw missing("delete");
      }
      // Before and after swap roles: the added record becomes the undo's `before`, and `after`
      // stays empty since the client is gone.
      drop(writes, latest->id);
      undo.change.before = latest->after;
      break;
    case ChangeKind::kReplace:
      if (!present) {
        throw missing("change");
      }
      update(writes, latest->id, *latest->before);
      undo.change.before = latest->after;
      undo.change.after = latest->before;
      break;
    case ChangeKind::kDelete:
      // The client returns under its old id, not the next free one.
      put(writes, latest->id, *latest->before);
      undo.change.after = latest->before;
      break;
    case ChangeKind::kUndo:
      throw ChangeRefused("cannot undo an undo");
    }
    undo.position = mirror.position_after(undo.change, locked.position);
    return undo;
  };
  return transact(mirror, plan).change;
}

void PgStore::move_data_file(const Position& from, const Position& to, Mirror& mirror) {
  check_filled();
  Plan plan;
  plan.records = false;
  plan.body = [&](const Locked& locked, Batch&) {
    // File name and version must both match, so a move based on an outdated position is refused.
    if (locked.position.data_file != from.data_file || locked.position.version != from.version) {
      throw ChangeRefused("the data file was not moved: another desk moved it to " +
                          termtext::escape(locked.position.data_file) + " meanwhile");
    }
    Made move;
    // A move takes no number of its own: the revision stays as it was, unlike the other changes,
    // which add 1.
    move.change.number = locked.revision;
    // The next id is the store's: another desk may have added clients since.
    move.position = {to.data_file, to.version, locked.position.next_id};
    return move;
  };
  transact(mirror, plan);
}

std::optional<Change> PgStore::latest_change_of(int id) {
  // Does not reconnect by itself: a lost connection is left to the caller, here the transaction
  // that runs check_shown().
  return first_change(conn_->run("latest_of", pg::kLatestOf, Params().int4(id).int8(0)));
}

std::optional<Change> PgStore::latest_after(std::int64_t revision) {
  return first_change(conn_->run("latest_after", pg::kLatestAfter, Params().int8(revision)));
}

std::optional<Change> PgStore::find_next_undo() {
  return first_change(conn_->run("next_undo", pg::kGetNextUndo, Params()));
}

std::vector<Change> PgStore::history(std::size_t limit) {
  if (empty_ || limit == 0) {
    return {};
  }
  std::vector<Change> changes;
  with_connection([&] {
    // Without the cap, a limit of the largest 64-bit std::size_t would turn into -1 in the cast.
    const pg::Result result = conn_->run(
        "history", pg::kGetHistory,
        Params().int8(static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX))));
    // with_connection() may run this again after a loss, and rows from the first try would
    // otherwise appear twice.
    changes.clear();
    for (int i = 0; i < result.rows(); ++i) {
      changes.push_back(read_change(result, i));
    }
  });
  return changes;
}

std::optional<Change> PgStore::next_undo() {
  if (empty_) {
    return std::nullopt;
  }
  std::optional<Change> next;
  with_connection([&] { next = find_next_undo(); });
  return next;
}

}  // namespace club
