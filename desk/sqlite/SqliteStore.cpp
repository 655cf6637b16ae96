// The store's errors and its prepared statements; the rest of the store lives in the files
// beside this one, each of one concern.

#include "desk/sqlite/SqliteStore.h"

#include <sqlite3.h>
#include <termtext/Escape.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "desk/ChangeRules.h"
#include "desk/StoreRows.h"
#include "desk/sqlite/Sql.h"

namespace club {

using namespace sqlite_detail;

SqliteStore::SqliteStore(std::string path) : path_(std::move(path)) {}

// The statements go first: sqlite3_close refuses with SQLITE_BUSY, and leaves the connection open,
// while one of them is not finalized.
SqliteStore::~SqliteStore() {
  finalize_statements();
  // The last connection to close checkpoints the write-ahead log into the database and removes
  // it; the others leave it to the desks that still use it.
  sqlite3_close(db_);
  // Only now: closing it while the connection lived would drop the connection's locks.
  if (desk_lock_ >= 0) {
    ::close(desk_lock_);
  }
}

void SqliteStore::refuse(const std::string& what) const {
  throw StoreError("the store " + termtext::escape(path_) + " " + what);
}

// Adds SQLite's own message when the connection's last call failed, so it must be called before
// another call on db_ replaces that error. SQLITE_ROW and SQLITE_DONE are results and not errors.
// Without a connection only `what` is told.
void SqliteStore::fail(const std::string& what) const {
  std::string message = "the store " + termtext::escape(path_) + " " + what;
  const int code = db_ != nullptr ? sqlite3_errcode(db_) : SQLITE_OK;
  if (code != SQLITE_OK && code != SQLITE_ROW && code != SQLITE_DONE) {
    // SQLite's message can quote bytes of a damaged file.
    message += ": ";
    message += termtext::escape(sqlite3_errmsg(db_));
  }
  throw StoreError(message);
}

std::string SqliteStore::busy_message() const {
  const auto ms = busy_timeout_.count();
  // 1000 ms reads "1 second", 5000 ms "5 seconds" and 1500 ms "1500 milliseconds".
  const std::string span = ms % 1000 == 0
                               ? std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds")
                               : std::to_string(ms) + " milliseconds";
  return "the store " + termtext::escape(path_) +
         " is busy: another desk has held it for more than " + span;
}

void SqliteStore::fail_read() const {
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
  // SQLITE_BUSY. No case runs into the next, since fail() always throws.
  switch (sqlite3_errcode(db_) & 0xff) {
  case SQLITE_CORRUPT:
    fail("is damaged");
  case SQLITE_NOTADB:
    fail("is not a SQLite database");
  case SQLITE_BUSY:
    throw StoreError(busy_message());
  default:
    fail("cannot be read");
  }
}

void SqliteStore::exec(const char* sql, const char* what) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    if ((sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY) {
      throw StoreError(busy_message());
    }
    fail(what);
  }
}

// For statements that give no rows; a row counts as a failure here. The bindings outlast the
// reset.
void SqliteStore::run(sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  // The reset comes before the test, so that the statement can be used again after a failure too.
  // It keeps the step's error on the connection, where fail() finds it.
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) {
    fail("could not be written");
  }
}

// Hands each row to read_row in turn. What read_row takes from the row by pointer is valid only
// until the next step or the reset, so it must copy what it keeps.
void SqliteStore::step_rows(sqlite3_stmt* stmt,
                            const std::function<void(sqlite3_stmt*)>& read_row) {
  int rc = 0;
  try {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      read_row(stmt);
    }
  } catch (const StoreError&) {
    // A statement left in the middle of its rows would keep its read transaction open.
    sqlite3_reset(stmt);
    throw;
  }
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) {
    fail_read();
  }
}

// Takes the first row only and gives an empty optional when there is none. The change is read
// before the reset, which invalidates the row's columns.
std::optional<Change> SqliteStore::step_one_change(sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  std::optional<Change> change;
  if (rc == SQLITE_ROW) {
    try {
      change = read_change(stmt);
    } catch (const StoreError&) {
      sqlite3_reset(stmt);
      throw;
    }
  }
  sqlite3_reset(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    fail_read();
  }
  return change;
}

// Pairs each SQL text with the member that holds its prepared statement. Preparing and finalizing
// both walk this table, so a statement missing from it would be neither made nor freed. The texts
// also decide, by the table names in them, which schemas get the statement.
const SqliteStore::StatementSlot SqliteStore::kStatements[] = {
    {"BEGIN IMMEDIATE", &SqliteStore::begin_},
    {"COMMIT", &SqliteStore::commit_},
    {"ROLLBACK", &SqliteStore::rollback_},
    {kPutClient, &SqliteStore::put_client_},
    {kUpdateClient, &SqliteStore::update_client_},
    {kDropClient, &SqliteStore::drop_client_},
    {kGetClient, &SqliteStore::get_client_},
    {kPutPosition, &SqliteStore::put_position_},
    {kPutHistory, &SqliteStore::put_history_},
    {kGetHistory, &SqliteStore::get_history_},
    {kGetSince, &SqliteStore::get_since_},
    {kGetLatestOf, &SqliteStore::get_latest_of_},
    {kGetByToken, &SqliteStore::get_by_token_},
    {kGetLatestAfter, &SqliteStore::get_latest_after_},
    {kGetNextUndo, &SqliteStore::get_next_undo_},
    {kGetOwnUndo, &SqliteStore::get_own_undo_},
    {kGetClientUndo, &SqliteStore::get_client_undo_},
    {kGetAccountNames, &SqliteStore::get_account_names_},
    {kGetAccount, &SqliteStore::get_account_},
    {kInsertAccount, &SqliteStore::insert_account_},
    {kUpdateAccount, &SqliteStore::update_account_},
    {kDropAccount, &SqliteStore::drop_account_},
    {kGetWebSecret, &SqliteStore::get_web_secret_},
    {kPutWebSecret, &SqliteStore::put_web_secret_},
    {kPutWebSession, &SqliteStore::put_web_session_},
    {kGetWebSession, &SqliteStore::get_web_session_},
    {kSetWebSessionExpiry, &SqliteStore::set_web_session_expiry_},
    {kDropWebSession, &SqliteStore::drop_web_session_},
    {kGetLoginCount, &SqliteStore::get_login_count_},
    {kPutLoginCount, &SqliteStore::put_login_count_},
    {kDropLoginCount, &SqliteStore::drop_login_count_},
    {kForgetLoginCounts, &SqliteStore::forget_login_counts_},
    {"PRAGMA data_version", &SqliteStore::get_data_version_}};

void SqliteStore::finalize_statements() {
  for (const StatementSlot& statement : kStatements) {
    sqlite3_finalize(this->*statement.slot);
    // With the slot at null a second call does no harm, as sqlite3_finalize ignores a null
    // pointer.
    this->*statement.slot = nullptr;
  }
}

// Needs schema_ to be set and the tables to exist. It may be called again after the schema was
// read anew: the old statements are dropped first, and a slot that this schema cannot serve stays
// null.
void SqliteStore::prepare_statements() {
  finalize_statements();
  account_names_version_ = -1;
  for (const StatementSlot& statement : kStatements) {
    // A store of schema 1, opened read-only, has no history to query, and one below 4 no
    // accounts; one below 5 has no authors, which its history reads as unknown (NULLs) and
    // which no change of it writes; one below 6 has no web logins.
    std::string text = statement.sql;
    // A store of schema 4, for example, gets its history queries and accounts, but not
    // put_history_, get_own_undo_ or the web logins' statements. get_by_token_ has a test of its
    // own because the token column came with schema 3, one later than the history.
    if ((schema_ < 2 && text.find("history") != std::string::npos) ||
        (schema_ < 4 && text.find("accounts") != std::string::npos) ||
        (schema_ < 3 && statement.slot == &SqliteStore::get_by_token_) ||
        (schema_ < 5 && (statement.slot == &SqliteStore::put_history_ ||
                         statement.slot == &SqliteStore::get_own_undo_)) ||
        (schema_ < kWebLoginsSchema && (text.find("web_") != std::string::npos ||
                                        text.find("login_counts") != std::string::npos))) {
      continue;
    }
    // Three NULLs take the place of three columns, so the columns keep their count and order and
    // the rows are read alike for every schema. put_history_ is skipped above, since NULL cannot
    // stand in an INSERT's list of columns.
    if (const std::size_t at = text.find(kAuthorColumns); schema_ < 5 && at != std::string::npos) {
      text.replace(at, std::string_view(kAuthorColumns).size(), "NULL, NULL, NULL");
    }
    if (sqlite3_prepare_v3(db_, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                           &(this->*statement.slot), nullptr) != SQLITE_OK) {
      fail("does not have the tables of a club store");
    }
  }
}

// SQLite changes this number when another connection commits, not for this connection's own
// commits. It has a meaning only against an earlier value from the same connection.
std::int64_t SqliteStore::data_version() {
  const int rc = sqlite3_step(get_data_version_);
  // The value is taken before the reset, which ends the row.
  const std::int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(get_data_version_, 0) : -1;
  sqlite3_reset(get_data_version_);
  if (rc != SQLITE_ROW) {
    fail_read();
  }
  return version;
}

void SqliteStore::check_writable() const {
  if (read_only_) {
    refuse("is open read-only; no change can be made to it");
  }
}

// Read-only comes first, so that a store that takes no change says so whatever the record holds.
void SqliteStore::check_change(int id, const std::optional<Sportsman>& record) const {
  check_writable();
  if (const auto why = store_rows::client_problem(id, record, kStoreTextMax)) {
    refuse(*why);
  }
}

// Judges the position alone; whether the store can be written is left to check_writable().
void SqliteStore::check_position(const Position& position) const {
  if (const auto why = rules::bad_position(position)) {
    refuse("cannot take the position: " + *why);
  }
}

}  // namespace club
