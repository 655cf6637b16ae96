// The upgrade of a store of an older schema to the current one, in place.

#include <sqlite3.h>
#include <termtext/Escape.h>

#include <string>

#include "desk/sqlite/Handles.h"
#include "desk/sqlite/Sql.h"
#include "desk/sqlite/SqliteStore.h"

namespace club {

using namespace sqlite_detail;

namespace {

// The statements that bring a store of schema `version` to the current one: each schema adds
// to the one before it, and what the old store holds stays as it is. Schema 2 adds the
// history, 3 its token, 4 the accounts, 5 the authors of the changes, 6 the web desk's logins, 7
// the history's index by client.
std::string upgrade_from(std::int64_t version) {
  std::string sql;
  if (version == 1) {
    sql += std::string(kHistoryTable) + "; " + kHistoryUndoesIndex + "; ";
  } else if (version == 2) {
    sql += "ALTER TABLE history ADD COLUMN token BLOB; ";
  }
  if (version <= 2) {
    sql += std::string(kHistoryTokenIndex) + "; ";
  }
  if (version <= 3) {
    sql += std::string(kAccountsTable) + "; ";
  }
  if (version >= 2 && version <= 4) {
    sql +=
        "ALTER TABLE history ADD COLUMN author_kind TEXT; ALTER TABLE history ADD COLUMN author "
        "BLOB; ALTER TABLE history ADD COLUMN author_host BLOB; ";
  }
  if (version <= 5) {
    sql +=
        std::string(kWebSecretTable) + "; " + kWebSessionsTable + "; " + kLoginCountsTable + "; ";
  }
  if (version <= 6) {
    sql += std::string(kHistoryClientIndex) + "; ";
  }
  if (version < kSchemaVersion) {
    sql += "PRAGMA user_version = " + std::to_string(kSchemaVersion) + "; ";
  }
  return sql;
}

}  // namespace

void SqliteStore::upgrade() {
  // The version is read under the write lock, taken before any read (BEGIN IMMEDIATE): of two
  // clubs opening an old store at once the second waits for the first and finds it done. A
  // deferred BEGIN would read first, and SQLite refuses at once, with no wait, a write that
  // follows a read while another connection writes.
  exec("BEGIN IMMEDIATE", "could not be upgraded");
  std::int64_t version = 0;
  if (!pragma_int(db_, "PRAGMA user_version", version)) {
    roll_back();
    fail_read();
  }
  if (version < 1 || version > kSchemaVersion) {
    roll_back();
    check_identity();
    refuse("changed its schema version while it was opened");
  }
  const std::string sql = upgrade_from(version) + "COMMIT";
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db_);
    roll_back();
    refuse("could not be upgraded to schema version " + std::to_string(kSchemaVersion) + ": " +
           termtext::escape(message));
  }
  schema_ = kSchemaVersion;
  check_objects();
}

}  // namespace club
