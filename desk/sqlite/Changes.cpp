// The changes of the registry and its history: each writes its rows inside the transaction that
// change() runs.

#include <sqlite3.h>
#include <termtext/Escape.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "desk/Changes.h"
#include "desk/sqlite/Rows.h"
#include "desk/sqlite/SqliteStore.h"

namespace club {

using namespace sqlite_detail;

Change SqliteStore::add_client(const Sportsman& record, Mirror& mirror) {
  check_change(1, record);
  return change(mirror, [&](std::int64_t, const Update&, Position& position) {
    // The id is taken here, under the write lock, so that two desks never give one id.
    Change made;
    made.kind = ChangeKind::kAdd;
    made.id = position.next_id;
    made.after = record;
    // The next id after the largest int would not fit, and a store must always have one.
    if (made.id == INT_MAX) {
      throw ChangeRefused("no id is left for a new client (ids end at " +
                          std::to_string(INT_MAX - 1) + ")");
    }
    put(made.id, record);
    position = mirror.position_after(made, position);
    return Made{std::move(made)};
  });
}

Change SqliteStore::replace_client(int id, const Sportsman& before, const Sportsman& after,
                                   Mirror& mirror) {
  return change_shown(id, before, after, mirror);
}

Change SqliteStore::delete_client(int id, const Sportsman& before, Mirror& mirror) {
  return change_shown(id, before, std::nullopt, mirror);
}

Change SqliteStore::change_shown(int id, const Sportsman& before,
                                 const std::optional<Sportsman>& after, Mirror& mirror) {
  check_change(id, after);
  return change(mirror, [&](std::int64_t shown, const Update& since, Position& position) {
    check_unchanged(id, before, shown, since);
    Change made;
    made.kind = after ? ChangeKind::kReplace : ChangeKind::kDelete;
    made.id = id;
    made.before = before;
    made.after = after;
    if (after) {
      update(id, *after);
    } else {
      drop(id);
    }
    position = mirror.position_after(made, position);
    return Made{std::move(made)};
  });
}

void SqliteStore::check_unchanged(int id, const Sportsman& before, std::int64_t shown,
                                  const Update& since) {
  // The newest change of the client that the desk had not taken in when it showed it.
  const Change* latest = nullptr;
  for (const Change& change : since.changes) {
    if (change.id == id && change.number > shown) {
      latest = &change;
    }
  }
  if (latest != nullptr) {
    throw ChangeRefused(changed_elsewhere(*latest));
  }
  const std::optional<Sportsman> stored = get(id);
  if (stored && same_record(*stored, before)) {
    return;
  }
  if (const std::optional<Change> last = latest_of(id)) {
    throw ChangeRefused(changed_elsewhere(*last));
  }
  throw ChangeRefused(stored ? "the store holds another record of client " + std::to_string(id)
                             : "the store has no client " + std::to_string(id));
}

void SqliteStore::move_data_file(const Position& from, const Position& to, Mirror& mirror) {
  check_writable();
  change(mirror, [&](std::int64_t, const Update&, Position& position) {
    if (position.data_file != from.data_file || position.version != from.version) {
      throw ChangeRefused("another desk moved the data file to " +
                          termtext::escape(position.data_file) + " meanwhile");
    }
    // The next id is the store's: another desk may have added since.
    position = Position{to.data_file, to.version, position.next_id};
    return Made{};
  });
}

Change SqliteStore::undo(const Change& change_to_undo, Mirror& mirror) {
  check_change(change_to_undo.id, std::nullopt);
  return change(mirror, [&](std::int64_t, const Update&, Position& position) {
    // The stored change is taken back, not the caller's copy of it.
    const std::optional<Change> latest = find_next_undo();
    if (!latest || latest->number != change_to_undo.number) {
      std::string why = "change " + std::to_string(change_to_undo.number) +
                        " is no longer the latest change to undo";
      const std::vector<Change> newest = history(1);
      if (!newest.empty() && newest.front().number > change_to_undo.number) {
        why += ": " + changed_elsewhere(newest.front());
      }
      throw ChangeRefused(why);
    }
    Change made;
    made.kind = ChangeKind::kUndo;
    made.id = latest->id;
    made.undoes = latest->number;
    switch (latest->kind) {
    case ChangeKind::kAdd:
      drop(made.id);
      made.before = latest->after;
      break;
    case ChangeKind::kReplace:
      update(made.id, *latest->before);
      made.before = latest->after;
      made.after = latest->before;
      break;
    case ChangeKind::kDelete:
      put(made.id, *latest->before);
      made.after = latest->before;
      break;
    case ChangeKind::kUndo:
      refuse("cannot undo an undo");
    }
    position = mirror.position_after(made, position);
    return Made{std::move(made)};
  });
}

void SqliteStore::put(int id, const Sportsman& record) {
  sqlite3_bind_int(put_client_, 1, id);
  bind_record(put_client_, 2, &record);
  run(put_client_);
}

void SqliteStore::update(int id, const Sportsman& record) {
  sqlite3_bind_int(update_client_, 1, id);
  bind_record(update_client_, 2, &record);
  run(update_client_);
  if (sqlite3_changes(db_) != 1) {
    refuse("has no client " + std::to_string(id) + " to replace");
  }
}

void SqliteStore::drop(int id) {
  sqlite3_bind_int(drop_client_, 1, id);
  run(drop_client_);
  if (sqlite3_changes(db_) != 1) {
    refuse("has no client " + std::to_string(id) + " to delete");
  }
}

std::optional<Sportsman> SqliteStore::get(int id) {
  sqlite3_stmt* stmt = get_client_;
  sqlite3_bind_int(stmt, 1, id);
  const int rc = sqlite3_step(stmt);
  std::optional<Sportsman> record;
  std::string problem;
  if (rc == SQLITE_ROW) {
    RowReader row(stmt);
    record = row.record(0);
    problem = record ? row.problem() : "a field of the wrong type";
  }
  sqlite3_reset(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    fail_read();
  }
  if (!problem.empty()) {
    refuse("is damaged: client row " + std::to_string(id) + " has " + problem);
  }
  return record;
}

void SqliteStore::put_position(const Position& position) {
  bind_text(put_position_, 1, position.data_file);
  sqlite3_bind_int(put_position_, 2, position.version);
  sqlite3_bind_int(put_position_, 3, position.next_id);
  run(put_position_);
}

void SqliteStore::put_history(Change& change) {
  sqlite3_stmt* stmt = put_history_;
  change.time = static_cast<std::int64_t>(std::time(nullptr));
  sqlite3_bind_int64(stmt, 1, change.time);
  sqlite3_bind_text(stmt, 2, store_rows::kind_name(change.kind), -1, SQLITE_STATIC);
  sqlite3_bind_int(stmt, 3, change.id);
  bind_record(stmt, 4, change.before ? &*change.before : nullptr);
  bind_record(stmt, 4 + kRecordColumns, change.after ? &*change.after : nullptr);
  if (change.kind == ChangeKind::kUndo) {
    sqlite3_bind_int64(stmt, 4 + 2 * kRecordColumns, change.undoes);
  } else {
    sqlite3_bind_null(stmt, 4 + 2 * kRecordColumns);
  }
  run(stmt);
  change.number = sqlite3_last_insert_rowid(db_);
}

Change SqliteStore::read_change(sqlite3_stmt* stmt) const {
  RowReader row(stmt);
  Change change = store_rows::read_change(row);
  if (!row.problem().empty()) {
    refuse("is damaged: history row " + std::to_string(sqlite3_column_int64(stmt, 0)) + " has " +
           row.problem());
  }
  return change;
}

std::optional<Change> SqliteStore::latest_of(int id) {
  sqlite3_bind_int(get_latest_of_, 1, id);
  return step_one_change(get_latest_of_);
}

std::vector<Change> SqliteStore::history(std::size_t limit) {
  std::vector<Change> changes;
  if (schema_ < 2 || limit == 0) {
    return changes;
  }
  sqlite3_stmt* stmt = get_history_;
  sqlite3_bind_int64(stmt, 1, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  step_rows(stmt, [&](sqlite3_stmt* row) { changes.push_back(read_change(row)); });
  return changes;
}

std::optional<Change> SqliteStore::find_next_undo() { return step_one_change(get_next_undo_); }

std::optional<Change> SqliteStore::next_undo() {
  if (schema_ < 2) {
    return std::nullopt;
  }
  return find_next_undo();
}

}  // namespace club
