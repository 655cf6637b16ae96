#include "SqliteStore.h"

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
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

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
// before, a delete's after) is NULL in every column; undoes is NULL but for an undo.
constexpr const char* kHistoryTable =
    "CREATE TABLE history ("
    " number INTEGER PRIMARY KEY,"
    " time INTEGER NOT NULL,"
    " kind TEXT NOT NULL CHECK (kind IN ('add', 'replace', 'delete', 'undo')),"
    " id INTEGER NOT NULL,"
    " before_client BLOB, before_sport_code INTEGER, before_sport BLOB, before_coach BLOB,"
    " before_duration INTEGER, before_start_year INTEGER, before_start_month INTEGER,"
    " before_start_day INTEGER, before_price REAL, before_price_bits INTEGER,"
    " after_client BLOB, after_sport_code INTEGER, after_sport BLOB, after_coach BLOB,"
    " after_duration INTEGER, after_start_year INTEGER, after_start_month INTEGER,"
    " after_start_day INTEGER, after_price REAL, after_price_bits INTEGER,"
    " undoes INTEGER"
    ") STRICT";
// Finds whether a change was taken back without reading the whole history.
constexpr const char* kHistoryUndoesIndex = "CREATE INDEX history_undoes ON history (undoes)";

struct SchemaObject {
  const char* type;
  const char* name;
  const char* sql;
};

// What each schema version holds: schema 1 the first two, schema 2 all.
constexpr SchemaObject kObjects[] = {
    {"table", "registry", kRegistryTable},
    {"table", "clients", kClientsTable},
    {"table", "history", kHistoryTable},
    {"index", "history_undoes", kHistoryUndoesIndex},
};
constexpr std::size_t objects_of(int version) { return version == 1 ? 2 : std::size(kObjects); }

constexpr const char* kPutClient = "INSERT INTO clients (id, " CLUB_RECORD_COLUMNS(
    "") ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kUpdateClient =
    "UPDATE clients SET (" CLUB_RECORD_COLUMNS("") ") = (?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"
    " WHERE id = ?1";
constexpr const char* kDropClient = "DELETE FROM clients WHERE id = ?";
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
// The newest change that is not an undo and that no undo took back.
constexpr const char* kGetNextUndo =
    "SELECT " CLUB_CHANGE_COLUMNS
    " FROM history AS h WHERE kind != 'undo' AND NOT EXISTS"
    " (SELECT 1 FROM history WHERE undoes = h.number) ORDER BY number DESC LIMIT 1";
constexpr int kRecordColumns = 10;

const char* kind_name(ChangeKind kind) {
  switch (kind) {
  case ChangeKind::kAdd:
    return "add";
  case ChangeKind::kReplace:
    return "replace";
  case ChangeKind::kDelete:
    return "delete";
  case ChangeKind::kUndo:
    break;
  }
  return "undo";
}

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

// Reads the columns of a row and remembers the first one that is not what the store writes.
class RowReader {
 public:
  explicit RowReader(sqlite3_stmt* stmt) : stmt_(stmt) {}

  // A text column: a BLOB keeps any bytes, and TEXT written by another tool is taken as its
  // bytes too.
  void text(int index, std::string& out) {
    const int type = sqlite3_column_type(stmt_, index);
    if (type != SQLITE_BLOB && type != SQLITE_TEXT) {
      wrong("a field of the wrong type");
      return;
    }
    const void* bytes = sqlite3_column_blob(stmt_, index);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
    if (size > kStoreTextMax) {
      wrong("a text longer than " + std::to_string(kStoreTextMax) + " bytes");
      return;
    }
    out.assign(bytes != nullptr ? static_cast<const char*>(bytes) : "", size);
  }
  std::int64_t integer(int index, std::int64_t low, std::int64_t high) {
    if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) {
      wrong("a field of the wrong type");
      return low;
    }
    const std::int64_t value = sqlite3_column_int64(stmt_, index);
    if (value < low || value > high) {
      wrong("a number out of range");
      return low;
    }
    return value;
  }
  int int32(int index) { return static_cast<int>(integer(index, INT_MIN, INT_MAX)); }
  // An id: 1 or more.
  int id(int index) {
    const int value = int32(index);
    if (value < 1) {
      wrong("an id below 1");
    }
    return value;
  }
  bool null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
  // A record from its ten columns at `first`, or none when all of them are NULL.
  std::optional<Sportsman> record(int first) {
    bool all_null = true;
    for (int i = 0; i < kRecordColumns; ++i) {
      all_null = all_null && null(first + i);
    }
    if (all_null) {
      return std::nullopt;
    }
    std::string client, sport, coach;
    text(first, client);
    const int sport_code = int32(first + 1);
    text(first + 2, sport);
    text(first + 3, coach);
    const int duration = int32(first + 4);
    std::tm start{};
    start.tm_year = int32(first + 5);
    start.tm_mon = int32(first + 6);
    start.tm_mday = int32(first + 7);
    const auto bits = static_cast<std::uint32_t>(integer(first + 9, 0, UINT32_MAX));
    return Sportsman(client, sport_code, sport, coach, duration, &start, 0,
                     std::bit_cast<float>(bits));
  }
  void wrong(const std::string& what) {
    if (problem_.empty()) {
      problem_ = what;
    }
  }
  // What was wrong first, or "".
  const std::string& problem() const { return problem_; }

 private:
  sqlite3_stmt* stmt_;
  std::string problem_;
};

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
  for (sqlite3_stmt* stmt : {begin_, commit_, rollback_, put_client_, update_client_, drop_client_,
                             put_position_, put_history_, get_history_, get_next_undo_}) {
    sqlite3_finalize(stmt);
  }
  // Closing checkpoints the write-ahead log into the database and removes it.
  sqlite3_close(db_);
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

void SqliteStore::fail_read() const {
  switch (sqlite3_errcode(db_) & 0xff) {
  case SQLITE_CORRUPT:
    fail("is damaged");
  case SQLITE_NOTADB:
    fail("is not a SQLite database");
  case SQLITE_BUSY:
    fail("is in use by another club or program");
  default:
    fail("cannot be read");
  }
}

void SqliteStore::exec(const char* sql, const char* what) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(what);
  }
}

void SqliteStore::connect(int flags) {
  // One thread uses the connection, so it needs no mutex of its own.
  if (sqlite3_open_v2(path_.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    fail("cannot be opened");
  }
  sqlite3_extended_result_codes(db_, 1);
  // The first access takes the file's lock and the connection keeps it until it closes; with no
  // busy timeout a second process is refused at once instead of waiting.
  exec("PRAGMA locking_mode = EXCLUSIVE", "cannot be locked");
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
  const std::size_t expected = objects_of(schema_);
  std::vector<bool> seen(expected, false);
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
    const auto known = std::find_if(kObjects, kObjects + expected,
                                    [&](const SchemaObject& o) { return name == o.name; });
    if (known == kObjects + expected || kind != known->type) {
      refuse("holds the " + termtext::escape(kind) + " " + termtext::escape(name) +
             ", which club did not make");
    }
    if (sql != known->sql || (type == "index" && table != "history")) {
      refuse("does not have the tables of a club store: its " + kind + " " + name +
             " is not the one club makes");
    }
    seen[static_cast<std::size_t>(known - kObjects)] = true;
  }
  if (rc != SQLITE_DONE) {
    fail_read();
  }
  for (std::size_t i = 0; i < expected; ++i) {
    if (!seen[i]) {
      refuse(std::string("does not have the tables of a club store: it has no ") +
             kObjects[i].type + " " + kObjects[i].name);
    }
  }
}

void SqliteStore::upgrade() {
  // Schema 2 adds the history; what schema 1 holds stays as it is.
  const std::string sql = std::string("BEGIN IMMEDIATE; ") + kHistoryTable + "; " +
                          kHistoryUndoesIndex + "; PRAGMA user_version = 2; COMMIT";
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db_);
    if (sqlite3_get_autocommit(db_) == 0) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    refuse("could not be upgraded to schema version 2: " + termtext::escape(message));
  }
  schema_ = kSchemaVersion;
}

void SqliteStore::prepare_statements() {
  const std::pair<const char*, sqlite3_stmt**> statements[] = {
      {"BEGIN IMMEDIATE", &begin_},     {"COMMIT", &commit_},
      {"ROLLBACK", &rollback_},         {kPutClient, &put_client_},
      {kUpdateClient, &update_client_}, {kDropClient, &drop_client_},
      {kPutPosition, &put_position_},   {kPutHistory, &put_history_},
      {kGetHistory, &get_history_},     {kGetNextUndo, &get_next_undo_}};
  for (const auto& [sql, stmt] : statements) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) != SQLITE_OK) {
      fail("does not have the tables of a club store");
    }
  }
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

std::unique_ptr<SqliteStore> SqliteStore::open(const std::string& path, const Accept& accept) {
  check_path(path, termtext::escape(path), "cannot be opened");
  sweep_leftovers(directory_of(path));
  const std::string wal = path + "-wal";
  struct stat st;
  const bool had_wal = ::lstat(wal.c_str(), &st) == 0;
  try {
    return open_checked(path, accept);
  } catch (...) {
    // A refused file is left as it was: the empty log that reading it made goes again (the
    // connection is closed by now).
    if (!had_wal && ::lstat(wal.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      ::unlink(wal.c_str());
    }
    throw;
  }
}

std::unique_ptr<SqliteStore> SqliteStore::open_checked(const std::string& path,
                                                       const Accept& accept) {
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
  store->connect(SQLITE_OPEN_READWRITE);
  // Until the file is known to be a club store, closing it must not checkpoint another
  // program's log into it.
  sqlite3_db_config(store->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  store->check_identity();
  store->check_objects();
  if (sqlite3_db_readonly(store->db_, "main") != 0) {
    store->refuse("may not be written (SQLite opened it read-only)");
  }
  // The whole store is read before anything is written to it, so that a store refused for what
  // it holds is left as it was. No quick_check: reading every row of both tables finds damage
  // where it matters, and quick_check would double the time of a start. Damage elsewhere (a free
  // page) fails a later commit, which changes nothing then.
  store->loaded_ = store->read_contents();
  if (accept) {
    accept(*store->loaded_);
  }
  std::string mode;
  if (!pragma_text(store->db_, "PRAGMA journal_mode", mode) ||
      (mode != "wal" &&
       (!pragma_text(store->db_, "PRAGMA journal_mode = WAL", mode) || mode != "wal"))) {
    store->fail("cannot be switched to write-ahead logging");
  }
  // Every commit syncs the log, so a reported change survives a power cut.
  store->exec("PRAGMA synchronous = FULL", "cannot be set up");
  if (store->schema_ < kSchemaVersion) {
    store->upgrade();
  }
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
  // With no log and no journal beside it, the file alone is the store, and SQLite may read it
  // as immutable: no lock and no -shm, so it reads from any medium. A log (left by a club that
  // was stopped, or of one that runs) needs SQLite's locks and index to be read.
  const bool alone =
      ::lstat((path + "-wal").c_str(), &st) != 0 && ::lstat((path + "-journal").c_str(), &st) != 0;
  const std::string uri = uri_of(path) + (alone ? "?immutable=1" : "?mode=ro");
  if (sqlite3_open_v2(uri.c_str(), &store->db_,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    store->fail("cannot be opened");
  }
  sqlite3_extended_result_codes(store->db_, 1);
  store->exec("PRAGMA trusted_schema = OFF", "cannot be opened");
  store->check_identity();
  store->check_objects();
  store->loaded_ = store->read_contents();
  if (accept) {
    accept(*store->loaded_);
  }
  if (store->schema_ == kSchemaVersion) {
    store->prepare_statements();
  }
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

std::unique_ptr<SqliteStore> SqliteStore::create(const std::string& path,
                                                 const Contents& contents) {
  for (const auto& [id, record] : contents.clients) {
    SqliteStore(path).check_change(id, record);
  }
  if (is_memory(path)) {
    std::unique_ptr<SqliteStore> store(new SqliteStore(path));
    store->connect(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    store->fill(contents);
    return store;
  }
  // The store is made whole under a private temporary name and only then given its own, so
  // that a club killed while making it leaves no half-made store behind to block the name.
  const std::size_t slash = path.rfind('/');
  const std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    SqliteStore(path).fail(std::string("cannot be created: ") + std::strerror(EEXIST));
  }
  // SQLite would take a log or journal that a removed store left behind into the new one when
  // it first opens it.
  for (const char* suffix : {"-wal", "-journal"}) {
    if (::lstat((path + suffix).c_str(), &st) == 0) {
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
  Descriptor draft_lock{::mkstemp(temporary.data())};
  if (draft_lock.fd < 0) {
    SqliteStore(path).fail(std::string("cannot be created: ") + std::strerror(errno));
  }
  ::fcntl(draft_lock.fd, F_SETFD, FD_CLOEXEC);
  ::flock(draft_lock.fd, LOCK_EX);
  const auto discard = [&temporary] {
    for (const char* suffix : {"-journal", ""}) {
      ::unlink((temporary + suffix).c_str());
    }
  };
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
      const int error = errno;
      if (error != EINVAL || ::link(temporary.c_str(), path.c_str()) != 0) {
        SqliteStore(path).fail(std::string("cannot be created: ") +
                               std::strerror(error != EINVAL ? error : errno));
      }
      ::unlink(temporary.c_str());
    }
  } catch (const StoreError&) {
    discard();
    throw;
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
  for (const SchemaObject& object : kObjects) {
    exec(object.sql, "could not be written");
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

void SqliteStore::put_position(const Position& position) {
  bind_text(put_position_, 1, position.data_file);
  sqlite3_bind_int(put_position_, 2, position.version);
  sqlite3_bind_int(put_position_, 3, position.next_id);
  run(put_position_);
}

void SqliteStore::put_history(ChangeKind kind, int id, const std::optional<Sportsman>& before,
                              const std::optional<Sportsman>& after, std::int64_t undoes) {
  sqlite3_stmt* stmt = put_history_;
  sqlite3_bind_int64(stmt, 1, static_cast<std::int64_t>(std::time(nullptr)));
  sqlite3_bind_text(stmt, 2, kind_name(kind), -1, SQLITE_STATIC);
  sqlite3_bind_int(stmt, 3, id);
  bind_record(stmt, 4, before ? &*before : nullptr);
  bind_record(stmt, 4 + kRecordColumns, after ? &*after : nullptr);
  if (kind == ChangeKind::kUndo) {
    sqlite3_bind_int64(stmt, 4 + 2 * kRecordColumns, undoes);
  } else {
    sqlite3_bind_null(stmt, 4 + 2 * kRecordColumns);
  }
  run(stmt);
}

template <class Body>
void SqliteStore::transaction(Body body) {
  // What open() read is out of date from the first change on.
  loaded_.reset();
  try {
    run(begin_);
    body();
    run(commit_);
  } catch (const StoreError&) {
    // A failed statement or COMMIT may have ended the transaction already.
    if (sqlite3_get_autocommit(db_) == 0) {
      sqlite3_step(rollback_);
      sqlite3_reset(rollback_);
    }
    throw;
  }
}

void SqliteStore::check_writable() const {
  if (read_only_) {
    refuse("is open read-only; no change can be made to it");
  }
}

void SqliteStore::check_change(int id, const std::optional<Sportsman>& record) const {
  check_writable();
  if (id < 1) {
    refuse("cannot take client " + std::to_string(id) + ": a client's id is 1 or more");
  }
  if (record) {
    for (const std::string* text : {&record->client, &record->sport, &record->coach}) {
      if (text->size() > kStoreTextMax) {
        refuse("cannot take client " + std::to_string(id) + ": it has a text longer than " +
               std::to_string(kStoreTextMax) + " bytes");
      }
    }
  }
}

void SqliteStore::add_client(int id, const Sportsman& record, const Position& position) {
  check_change(id, record);
  transaction([&] {
    put(id, record);
    put_position(position);
    put_history(ChangeKind::kAdd, id, std::nullopt, record, 0);
  });
}

void SqliteStore::replace_client(int id, const Sportsman& before, const Sportsman& after,
                                 const Position& position) {
  check_change(id, after);
  transaction([&] {
    update(id, after);
    put_position(position);
    put_history(ChangeKind::kReplace, id, before, after, 0);
  });
}

void SqliteStore::delete_client(int id, const Sportsman& before, const Position& position) {
  check_change(id, std::nullopt);
  transaction([&] {
    drop(id);
    put_position(position);
    put_history(ChangeKind::kDelete, id, before, std::nullopt, 0);
  });
}

void SqliteStore::move_data_file(const Position& position) {
  check_writable();
  transaction([&] { put_position(position); });
}

Change SqliteStore::read_change(sqlite3_stmt* stmt) const {
  RowReader row(stmt);
  Change change;
  change.number = row.integer(0, 1, INT64_MAX);
  change.time = row.integer(1, INT64_MIN, INT64_MAX);
  std::string kind;
  row.text(2, kind);
  change.id = row.id(3);
  change.before = row.record(4);
  change.after = row.record(4 + kRecordColumns);
  if (!row.null(4 + 2 * kRecordColumns)) {
    change.undoes = row.integer(4 + 2 * kRecordColumns, 0, INT64_MAX);
  }
  const bool before = change.before.has_value(), after = change.after.has_value();
  if (kind == "add" && !before && after && change.undoes == 0) {
    change.kind = ChangeKind::kAdd;
  } else if (kind == "replace" && before && after && change.undoes == 0) {
    change.kind = ChangeKind::kReplace;
  } else if (kind == "delete" && before && !after && change.undoes == 0) {
    change.kind = ChangeKind::kDelete;
  } else if (kind == "undo" && (before || after) && change.undoes > 0 &&
             change.undoes < change.number) {
    change.kind = ChangeKind::kUndo;
  } else {
    row.wrong("records that do not match its kind");
  }
  if (!row.problem().empty()) {
    refuse("is damaged: history row " + std::to_string(sqlite3_column_int64(stmt, 0)) + " has " +
           row.problem());
  }
  return change;
}

std::vector<Change> SqliteStore::history(std::size_t limit) {
  std::vector<Change> changes;
  if (schema_ < kSchemaVersion || limit == 0) {
    return changes;
  }
  sqlite3_stmt* stmt = get_history_;
  sqlite3_bind_int64(stmt, 1, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  int rc = 0;
  try {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      changes.push_back(read_change(stmt));
    }
  } catch (const StoreError&) {
    sqlite3_reset(stmt);
    throw;
  }
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) {
    fail_read();
  }
  return changes;
}

std::optional<Change> SqliteStore::find_next_undo() {
  sqlite3_stmt* stmt = get_next_undo_;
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

std::optional<Change> SqliteStore::next_undo() {
  if (schema_ < kSchemaVersion) {
    return std::nullopt;
  }
  return find_next_undo();
}

void SqliteStore::undo(const Change& change, const Position& position) {
  check_change(change.id, std::nullopt);
  transaction([&] {
    // The stored change is taken back, not the caller's copy of it.
    const std::optional<Change> latest = find_next_undo();
    if (!latest || latest->number != change.number) {
      refuse("cannot undo change " + std::to_string(change.number) +
             ": it is no longer the latest change (another program may have changed the store)");
    }
    const int id = latest->id;
    switch (latest->kind) {
    case ChangeKind::kAdd:
      drop(id);
      put_history(ChangeKind::kUndo, id, latest->after, std::nullopt, latest->number);
      break;
    case ChangeKind::kReplace:
      update(id, *latest->before);
      put_history(ChangeKind::kUndo, id, latest->after, latest->before, latest->number);
      break;
    case ChangeKind::kDelete:
      put(id, *latest->before);
      put_history(ChangeKind::kUndo, id, std::nullopt, latest->before, latest->number);
      break;
    case ChangeKind::kUndo:
      refuse("cannot undo an undo");
    }
    put_position(position);
  });
}

Contents SqliteStore::load() {
  if (loaded_) {
    Contents contents = std::move(*loaded_);
    loaded_.reset();
    return contents;
  }
  return read_contents();
}

Contents SqliteStore::read_contents() {
  Contents contents;
  {
    Statement query;
    if (sqlite3_prepare_v2(db_, kGetPosition, -1, &query.stmt, nullptr) != SQLITE_OK) {
      fail("does not have the tables of a club store");
    }
    int rc = sqlite3_step(query.stmt);
    Position& position = contents.position;
    if (rc != SQLITE_ROW) {
      if (rc == SQLITE_DONE) {
        refuse("is damaged: it names no data file");
      }
      fail_read();
    }
    RowReader row(query.stmt);
    row.text(0, position.data_file);
    position.version = row.int32(1);
    position.next_id = row.int32(2);
    if (!row.problem().empty() || position.data_file.empty() ||
        position.data_file.find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
        position.version < 0 || position.next_id < 1) {
      refuse("is damaged: its data file name, version or next id is not valid");
    }
    if (sqlite3_step(query.stmt) != SQLITE_DONE) {
      fail("is damaged: it names more than one data file");
    }
  }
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
  return contents;
}

}  // namespace club
