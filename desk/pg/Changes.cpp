// The PostgreSQL store's changes and its history: what each change reads under the registry
// row's lock, the rules of ChangeRules.h that decide whether it is made, the rows it writes,
// and the reading of the history.
#include <algorithm>
#include <cstdint>

#include "desk/ChangeRules.h"
#include "desk/pg/Connection.h"
#include "desk/pg/Statements.h"
#include "desk/pg/Transaction.h"

namespace club {
namespace {

using pg::Batch;
using pg::Params;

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
  Batch reads;
  reads.push_back({"latest_of", pg::kLatestOf, Params().int4(id).int8(shown)});
  reads.push_back({"lock_client", pg::kLockClient, Params().int4(id)});
  return reads;
}

}  // namespace

Change PgStore::add_client(const Sportsman& record, Mirror& mirror) {
  check_filled();
  check_record(1, record);
  Plan plan;
  plan.guess = true;
  plan.body = [&](const Locked& locked, Batch& writes) {
    Made add;
    add.change.number = locked.revision + 1;
    add.change.kind = ChangeKind::kAdd;
    add.change.id = locked.position.next_id;
    // The id is taken here, under the lock, so that two desks never give one id.
    if (const auto why = rules::no_id_left(add.change.id)) {
      throw ChangeRefused(*why);
    }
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

Change PgStore::change_shown(int id, const Sportsman& before, const std::optional<Sportsman>& after,
                             Mirror& mirror) {
  check_filled();
  check_record(id, after);
  Plan plan;
  plan.reads = shown_reads(id, mirror.revision());
  plan.body = [&](const Locked& locked, Batch& writes) {
    const Sportsman stored = check_shown(id, before, locked);
    Made change;
    if (after && rules::changes_nothing(stored, *after)) {
      // Nothing to write: no number, the record before and after.
      change.nothing = true;
      change.change.kind = ChangeKind::kReplace;
      change.change.id = id;
      change.change.before = stored;
      change.change.after = stored;
      change.position = locked.position;
      return change;
    }
    change.change.number = locked.revision + 1;
    change.change.kind = after ? ChangeKind::kReplace : ChangeKind::kDelete;
    change.change.id = id;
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
  rules::Shown known;
  known.id = id;
  known.shown = &before;
  known.changed_since = first_change(locked.read[0]);
  known.stored = client(locked.read[1], id);
  if (const auto why = rules::conflict(known, conninfo_, [&] { return latest_change_of(id); })) {
    throw ChangeRefused(*why);
  }
  return std::move(*known.stored);
}

Change PgStore::undo(const Change& change, Mirror& mirror) {
  check_filled();
  check_record(change.id, std::nullopt);
  Plan plan;
  // The newest live change of the client and the client's row, held: only that change may be
  // taken back, since a later change of the client by any desk would be lost.
  plan.reads.push_back({"client_undo", pg::kGetClientUndo, Params().int4(change.id)});
  plan.reads.push_back({"lock_undo_client", pg::kLockUndoClient, Params().int4(change.id)});
  plan.body = [&](const Locked& locked, Batch& writes) {
    // The stored change is taken back, not the caller's copy of it.
    const std::optional<Change> next = first_change(locked.read[0]);
    if (const auto why =
            rules::stale_undo(change, next, [&] { return latest_change_of(change.id); })) {
      throw ChangeRefused(*why);
    }
    const bool present = locked.read[1].rows() == 1;
    Made undo;
    undo.change = rules::undo_of(*next, present, conninfo_);
    undo.change.number = locked.revision + 1;
    const int id = undo.change.id;
    if (!undo.change.after) {
      drop(writes, id);
    } else if (present) {
      update(writes, id, *undo.change.after);
    } else {
      put(writes, id, *undo.change.after);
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
    if (const auto why = rules::moved_elsewhere(from, locked.position)) {
      throw ChangeRefused(*why);
    }
    Made move;
    move.change.number = locked.revision;
    // The next id is the store's: another desk may have added clients since.
    move.position = {to.data_file, to.version, locked.position.next_id};
    return move;
  };
  transact(mirror, plan);
}

std::optional<Change> PgStore::latest_change_of(int id) {
  return first_change(conn_->run("latest_of", pg::kLatestOf, Params().int4(id).int8(0)));
}

std::optional<Change> PgStore::find_next_undo(const Author& by) {
  if (const char* kind = store_rows::author_kind_name(by.kind)) {
    const std::optional<Change> own =
        first_change(conn_->run("own_undo", pg::kGetOwnUndo,
                                Params().bytes(kind, pg::kText).bytes(by.name).bytes(by.host)));
    if (own) {
      // Another desk's later change of that client goes first.
      return first_change(conn_->run("client_undo", pg::kGetClientUndo, Params().int4(own->id)));
    }
  }
  return first_change(conn_->run("next_undo", pg::kGetNextUndo, Params()));
}

std::vector<Change> PgStore::history(std::size_t limit) {
  if (empty_ || limit == 0) {
    return {};
  }
  std::vector<Change> changes;
  with_connection([&] {
    const pg::Result result = conn_->run(
        "history", pg::kGetHistory,
        Params().int8(static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX))));
    changes.clear();
    for (int i = 0; i < result.rows(); ++i) {
      changes.push_back(read_change(result, i));
    }
  });
  return changes;
}

std::optional<Change> PgStore::change_with_token(const std::string& token) {
  if (empty_) {
    return std::nullopt;
  }
  std::optional<Change> made;
  with_connection([&] {
    made = first_change(conn_->run("get_by_token", pg::kGetByToken, Params().bytes(token)));
  });
  return made;
}

std::optional<Change> PgStore::latest_change_after(int id, std::int64_t revision) {
  if (empty_) {
    return std::nullopt;
  }
  std::optional<Change> latest;
  with_connection([&] {
    latest = first_change(conn_->run("latest_of", pg::kLatestOf, Params().int4(id).int8(revision)));
  });
  return latest;
}

std::optional<Change> PgStore::next_undo(const Author& by) {
  if (empty_) {
    return std::nullopt;
  }
  std::optional<Change> next;
  with_connection([&] { next = find_next_undo(by); });
  return next;
}

}  // namespace club
