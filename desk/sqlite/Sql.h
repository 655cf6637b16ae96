#ifndef CLUB_SQLITE_SQL_H
#define CLUB_SQLITE_SQL_H

// The SQL of the SQLite store: the statements that make each table and index of every schema
// version, as sqlite_schema keeps them, and the statements that the store prepares.

#include <vector>

namespace club::sqlite_detail {

// The record's columns, in the order the statements bind and read them.
#define CLUB_RECORD_COLUMNS(p)                                                            \
  p "client, " p "sport_code, " p "sport, " p "coach, " p "duration, " p "start_year, " p \
    "start_month, " p "start_day, " p "price, " p "price_bits"

inline constexpr const char* kRegistryTable =
    "CREATE TABLE registry ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " data_file BLOB NOT NULL,"
    " version INTEGER NOT NULL,"
    " next_id INTEGER NOT NULL"
    ") STRICT";
inline constexpr const char* kClientsTable =
    "CREATE TABLE clients ("
    " id INTEGER PRIMARY KEY,"
    " client BLOB NOT NULL,"
    " sport_code INTEGER NOT NULL,"
    " sport BLOB NOT NULL,"
    " coach BLOB NOT NULL,"
    " duration INTEGER NOT NULL,"
    " start_year INTEGER NOT NULL,"
    " start_month INTEGER NOT NULL,"
    " start_day INTEGER NOT NULL,"
    " price REAL,"
    " price_bits INTEGER NOT NULL"
    ") STRICT";
// One row per change; the number is the change's. A record that the change has not (an add's
// before, a delete's after) is NULL in every column; undoes is NULL but for an undo. Schema 3
// adds the token of each change (NULL but for a token that a front end gave), as ALTER TABLE
// adds it;
// schema 5 the change's author (all three NULL for one made before authors were kept).
#define CLUB_HISTORY_TABLE(tail)                                                          \
  "CREATE TABLE history ("                                                                \
  " number INTEGER PRIMARY KEY,"                                                          \
  " time INTEGER NOT NULL,"                                                               \
  " kind TEXT NOT NULL CHECK (kind IN ('add', 'replace', 'delete', 'undo')),"             \
  " id INTEGER NOT NULL,"                                                                 \
  " before_client BLOB, before_sport_code INTEGER, before_sport BLOB, before_coach BLOB," \
  " before_duration INTEGER, before_start_year INTEGER, before_start_month INTEGER,"      \
  " before_start_day INTEGER, before_price REAL, before_price_bits INTEGER,"              \
  " after_client BLOB, after_sport_code INTEGER, after_sport BLOB, after_coach BLOB,"     \
  " after_duration INTEGER, after_start_year INTEGER, after_start_month INTEGER,"         \
  " after_start_day INTEGER, after_price REAL, after_price_bits INTEGER,"                 \
  " undoes INTEGER" tail ") STRICT"
inline constexpr const char* kHistoryTable2 = CLUB_HISTORY_TABLE("");
inline constexpr const char* kHistoryTable3 = CLUB_HISTORY_TABLE(", token BLOB");
inline constexpr const char* kHistoryTable =
    CLUB_HISTORY_TABLE(", token BLOB, author_kind TEXT, author BLOB, author_host BLOB");
#undef CLUB_HISTORY_TABLE
// The web desk's accounts (schema 4): a name and the hash of its password, as TEXT of the exact
// bytes given. WITHOUT ROWID, so that the name's key is the table and no index of its own.
inline constexpr const char* kAccountsTable =
    "CREATE TABLE accounts ("
    " name TEXT PRIMARY KEY,"
    " hash TEXT NOT NULL"
    ") STRICT, WITHOUT ROWID";
// What the web desk keeps of its logins (schema 6): one secret, the sessions of logged-in users
// and the login throttle's counts, each under a key that the web desk makes (a hash).
inline constexpr const char* kWebSecretTable =
    "CREATE TABLE web_secret ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " secret BLOB NOT NULL"
    ") STRICT";
inline constexpr const char* kWebSessionsTable =
    "CREATE TABLE web_sessions ("
    " key TEXT PRIMARY KEY,"
    " account TEXT NOT NULL,"
    " csrf_token TEXT NOT NULL,"
    " stamp TEXT NOT NULL,"
    " started INTEGER NOT NULL,"
    " expires INTEGER NOT NULL"
    ") STRICT, WITHOUT ROWID";
inline constexpr const char* kLoginCountsTable =
    "CREATE TABLE login_counts ("
    " key TEXT PRIMARY KEY,"
    " failures INTEGER NOT NULL,"
    " last_failure INTEGER NOT NULL"
    ") STRICT, WITHOUT ROWID";
// Finds whether a change was taken back without reading the whole history.
inline constexpr const char* kHistoryUndoesIndex =
    "CREATE INDEX history_undoes ON history (undoes)";
// No two changes have one token.
inline constexpr const char* kHistoryTokenIndex =
    "CREATE UNIQUE INDEX history_token ON history (token)";
// Finds a client's changes after a revision without reading the rest of the history (schema 7).
inline constexpr const char* kHistoryClientIndex =
    "CREATE INDEX history_client ON history (id, number)";

// A table or index of the schema, and the schema versions that hold it.
struct SchemaObject {
  const char* type;
  const char* name;
  const char* sql;
  int first;
  int last;
};

inline constexpr SchemaObject kObjects[] = {
    {"table", "registry", kRegistryTable, 1, 7},
    {"table", "clients", kClientsTable, 1, 7},
    {"table", "history", kHistoryTable2, 2, 2},
    {"table", "history", kHistoryTable3, 3, 4},
    {"table", "history", kHistoryTable, 5, 7},
    {"index", "history_undoes", kHistoryUndoesIndex, 2, 7},
    {"index", "history_token", kHistoryTokenIndex, 3, 7},
    {"index", "history_client", kHistoryClientIndex, 7, 7},
    {"table", "accounts", kAccountsTable, 4, 7},
    {"table", "web_secret", kWebSecretTable, 6, 7},
    {"table", "web_sessions", kWebSessionsTable, 6, 7},
    {"table", "login_counts", kLoginCountsTable, 6, 7},
};

// The objects of schema `version`.
inline std::vector<const SchemaObject*> objects_of(int version) {
  std::vector<const SchemaObject*> objects;
  for (const SchemaObject& object : kObjects) {
    if (object.first <= version && version <= object.last) {
      objects.push_back(&object);
    }
  }
  return objects;
}

inline constexpr const char* kPutClient = "INSERT INTO clients (id, " CLUB_RECORD_COLUMNS(
    "") ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr const char* kUpdateClient =
    "UPDATE clients SET (" CLUB_RECORD_COLUMNS("") ") = (?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"
    " WHERE id = ?1";
inline constexpr const char* kDropClient = "DELETE FROM clients WHERE id = ?";
inline constexpr const char* kGetClient =
    "SELECT " CLUB_RECORD_COLUMNS("") " FROM clients WHERE id = ?";
inline constexpr const char* kPutPosition =
    "INSERT OR REPLACE INTO registry (id, data_file, version, next_id) VALUES (1, ?, ?, ?)";
inline constexpr const char* kGetPosition = "SELECT data_file, version, next_id FROM registry";
inline constexpr const char* kGetClients =
    "SELECT id, " CLUB_RECORD_COLUMNS("") " FROM clients ORDER BY id";
// The author's columns, which a store of an older schema, opened read-only, reads as NULLs.
#define CLUB_AUTHOR_COLUMNS "author_kind, author, author_host"
inline constexpr const char* kAuthorColumns = CLUB_AUTHOR_COLUMNS;
inline constexpr const char* kPutHistory =
    "INSERT INTO history (time, kind, id, " CLUB_RECORD_COLUMNS("before_") ", " CLUB_RECORD_COLUMNS(
        "after_") ", undoes, " CLUB_AUTHOR_COLUMNS
                  ", token) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
                  " ?, ?, ?, ?, ?, ?, ?, ?)";
#define CLUB_CHANGE_COLUMNS                                                           \
  "number, time, kind, id, " CLUB_RECORD_COLUMNS("before_") ", " CLUB_RECORD_COLUMNS( \
      "after_") ", undoes, " CLUB_AUTHOR_COLUMNS
inline constexpr const char* kGetHistory =
    "SELECT " CLUB_CHANGE_COLUMNS " FROM history ORDER BY number DESC LIMIT ?";
inline constexpr const char* kGetSince =
    "SELECT " CLUB_CHANGE_COLUMNS " FROM history WHERE number > ? ORDER BY number";
inline constexpr const char* kGetLatestOf =
    "SELECT " CLUB_CHANGE_COLUMNS " FROM history WHERE id = ? ORDER BY number DESC LIMIT 1";
inline constexpr const char* kGetLatestAfter = "SELECT " CLUB_CHANGE_COLUMNS
                                               " FROM history WHERE id = ? AND number > ?"
                                               " ORDER BY number DESC LIMIT 1";
// The change that a front end's token names (Mirror::change_token).
inline constexpr const char* kGetByToken =
    "SELECT " CLUB_CHANGE_COLUMNS " FROM history WHERE token = ?";
inline constexpr const char* kGetRevision =
    "SELECT number FROM history ORDER BY number DESC LIMIT 1";
// The newest change that is not an undo and that no undo took back.
inline constexpr const char* kGetNextUndo =
    "SELECT " CLUB_CHANGE_COLUMNS
    " FROM history AS h WHERE kind != 'undo' AND NOT EXISTS"
    " (SELECT 1 FROM history WHERE undoes = h.number) ORDER BY number DESC LIMIT 1";
// The newest such change of the author ?1, ?2, ?3 (kind, name, host).
inline constexpr const char* kGetOwnUndo =
    "SELECT " CLUB_CHANGE_COLUMNS
    " FROM history AS h WHERE kind != 'undo' AND author_kind = ?1 AND author = ?2 AND"
    " author_host = ?3 AND NOT EXISTS"
    " (SELECT 1 FROM history WHERE undoes = h.number) ORDER BY number DESC LIMIT 1";
// The newest such change of client ?.
inline constexpr const char* kGetClientUndo =
    "SELECT " CLUB_CHANGE_COLUMNS
    " FROM history AS h WHERE id = ? AND kind != 'undo' AND NOT EXISTS"
    " (SELECT 1 FROM history WHERE undoes = h.number) ORDER BY number DESC LIMIT 1";
#undef CLUB_CHANGE_COLUMNS
#undef CLUB_AUTHOR_COLUMNS
#undef CLUB_RECORD_COLUMNS
inline constexpr const char* kGetAccountNames = "SELECT name FROM accounts ORDER BY name";
inline constexpr const char* kGetAccount = "SELECT hash FROM accounts WHERE name = ?";
inline constexpr const char* kInsertAccount = "INSERT INTO accounts (name, hash) VALUES (?, ?)";
inline constexpr const char* kUpdateAccount = "UPDATE accounts SET hash = ?2 WHERE name = ?1";
inline constexpr const char* kDropAccount = "DELETE FROM accounts WHERE name = ?";
inline constexpr const char* kGetWebSecret = "SELECT secret FROM web_secret";
inline constexpr const char* kPutWebSecret =
    "INSERT OR IGNORE INTO web_secret (id, secret) VALUES (1, ?)";
inline constexpr const char* kPutWebSession =
    "INSERT OR REPLACE INTO web_sessions (key, account, csrf_token, stamp, started, expires)"
    " VALUES (?, ?, ?, ?, ?, ?)";
inline constexpr const char* kGetWebSession =
    "SELECT account, csrf_token, stamp, started, expires FROM web_sessions WHERE key = ?";
inline constexpr const char* kSetWebSessionExpiry =
    "UPDATE web_sessions SET expires = ?2 WHERE key = ?1";
inline constexpr const char* kDropWebSession =
    "DELETE FROM web_sessions WHERE key = ?1 OR expires <= ?2";
inline constexpr const char* kGetLoginCount =
    "SELECT failures, last_failure FROM login_counts WHERE key = ?";
inline constexpr const char* kPutLoginCount =
    "INSERT OR REPLACE INTO login_counts (key, failures, last_failure) VALUES (?, ?, ?)";
inline constexpr const char* kDropLoginCount = "DELETE FROM login_counts WHERE key = ?";
inline constexpr const char* kForgetLoginCounts = "DELETE FROM login_counts WHERE last_failure < ?";

}  // namespace club::sqlite_detail

#endif  // CLUB_SQLITE_SQL_H
