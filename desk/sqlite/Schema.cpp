// The schema of the SQLite store: its identity, the check that it holds exactly club's tables
// and indexes, and a new store made whole.

#include <sqlite3.h>
#include <termtext/Escape.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desk/sqlite/Handles.h"
#include "desk/sqlite/Sql.h"
#include "desk/sqlite/SqliteStore.h"

namespace club {

using namespace sqlite_detail;

// Tests the application id, then the encoding, then the version, so that a foreign database is
// named as such before its version is judged. schema_ is set only when all three pass;
// check_objects() and prepare_statements() go by it.
void SqliteStore::check_identity() {
  std::int64_t application_id = 0;
  if (!pragma_int(db_, "PRAGMA application_id", application_id)) {
    fail_read();
  }
  if (application_id != kApplicationId) {
    std::int64_t objects = 0;
    // An application id of 0 is SQLite's default, so it alone does not tell an empty database from
    // another program's; the count of objects does. If the count cannot be read, the refusal below
    // is given.
    if (application_id == 0 && pragma_int(db_, "SELECT count(*) FROM sqlite_schema", objects) &&
        objects == 0) {
      refuse(
          "is empty: it holds no club store (a club that was making it may have been stopped); "
          "remove it to start a new registry");
    }
    refuse("is not a club store (it is another program's SQLite database)");
  }
  std::string encoding;
  if (!pragma_text(db_, "PRAGMA encoding", encoding)) {
    fail_read();
  }
  // club makes its stores in UTF-8; SQLite could not upgrade one of another encoding.
  if (encoding != "UTF-8") {
    refuse("is not a whole club store: its texts are kept in " + termtext::escape(encoding) +
           ", not UTF-8");
  }
  std::int64_t version = 0;
  if (!pragma_int(db_, "PRAGMA user_version", version)) {
    fail_read();
  }
  if (version > kSchemaVersion) {
    refuse("has schema version " + std::to_string(version) + ", newer than the " +
           std::to_string(kSchemaVersion) + " that this version reads; use a newer version");
  }
  // SQLite's default user_version is 0. Past this test the version lies between 1 and
  // kSchemaVersion.
  if (version < 1) {
    refuse("has no schema version; it is not a whole club store");
  }
  schema_ = static_cast<int>(version);
}

// Compares sqlite_schema with objects_of(schema_) in both directions: the loop over the rows
// refuses whatever is unknown or different, and the loop after it whatever is missing.
void SqliteStore::check_objects() {
  Statement query;
  if (sqlite3_prepare_v2(db_, "SELECT type, name, tbl_name, sql FROM sqlite_schema", -1,
                         &query.stmt, nullptr) != SQLITE_OK) {
    fail_read();
  }
  const std::vector<const SchemaObject*> expected = objects_of(schema_);
  // Runs parallel to `expected`: seen[i] tells whether the database holds expected[i].
  std::vector<bool> seen(expected.size(), false);
  int rc = 0;
  while ((rc = sqlite3_step(query.stmt)) == SQLITE_ROW) {
    const auto column = [&](int index) {
      // The sql column is NULL for an index that SQLite makes by itself; it is read as an empty
      // text.
      const unsigned char* text = sqlite3_column_text(query.stmt, index);
      return std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "",
                         static_cast<std::size_t>(sqlite3_column_bytes(query.stmt, index)));
    };
    const std::string type = column(0), name = column(1), table = column(2), sql = column(3);
    std::string kind = type;
    // sqlite_schema gives a virtual table the type "table" too, so only its SQL tells them apart.
    if (type == "table" && sql.starts_with("CREATE VIRTUAL TABLE")) {
      kind = "virtual table";
    }
    const auto known = std::find_if(expected.begin(), expected.end(),
                                    [&](const SchemaObject* o) { return name == o->name; });
    if (known == expected.end() || kind != (*known)->type) {
      refuse("holds the " + termtext::escape(kind) + " " + termtext::escape(name) +
             ", which a club store does not have");
    }
    // SQLite keeps the CREATE text as it was given, so an exact comparison covers columns, checks
    // and STRICT at once. Even a different space inside the statement is refused.
    if (sql != (*known)->sql || (type == "index" && table != "history")) {
      refuse("does not have the tables of a club store: its " + kind + " " + name +
             " is not a club store's");
    }
    seen[static_cast<std::size_t>(known - expected.begin())] = true;
  }
  if (rc != SQLITE_DONE) {
    fail_read();
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!seen[i]) {
      refuse(std::string("does not have the tables of a club store: it has no ") +
             expected[i]->type + " " + expected[i]->name);
    }
  }
}

void SqliteStore::check_whole() {
  Statement check;
  // The argument 1 ends the check at the first problem; a sound database gives the single row
  // "ok".
  if (sqlite3_prepare_v2(db_, "PRAGMA integrity_check(1)", -1, &check.stmt, nullptr) != SQLITE_OK ||
      sqlite3_step(check.stmt) != SQLITE_ROW) {
    fail_read();
  }
  const unsigned char* text = sqlite3_column_text(check.stmt, 0);
  const std::string result = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  if (result != "ok") {
    refuse("is damaged: " + termtext::escape(result));
  }
}

// Both checks run while `reading` lives, so that the version and the objects are judged together.
// The statements come after, because which of them are prepared depends on the schema_ just read.
void SqliteStore::read_schema_again() {
  {
    const ReadTransaction reading(db_);
    check_identity();
    check_objects();
  }
  prepare_statements();
  known_version_ = -1;
}

void SqliteStore::fill(const Contents& contents) {
  // SQLite does not let this setting change inside a transaction, so it comes before BEGIN.
  exec("PRAGMA synchronous = FULL", "cannot be set up");
  exec("BEGIN IMMEDIATE", "could not be written");
  for (const SchemaObject* object : objects_of(kSchemaVersion)) {
    exec(object->sql, "could not be written");
  }
  // Both numbers live in the database's header and are written by the transaction, so they appear
  // together with the tables or not at all.
  const std::string identity = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                               "; PRAGMA user_version = " + std::to_string(kSchemaVersion);
  exec(identity.c_str(), "could not be written");
  // Only now can the statements be prepared, as they name tables that must exist; commit_, used
  // below, is one of them.
  prepare_statements();
  put_position(contents.position);
  for (const auto& [id, record] : contents.clients) {
    put(id, record);
  }
  run(commit_);
  known_version_ = data_version();
  // The new history has no rows, and SQLite numbers its first one 1.
  known_revision_ = 0;
  known_position_ = contents.position;
}

}  // namespace club
