// What the contract suite needs of a store: a maker per store that makes a fresh store, opens
// more connections to it ("other desks"), and builds a store of an older schema; and a desk's
// side of the changes, a mirror that takes in what the store gives it.
#ifndef TESTS_DESK_CONTRACT_STORE_MAKERS_H
#define TESTS_DESK_CONTRACT_STORE_MAKERS_H

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "club/test_mirror.h"
#include "desk/Store.h"
#include "desk/pg/PgStore.h"
#include "desk/sqlite/SqliteStore.h"
#include "support/PgTestServer.h"
#include "support/work_dir.h"

namespace contract {

// A desk's side of the store (the test mirror: what it took in and how often it wrote), with
// positions that name no file: a change of the data file only moves its version on, whatever
// the store, and an add moves the next id past the new client's (never past INT_MAX, so that a
// store that fails to refuse the last id shows as a made change, not as an overflow).
class DeskMirror : public test_support::TestMirror {
 public:
  using TestMirror::TestMirror;

  club::Position position_after(const club::Change& change,
                                const club::Position& current) const override {
    club::Position next = current;
    if (change.kind == club::ChangeKind::kAdd) {
      next.next_id = change.id < INT_MAX ? change.id + 1 : INT_MAX;
    } else {
      ++next.version;
    }
    return next;
  }
};

// What a store holds, history included: what "the store is unchanged" compares.
struct Look {
  club::Contents contents;
  std::vector<club::Change> history;
};

inline Look look_at(club::Store& store) { return {store.load(), store.history(1000)}; }

// What a maker's make_old() runs on a current store before it makes it an old one.
using Fill = std::function<void(club::Store&)>;

// SQLite stores in a scratch folder, a new file for each fresh().
class SqliteMaker {
 public:
  static constexpr const char* kName = "Sqlite";
  static constexpr bool kReadOnlyOpen = true;
  // Whether create() names the data file after the registry when the contents name none.
  static constexpr bool kNamesAnUnnamedDataFile = false;

  bool start() {
    fresh();
    return true;
  }
  void fresh() { path_ = (dir_.path() / ("desk" + std::to_string(++count_) + ".db")).string(); }
  std::unique_ptr<club::Store> make(const club::Contents& contents) {
    return club::SqliteStore::create(path_, contents);
  }
  std::unique_ptr<club::Store> open() { return club::SqliteStore::open(path_); }
  std::unique_ptr<club::Store> open_read_only() { return club::SqliteStore::open_read_only(path_); }

  // Schema 1 is the fixture that a club of that schema made (clients, no history); 2 to 6 are
  // current stores filled by `fill`, with what the later schemas added taken away.
  std::vector<int> old_schemas() const { return {1, 2, 3, 4, 5, 6}; }
  // Builds a store of `schema` at the current place; returns what it holds.
  Look make_old(int schema, const club::Contents& contents, const Fill& fill) {
    if (schema == 1) {
      std::filesystem::copy_file(CONTRACT_FIXTURES "/schema1_team1.db", path_);
      return look_at(*open_read_only());
    }
    Look held;
    {
      auto store = make(contents);
      fill(*store);
      held = look_at(*store);
    }
    std::string sql = "PRAGMA journal_mode = DELETE; DROP INDEX history_client; ";
    if (schema <= 5) {
      sql += "DROP TABLE web_secret; DROP TABLE web_sessions; DROP TABLE login_counts; ";
    }
    if (schema <= 4) {
      sql +=
          "ALTER TABLE history DROP COLUMN author_kind; ALTER TABLE history DROP COLUMN author; "
          "ALTER TABLE history DROP COLUMN author_host; ";
    }
    if (schema <= 3) {
      sql += "DROP TABLE accounts; ";
    }
    if (schema == 2) {
      sql += "DROP INDEX history_token; ALTER TABLE history DROP COLUMN token; ";
    }
    sql += "PRAGMA user_version = " + std::to_string(schema);
    run_sql(sql);
    return held;
  }

 private:
  void run_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  test_support::ScratchDir dir_;
  std::string path_;
  int count_ = 0;
};

// PostgreSQL stores on the test program's own server, a new database for each fresh(). Without
// the server's programs start() skips the test, or fails it under CI=true.
class PgMaker {
 public:
  static constexpr const char* kName = "Pg";
  static constexpr bool kReadOnlyOpen = false;
  static constexpr bool kNamesAnUnnamedDataFile = true;
  static constexpr const char* kRegistry = "team1";

  bool start() {
    server_ = test_support::test_pg_server();
    if (server_ == nullptr) {
      return false;
    }
    fresh();
    return true;
  }
  void fresh() {
    static int count = 0;
    conninfo_ = server_->create_database("contract_" + std::to_string(::getpid()) + "_" +
                                         std::to_string(++count));
  }
  std::unique_ptr<club::Store> make(const club::Contents& contents) {
    std::unique_ptr<club::PgStore> store = club::PgStore::open(conninfo_, kRegistry);
    EXPECT_TRUE(store->create(contents)) << "another desk made the store first";
    return store;
  }
  std::unique_ptr<club::Store> open() { return club::PgStore::open(conninfo_, kRegistry); }

  // Schemas 3 to 6 are current stores filled by `fill`, with what the later schemas added
  // taken away: the history's index by client (7), the web logins (6), the authors of the
  // changes (5) and the accounts (4).
  std::vector<int> old_schemas() const { return {3, 4, 5, 6}; }
  Look make_old(int schema, const club::Contents& contents, const Fill& fill) {
    Look held;
    {
      auto store = make(contents);
      fill(*store);
      held = look_at(*store);
    }
    std::string sql = "DROP INDEX history_client; ";
    if (schema <= 5) {
      sql += "DROP TABLE web_secret, web_sessions, login_counts; ";
    }
    if (schema <= 4) {
      sql +=
          "ALTER TABLE history DROP COLUMN author_kind, DROP COLUMN author, DROP COLUMN "
          "author_host; ";
    }
    if (schema <= 3) {
      sql += "DROP TABLE accounts; ";
    }
    server_->exec(database(),
                  sql + "UPDATE club_store SET schema_version = " + std::to_string(schema));
    return held;
  }

 private:
  std::string database() const { return conninfo_.substr(conninfo_.rfind("dbname=") + 7); }

  test_support::PgServer* server_ = nullptr;
  std::string conninfo_;
};

}  // namespace contract

#endif  // TESTS_DESK_CONTRACT_STORE_MAKERS_H
