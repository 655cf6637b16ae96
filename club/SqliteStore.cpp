#include "SqliteStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <termtext/Escape.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

namespace club {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE registry ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " data_file BLOB NOT NULL,"
    " version INTEGER NOT NULL,"
    " next_id INTEGER NOT NULL"
    ") STRICT;"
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
    ") STRICT;";

constexpr const char* kPutClient =
    "INSERT OR REPLACE INTO clients (id, client, sport_code, sport, coach, duration, start_year,"
    " start_month, start_day, price, price_bits) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kDropClient = "DELETE FROM clients WHERE id = ?";
constexpr const char* kPutPosition =
    "INSERT OR REPLACE INTO registry (id, data_file, version, next_id) VALUES (1, ?, ?, ?)";
constexpr const char* kGetPosition = "SELECT data_file, version, next_id FROM registry";
constexpr const char* kGetClients =
    "SELECT id, client, sport_code, sport, coach, duration, start_year, start_month, start_day,"
    " price_bits FROM clients ORDER BY id";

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

void bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_blob64(stmt, index, text.data(), text.size(), SQLITE_STATIC);
}

// Reads a text column; a BLOB keeps any bytes, and TEXT written by another tool is taken as its
// bytes too.
bool column_text(sqlite3_stmt* stmt, int index, std::string& out) {
  const int type = sqlite3_column_type(stmt, index);
  if (type != SQLITE_BLOB && type != SQLITE_TEXT) {
    return false;
  }
  const void* bytes = sqlite3_column_blob(stmt, index);
  const int size = sqlite3_column_bytes(stmt, index);
  out.assign(bytes != nullptr ? static_cast<const char*>(bytes) : "",
             static_cast<std::size_t>(size));
  return true;
}

bool column_int(sqlite3_stmt* stmt, int index, std::int64_t low, std::int64_t high,
                std::int64_t& out) {
  if (sqlite3_column_type(stmt, index) != SQLITE_INTEGER) {
    return false;
  }
  out = sqlite3_column_int64(stmt, index);
  return out >= low && out <= high;
}

bool column_int32(sqlite3_stmt* stmt, int index, int& out) {
  std::int64_t value = 0;
  if (!column_int(stmt, index, INT_MIN, INT_MAX, value)) {
    return false;
  }
  out = static_cast<int>(value);
  return true;
}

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

}  // namespace

SqliteStore::SqliteStore(std::string path) : path_(std::move(path)) {}

SqliteStore::~SqliteStore() {
  for (sqlite3_stmt* stmt :
       {begin_, commit_, rollback_, put_client_, drop_client_, put_position_}) {
    sqlite3_finalize(stmt);
  }
  // Closing checkpoints the write-ahead log into the database and removes it.
  sqlite3_close(db_);
}

void SqliteStore::fail(const std::string& what) const {
  std::string message = "the store " + termtext::escape(path_) + " " + what;
  if (db_ != nullptr && sqlite3_errcode(db_) != SQLITE_OK) {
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
    if ((sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY) {
      fail("is in use by another club or program");
    }
    fail_read();
  }
  if (application_id != kApplicationId) {
    std::int64_t objects = 0;
    if (application_id == 0 && pragma_int(db_, "SELECT count(*) FROM sqlite_schema", objects) &&
        objects == 0) {
      fail(
          "is empty: it holds no club store (a club that was making it may have been stopped); "
          "remove it to start a new registry");
    }
    fail("is not a club store (it is another program's SQLite database)");
  }
  std::int64_t version = 0;
  if (!pragma_int(db_, "PRAGMA user_version", version)) {
    fail_read();
  }
  if (version > kSchemaVersion) {
    fail("has schema version " + std::to_string(version) + ", newer than this club's " +
         std::to_string(kSchemaVersion) + "; use a newer club");
  }
  if (version < 1) {
    fail("has no schema version; it is not a whole club store");
  }
}

void SqliteStore::prepare_statements() {
  const std::pair<const char*, sqlite3_stmt**> statements[] = {
      {"BEGIN IMMEDIATE", &begin_}, {"COMMIT", &commit_},         {"ROLLBACK", &rollback_},
      {kPutClient, &put_client_},   {kDropClient, &drop_client_}, {kPutPosition, &put_position_}};
  for (const auto& [sql, stmt] : statements) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) != SQLITE_OK) {
      fail("does not have the tables of a club store");
    }
  }
}

std::unique_ptr<SqliteStore> SqliteStore::open(const std::string& path) {
  const std::string wal = path + "-wal";
  struct stat st;
  const bool had_wal = ::lstat(wal.c_str(), &st) == 0;
  try {
    return open_checked(path);
  } catch (const StoreError&) {
    // A refused file is left as it was: the empty log that reading it made goes again (the
    // connection is closed by now).
    if (!had_wal && ::lstat(wal.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      ::unlink(wal.c_str());
    }
    throw;
  }
}

std::unique_ptr<SqliteStore> SqliteStore::open_checked(const std::string& path) {
  std::unique_ptr<SqliteStore> store(new SqliteStore(path));
  // SQLite would open such a store read-only and then fail on its first read with a message
  // about reading; say what stops it instead. An unreadable store fails below as unopenable.
  if (::access(path.c_str(), R_OK) == 0 && ::access(path.c_str(), W_OK) != 0) {
    store->fail(std::string("may not be written: ") + std::strerror(errno));
  }
  if (::access(directory_of(path).c_str(), W_OK | X_OK) != 0) {
    store->fail(std::string("cannot be used: its folder may not be written, and the store keeps "
                            "its log there (") +
                std::strerror(errno) + ")");
  }
  store->connect(SQLITE_OPEN_READWRITE);
  // Until the file is known to be a club store, closing it must not checkpoint another
  // program's log into it.
  sqlite3_db_config(store->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  store->check_identity();
  if (sqlite3_db_readonly(store->db_, "main") != 0) {
    store->fail("may not be written");
  }
  store->prepare_statements();
  // The whole store is read before anything is written to it, so that a store refused for what
  // it holds is left as it was. No quick_check: reading every row of both tables finds damage
  // where it matters, and quick_check would double the time of a start. Damage elsewhere (a free
  // page) fails a later commit, which changes nothing then.
  store->loaded_ = store->read_contents();
  std::string mode;
  if (!pragma_text(store->db_, "PRAGMA journal_mode", mode) ||
      (mode != "wal" && (!pragma_text(store->db_, "PRAGMA journal_mode = WAL", mode) ||
                         mode != "wal"))) {
    store->fail("cannot be switched to write-ahead logging");
  }
  // Every commit syncs the log, so a reported change survives a power cut.
  store->exec("PRAGMA synchronous = FULL", "cannot be set up");
  sqlite3_db_config(store->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  return store;
}

std::unique_ptr<SqliteStore> SqliteStore::create(const std::string& path,
                                                 const Contents& contents) {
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
  // mkstemp makes the file exclusively, with mode 0600; SQLite takes it as an empty database.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    SqliteStore(path).fail(std::string("cannot be created: ") + std::strerror(errno));
  }
  ::close(fd);
  const auto discard = [&temporary] {
    for (const char* suffix : {"", "-journal"}) {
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
  return open(path);
}

void SqliteStore::fill(const Contents& contents) {
  exec("PRAGMA synchronous = FULL", "cannot be set up");
  exec("BEGIN IMMEDIATE", "could not be written");
  exec(kSchema, "could not be written");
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
  sqlite3_stmt* stmt = put_client_;
  sqlite3_bind_int(stmt, 1, id);
  bind_text(stmt, 2, record.client);
  sqlite3_bind_int(stmt, 3, record.sport_code);
  bind_text(stmt, 4, record.sport);
  bind_text(stmt, 5, record.coach);
  sqlite3_bind_int(stmt, 6, record.duration);
  sqlite3_bind_int(stmt, 7, record.start.tm_year);
  sqlite3_bind_int(stmt, 8, record.start.tm_mon);
  sqlite3_bind_int(stmt, 9, record.start.tm_mday);
  // The REAL is for reading with other tools (SQLite keeps no NaN, so a NaN is NULL there);
  // the price is restored from its bits.
  if (std::isnan(record.price)) {
    sqlite3_bind_null(stmt, 10);
  } else {
    sqlite3_bind_double(stmt, 10, static_cast<double>(record.price));
  }
  sqlite3_bind_int64(stmt, 11, std::bit_cast<std::uint32_t>(record.price));
  run(stmt);
}

void SqliteStore::put_position(const Position& position) {
  bind_text(put_position_, 1, position.data_file);
  sqlite3_bind_int(put_position_, 2, position.version);
  sqlite3_bind_int(put_position_, 3, position.next_id);
  run(put_position_);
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

void SqliteStore::save_client(int id, const Sportsman& record, const Position& position) {
  transaction([&] {
    put(id, record);
    put_position(position);
  });
}

void SqliteStore::delete_client(int id, const Position& position) {
  transaction([&] {
    sqlite3_bind_int(drop_client_, 1, id);
    run(drop_client_);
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
        throw StoreError("the store " + termtext::escape(path_) +
                         " is damaged: it names no data file");
      }
      fail_read();
    }
    if (!column_text(query.stmt, 0, position.data_file) || position.data_file.empty() ||
        position.data_file.find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
        !column_int32(query.stmt, 1, position.version) || position.version < 0 ||
        !column_int32(query.stmt, 2, position.next_id) || position.next_id < 1) {
      throw StoreError("the store " + termtext::escape(path_) +
                       " is damaged: its data file name, version or next id is not valid");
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
  // Kept across rows, so that a long text reuses the buffer of the one before.
  std::string client, sport, coach;
  while ((rc = sqlite3_step(query.stmt)) == SQLITE_ROW) {
    sqlite3_stmt* row = query.stmt;
    int id = 0;
    int sport_code = 0, duration = 0;
    std::tm start{};
    std::int64_t bits = 0;
    if (!column_int32(row, 0, id) || !column_text(row, 1, client) ||
        !column_int32(row, 2, sport_code) || !column_text(row, 3, sport) ||
        !column_text(row, 4, coach) || !column_int32(row, 5, duration) ||
        !column_int32(row, 6, start.tm_year) || !column_int32(row, 7, start.tm_mon) ||
        !column_int32(row, 8, start.tm_mday) || !column_int(row, 9, 0, UINT32_MAX, bits)) {
      throw StoreError("the store " + termtext::escape(path_) + " is damaged: client row " +
                       std::to_string(sqlite3_column_int64(row, 0)) +
                       " has a field of the wrong type");
    }
    const float price = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    contents.clients.emplace_hint(
        contents.clients.end(), id,
        Sportsman(client, sport_code, sport, coach, duration, &start, 0, price));
  }
  if (rc != SQLITE_DONE) {
    fail_read();
  }
  return contents;
}

}  // namespace club
