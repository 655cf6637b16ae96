// What a desk takes in of the store: everything at its start (load), what other desks committed
// since a revision (changes_since), and the wait for their next commit. PRAGMA data_version
// tells whether another connection committed since this one last read.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "desk/ChangeRules.h"
#include "desk/sqlite/DeskLock.h"
#include "desk/sqlite/Handles.h"
#include "desk/sqlite/Rows.h"
#include "desk/sqlite/Sql.h"
#include "desk/sqlite/SqliteStore.h"

namespace club {

using namespace sqlite_detail;

Contents SqliteStore::load(const std::function<void(const Contents&)>& write_mirror) {
  // The write lock, and the desks' lock, keep other desks from changing the store while the
  // data file is written from it.
  const bool locked = write_mirror && !read_only_;
  std::optional<DeskLock> held;
  if (locked) {
    held.emplace(lock_desks());
    begin_write();
  }
  try {
    Contents contents;
    {
      const ReadTransaction reading(db_);
      // What open() read stands only while no other desk has committed since.
      if (loaded_ && data_version() == loaded_version_) {
        contents = std::move(*loaded_);
      } else {
        contents = read_known();
      }
      loaded_.reset();
    }
    if (write_mirror) {
      write_mirror(contents);
    }
    if (locked) {
      // Nothing was written to the store: the commit only gives the lock back.
      run(commit_);
    }
    return contents;
  } catch (...) {
    if (locked) {
      roll_back();
    }
    throw;
  }
}

Update SqliteStore::changes_since(std::int64_t revision) {
  follow_desks();
  const std::int64_t version = data_version();
  if (version == known_version_ && revision == known_revision_) {
    return Update{{}, known_position_, revision};
  }
  const ReadTransaction reading(db_);
  Update update;
  update.position = read_position();
  ++rows_read_;
  update.revision = revision;
  if (schema_ >= 2) {
    sqlite3_stmt* stmt = get_since_;
    sqlite3_bind_int64(stmt, 1, revision);
    step_rows(stmt, [&](sqlite3_stmt* row) {
      ++rows_read_;
      update.changes.push_back(read_change(row));
    });
    if (!update.changes.empty()) {
      update.revision = update.changes.back().number;
    } else if (const auto why = rules::behind(read_revision(), revision)) {
      refuse(*why);
    }
  }
  known_version_ = version;
  known_revision_ = update.revision;
  known_position_ = update.position;
  return update;
}

bool SqliteStore::wait_for_change(std::chrono::milliseconds timeout) {
  // PRAGMA data_version reads no row; a few milliseconds between looks cost next to nothing.
  constexpr std::chrono::milliseconds kPoll{5};
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    follow_desks();
    if (data_version() != known_version_) {
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPoll, until - now));
  }
}

Contents SqliteStore::read_known() {
  const ReadTransaction reading(db_);
  const std::int64_t version = data_version();
  Contents contents = read_contents();
  known_version_ = version;
  known_revision_ = contents.revision;
  known_position_ = contents.position;
  return contents;
}

Position SqliteStore::read_position() {
  Statement query;
  if (sqlite3_prepare_v2(db_, kGetPosition, -1, &query.stmt, nullptr) != SQLITE_OK) {
    fail("does not have the tables of a club store");
  }
  const int rc = sqlite3_step(query.stmt);
  Position position;
  if (rc != SQLITE_ROW) {
    if (rc == SQLITE_DONE) {
      refuse("is damaged: it names no data file");
    }
    fail_read();
  }
  RowReader row(query.stmt);
  if (!store_rows::read_position(row, 0, position)) {
    refuse("is damaged: its data file name, version or next id is not valid");
  }
  if (sqlite3_step(query.stmt) != SQLITE_DONE) {
    fail("is damaged: it names more than one data file");
  }
  return position;
}

std::int64_t SqliteStore::read_revision() {
  if (schema_ < 2) {
    return 0;
  }
  Statement query;
  if (sqlite3_prepare_v2(db_, kGetRevision, -1, &query.stmt, nullptr) != SQLITE_OK) {
    fail("does not have the tables of a club store");
  }
  const int rc = sqlite3_step(query.stmt);
  if (rc == SQLITE_DONE) {
    return 0;
  }
  if (rc != SQLITE_ROW) {
    fail_read();
  }
  return sqlite3_column_int64(query.stmt, 0);
}

Contents SqliteStore::read_contents() {
  const ReadTransaction reading(db_);
  Contents contents;
  contents.position = read_position();
  Statement query;
  if (sqlite3_prepare_v2(db_, kGetClients, -1, &query.stmt, nullptr) != SQLITE_OK) {
    fail("does not have the tables of a club store");
  }
  int rc = 0;
  while ((rc = sqlite3_step(query.stmt)) == SQLITE_ROW) {
    RowReader row(query.stmt);
    const int id = row.id(0);
    std::optional<Sportsman> record = row.record(1);
    if (!record) {
      row.wrong("a field of the wrong type");
    }
    if (!row.problem().empty()) {
      refuse("is damaged: client row " + std::to_string(sqlite3_column_int64(query.stmt, 0)) +
             " has " + row.problem());
    }
    contents.clients.emplace_hint(contents.clients.end(), id, std::move(*record));
  }
  if (rc != SQLITE_DONE) {
    fail_read();
  }
  rows_read_ += 1 + contents.clients.size();
  contents.revision = read_revision();
  return contents;
}

}  // namespace club
