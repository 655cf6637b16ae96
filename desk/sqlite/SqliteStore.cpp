#include "desk/sqlite/SqliteStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termtext/Escape.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "desk/Changes.h"
#include "desk/StoreRows.h"

namespace club {
namespace {

// The record's columns, in the order the statements bind and read them.
#define CLUB_RECORD_COLUMNS(p)                                                            \
  p "client, " p "sport_code, " p "sport, " p "coach, " p "duration, " p "start_year, " p \
    "start_month, " p "start_day, " p "price, " p "price_bits"

// The statements that make each table and index, as sqlite_schema keeps them.
constexpr const char* kRegistryTable =
    "CREATE TABLE registry ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " data_file BLOB NOT NULL,"
    " version INTEGER NOT NULL,"
    " next_id INTEGER NOT NULL"
    ") STRICT";
constexpr const char* kClientsTable =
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
// adds the token that a server store gives each change (NULL here), as ALTER TABLE adds it.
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
constexpr const char* kHistoryTable2 = CLUB_HISTORY_TABLE("");
constexpr const char* kHistoryTable = CLUB_HISTORY_TABLE(", token BLOB");
// The web desk's accounts (schema 4): a name and the hash of its password, as TEXT of the exact
// bytes given. WITHOUT ROWID, so that the name's key is the table and no index of its own.
constexpr const char* kAccountsTable =
    "CREATE TABLE accounts ("
    " name TEXT PRIMARY KEY,"
    " hash TEXT NOT NULL"
    ") STRICT, WITHOUT ROWID";
// Finds whether a change was taken back without reading the whole history.
constexpr const char* kHistoryUndoesIndex = "CREATE INDEX history_undoes ON history (undoes)";
// No two changes have one token.
constexpr const char* kHistoryTokenIndex = "CREATE UNIQUE INDEX history_token ON history (token)";

struct SchemaObject {
  const char* type;
  const char* name;
  const char* sql;
  int first;  // the schema versions that hold it
  int last;
};

constexpr SchemaObject kObjects[] = {
    {"table", "registry", kRegistryTable, 1, 4},
    {"table", "clients", kClientsTable, 1, 4},
    {"table", "history", kHistoryTable2, 2, 2},
    {"table", "history", kHistoryTable, 3, 4},
    {"index", "history_undoes", kHistoryUndoesIndex, 2, 4},
    {"index", "history_token", kHistoryTokenIndex, 3, 4},
    {"table", "accounts", kAccountsTable, 4, 4},
};

// The objects of schema `version`.
std::vector<const SchemaObject*> objects_of(int version) {
  std::vector<const SchemaObject*> objects;
  for (const SchemaObject& object : kObjects) {
    if (object.first <= version && version <= object.last) {
      objects.push_back(&object);
    }
  }
  return objects;
}

constexpr const char* kPutClient = "INSERT INTO clients (id, " CLUB_RECORD_COLUMNS(
    "") ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kUpdateClient =
    "UPDATE clients SET (" CLUB_RECORD_COLUMNS("") ") = (?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"
    " WHERE id = ?1";
constexpr const char* kDropClient = "DELETE FROM clients WHERE id = ?";
constexpr const char* kGetClient = "SELECT " CLUB_RECORD_COLUMNS("") " FROM clients WHERE id = ?";
constexpr const char* kPutPosition =
    "INSERT OR REPLACE INTO registry (id, data_file, version, next_id) VALUES (1, ?, ?, ?)";
constexpr const char* kGetPosition = "SELECT data_file, version, next_id FROM registry";
constexpr const char* kGetClients =
    "SELECT id, " CLUB_RECORD_COLUMNS("") " FROM clients ORDER BY id";
constexpr const char* kPutHistory =
    "INSERT INTO history (time, kind, id, " CLUB_RECORD_COLUMNS("before_") ", " CLUB_RECORD_COLUMNS(
        "after_") ", undoes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
                  " ?, ?, ?)";
#define CLUB_CHANGE_COLUMNS                                                           \
  "number, time, kind, id, " CLUB_RECORD_COLUMNS("before_") ", " CLUB_RECORD_COLUMNS( \
      "after_") ", undoes"
constexpr const char* kGetHistory =
    "SELECT " CLUB_CHANGE_COLUMNS " FROM history ORDER BY number DESC LIMIT ?";
constexpr const char* kGetSince =
    "SELECT " CLUB_CHANGE_COLUMNS " FROM history WHERE number > ? ORDER BY number";
constexpr const char* kGetLatestOf =
    "SELECT " CLUB_CHANGE_COLUMNS " FROM history WHERE id = ? ORDER BY number DESC LIMIT 1";
constexpr const char* kGetRevision = "SELECT number FROM history ORDER BY number DESC LIMIT 1";
// The newest change that is not an undo and that no undo took back.
constexpr const char* kGetNextUndo =
    "SELECT " CLUB_CHANGE_COLUMNS
    " FROM history AS h WHERE kind != 'undo' AND NOT EXISTS"
    " (SELECT 1 FROM history WHERE undoes = h.number) ORDER BY number DESC LIMIT 1";
constexpr const char* kGetAccountNames = "SELECT name FROM accounts ORDER BY name";
constexpr const char* kGetAccount = "SELECT hash FROM accounts WHERE name = ?";
constexpr const char* kInsertAccount = "INSERT INTO accounts (name, hash) VALUES (?, ?)";
constexpr const char* kUpdateAccount = "UPDATE accounts SET hash = ?2 WHERE name = ?1";
constexpr const char* kDropAccount = "DELETE FROM accounts WHERE name = ?";
using store_rows::kRecordColumns;

// Finalizes a statement when it goes out of scope.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

bool is_memory(const std::string& path) { return path == ":memory:"; }

// The folder that holds the file `path`, as a name to open: "." for the working folder.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".")
                                    : path.substr(0, std::max<std::size_t>(slash, 1));
}

// `path` as SQLite makes it absolute: the working folder before a relative one.
std::string full_path(const std::string& path) {
  if (path.starts_with('/')) {
    return path;
  }
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    return path;
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return cwd + "/" + path;
}

// `path` as a URI file name: every byte but letters, digits and a few marks as %HH.
std::string uri_of(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : full_path(path)) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || std::strchr("/-._~", c) != nullptr) {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 15];
    }
  }
  return uri;
}

void bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_blob64(stmt, index, text.data(), text.size(), SQLITE_STATIC);
}

// Binds `text` as TEXT of exactly its bytes (SQLite neither checks nor converts UTF-8 in a UTF-8
// database), for the accounts' TEXT columns, which take no BLOB.
void bind_exact_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  // A null pointer would bind NULL, not an empty text.
  sqlite3_bind_text64(stmt, index, text.data() != nullptr ? text.data() : "", text.size(),
                      SQLITE_STATIC, SQLITE_UTF8);
}

// Binds `record`'s ten columns from `first` on, or ten NULLs when there is none.
// The texts are bound in place: `record` must outlive the statement's step.
void bind_record(sqlite3_stmt* stmt, int first, const Sportsman* record) {
  if (record == nullptr) {
    for (int i = 0; i < kRecordColumns; ++i) {
      sqlite3_bind_null(stmt, first + i);
    }
    return;
  }
  bind_text(stmt, first, record->client);
  sqlite3_bind_int(stmt, first + 1, record->sport_code);
  bind_text(stmt, first + 2, record->sport);
  bind_text(stmt, first + 3, record->coach);
  sqlite3_bind_int(stmt, first + 4, record->duration);
  sqlite3_bind_int(stmt, first + 5, record->start.tm_year);
  sqlite3_bind_int(stmt, first + 6, record->start.tm_mon);
  sqlite3_bind_int(stmt, first + 7, record->start.tm_mday);
  // The REAL is for reading with other tools (SQLite keeps no NaN, so a NaN is NULL there);
  // the price is restored from its bits.
  if (std::isnan(record->price)) {
    sqlite3_bind_null(stmt, first + 8);
  } else {
    sqlite3_bind_double(stmt, first + 8, static_cast<double>(record->price));
  }
  sqlite3_bind_int64(stmt, first + 9, std::bit_cast<std::uint32_t>(record->price));
}

// The fields of the row that a statement stands on, for the checked reading of StoreRows.h.
class SqliteColumns {
 public:
  static constexpr std::size_t kTextMax = kStoreTextMax;

  explicit SqliteColumns(sqlite3_stmt* stmt) : stmt_(stmt) {}

  bool null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
  // A text field: a BLOB keeps any bytes, and TEXT written by another tool is taken as its bytes
  // too.
  bool text(int index, std::string_view& bytes, store_rows::RowProblem& problem) {
    const int type = sqlite3_column_type(stmt_, index);
    if (type != SQLITE_BLOB && type != SQLITE_TEXT) {
      problem.wrong("a field of the wrong type");
      return false;
    }
    const void* data = sqlite3_column_blob(stmt_, index);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
    bytes = data != nullptr ? std::string_view(static_cast<const char*>(data), size) : "";
    return true;
  }
  bool integer(int index, std::int64_t& value, store_rows::RowProblem& problem) {
    if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) {
      problem.wrong("a field of the wrong type");
      return false;
    }
    value = sqlite3_column_int64(stmt_, index);
    return true;
  }

 private:
  sqlite3_stmt* stmt_;
};
using RowReader = store_rows::RowReader<SqliteColumns>;

// Reads the one integer that a pragma returns.
bool pragma_int(sqlite3* db, const char* sql, std::int64_t& out) {
  Statement query;
  if (sqlite3_prepare_v2(db, sql, -1, &query.stmt, nullptr) != SQLITE_OK ||
      sqlite3_step(query.stmt) != SQLITE_ROW) {
    return false;
  }
  out = sqlite3_column_int64(query.stmt, 0);
  return true;
}

// Reads the one text that a pragma returns.
bool pragma_text(sqlite3* db, const char* sql, std::string& out) {
  Statement query;
  if (sqlite3_prepare_v2(db, sql, -1, &query.stmt, nullptr) != SQLITE_OK ||
      sqlite3_step(query.stmt) != SQLITE_ROW) {
    return false;
  }
  const unsigned char* text = sqlite3_column_text(query.stmt, 0);
  out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  return true;
}

// The name of a temporary store that create() makes: ".club-" and six letters or digits.
bool is_draft_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".club-";
  return name.size() == kPrefix.size() + 6 && name.starts_with(kPrefix) &&
         std::all_of(name.begin() + kPrefix.size(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The file descriptor of a file that is closed when it goes out of scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace

SqliteStore::SqliteStore(std::string path) : path_(std::move(path)) {}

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
  const std::string span = ms % 1000 == 0
                               ? std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds")
                               : std::to_string(ms) + " milliseconds";
  return "the store " + termtext::escape(path_) +
         " is busy: another desk has held it for more than " + span;
}

void SqliteStore::fail_read() const {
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

namespace {

// A read transaction over the statements of its scope, so that they see one state of the store
// while other desks commit; nothing when a transaction is open already.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) {
    open_ = sqlite3_get_autocommit(db_) != 0 &&
            sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~ReadTransaction() {
    if (open_ && sqlite3_get_autocommit(db_) == 0) {
      sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace

int SqliteStore::wait_for_lock(void* self, int attempts) {
  // SQLite's own handler sleeps up to 100 ms at a time, so a desk could wait long after another
  // desk's change of a millisecond let the lock go: short steps keep desks that queue for the
  // lock close behind each other.
  auto& store = *static_cast<SqliteStore*>(self);
  const auto now = std::chrono::steady_clock::now();
  // A change that waited for the desks' lock goes on with the time it has left.
  if (attempts == 0 && !store.waiting_) {
    store.busy_since_ = now;
  }
  if (now - store.busy_since_ >= store.busy_timeout_) {
    return 0;
  }
  const auto step = std::chrono::microseconds(100 << std::min(attempts, 4));
  ::usleep(static_cast<useconds_t>(step.count()));
  return 1;
}

void SqliteStore::connect(int flags, std::chrono::milliseconds busy_timeout) {
  // One thread uses the connection, so it needs no mutex of its own.
  if (sqlite3_open_v2(path_.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    fail("cannot be opened");
  }
  sqlite3_extended_result_codes(db_, 1);
  busy_timeout_ = busy_timeout;
  // Other desks hold the write lock only for a change; a change waits that long for it.
  sqlite3_busy_handler(db_, &SqliteStore::wait_for_lock, this);
  exec("PRAGMA trusted_schema = OFF", "cannot be opened");
}

void SqliteStore::check_identity() {
  std::int64_t application_id = 0;
  if (!pragma_int(db_, "PRAGMA application_id", application_id)) {
    fail_read();
  }
  if (application_id != kApplicationId) {
    std::int64_t objects = 0;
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
    refuse("has schema version " + std::to_string(version) + ", newer than this club's " +
           std::to_string(kSchemaVersion) + "; use a newer club");
  }
  if (version < 1) {
    refuse("has no schema version; it is not a whole club store");
  }
  schema_ = static_cast<int>(version);
}

void SqliteStore::check_objects() {
  Statement query;
  if (sqlite3_prepare_v2(db_, "SELECT type, name, tbl_name, sql FROM sqlite_schema", -1,
                         &query.stmt, nullptr) != SQLITE_OK) {
    fail_read();
  }
  const std::vector<const SchemaObject*> expected = objects_of(schema_);
  std::vector<bool> seen(expected.size(), false);
  int rc = 0;
  while ((rc = sqlite3_step(query.stmt)) == SQLITE_ROW) {
    const auto column = [&](int index) {
      const unsigned char* text = sqlite3_column_text(query.stmt, index);
      return std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "",
                         static_cast<std::size_t>(sqlite3_column_bytes(query.stmt, index)));
    };
    const std::string type = column(0), name = column(1), table = column(2), sql = column(3);
    std::string kind = type;
    if (type == "table" && sql.starts_with("CREATE VIRTUAL TABLE")) {
      kind = "virtual table";
    }
    const auto known = std::find_if(expected.begin(), expected.end(),
                                    [&](const SchemaObject* o) { return name == o->name; });
    if (known == expected.end() || kind != (*known)->type) {
      refuse("holds the " + termtext::escape(kind) + " " + termtext::escape(name) +
             ", which club did not make");
    }
    if (sql != (*known)->sql || (type == "index" && table != "history")) {
      refuse("does not have the tables of a club store: its " + kind + " " + name +
             " is not the one club makes");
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

void SqliteStore::upgrade() {
  // Under the write lock, so that of two clubs opening an old store at once only the first
  // upgrades it and the second finds it done.
  exec("BEGIN IMMEDIATE", "could not be upgraded");
  std::int64_t version = 0;
  std::string sql;
  if (!pragma_int(db_, "PRAGMA user_version", version)) {
    roll_back();
    fail_read();
  }
  if (version < 1 || version > kSchemaVersion) {
    roll_back();
    check_identity();
    refuse("changed its schema version while it was opened");
  }
  // Each schema adds to the one before it; what the old store holds stays as it is. Schema 2
  // adds the history, 3 its token, 4 the accounts.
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
  if (version < kSchemaVersion) {
    sql += "PRAGMA user_version = " + std::to_string(kSchemaVersion) + "; ";
  }
  sql += "COMMIT";
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db_);
    roll_back();
    refuse("could not be upgraded to schema version " + std::to_string(kSchemaVersion) + ": " +
           termtext::escape(message));
  }
  schema_ = kSchemaVersion;
  check_objects();
}

void SqliteStore::switch_to_log() {
  // Two clubs that open a new store at once may both switch it; the one that finds the other
  // switching is refused at once, not after the busy timeout (SQLite's way out of a deadlock),
  // and looks again until the other is done.
  constexpr std::chrono::milliseconds kPause{5};
  const auto until = std::chrono::steady_clock::now() + busy_timeout_;
  while (true) {
    std::string mode;
    if (pragma_text(db_, "PRAGMA journal_mode", mode) &&
        (mode == "wal" || (pragma_text(db_, "PRAGMA journal_mode = WAL", mode) && mode == "wal"))) {
      return;
    }
    if ((sqlite3_errcode(db_) & 0xff) != SQLITE_BUSY && mode != "delete") {
      fail("cannot be switched to write-ahead logging");
    }
    if (std::chrono::steady_clock::now() >= until) {
      throw StoreError(busy_message());
    }
    std::this_thread::sleep_for(kPause);
  }
}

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
    {kGetNextUndo, &SqliteStore::get_next_undo_},
    {kGetAccountNames, &SqliteStore::get_account_names_},
    {kGetAccount, &SqliteStore::get_account_},
    {kInsertAccount, &SqliteStore::insert_account_},
    {kUpdateAccount, &SqliteStore::update_account_},
    {kDropAccount, &SqliteStore::drop_account_},
    {"PRAGMA data_version", &SqliteStore::get_data_version_}};

void SqliteStore::finalize_statements() {
  for (const StatementSlot& statement : kStatements) {
    sqlite3_finalize(this->*statement.slot);
    this->*statement.slot = nullptr;
  }
}

void SqliteStore::prepare_statements() {
  finalize_statements();
  account_names_version_ = -1;
  for (const StatementSlot& statement : kStatements) {
    // A store of schema 1, opened read-only, has no history to query, and one below 4 no
    // accounts.
    const std::string_view text = statement.sql;
    if ((schema_ < 2 && text.find("history") != std::string_view::npos) ||
        (schema_ < 4 && text.find("accounts") != std::string_view::npos)) {
      continue;
    }
    if (sqlite3_prepare_v3(db_, statement.sql, -1, SQLITE_PREPARE_PERSISTENT,
                           &(this->*statement.slot), nullptr) != SQLITE_OK) {
      fail("does not have the tables of a club store");
    }
  }
}

void SqliteStore::read_schema_again() {
  {
    const ReadTransaction reading(db_);
    check_identity();
    check_objects();
  }
  prepare_statements();
  known_version_ = -1;
}

std::int64_t SqliteStore::data_version() {
  const int rc = sqlite3_step(get_data_version_);
  const std::int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(get_data_version_, 0) : -1;
  sqlite3_reset(get_data_version_);
  if (rc != SQLITE_ROW) {
    fail_read();
  }
  return version;
}

namespace {

// Refuses a path whose store or journal SQLite or the system could not open; `what` says what
// was being done.
void check_path(const std::string& path, const std::string& shown, const char* what) {
  if (is_memory(path)) {
    return;
  }
  const std::string full = full_path(path);
  // SQLite makes the path absolute in a buffer of the VFS's size (512 bytes for the unix one),
  // and the journal's name, the path with "-journal", must fit in it too.
  const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  const std::size_t buffer = vfs != nullptr && vfs->mxPathname > 0
                                 ? static_cast<std::size_t>(vfs->mxPathname)
                                 : std::size_t{512};
  constexpr std::size_t kSuffix = sizeof "-journal" - 1;
  if (full.size() + kSuffix > buffer) {
    throw StoreError(
        "the store " + shown + " " + what + ": its full path is " + std::to_string(full.size()) +
        " bytes, and SQLite opens a store only if its "
        "path with \"-journal\" added fits in " +
        std::to_string(buffer) + " bytes (" + std::to_string(buffer - kSuffix) + " bytes at most)");
  }
  if (full.size() + kSuffix >= PATH_MAX) {
    throw StoreError("the store " + shown + " " + what + ": its full path is " +
                     std::to_string(full.size()) + " bytes, too long for that of its journal (" +
                     std::to_string(PATH_MAX - 1) + " bytes at most, \"-journal\" added)");
  }
}

}  // namespace

std::unique_ptr<SqliteStore> SqliteStore::open(const std::string& path, const Accept& accept,
                                               std::chrono::milliseconds busy_timeout) {
  check_path(path, termtext::escape(path), "cannot be opened");
  sweep_leftovers(directory_of(path));
  const std::string wal = path + "-wal";
  struct stat st;
  const bool had_wal = ::lstat(wal.c_str(), &st) == 0;
  bool identified = false;
  try {
    return open_checked(path, accept, busy_timeout, identified);
  } catch (...) {
    // A refused file that is not a club store is left as it was: the empty log that reading it
    // made goes again (the connection is closed by now). A club store's log stays, whatever it
    // holds: another desk may be using it.
    if (!identified && !had_wal && ::lstat(wal.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size == 0) {
      ::unlink(wal.c_str());
    }
    throw;
  }
}

std::unique_ptr<SqliteStore> SqliteStore::open_checked(const std::string& path,
                                                       const Accept& accept,
                                                       std::chrono::milliseconds busy_timeout,
                                                       bool& identified) {
  std::unique_ptr<SqliteStore> store(new SqliteStore(path));
  // SQLite would open such a store read-only and then fail on its first read with a message
  // about reading; say what stops it instead. An unreadable store fails below as unopenable.
  if (::access(path.c_str(), R_OK) == 0 && ::access(path.c_str(), W_OK) != 0) {
    store->refuse(std::string("may not be written: ") + std::strerror(errno));
  }
  if (::access(directory_of(path).c_str(), W_OK | X_OK) != 0) {
    store->refuse(std::string("cannot be used: its folder may not be written, and the store "
                              "keeps its log there (") +
                  std::strerror(errno) + ")");
  }
  // With no log beside it, no desk uses the store: it is checked on a connection that reads the
  // file alone and makes nothing beside it, so that a refused store is left as it was, log and
  // index file included.
  struct stat st;
  std::optional<Contents> checked;
  bool accepted = false;       // whether `accept` saw what the store holds
  bool checked_whole = false;  // whether an old store was checked whole on that connection
  struct stat before;
  if (::lstat((path + "-wal").c_str(), &st) != 0 &&
      ::lstat((path + "-journal").c_str(), &st) != 0 && ::stat(path.c_str(), &before) == 0) {
    // That connection takes no locks: a desk that opened the store meanwhile and gave its log
    // back into the file on closing can have changed it under the reading. Then what was read
    // may be torn, a refusal included, and the real connection below reads it again.
    const auto changed_meanwhile = [&] {
      struct stat after;
      return ::stat(path.c_str(), &after) != 0 || after.st_ino != before.st_ino ||
             after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
             after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
             ::lstat((path + "-wal").c_str(), &st) == 0 ||
             ::lstat((path + "-journal").c_str(), &st) == 0;
    };
    try {
      const std::unique_ptr<SqliteStore> looker(new SqliteStore(path));
      looker->connect_read_only(true);
      const ReadTransaction reading(looker->db_);
      looker->check_identity();
      identified = true;
      looker->check_objects();
      checked = looker->read_contents();
      if (looker->schema_ < kSchemaVersion) {
        // The upgrade reads the whole history, which the contents do not: damage there is
        // found now, before anything is written.
        looker->check_whole();
        checked_whole = true;
      }
    } catch (const StoreError&) {
      if (!changed_meanwhile()) {
        throw;
      }
      checked.reset();
      checked_whole = false;
    }
    if (checked && changed_meanwhile()) {
      checked.reset();
      checked_whole = false;
    }
    if (accept && checked) {
      accept(*checked);
    }
  }
  store->connect(SQLITE_OPEN_READWRITE, busy_timeout);
  store->desk_lock_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (store->desk_lock_ < 0) {
    store->refuse(std::string("cannot be opened: ") + std::strerror(errno));
  }
  // Until the file is known to be a club store, closing it must not checkpoint another
  // program's log into it.
  sqlite3_db_config(store->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (sqlite3_prepare_v3(store->db_, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT,
                         &store->get_data_version_, nullptr) != SQLITE_OK) {
    store->fail_read();
  }
  {
    // One state of the store for every check, while other desks may commit.
    const ReadTransaction reading(store->db_);
    store->check_identity();
    identified = true;
    store->check_objects();
    if (sqlite3_db_readonly(store->db_, "main") != 0) {
      store->refuse("may not be written (SQLite opened it read-only)");
    }
    // The whole store is read before anything is written to it, so that a store refused for
    // what it holds is left as it was. No quick_check: reading every row of both tables finds
    // damage where it matters, and quick_check would double the time of a start. Damage
    // elsewhere (a free page) fails a later commit, which changes nothing then.
    // What the first look read stands while no desk changed the store since: every change of a
    // client makes a row of the history, and a move changes the position.
    if (checked && store->read_position() == checked->position &&
        store->read_revision() == checked->revision) {
      store->known_version_ = store->data_version();
      store->known_revision_ = checked->revision;
      store->known_position_ = checked->position;
      store->loaded_ = std::move(checked);
      accepted = true;
    } else {
      store->loaded_ = store->read_known();
    }
    store->loaded_version_ = store->known_version_;
  }
  if (accept && !accepted) {
    accept(*store->loaded_);
  }
  if (store->schema_ < kSchemaVersion && !checked_whole) {
    // As on the first look: before the switch to the log writes anything.
    store->check_whole();
  }
  // Every commit syncs the log, so a reported change survives a power cut.
  store->exec("PRAGMA synchronous = FULL", "cannot be set up");
  // An old store is upgraded before the switch to the log: in the journal it may still have, an
  // upgrade that fails is rolled back to the file's own bytes.
  if (store->schema_ < kSchemaVersion) {
    store->upgrade();
  }
  store->switch_to_log();
  store->prepare_statements();
  sqlite3_db_config(store->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  return store;
}

std::unique_ptr<SqliteStore> SqliteStore::open_read_only(const std::string& path,
                                                         const Accept& accept) {
  check_path(path, termtext::escape(path), "cannot be opened");
  std::unique_ptr<SqliteStore> store(new SqliteStore(path));
  store->read_only_ = true;
  struct stat st;
  // With no log and no journal beside it, no desk uses the store: the file alone is the store,
  // and SQLite may read it as immutable (no lock and no -shm), so it reads from any medium and
  // writes nothing beside it. A desk that starts later makes the log, and the reader then
  // opens the store again with SQLite's locks and index, to see what the desk commits.
  const bool alone =
      ::lstat((path + "-wal").c_str(), &st) != 0 && ::lstat((path + "-journal").c_str(), &st) != 0;
  store->connect_read_only(alone);
  {
    const ReadTransaction reading(store->db_);
    store->check_identity();
    store->check_objects();
    store->loaded_ = store->read_known();
    store->loaded_version_ = store->known_version_;
  }
  if (accept) {
    accept(*store->loaded_);
  }
  store->prepare_statements();
  return store;
}

void SqliteStore::sweep_leftovers(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return;
  }
  std::vector<std::string> drafts;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (is_draft_name(name) ||
        (name.ends_with("-journal") && is_draft_name(name.substr(0, name.size() - 8)))) {
      drafts.emplace_back(name);
    }
  }
  ::closedir(dir);
  const std::string prefix = folder + "/";
  for (const std::string& name : drafts) {
    const std::string path = prefix + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (name.ends_with("-journal")) {
      // A journal whose draft is gone: its creator was removing both when it stopped.
      struct stat draft;
      if (::lstat(path.substr(0, path.size() - 8).c_str(), &draft) != 0 && errno == ENOENT) {
        ::unlink(path.c_str());
      }
      continue;
    }
    // A live create() holds the flock of its draft until the draft has its name; SQLite's
    // fcntl locks are apart from it.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat opened;
    if (file.fd < 0 || ::fstat(file.fd, &opened) != 0 || opened.st_ino != st.st_ino ||
        opened.st_dev != st.st_dev || ::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    struct stat still;
    if (::lstat(path.c_str(), &still) == 0 && still.st_ino == st.st_ino &&
        still.st_dev == st.st_dev) {
      ::unlink((path + "-journal").c_str());
      ::unlink(path.c_str());
    }
  }
}

std::unique_ptr<SqliteStore> SqliteStore::create(const std::string& path, const Contents& contents,
                                                 const Accept& accept) {
  for (const auto& [id, record] : contents.clients) {
    SqliteStore(path).check_change(id, record);
  }
  if (is_memory(path)) {
    std::unique_ptr<SqliteStore> store(new SqliteStore(path));
    store->connect(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kBusyTimeout);
    store->fill(contents);
    return store;
  }
  // The store is made whole under a private temporary name and only then given its own, so
  // that a club killed while making it leaves no half-made store behind to block the name.
  const std::size_t slash = path.rfind('/');
  const std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // Another club that made the store at the same moment: its store is opened as this one.
  const auto join = [&path, &accept] {
    std::unique_ptr<SqliteStore> store = open(path, accept);
    store->found_existing_ = true;
    return store;
  };
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    return join();
  }
  // SQLite would take a log or journal that a removed store left behind into the new one when
  // it first opens it.
  for (const char* suffix : {"-wal", "-journal"}) {
    if (::lstat((path + suffix).c_str(), &st) == 0) {
      if (::lstat(path.c_str(), &st) == 0) {
        return join();  // made meanwhile, and already opened by its maker
      }
      SqliteStore(path).fail("cannot be created: " + termtext::escape(path + suffix) +
                             " is left from an earlier store and may hold its last changes; "
                             "move it away first");
    }
  }
  // SQLite makes NAME-journal and NAME-wal beside the store; a name that leaves no room for them
  // would make a store that no club can open.
  constexpr std::size_t kSuffix = sizeof "-journal" - 1;
  const long longest = ::pathconf(directory_of(path).c_str(), _PC_NAME_MAX);
  const std::size_t limit = (longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX) - kSuffix;
  if (path.size() - (slash == std::string::npos ? 0 : slash + 1) > limit) {
    SqliteStore(path).fail("cannot be created: its name is longer than " + std::to_string(limit) +
                           " bytes, so that of its journal (\"-journal\" added) does not fit");
  }
  std::string temporary = prefix + ".club-XXXXXX";
  const std::string shown = termtext::escape(path);
  check_path(path, shown, "cannot be created");
  check_path(temporary, shown, "cannot be created");
  sweep_leftovers(directory_of(path));
  // mkstemp makes the file exclusively, with mode 0600; SQLite takes it as an empty database.
  // The flock tells sweep_leftovers() that its maker lives; it is held until the draft has the
  // store's name, and SQLite's connection is closed before it is released, since closing any
  // descriptor of the file drops SQLite's fcntl locks on it.
  Descriptor draft_lock;
  const std::string pattern = temporary;
  for (int attempts = 0;; ++attempts) {
    temporary = pattern;
    draft_lock.fd = ::mkstemp(temporary.data());
    if (draft_lock.fd < 0) {
      SqliteStore(path).fail(std::string("cannot be created: ") + std::strerror(errno));
    }
    ::fcntl(draft_lock.fd, F_SETFD, FD_CLOEXEC);
    ::flock(draft_lock.fd, LOCK_EX);
    // Another club's sweep that took the flock first has removed the draft: a new one is made.
    struct stat mine, named;
    if (::fstat(draft_lock.fd, &mine) == 0 && ::lstat(temporary.c_str(), &named) == 0 &&
        mine.st_ino == named.st_ino && mine.st_dev == named.st_dev) {
      break;
    }
    ::close(draft_lock.fd);
    draft_lock.fd = -1;
    if (attempts == 100) {
      SqliteStore(path).fail("cannot be created: its temporary file was removed again and again");
    }
  }
  const auto discard = [&temporary] {
    for (const char* suffix : {"-journal", ""}) {
      ::unlink((temporary + suffix).c_str());
    }
  };
  bool taken = false;  // another club gave its store the name first
  try {
    {
      // Kept in the rollback journal, so that once committed and closed the file alone holds
      // the store; open() below switches it to write-ahead logging. Messages name the store.
      std::unique_ptr<SqliteStore> draft(new SqliteStore(path));
      if (sqlite3_open_v2(temporary.c_str(), &draft->db_,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        draft->fail("cannot be created");
      }
      sqlite3_extended_result_codes(draft->db_, 1);
      draft->fill(contents);
    }
    struct stat journal;
    if (::lstat((temporary + "-journal").c_str(), &journal) == 0) {
      SqliteStore(path).fail("could not be written: its journal stayed behind");
    }
    // Never over a store that another club made meanwhile.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      int error = errno;
      if (error == EINVAL) {
        error = ::link(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
      }
      taken = error == EEXIST;
      if (error != 0 && !taken) {
        SqliteStore(path).fail(std::string("cannot be created: ") + std::strerror(error));
      }
      if (taken) {
        discard();
      } else {
        ::unlink(temporary.c_str());
      }
    }
  } catch (const StoreError&) {
    discard();
    throw;
  }
  if (taken) {
    ::close(draft_lock.fd);
    draft_lock.fd = -1;
    return join();
  }
  // The new name in its folder must survive a power cut like the commit itself.
  const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = dir >= 0 && ::fsync(dir) == 0;
  const int error = errno;
  if (dir >= 0) {
    ::close(dir);
  }
  if (!synced) {
    SqliteStore(path).fail(std::string("could not be made durable: ") + std::strerror(error));
  }
  // Released before the store is opened: closing it later would drop the connection's locks.
  ::close(draft_lock.fd);
  draft_lock.fd = -1;
  return open(path);
}

void SqliteStore::fill(const Contents& contents) {
  exec("PRAGMA synchronous = FULL", "cannot be set up");
  exec("BEGIN IMMEDIATE", "could not be written");
  for (const SchemaObject* object : objects_of(kSchemaVersion)) {
    exec(object->sql, "could not be written");
  }
  const std::string identity = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                               "; PRAGMA user_version = " + std::to_string(kSchemaVersion);
  exec(identity.c_str(), "could not be written");
  prepare_statements();
  put_position(contents.position);
  for (const auto& [id, record] : contents.clients) {
    put(id, record);
  }
  run(commit_);
  known_version_ = data_version();
  known_revision_ = 0;
  known_position_ = contents.position;
}

void SqliteStore::run(sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) {
    fail("could not be written");
  }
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

// Holds the desks' lock of a store until it goes out of scope.
class SqliteStore::DeskLock {
 public:
  explicit DeskLock(int fd) : fd_(fd) {}
  DeskLock(DeskLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DeskLock(const DeskLock&) = delete;
  DeskLock& operator=(const DeskLock&) = delete;
  DeskLock& operator=(DeskLock&&) = delete;
  ~DeskLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
    }
  }

 private:
  int fd_;
};

SqliteStore::DeskLock SqliteStore::lock_desks() {
  busy_since_ = std::chrono::steady_clock::now();
  if (desk_lock_ < 0) {
    return DeskLock(-1);
  }
  // Short steps, as for SQLite's lock (wait_for_lock), so that queued desks follow closely.
  for (int attempts = 0; ::flock(desk_lock_, LOCK_EX | LOCK_NB) != 0; ++attempts) {
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      refuse(std::string("could not be locked: ") + std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() - busy_since_ >= busy_timeout_) {
      throw StoreBusy(busy_message());
    }
    ::usleep(static_cast<useconds_t>(100 << std::min(attempts, 4)));
  }
  return DeskLock(desk_lock_);
}

void SqliteStore::begin_write() {
  waiting_ = true;
  const int rc = sqlite3_step(begin_);
  waiting_ = false;
  sqlite3_reset(begin_);
  if ((rc & 0xff) == SQLITE_BUSY) {
    throw StoreBusy(busy_message());
  }
  if (rc != SQLITE_DONE) {
    fail("could not be written");
  }
}

void SqliteStore::roll_back() {
  // A failed statement or COMMIT may have ended the transaction already.
  if (sqlite3_get_autocommit(db_) == 0) {
    if (rollback_ != nullptr) {
      sqlite3_step(rollback_);
      sqlite3_reset(rollback_);
    } else {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
}

void SqliteStore::commit_write() {
  const int rc = sqlite3_step(commit_);
  sqlite3_reset(commit_);
  if (rc != SQLITE_DONE) {
    const std::string message = "the store " + termtext::escape(path_) +
                                " could not be written: " + termtext::escape(sqlite3_errmsg(db_));
    roll_back();
    throw StoreError(message);
  }
}

void SqliteStore::between_changes(const std::function<void()>& look) {
  const DeskLock held = lock_desks();
  look();
}

template <class Body>
Change SqliteStore::change(Mirror& mirror, Body body) {
  check_writable();
  // What open() read is out of date from the first change on.
  loaded_.reset();
  // Held until the data file is written, after the commit: no other desk changes the store or
  // writes the data file in between, and a commit that fails leaves the data file as it was.
  const DeskLock held = lock_desks();
  begin_write();
  std::optional<Change> made;
  Position position;
  try {
    const std::int64_t shown = mirror.revision();
    const Update update = changes_since(shown);
    mirror.take_in(update);
    position = update.position;
    made = body(shown, update, position);
    put_position(position);
    if (made) {
      put_history(*made);
    }
    commit_write();
  } catch (...) {
    roll_back();
    throw;
  }
  if (made) {
    known_revision_ = made->number;
  }
  known_position_ = position;
  // A desk killed before this leaves the data file one change behind the store; the next change
  // of any desk, or a start, writes it whole again.
  mirror.write(made ? &*made : nullptr, position);
  return made ? *made : Change{};
}

void SqliteStore::check_writable() const {
  if (read_only_) {
    refuse("is open read-only; no change can be made to it");
  }
}

void SqliteStore::check_change(int id, const std::optional<Sportsman>& record) const {
  check_writable();
  if (const auto why = store_rows::client_problem(id, record, kStoreTextMax)) {
    refuse(*why);
  }
}

template <class ReadRow>
void SqliteStore::step_rows(sqlite3_stmt* stmt, ReadRow read_row) {
  int rc = 0;
  try {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      read_row(stmt);
    }
  } catch (const StoreError&) {
    sqlite3_reset(stmt);
    throw;
  }
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) {
    fail_read();
  }
}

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

std::optional<Change> SqliteStore::latest_of(int id) {
  sqlite3_bind_int(get_latest_of_, 1, id);
  return step_one_change(get_latest_of_);
}

void SqliteStore::check_unchanged(int id, const Sportsman& before, std::int64_t shown,
                                  const Update& update) {
  // The newest change of the client that the desk had not taken in when it showed it.
  const Change* latest = nullptr;
  for (const Change& change : update.changes) {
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
    return std::optional<Change>(std::move(made));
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
    return std::optional<Change>(std::move(made));
  });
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
    return std::optional<Change>();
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
    return std::optional<Change>(std::move(made));
  });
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

Contents SqliteStore::load(const std::function<void(const Contents&)>& write_mirror) {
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
      // What open() read stands while no other desk has committed since.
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

void SqliteStore::connect_read_only(bool immutable) {
  const std::string uri = uri_of(path_) + (immutable ? "?immutable=1" : "?mode=ro");
  if (sqlite3_open_v2(uri.c_str(), &db_,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    fail("cannot be opened");
  }
  immutable_ = immutable;
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(kBusyTimeout.count()));
  exec("PRAGMA trusted_schema = OFF", "cannot be opened");
  if (sqlite3_prepare_v3(db_, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT,
                         &get_data_version_, nullptr) != SQLITE_OK) {
    fail_read();
  }
}

void SqliteStore::follow_desks() {
  struct stat st;
  if (!immutable_ || ::lstat((path_ + "-wal").c_str(), &st) != 0) {
    return;
  }
  // A desk started: the store is read from now on as a store in use.
  finalize_statements();
  sqlite3_close(db_);
  db_ = nullptr;
  connect_read_only(false);
  // The desk may have upgraded the store.
  read_schema_again();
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
  int rc = sqlite3_step(query.stmt);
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

bool SqliteStore::has_accounts() {
  follow_desks();
  if (schema_ >= 4) {
    return true;
  }
  // An old store opened read-only: a desk may have upgraded it since.
  std::int64_t version = 0;
  if (!pragma_int(db_, "PRAGMA user_version", version)) {
    fail_read();
  }
  if (version == schema_) {
    return false;
  }
  read_schema_again();
  return schema_ >= 4;
}

std::string SqliteStore::account_text(sqlite3_stmt* stmt) const {
  if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) {
    refuse("is damaged: an account row has a field of the wrong type");
  }
  const unsigned char* text = sqlite3_column_text(stmt, 0);
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
}

std::vector<std::string> SqliteStore::account_names() {
  std::vector<std::string> names;
  if (!has_accounts()) {
    return names;
  }
  // Asked at every request of the web desk: what was read stands while no other connection
  // committed (the version is read first, so a commit during the reading is read again).
  const std::int64_t version = data_version();
  if (version == account_names_version_) {
    return account_names_;
  }
  {
    const ReadTransaction reading(db_);
    step_rows(get_account_names_, [&](sqlite3_stmt* row) { names.push_back(account_text(row)); });
    // A damaged table can list a name that a lookup by it does not find (keys out of order in
    // a page, or a wrong key above them): such an account could never log in, so the store is
    // refused. Accounts are few, and the lookups are made once per commit of another desk.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if ((i > 0 && names[i - 1] >= names[i]) || !find_account(names[i])) {
        refuse("is damaged: its accounts' names are out of order");
      }
    }
  }
  account_names_ = names;
  account_names_version_ = version;
  return names;
}

std::optional<std::string> SqliteStore::account_hash(std::string_view name) {
  if (!has_accounts()) {
    return std::nullopt;
  }
  return find_account(name);
}

std::optional<std::string> SqliteStore::find_account(std::string_view name) {
  bind_exact_text(get_account_, 1, name);
  std::optional<std::string> hash;
  // The name is the key: one row at most.
  step_rows(get_account_, [&](sqlite3_stmt* row) { hash = account_text(row); });
  sqlite3_clear_bindings(get_account_);
  return hash;
}

template <class Body>
bool SqliteStore::change_accounts(Body body) {
  check_writable();
  // The write lock alone: the desks' lock keeps the data file in the order of the commits, and
  // an account change writes no data file, so it need not wait for a desk that writes one.
  busy_since_ = std::chrono::steady_clock::now();
  begin_write();
  // This connection's own commits leave its data version as it was.
  account_names_version_ = -1;
  bool result = false;
  try {
    result = body();
    commit_write();
  } catch (...) {
    roll_back();
    throw;
  }
  return result;
}

bool SqliteStore::set_account(std::string_view name, std::string_view hash) {
  return change_accounts([&] {
    bind_exact_text(update_account_, 1, name);
    bind_exact_text(update_account_, 2, hash);
    run(update_account_);
    sqlite3_clear_bindings(update_account_);
    if (sqlite3_changes(db_) == 1) {
      return false;
    }
    bind_exact_text(insert_account_, 1, name);
    bind_exact_text(insert_account_, 2, hash);
    run(insert_account_);
    sqlite3_clear_bindings(insert_account_);
    return true;
  });
}

bool SqliteStore::remove_account(std::string_view name) {
  return change_accounts([&] {
    bind_exact_text(drop_account_, 1, name);
    run(drop_account_);
    sqlite3_clear_bindings(drop_account_);
    return sqlite3_changes(db_) == 1;
  });
}

}  // namespace club
