// The changes of the registry and its history. Each change asks the rules of
// desk/ChangeRules.h what a conflict, a stale undo, a stale move and the last id are, and
// writes its rows inside the transaction that change() runs.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "desk/ChangeRules.h"
#include "desk/sqlite/Handles.h"
#include "desk/sqlite/Rows.h"
#include "desk/sqlite/SqliteStore.h"

namespace club {

using namespace sqlite_detail;

// The real id is unknown until the lock is held, so the check before it is given 1.
Change SqliteStore::add_client(const Sportsman& record, Mirror& mirror) {
  check_change(1, record);
  return change(mirror, [&](std::int64_t, const Update&, Position& position) {
    // The id is taken here, under the write lock, so that two desks never give one id.
    if (const auto why = rules::no_id_left(position.next_id)) {
      throw ChangeRefused(*why);
    }
    Change made;
    made.kind = ChangeKind::kAdd;
    made.id = position.next_id;
    made.after = record;
    put(made.id, record);
    // The body hands the new position back through this reference; made.id must be set from the
    // old next_id before it is overwritten.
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

// Serves both replacing and deleting: an empty `after` means that the client is to go.
Change SqliteStore::change_shown(int id, const Sportsman& before,
                                 const std::optional<Sportsman>& after, Mirror& mirror) {
  check_change(id, after);
  return change(mirror, [&](std::int64_t shown, const Update& since, Position& position) {
    // Comes before the test for an empty edit, so that a conflict is refused even when the desk's
    // own edit changes nothing.
    check_unchanged(id, before, shown, since);
    Change made;
    made.kind = after ? ChangeKind::kReplace : ChangeKind::kDelete;
    made.id = id;
    if (after && rules::changes_nothing(before, *after)) {
      // Nothing to write: the change has no number, and the client is as it was.
      made.before = *after;
      made.after = *after;
      return Made{std::move(made), false};
    }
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

// Gathers what the desk showed, what was changed since and what is stored now, and leaves the
// verdict to rules::conflict(). The history lookup is passed as a function, so it costs a query
// only if the rule calls it.
void SqliteStore::check_unchanged(int id, const Sportsman& before, std::int64_t shown,
                                  const Update& since) {
  rules::Shown known;
  known.id = id;
  known.shown = &before;
  // The newest change of the client that the desk had not taken in when it showed it.
  for (const Change& change : since.changes) {
    // Each match overwrites the one before, so the result is the newest only if since.changes runs
    // from old to new. With `shown` 7 and changes 6, 8 and 9 of this client, 6 is passed over and
    // 9 is kept.
    if (change.id == id && change.number > shown) {
      known.changed_since = change;
    }
  }
  known.stored = get(id);
  if (const auto why = rules::conflict(known, path_, [&] { return latest_of(id); })) {
    throw ChangeRefused(*why);
  }
}

// Touches no client row: the body only replaces the position, and returns a Made without a change.
// If `to` carries next id 12 while the store is at 15, 15 stays.
void SqliteStore::move_data_file(const Position& from, const Position& to, Mirror& mirror) {
  check_writable();
  change(mirror, [&](std::int64_t, const Update&, Position& position) {
    if (const auto why = rules::moved_elsewhere(from, position)) {
      throw ChangeRefused(*why);
    }
    // The next id is the store's: another desk may have added since.
    position = Position{to.data_file, to.version, position.next_id};
    return Made{};
  });
}

Change SqliteStore::undo(const Change& asked, Mirror& mirror) {
  check_change(asked.id, std::nullopt);
  return change(mirror, [&](std::int64_t, const Update&, Position& position) {
    // Only the newest live change of its client may be taken back: a later change of it by any
    // desk would be lost.
    const std::optional<Change> next = find_next_undo(asked.id);
    // The code below dereferences `next` unchecked, so stale_undo() has to give a reason whenever
    // `next` is empty.
    if (const auto why = rules::stale_undo(asked, next, [&] { return latest_of(asked.id); })) {
      throw ChangeRefused(*why);
    }
    // The stored change is taken back, not the caller's copy of it.
    const bool present = get(next->id).has_value();
    Change made = rules::undo_of(*next, present, path_);
    // The undo's `after` is the state to restore. None means that the row goes; otherwise a row
    // still present is overwritten, and a missing one is inserted again under its old id.
    if (!made.after) {
      drop(made.id);
    } else if (present) {
      update(made.id, *made.after);
    } else {
      put(made.id, *made.after);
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

// SQLite counts a matched row as changed even when its values stay the same, so a count other than
// 1 means that the row was not there, not that the edit was empty.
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
  // The count belongs to the latest finished write on the connection, so it must be read before
  // another statement runs.
  if (sqlite3_changes(db_) != 1) {
    refuse("has no client " + std::to_string(id) + " to delete");
  }
}

// Returns nothing when the client has no row; a failed read or a damaged row is refused instead,
// so that neither passes for a deleted client.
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
  // The record and the problem are taken out before the reset, which ends the life of the column
  // data. The reset comes before the checks that can throw, so the shared statement is not left in
  // the middle of a read.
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
  check_position(position);
  bind_text(put_position_, 1, position.data_file);
  sqlite3_bind_int(put_position_, 2, position.version);
  sqlite3_bind_int(put_position_, 3, position.next_id);
  run(put_position_);
}

// Also completes the caller's change, setting its time and, after the insert, its number. The
// parameters run: time, kind, id, the record before, the record after, undoes, three for the
// author, token. With ten record columns these are 1, 2, 3, 4-13, 14-23, 24, 25-27 and 28.
void SqliteStore::put_history(Change& change, const std::string& token) {
  sqlite3_stmt* stmt = put_history_;
  change.time = static_cast<std::int64_t>(std::time(nullptr));
  sqlite3_bind_int64(stmt, 1, change.time);
  // SQLITE_STATIC makes SQLite keep the pointer without a copy, so the name must outlive run().
  sqlite3_bind_text(stmt, 2, store_rows::kind_name(change.kind), -1, SQLITE_STATIC);
  sqlite3_bind_int(stmt, 3, change.id);
  bind_record(stmt, 4, change.before ? &*change.before : nullptr);
  bind_record(stmt, 4 + kRecordColumns, change.after ? &*change.after : nullptr);
  if (change.kind == ChangeKind::kUndo) {
    sqlite3_bind_int64(stmt, 4 + 2 * kRecordColumns, change.undoes);
  } else {
    // Bindings survive a reset of the statement, so an absent value is bound as NULL explicitly;
    // otherwise an earlier row's value could be written again.
    sqlite3_bind_null(stmt, 4 + 2 * kRecordColumns);
  }
  const int author = 5 + 2 * kRecordColumns;
  if (const char* kind = store_rows::author_kind_name(change.author.kind)) {
    sqlite3_bind_text(stmt, author, kind, -1, SQLITE_STATIC);
    bind_text(stmt, author + 1, change.author.name);
    bind_text(stmt, author + 2, change.author.host);
  } else {
    for (int i = 0; i < 3; ++i) {
      sqlite3_bind_null(stmt, author + i);
    }
  }
  if (token.empty()) {
    sqlite3_bind_null(stmt, author + 3);
  } else {
    bind_text(stmt, author + 3, token);
  }
  run(stmt);
  // Read right after the insert, since another insert on this connection would replace it.
  change.number = sqlite3_last_insert_rowid(db_);
}

// A row with any noted problem is refused whole, so callers do not get a half-read change.
Change SqliteStore::read_change(sqlite3_stmt* stmt) const {
  RowReader row(stmt);
  Change change = store_rows::read_change(row);
  if (!row.problem().empty()) {
    refuse("is damaged: history row " + std::to_string(sqlite3_column_int64(stmt, 0)) + " has " +
           row.problem());
  }
  return change;
}

// Does not check the schema itself; change_with_token() does so before calling it.
std::optional<Change> SqliteStore::made_with(const std::string& token) {
  bind_text(get_by_token_, 1, token);
  return step_one_change(get_by_token_);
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
  // A limit above INT64_MAX would turn negative in the cast, so it is cut first.
  sqlite3_bind_int64(stmt, 1, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  step_rows(stmt, [&](sqlite3_stmt* row) { changes.push_back(read_change(row)); });
  return changes;
}

// With an id, the search is bound to that client; without one, it runs a statement that takes no
// client.
std::optional<Change> SqliteStore::find_next_undo(std::optional<int> id) {
  if (!id) {
    return step_one_change(get_next_undo_);
  }
  sqlite3_bind_int(get_client_undo_, 1, *id);
  return step_one_change(get_client_undo_);
}

std::optional<Change> SqliteStore::change_with_token(const std::string& token) {
  if (schema_ < 3) {
    return std::nullopt;
  }
  return made_with(token);
}

// A store below schema 2 answers with nothing, before the statement is touched.
std::optional<Change> SqliteStore::latest_change_after(int id, std::int64_t revision) {
  if (schema_ < 2) {
    return std::nullopt;
  }
  sqlite3_bind_int(get_latest_after_, 1, id);
  sqlite3_bind_int64(get_latest_after_, 2, revision);
  return step_one_change(get_latest_after_);
}

// Looks for the author's own newest change first, which needs schema 5 and an author kind that has
// a name. Without these, or when the author has none, the search covers everyone's changes.
std::optional<Change> SqliteStore::next_undo(const Author& by) {
  if (schema_ < 2) {
    return std::nullopt;
  }
  std::optional<Change> own;
  if (const char* kind = store_rows::author_kind_name(by.kind); kind != nullptr && schema_ >= 5) {
    // Holds both lookups to one state of the store, so that no other desk's commit falls between
    // them. If the author's own change is 8, of client 3, and another desk then made 9 on that
    // client, 8 only supplies the client and 9 is returned.
    const ReadTransaction reading(db_);
    sqlite3_stmt* stmt = get_own_undo_;
    sqlite3_bind_text(stmt, 1, kind, -1, SQLITE_STATIC);
    bind_text(stmt, 2, by.name);
    bind_text(stmt, 3, by.host);
    own = step_one_change(stmt);
    sqlite3_clear_bindings(stmt);
    // Another desk's later change of that client goes first.
    return own ? find_next_undo(own->id) : find_next_undo();
  }
  return find_next_undo();
}

}  // namespace club
