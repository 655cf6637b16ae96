#include "desk/pg/PgStore.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/random.h>
#include <termtext/Escape.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "desk/Changes.h"
#include "desk/StoreRows.h"

namespace club {
namespace {

// The connection to the server was lost (or could not be made); the server's message is kept.
struct Lost {
  std::string message;
};

// A statement that the server refused; the connection is still good.
struct SqlFailure {
  std::string state;  // the SQLSTATE, "" when the server gave none
  std::string message;
  std::size_t statement = 0;  // in a batch, the index of the statement that failed
};

// The types of the parameters and results, as the server numbers them.
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kInt4 = 23;
constexpr Oid kText = 25;
constexpr Oid kFloat4 = 700;

// How long a change waits for another desk's write lock, as the server takes it.
constexpr const char* kLockTimeout = "5s";
constexpr const char* kLockTimeoutWords = "5 seconds";
// Whole transactions tried again after a serialization failure, a deadlock or a lost connection.
constexpr int kAttempts = 5;
// The waits before each try to connect again: 5 tries over 10 seconds.
constexpr int kReconnectWaitsMs[] = {0, 1000, 2000, 3000, 4000};
// How often wait_for_change() reads the revision, beside the notifications.
constexpr std::chrono::milliseconds kPollListening{5000};
constexpr std::chrono::milliseconds kPollUnlistened{1000};
constexpr const char* kChannel = "club_changes";

// The record's columns, in the order the statements bind and read them.
#define CLUB_PG_RECORD_COLUMNS(p)                                                         \
  p "client, " p "sport_code, " p "sport, " p "coach, " p "duration, " p "start_year, " p \
    "start_month, " p "start_day, " p "price, " p "price_bits"
#define CLUB_PG_CHANGE_COLUMNS                                                              \
  "number, time, kind, id, " CLUB_PG_RECORD_COLUMNS("before_") ", " CLUB_PG_RECORD_COLUMNS( \
      "after_") ", undoes"

// The web desk's accounts (schema 4): a name and the hash of its password.
constexpr const char* kAccountsTable =
    "CREATE TABLE accounts ("
    " name text PRIMARY KEY,"
    " hash text NOT NULL)";

// The statements that make the schema, in order.
constexpr const char* kSchema[] = {
    "CREATE TABLE club_store ("
    " id integer PRIMARY KEY CHECK (id = 1),"
    " application_id integer NOT NULL,"
    " schema_version integer NOT NULL)",
    "CREATE TABLE registry ("
    " id integer PRIMARY KEY CHECK (id = 1),"
    " data_file bytea NOT NULL CHECK (length(data_file) > 0),"
    " version integer NOT NULL CHECK (version >= 0),"
    " next_id integer NOT NULL CHECK (next_id >= 1))",
    "CREATE TABLE clients ("
    " id integer PRIMARY KEY CHECK (id >= 1),"
    " client bytea NOT NULL,"
    " sport_code integer NOT NULL,"
    " sport bytea NOT NULL,"
    " coach bytea NOT NULL,"
    " duration integer NOT NULL,"
    " start_year integer NOT NULL,"
    " start_month integer NOT NULL,"
    " start_day integer NOT NULL,"
    " price real,"
    " price_bits bigint NOT NULL CHECK (price_bits BETWEEN 0 AND 4294967295))",
    // One row per change; a record that the change has not (an add's before, a delete's after)
    // is NULL in every column; undoes is NULL but for an undo; the token is the committing
    // desk's, to learn after a lost connection whether its commit went through.
    "CREATE TABLE history ("
    " number bigint PRIMARY KEY CHECK (number >= 1),"
    " time bigint NOT NULL,"
    " kind text NOT NULL CHECK (kind IN ('add', 'replace', 'delete', 'undo')),"
    " id integer NOT NULL,"
    " before_client bytea, before_sport_code integer, before_sport bytea, before_coach bytea,"
    " before_duration integer, before_start_year integer, before_start_month integer,"
    " before_start_day integer, before_price real,"
    " before_price_bits bigint CHECK (before_price_bits BETWEEN 0 AND 4294967295),"
    " after_client bytea, after_sport_code integer, after_sport bytea, after_coach bytea,"
    " after_duration integer, after_start_year integer, after_start_month integer,"
    " after_start_day integer, after_price real,"
    " after_price_bits bigint CHECK (after_price_bits BETWEEN 0 AND 4294967295),"
    " undoes bigint,"
    " token bytea CHECK (length(token) = 16))",
    "CREATE INDEX history_undoes ON history (undoes)",
    "CREATE UNIQUE INDEX history_token ON history (token)",
    kAccountsTable,
};

struct Column {
  const char* name;
  const char* type;  // as format_type() names it
  bool not_null;
};

constexpr Column kClubStoreColumns[] = {
    {"id", "integer", true},
    {"application_id", "integer", true},
    {"schema_version", "integer", true},
};
constexpr Column kRegistryColumns[] = {
    {"id", "integer", true},
    {"data_file", "bytea", true},
    {"version", "integer", true},
    {"next_id", "integer", true},
};
// clang-format off
#define CLUB_PG_RECORD_SPEC(p, n)                                                          \
  {p "client", "bytea", n}, {p "sport_code", "integer", n}, {p "sport", "bytea", n},       \
  {p "coach", "bytea", n}, {p "duration", "integer", n}, {p "start_year", "integer", n},   \
  {p "start_month", "integer", n}, {p "start_day", "integer", n}, {p "price", "real", false}, \
  {p "price_bits", "bigint", n}
// clang-format on
constexpr Column kClientsColumns[] = {{"id", "integer", true}, CLUB_PG_RECORD_SPEC("", true)};
constexpr Column kHistoryColumns[] = {
    {"number", "bigint", true},
    {"time", "bigint", true},
    {"kind", "text", true},
    {"id", "integer", true},
    CLUB_PG_RECORD_SPEC("before_", false),
    CLUB_PG_RECORD_SPEC("after_", false),
    {"undoes", "bigint", false},
    {"token", "bytea", false},
};
constexpr Column kAccountsColumns[] = {
    {"name", "text", true},
    {"hash", "text", true},
};

// The first schema version on PostgreSQL; a store of it is upgraded in place.
constexpr int kFirstSchema = 3;

struct Table {
  const char* name;
  const Column* columns;
  std::size_t count;
  int since;  // the first schema version that has it
};
constexpr Table kTables[] = {
    {"club_store", kClubStoreColumns, std::size(kClubStoreColumns), 3},
    {"registry", kRegistryColumns, std::size(kRegistryColumns), 3},
    {"clients", kClientsColumns, std::size(kClientsColumns), 3},
    {"history", kHistoryColumns, std::size(kHistoryColumns), 3},
    {"accounts", kAccountsColumns, std::size(kAccountsColumns), 4},
};

// Each index as pg_get_indexdef() shows it, the schema's name taken out.
struct Index {
  const char* name;
  const char* definition;
  int since;
};
constexpr Index kIndexes[] = {
    {"club_store_pkey", "CREATE UNIQUE INDEX club_store_pkey ON club_store USING btree (id)", 3},
    {"registry_pkey", "CREATE UNIQUE INDEX registry_pkey ON registry USING btree (id)", 3},
    {"clients_pkey", "CREATE UNIQUE INDEX clients_pkey ON clients USING btree (id)", 3},
    {"history_pkey", "CREATE UNIQUE INDEX history_pkey ON history USING btree (number)", 3},
    {"history_undoes", "CREATE INDEX history_undoes ON history USING btree (undoes)", 3},
    {"history_token", "CREATE UNIQUE INDEX history_token ON history USING btree (token)", 3},
    {"accounts_pkey", "CREATE UNIQUE INDEX accounts_pkey ON accounts USING btree (name)", 4},
};

// The objects of `objects` (tables or indexes) that schema version `schema` has.
template <class Object, std::size_t N>
std::vector<const Object*> of_schema(const Object (&objects)[N], int schema) {
  std::vector<const Object*> held;
  for (const Object& object : objects) {
    if (object.since <= schema) {
      held.push_back(&object);
    }
  }
  return held;
}

// Every relation of the current schema, with what it is.
constexpr const char* kRelations =
    "SELECT c.relname, c.relkind::text FROM pg_class AS c"
    " WHERE c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema())"
    " ORDER BY c.relname";
constexpr const char* kColumns =
    "SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull::text"
    " FROM pg_attribute AS a JOIN pg_class AS c ON c.oid = a.attrelid"
    " WHERE c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema())"
    " AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped ORDER BY c.relname, a.attnum";
constexpr const char* kIndexDefinitions =
    "SELECT c.relname, replace(pg_get_indexdef(c.oid),"
    " ' ON ' || quote_ident(current_schema()) || '.', ' ON ') FROM pg_class AS c"
    " WHERE c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema())"
    " AND c.relkind = 'i'";

constexpr const char* kGetPosition =
    "SELECT data_file, version, next_id, (SELECT coalesce(max(number), 0) FROM history)"
    " FROM registry";
// Queues the writers: each change holds the registry row until it ends. What the change reads
// comes after it, in statements whose snapshots see what the previous holder committed.
constexpr const char* kLockPosition = "SELECT id FROM registry WHERE id = 1 FOR UPDATE";
constexpr const char* kLockedState =
    "SELECT data_file, version, next_id, (SELECT coalesce(max(number), 0) FROM history)"
    " FROM registry";
// Sets the position $1 to $3 where the registry row holds $4 to $6, waiting for the row's lock
// as kLockPosition does; fails (division by zero) when it holds another position.
constexpr const char* kSetSeenPosition =
    "WITH moved AS (UPDATE registry SET (data_file, version, next_id) = ROW($1, $2, $3)"
    " WHERE id = 1 AND data_file = $4 AND version = $5 AND next_id = $6 RETURNING id)"
    " SELECT 1 / count(*)::integer FROM moved";
// A change sets the position of the registry row that it holds.
constexpr const char* kSetPosition =
    "UPDATE registry SET (data_file, version, next_id) = ROW($1, $2, $3) WHERE id = 1";
constexpr const char* kPutPosition =
    "INSERT INTO registry (id, data_file, version, next_id) VALUES (1, $1, $2, $3)"
    " ON CONFLICT (id) DO UPDATE SET (data_file, version, next_id) ="
    " (EXCLUDED.data_file, EXCLUDED.version, EXCLUDED.next_id)";
constexpr const char* kGetClients =
    "SELECT id, " CLUB_PG_RECORD_COLUMNS("") " FROM clients ORDER BY id";
// The client that a replace or a delete changes, held until the change ends.
constexpr const char* kLockClient = "SELECT id, " CLUB_PG_RECORD_COLUMNS("") " FROM clients"
                                    " WHERE id = $1 FOR UPDATE";
constexpr const char* kPutClient = "INSERT INTO clients (id, " CLUB_PG_RECORD_COLUMNS(
    "") ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";
constexpr const char* kUpdateClient = "UPDATE clients SET (" CLUB_PG_RECORD_COLUMNS(
    "") ") = ROW($2, $3, $4, $5, $6, $7, $8, $9, $10, $11) WHERE id = $1";
constexpr const char* kDropClient = "DELETE FROM clients WHERE id = $1";
// The change's time is the server's clock as it records the change.
constexpr const char* kPutHistory =
    "INSERT INTO history (" CLUB_PG_CHANGE_COLUMNS
    ", token) VALUES ($1, floor(extract(epoch FROM clock_timestamp()))::bigint, $2, $3, $4, $5,"
    " $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24,"
    " $25) RETURNING time";
constexpr const char* kChangesAfter =
    "SELECT " CLUB_PG_CHANGE_COLUMNS " FROM history WHERE number > $1 ORDER BY number";
constexpr const char* kGetHistory =
    "SELECT " CLUB_PG_CHANGE_COLUMNS " FROM history ORDER BY number DESC LIMIT $1";
constexpr const char* kLatestOf =
    "SELECT " CLUB_PG_CHANGE_COLUMNS
    " FROM history WHERE id = $1 AND number > $2 ORDER BY number DESC LIMIT 1";
constexpr const char* kLatestAfter =
    "SELECT " CLUB_PG_CHANGE_COLUMNS " FROM history WHERE number > $1 ORDER BY number DESC LIMIT 1";
// The newest change that is not an undo and that no undo took back.
constexpr const char* kGetNextUndo =
    "SELECT " CLUB_PG_CHANGE_COLUMNS
    " FROM history AS h WHERE kind <> 'undo' AND NOT EXISTS"
    " (SELECT 1 FROM history WHERE undoes = h.number) ORDER BY number DESC LIMIT 1";
// The client that the next undo changes, held until the undo ends.
constexpr const char* kLockUndoClient =
    "SELECT id FROM clients WHERE id = (SELECT id FROM history AS h WHERE kind <> 'undo' AND"
    " NOT EXISTS (SELECT 1 FROM history WHERE undoes = h.number) ORDER BY number DESC LIMIT 1)"
    " FOR UPDATE";
constexpr const char* kFindToken = "SELECT number FROM history WHERE token = $1";
// The names sorted by their bytes, as the SQLite store sorts them, whatever the collation.
constexpr const char* kGetAccountNames = "SELECT name FROM accounts ORDER BY name COLLATE \"C\"";
constexpr const char* kGetAccount = "SELECT hash FROM accounts WHERE name = $1";
// Returns whether the row is new: a row that the statement inserted has no xmax, one that it
// updated has the transaction's own.
constexpr const char* kSetAccount =
    "INSERT INTO accounts AS a (name, hash) VALUES ($1, $2)"
    " ON CONFLICT (name) DO UPDATE SET hash = EXCLUDED.hash RETURNING a.xmax = 0";
constexpr const char* kDropAccount = "DELETE FROM accounts WHERE name = $1 RETURNING name";
// The SQLSTATEs of a text that the database's encoding cannot hold (a NUL byte, bytes that are
// not of the encoding): no account can have such a name.
bool is_untextable(const std::string& state) { return state == "22021" || state == "22P05"; }

const char* relation_kind(const std::string& kind) {
  switch (kind.empty() ? '?' : kind[0]) {
  case 'r':
  case 'p':
    return "table";
  case 'i':
  case 'I':
    return "index";
  case 'S':
    return "sequence";
  case 'v':
    return "view";
  case 'm':
    return "materialized view";
  case 'c':
    return "type";
  case 'f':
    return "foreign table";
  default:
    return "relation";
  }
}

// A server's or libpq's message as one line for the terminal.
std::string shown(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return termtext::escape(text);
}

std::uint64_t big_endian(const char* bytes, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

std::string to_big_endian(std::uint64_t value, int size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (int i = size - 1; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return bytes;
}

// A random token of 16 bytes, unique to one change.
std::string random_token() {
  std::string token(16, '\0');
  std::size_t filled = 0;
  while (filled < token.size()) {
    const ssize_t got = ::getrandom(token.data() + filled, token.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw StoreError(std::string("club cannot make a change's token: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return token;
}

void ignore_notice(void*, const char*) {}

// Throws what a failed statement's `result` says: Lost when the connection is gone or going
// (libpq's own errors carry no SQLSTATE; a server that shuts down says so first), SqlFailure
// for a statement that the server refused.
[[noreturn]] void failed(PGconn* conn, const PGresult* result) {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  // The server's own words, without its "ERROR:" and context lines; libpq's whole message.
  const char* primary =
      result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const std::string message =
      shown(primary != nullptr
                ? primary
                : (result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn)));
  const std::string_view code = state != nullptr ? state : "";
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK || code.empty() ||
      code.starts_with("08") || code.starts_with("57P")) {
    throw Lost{message};
  }
  throw SqlFailure{std::string(code), message};
}

}  // namespace

// A statement's result, cleared when it goes out of scope.
class PgStore::Result {
 public:
  explicit Result(PGresult* result = nullptr) : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  Result& operator=(Result&& other) noexcept {
    std::swap(result_, other.result_);
    return *this;
  }
  const PGresult* get() const { return result_; }
  int rows() const { return PQntuples(result_); }
  // A column of a result in text form.
  std::string text(int row, int column) const {
    return std::string(PQgetvalue(result_, row, column),
                       static_cast<std::size_t>(PQgetlength(result_, row, column)));
  }

 private:
  PGresult* result_;
};

// A statement's parameters, each in binary form with its type.
class PgStore::Params {
 public:
  Params& bytes(std::string_view value, Oid type = kBytea) {
    return add(std::string(value), type, false);
  }
  Params& int4(int value) {
    return add(to_big_endian(static_cast<std::uint32_t>(value), 4), kInt4, false);
  }
  Params& int8(std::int64_t value) {
    return add(to_big_endian(static_cast<std::uint64_t>(value), 8), kInt8, false);
  }
  Params& float4(float value) {
    return add(to_big_endian(std::bit_cast<std::uint32_t>(value), 4), kFloat4, false);
  }
  Params& null(Oid type) { return add({}, type, true); }
  // The record's ten columns, or ten NULLs when there is none.
  Params& record(const Sportsman* record) {
    if (record == nullptr) {
      for (const Oid type :
           {kBytea, kInt4, kBytea, kBytea, kInt4, kInt4, kInt4, kInt4, kFloat4, kInt8}) {
        null(type);
      }
      return *this;
    }
    bytes(record->client).int4(record->sport_code).bytes(record->sport).bytes(record->coach);
    int4(record->duration).int4(record->start.tm_year).int4(record->start.tm_mon);
    int4(record->start.tm_mday);
    // The real is for other tools; the price is restored from its bits.
    float4(record->price).int8(std::bit_cast<std::uint32_t>(record->price));
    return *this;
  }

  int size() const { return static_cast<int>(types_.size()); }
  const Oid* types() const { return types_.data(); }
  std::vector<const char*> values() const {
    std::vector<const char*> values;
    for (std::size_t i = 0; i < data_.size(); ++i) {
      values.push_back(nulls_[i] ? nullptr : data_[i].data());
    }
    return values;
  }
  std::vector<int> lengths() const {
    std::vector<int> lengths;
    for (const std::string& value : data_) {
      lengths.push_back(static_cast<int>(value.size()));
    }
    return lengths;
  }

 private:
  Params& add(std::string value, Oid type, bool null) {
    data_.push_back(std::move(value));
    nulls_.push_back(null);
    types_.push_back(type);
    return *this;
  }

  std::vector<std::string> data_;
  std::vector<bool> nulls_;
  std::vector<Oid> types_;
};

// A statement of a batch: prepared under `name` on its first use on a connection, or sent with
// its text each time when it has no name (COMMIT is, so that a proxy of the tests can see it).
struct PgStore::Statement {
  const char* name;
  std::string sql;
  Params params;
};

namespace {

// The binary fields of one row of a result, for the checked reading of StoreRows.h.
class PgColumns {
 public:
  static constexpr std::size_t kTextMax = kStoreTextMax;

  PgColumns(const PGresult* result, int row) : result_(result), row_(row) {}

  bool null(int column) const { return PQgetisnull(result_, row_, column) != 0; }
  bool text(int column, std::string_view& bytes, store_rows::RowProblem& problem) {
    if (!is(column, kBytea, problem) && !is(column, kText, problem)) {
      return false;
    }
    bytes = std::string_view(PQgetvalue(result_, row_, column),
                             static_cast<std::size_t>(PQgetlength(result_, row_, column)));
    return true;
  }
  bool integer(int column, std::int64_t& value, store_rows::RowProblem& problem) {
    if (is(column, kInt4, problem, 4)) {
      value = static_cast<std::int32_t>(big_endian(PQgetvalue(result_, row_, column), 4));
    } else if (is(column, kInt8, problem, 8)) {
      value = static_cast<std::int64_t>(big_endian(PQgetvalue(result_, row_, column), 8));
    } else {
      return false;
    }
    return true;
  }

 private:
  // Whether the column is of `type` (and `size` bytes when given) and not NULL.
  bool is(int column, Oid type, store_rows::RowProblem& problem, int size = -1) const {
    if (PQftype(result_, column) != type) {
      return false;
    }
    if (null(column)) {
      problem.wrong("an empty field");
      return false;
    }
    if (size >= 0 && PQgetlength(result_, row_, column) != size) {
      problem.wrong("a field of the wrong size");
      return false;
    }
    return true;
  }

  const PGresult* result_;
  int row_;
};
using RowReader = store_rows::RowReader<PgColumns>;

}  // namespace

PgStore::PgStore(std::string conninfo, std::string registry)
    : conninfo_(std::move(conninfo)),
      shown_name_(termtext::escape(conninfo_)),
      registry_(std::move(registry)) {}

PgStore::~PgStore() { PQfinish(conn_); }

void PgStore::refuse(const std::string& what) const {
  throw StoreError("the store " + shown_name_ + " " + what);
}

template <class Body>
auto PgStore::with_connection(Body body) {
  for (int attempt = 1;; ++attempt) {
    try {
      return body();
    } catch (const Lost& lost) {
      if (attempt == kAttempts) {
        refuse("cannot be used: the connection to its server was lost again: " + lost.message);
      }
      reconnect();
    } catch (const SqlFailure& failure) {
      rollback();
      refuse("cannot be read: " + failure.message);
    }
  }
}

template <class Body>
auto PgStore::read_transaction(Body body) {
  exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  try {
    auto result = body();
    exec("COMMIT");
    return result;
  } catch (...) {
    rollback();
    throw;
  }
}

std::unique_ptr<PgStore> PgStore::open(const std::string& conninfo, const std::string& registry,
                                       const Accept& accept) {
  // The connection string is checked before anything is sent, and never shown when it holds a
  // password.
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    // libpq quotes what it cannot parse, which may be a password: its message is shown only
    // when the string cannot hold one.
    std::string message = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    std::string lower = conninfo;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("password") != std::string::npos || lower.find('@') != std::string::npos) {
      throw StoreError(
          "the connection string of the store is not valid (it is not shown, since it may hold "
          "a password)");
    }
    throw StoreError("the connection string of the store is not valid: " + shown(message.c_str()));
  }
  bool password = false;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    password = password || (std::strcmp(option->keyword, "password") == 0 &&
                            option->val != nullptr && option->val[0] != '\0');
  }
  PQconninfoFree(options);
  if (password) {
    throw StoreError(
        "the connection string of the store holds a password, which would show in the list of "
        "processes: give it no password and keep the password in ~/.pgpass (or the file that "
        "PGPASSFILE names), or name a service of pg_service.conf (service=NAME, or PGSERVICE) "
        "whose password is kept there");
  }
  std::unique_ptr<PgStore> store(new PgStore(conninfo, registry));
  try {
    store->connect();
  } catch (const Lost& lost) {
    store->refuse("cannot be reached: " + lost.message);
  }
  try {
    store->check_schema();
    if (!store->empty_) {
      Contents contents = store->read_transaction([&] { return store->read_contents(); });
      if (accept) {
        accept(contents);
      }
      // Only a store that `accept` took is upgraded.
      if (store->schema_ < kSchemaVersion) {
        store->upgrade();
      }
    }
  } catch (const Lost& lost) {
    store->refuse("cannot be read: the connection to its server was lost: " + lost.message);
  } catch (const SqlFailure& failure) {
    store->refuse("cannot be read: " + failure.message);
  }
  return store;
}

void PgStore::connect() {
  PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();
  // A server out of reach fails the connect in bounded time, unless the user set a time.
  std::vector<const char*> keywords, values;
  if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) {
    keywords.push_back("connect_timeout");
    values.push_back("10");
  }
  keywords.push_back("dbname");
  values.push_back(conninfo_.c_str());
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectdbParams(keywords.data(), values.data(), 1);
  if (conn_ == nullptr) {
    throw Lost{"out of memory"};
  }
  if (PQstatus(conn_) != CONNECTION_OK) {
    throw Lost{shown(PQerrorMessage(conn_))};
  }
  PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
  try {
    exec((std::string("SET lock_timeout = '") + kLockTimeout +
          "'; SET default_transaction_isolation = 'read committed'")
             .c_str());
  } catch (const SqlFailure& failure) {
    refuse("cannot be set up: " + failure.message);
  }
  // Without notifications (a standby, a pooler that keeps no session) the revision is polled.
  try {
    exec((std::string("LISTEN ") + kChannel).c_str());
    listening_ = true;
  } catch (const SqlFailure&) {
    listening_ = false;
  }
  // What names this session on the server, to end it if the connection to it is lost while the
  // server still holds it.
  try {
    const Result session = exec(
        "SELECT pg_backend_pid()::text, backend_start::text FROM pg_stat_activity"
        " WHERE pid = pg_backend_pid()");
    session_ = session.rows() == 1 ? session.text(0, 0) + " " + session.text(0, 1) : "";
  } catch (const SqlFailure&) {
    session_.clear();
  }
}

void PgStore::end_lost_session(const std::string& session) {
  const std::size_t space = session.find(' ');
  if (space == std::string::npos) {
    return;
  }
  // A session whose client is gone may hold the registry row for as long as the server takes
  // to notice (a network that went down): it is ended, after its COMMIT if it got one.
  try {
    exec(("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE pid = " +
          session.substr(0, space) + " AND backend_start::text = '" + session.substr(space + 1) +
          "'")
             .c_str());
  } catch (const SqlFailure&) {
    // Not allowed, or gone already: the lock's timeout bounds the wait all the same.
  }
}

void PgStore::reconnect() {
  const std::string lost = session_;
  std::string message;
  for (const int wait : kReconnectWaitsMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    try {
      connect();
      end_lost_session(lost);
      missed_ = true;
      notice("the connection to the server " + shown_name_ + " was lost; connected again");
      return;
    } catch (const Lost& lost) {
      message = lost.message;
    }
  }
  refuse("cannot be used: the connection to its server was lost and could not be made again: " +
         message);
}

PgStore::Result PgStore::exec(const char* sql) {
  Result result(PQexec(conn_, sql));
  const ExecStatusType status = PQresultStatus(result.get());
  if (result.get() == nullptr || (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)) {
    failed(conn_, result.get());
  }
  rows_read_ += result.rows();
  return result;
}

PgStore::Result PgStore::run(const char* name, const char* sql, const Params& params) {
  if (!prepared_.contains(name)) {
    Result prepared(PQprepare(conn_, name, sql, params.size(), params.types()));
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
      failed(conn_, prepared.get());
    }
    prepared_.insert(name);
  }
  const std::vector<const char*> values = params.values();
  const std::vector<int> lengths = params.lengths();
  const std::vector<int> formats(values.size(), 1);
  Result result(
      PQexecPrepared(conn_, name, params.size(), values.data(), lengths.data(), formats.data(), 1));
  const ExecStatusType status = PQresultStatus(result.get());
  if (result.get() == nullptr || (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)) {
    failed(conn_, result.get());
  }
  rows_read_ += result.rows();
  return result;
}

std::vector<PgStore::Result> PgStore::pipeline(const Batch& batch) {
  const auto sent = [&](int ok) {
    if (ok != 1) {
      throw Lost{shown(PQerrorMessage(conn_))};
    }
  };
  sent(PQenterPipelineMode(conn_));
  // What each answer is for: the statement of that index, or (-1 - index) its preparing.
  std::vector<int> answers;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Statement& statement = batch[i];
    const std::vector<const char*> values = statement.params.values();
    const std::vector<int> lengths = statement.params.lengths();
    const std::vector<int> formats(values.size(), 1);
    const int index = static_cast<int>(i);
    if (statement.name == nullptr) {
      sent(PQsendQueryParams(conn_, statement.sql.c_str(), statement.params.size(),
                             statement.params.types(), values.data(), lengths.data(),
                             formats.data(), 1));
    } else {
      if (!prepared_.contains(statement.name)) {
        sent(PQsendPrepare(conn_, statement.name, statement.sql.c_str(), statement.params.size(),
                           statement.params.types()));
        answers.push_back(-1 - index);
      }
      sent(PQsendQueryPrepared(conn_, statement.name, statement.params.size(), values.data(),
                               lengths.data(), formats.data(), 1));
    }
    answers.push_back(index);
  }
  sent(PQpipelineSync(conn_));
  std::vector<Result> results(batch.size());
  Result failure;  // the first statement that the server refused; those after it did not run
  std::size_t failed_at = 0;
  for (const int answer : answers) {
    Result result(PQgetResult(conn_));
    // Each statement's answer ends with a null result.
    while (PGresult* more = PQgetResult(conn_)) {
      PQclear(more);
    }
    const ExecStatusType status = PQresultStatus(result.get());
    if (result.get() != nullptr && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) {
      if (answer < 0) {
        prepared_.insert(batch[static_cast<std::size_t>(-1 - answer)].name);
      } else {
        rows_read_ += result.rows();
        results[static_cast<std::size_t>(answer)] = std::move(result);
      }
    } else if (status != PGRES_PIPELINE_ABORTED) {
      if (result.get() == nullptr || PQstatus(conn_) != CONNECTION_OK) {
        failed(conn_, result.get());
      }
      if (failure.get() == nullptr) {
        failure = std::move(result);
        failed_at = static_cast<std::size_t>(answer < 0 ? -1 - answer : answer);
      }
    }
  }
  // A connection whose pipeline does not end as sent is given up, like a lost one.
  const Result sync(PQgetResult(conn_));
  if (PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
    throw Lost{shown(PQerrorMessage(conn_))};
  }
  sent(PQexitPipelineMode(conn_));
  if (failure.get() != nullptr) {
    try {
      failed(conn_, failure.get());
    } catch (SqlFailure& refused) {
      refused.statement = failed_at;
      throw;
    }
  }
  return results;
}

void PgStore::rollback() {
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK &&
      PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    PQclear(PQexec(conn_, "ROLLBACK"));
  }
}

void PgStore::check_schema() {
  {
    const Result schema = exec("SELECT current_schema() IS NOT NULL");
    if (schema.text(0, 0) != "t") {
      refuse(
          "has no schema to keep the store in: no schema that its search_path names exists "
          "(make it, or name another with options=-csearch_path=NAME)");
    }
  }
  const Result relations = exec(kRelations);
  if (relations.rows() == 0) {
    empty_ = true;
    return;
  }
  empty_ = false;
  schema_ = kSchemaVersion;
  bool has_identity = false;
  for (int i = 0; i < relations.rows(); ++i) {
    has_identity = has_identity || (relations.text(i, 0) == "club_store" &&
                                    std::string_view(relations.text(i, 1)) == "r");
  }
  // The identity comes first: a newer schema may hold tables that this club does not know.
  if (has_identity) {
    const Result identity = exec(
        "SELECT application_id::text, schema_version::text FROM club_store "
        "WHERE (SELECT count(*) FROM club_store) = 1");
    if (identity.rows() != 1 || identity.text(0, 0) != std::to_string(kApplicationId)) {
      refuse("is not a club store: its table club_store is another program's");
    }
    const std::string version_text = identity.text(0, 1);
    const long version = std::strtol(version_text.c_str(), nullptr, 10);
    if (version > kSchemaVersion) {
      refuse("has schema version " + version_text + ", newer than this club's " +
             std::to_string(kSchemaVersion) + "; use a newer club");
    }
    if (version < kFirstSchema) {
      refuse("has schema version " + version_text + ", which no club makes on PostgreSQL");
    }
    schema_ = static_cast<int>(version);
  }
  // The tables and indexes of the store's schema version, and only those.
  const std::vector<const Table*> tables = of_schema(kTables, schema_);
  const std::vector<const Index*> indexes = of_schema(kIndexes, schema_);
  for (int i = 0; i < relations.rows(); ++i) {
    const std::string name = relations.text(i, 0), kind = relation_kind(relations.text(i, 1));
    const bool table = std::any_of(tables.begin(), tables.end(), [&](const Table* t) {
      return name == t->name && kind == "table";
    });
    const bool index = std::any_of(indexes.begin(), indexes.end(), [&](const Index* x) {
      return name == x->name && kind == "index";
    });
    if (!table && !index) {
      refuse("holds the " + kind + " " + termtext::escape(name) + ", which club did not make");
    }
  }
  const auto lacks = [&](const char* name) {
    for (int i = 0; i < relations.rows(); ++i) {
      if (relations.text(i, 0) == name) {
        return false;
      }
    }
    return true;
  };
  for (const Table* table : tables) {
    if (lacks(table->name)) {
      refuse(std::string("does not have the tables of a club store: it has no table ") +
             table->name);
    }
  }
  for (const Index* index : indexes) {
    if (lacks(index->name)) {
      refuse(std::string("does not have the tables of a club store: it has no index ") +
             index->name);
    }
  }
  const Result columns = exec(kColumns);
  for (const Table* listed : tables) {
    const Table& table = *listed;
    std::size_t next = 0;
    for (int i = 0; i < columns.rows(); ++i) {
      if (columns.text(i, 0) != table.name) {
        continue;
      }
      const std::string column = columns.text(i, 1);
      if (next == table.count) {
        refuse(std::string("does not have the tables of a club store: its table ") + table.name +
               " has the column " + termtext::escape(column) + ", which club did not make");
      }
      const Column& expected = table.columns[next++];
      if (column != expected.name || columns.text(i, 2) != expected.type ||
          (columns.text(i, 3) == "true") != expected.not_null) {
        refuse(std::string("does not have the tables of a club store: its table ") + table.name +
               " has the column " + termtext::escape(column) + " " +
               termtext::escape(columns.text(i, 2)) + " where club makes " + expected.name + " " +
               expected.type + (expected.not_null ? " NOT NULL" : ""));
      }
    }
    if (next != table.count) {
      refuse(std::string("does not have the tables of a club store: its table ") + table.name +
             " has no column " + table.columns[next].name);
    }
  }
  const Result definitions = exec(kIndexDefinitions);
  for (int i = 0; i < definitions.rows(); ++i) {
    const std::string name = definitions.text(i, 0);
    for (const Index* index : indexes) {
      if (name == index->name && definitions.text(i, 1) != index->definition) {
        refuse(std::string("does not have the tables of a club store: its index ") + index->name +
               " is not the one club makes");
      }
    }
  }
}

std::string PgStore::creation_lock() {
  return "SELECT pg_advisory_xact_lock(" + std::to_string(kApplicationId) +
         ", hashtext(current_schema()))";
}

void PgStore::upgrade() {
  try {
    exec("BEGIN");
    try {
      // Under the lock that create() takes: of desks that open an old store at once, the first
      // upgrades it and the others find it done.
      exec(creation_lock().c_str());
      const Result identity = exec("SELECT schema_version FROM club_store");
      if (identity.rows() == 1 && identity.text(0, 0) == "3") {
        exec(kAccountsTable);
        exec(("UPDATE club_store SET schema_version = " + std::to_string(kSchemaVersion)).c_str());
      }
      const Result commit = exec("COMMIT");
      if (std::string_view(PQcmdStatus(const_cast<PGresult*>(commit.get()))) != "COMMIT") {
        refuse("could not be upgraded to schema version " + std::to_string(kSchemaVersion) +
               ": the server rolled the transaction back");
      }
    } catch (...) {
      rollback();
      throw;
    }
  } catch (const Lost& lost) {
    refuse("could not be upgraded to schema version " + std::to_string(kSchemaVersion) +
           ": the connection to its server was lost: " + lost.message);
  } catch (const SqlFailure& failure) {
    refuse("could not be upgraded to schema version " + std::to_string(kSchemaVersion) + ": " +
           failure.message);
  }
  check_schema();
  if (schema_ != kSchemaVersion) {
    refuse("could not be upgraded to schema version " + std::to_string(kSchemaVersion));
  }
}

void PgStore::check_position(const Position& position) const {
  if (position.data_file.empty() ||
      position.data_file.find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
      position.data_file.size() > kStoreTextMax || position.version < 0 || position.next_id < 1) {
    refuse("cannot take the position: its data file name, version or next id is not valid");
  }
}

void PgStore::check_filled() const {
  if (empty_) {
    refuse("holds no registry yet; it must be created first");
  }
}

void PgStore::check_record(int id, const std::optional<Sportsman>& record) const {
  if (const auto why = store_rows::client_problem(id, record, kStoreTextMax)) {
    refuse(*why);
  }
}

bool PgStore::create(const Contents& contents, const Accept& accept) {
  if (!empty_) {
    refuse("cannot be created: it holds a store already");
  }
  Contents filled = contents;
  if (filled.position.data_file.empty()) {
    filled.position.data_file = registry_;
  }
  check_position(filled.position);
  for (const auto& [id, record] : filled.clients) {
    check_record(id, record);
  }
  try {
    exec("BEGIN");
    try {
      // Desks that find the schema empty at once make the store one after the other; the
      // later ones find it made.
      exec(creation_lock().c_str());
      if (exec(kRelations).rows() != 0) {
        rollback();
        check_schema();
        if (empty_) {
          refuse("cannot be created: its schema changed meanwhile");
        }
        Contents found = read_transaction([&] { return read_contents(); });
        if (accept) {
          accept(found);
        }
        if (schema_ < kSchemaVersion) {
          upgrade();
        }
        return false;
      }
      for (const char* sql : kSchema) {
        exec(sql);
      }
      exec(("INSERT INTO club_store (id, application_id, schema_version) VALUES (1, " +
            std::to_string(kApplicationId) + ", " + std::to_string(kSchemaVersion) + ")")
               .c_str());
      put_position(filled.position);
      for (const auto& [id, record] : filled.clients) {
        put(id, record);
      }
      const Result commit = exec("COMMIT");
      if (std::string_view(PQcmdStatus(const_cast<PGresult*>(commit.get()))) != "COMMIT") {
        refuse("could not be created: the server rolled the transaction back");
      }
    } catch (...) {
      rollback();
      throw;
    }
  } catch (const Lost& lost) {
    refuse("could not be created: the connection to its server was lost: " + lost.message +
           "; open it again to see whether it was made");
  } catch (const SqlFailure& failure) {
    refuse("could not be created: " + failure.message);
  }
  empty_ = false;
  return true;
}

Position PgStore::read_position(const Result& result, int row, int first) const {
  RowReader reader(result.get(), row);
  Position position;
  if (!store_rows::read_position(reader, first, position)) {
    refuse("is damaged: its data file name, version or next id is not valid");
  }
  return position;
}

Contents PgStore::read_contents() {
  Contents contents;
  const Result position = run("get_position", kGetPosition, Params());
  if (position.rows() != 1) {
    refuse(position.rows() == 0 ? "is damaged: it names no data file"
                                : "is damaged: it names more than one data file");
  }
  contents.position = read_position(position, 0, 0);
  contents.revision = RowReader(position.get(), 0).integer(3, 0, INT64_MAX);
  const Result clients = run("get_clients", kGetClients, Params());
  for (int i = 0; i < clients.rows(); ++i) {
    RowReader row(clients.get(), i);
    const int id = row.id(0);
    std::optional<Sportsman> record = row.record(1);
    if (!record) {
      row.wrong("no record");
    }
    if (!row.problem().empty()) {
      refuse("is damaged: client row " + std::to_string(id) + " has " + row.problem());
    }
    contents.clients.emplace_hint(contents.clients.end(), id, std::move(*record));
  }
  seen_revision_ = contents.revision;
  seen_position_ = contents.position;
  return contents;
}

Change PgStore::read_change(const Result& result, int row) const {
  RowReader reader(result.get(), row);
  Change change = store_rows::read_change(reader);
  if (!reader.problem().empty()) {
    refuse("is damaged: history row " + std::to_string(change.number) + " has " + reader.problem());
  }
  return change;
}

Update PgStore::read_changes(std::int64_t revision) {
  Update update;
  const Result position = run("get_position", kGetPosition, Params());
  if (position.rows() != 1) {
    refuse("is damaged: it does not name one data file");
  }
  update.position = read_position(position, 0, 0);
  update.revision = RowReader(position.get(), 0).integer(3, 0, INT64_MAX);
  if (update.revision < revision) {
    refuse("holds " + std::to_string(update.revision) + " changes, fewer than the " +
           std::to_string(revision) +
           " that this desk has taken in: it is not the store the desk "
           "was using");
  }
  if (update.revision > revision) {
    const Result changes = run("changes_after", kChangesAfter, Params().int8(revision));
    for (int i = 0; i < changes.rows(); ++i) {
      update.changes.push_back(read_change(changes, i));
    }
  }
  return update;
}

Contents PgStore::load(const std::function<void(const Contents&)>& write_mirror) {
  check_filled();
  Contents contents =
      with_connection([&] { return read_transaction([&] { return read_contents(); }); });
  // The data file is this desk's own: no other desk writes it.
  if (write_mirror) {
    write_mirror(contents);
  }
  return contents;
}

Update PgStore::changes_since(std::int64_t revision) {
  check_filled();
  Update update =
      with_connection([&] { return read_transaction([&] { return read_changes(revision); }); });
  seen_revision_ = update.revision;
  seen_position_ = update.position;
  // The desk has looked: what a reconnect may have missed is in `update`.
  missed_ = false;
  return update;
}

bool PgStore::wait_for_change(std::chrono::milliseconds timeout) {
  if (empty_) {
    return false;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  try {
    if (missed_ || PQstatus(conn_) != CONNECTION_OK) {
      throw Lost{};
    }
    Clock::time_point next_poll = Clock::now() + (listening_ ? kPollListening : kPollUnlistened);
    for (;;) {
      if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) {
        throw Lost{shown(PQerrorMessage(conn_))};
      }
      bool changed = false;
      while (PGnotify* note = PQnotifies(conn_)) {
        // The server tells a listener of its own commits too.
        changed = changed || note->be_pid != PQbackendPID(conn_);
        PQfreemem(note);
      }
      if (changed) {
        return true;
      }
      const Clock::time_point now = Clock::now();
      if (now >= next_poll) {
        const Result position = run("get_position", kGetPosition, Params());
        if (position.rows() != 1) {
          return true;
        }
        const Position current = read_position(position, 0, 0);
        if (RowReader(position.get(), 0).integer(3, 0, INT64_MAX) != seen_revision_ ||
            current != seen_position_) {
          return true;
        }
        next_poll = now + (listening_ ? kPollListening : kPollUnlistened);
      }
      if (now >= deadline) {
        return false;
      }
      const auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, next_poll) - now);
      pollfd socket{PQsocket(conn_), POLLIN, 0};
      if (::poll(&socket, 1, static_cast<int>(std::min<std::int64_t>(wait.count(), INT_MAX))) < 0 &&
          errno != EINTR) {
        throw Lost{std::strerror(errno)};
      }
    }
  } catch (const Lost&) {
    // Notifications sent while the connection was down are gone: the desk looks itself.
    if (!missed_) {
      reconnect();
    }
    missed_ = false;
    return true;
  } catch (const SqlFailure& failure) {
    rollback();
    refuse("cannot be read: " + failure.message);
  }
}

std::optional<Change> PgStore::find_next_undo() {
  const Result result = run("next_undo", kGetNextUndo, Params());
  if (result.rows() == 0) {
    return std::nullopt;
  }
  return read_change(result, 0);
}

std::optional<Change> PgStore::latest_change_of(int id, std::int64_t after) {
  const Result result = run("latest_of", kLatestOf, Params().int4(id).int8(after));
  if (result.rows() == 0) {
    return std::nullopt;
  }
  return read_change(result, 0);
}

std::optional<Sportsman> PgStore::client(const Result& result, int id) const {
  if (result.rows() == 0) {
    return std::nullopt;
  }
  RowReader row(result.get(), 0);
  std::optional<Sportsman> record = row.record(1);
  if (!record) {
    row.wrong("no record");
  }
  if (!row.problem().empty()) {
    refuse("is damaged: client row " + std::to_string(id) + " has " + row.problem());
  }
  return record;
}

std::vector<Change> PgStore::history(std::size_t limit) {
  if (empty_ || limit == 0) {
    return {};
  }
  return with_connection([&] {
    const Result result =
        run("history", kGetHistory,
            Params().int8(static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX))));
    std::vector<Change> changes;
    for (int i = 0; i < result.rows(); ++i) {
      changes.push_back(read_change(result, i));
    }
    return changes;
  });
}

std::optional<Change> PgStore::next_undo() {
  if (empty_) {
    return std::nullopt;
  }
  return with_connection([&] { return find_next_undo(); });
}

void PgStore::put(Batch& batch, int id, const Sportsman& record) {
  batch.push_back({"put_client", kPutClient, Params().int4(id).record(&record)});
}

void PgStore::put(int id, const Sportsman& record) {
  run("put_client", kPutClient, Params().int4(id).record(&record));
}

// The client's row is held by the change: it is there to be changed or removed.
void PgStore::update(Batch& batch, int id, const Sportsman& record) {
  batch.push_back({"update_client", kUpdateClient, Params().int4(id).record(&record)});
}

void PgStore::drop(Batch& batch, int id) {
  batch.push_back({"drop_client", kDropClient, Params().int4(id)});
}

void PgStore::put_position(Batch& batch, const Position& position) {
  batch.push_back(
      {"set_position", kSetPosition,
       Params().bytes(position.data_file).int4(position.version).int4(position.next_id)});
}

void PgStore::put_position(const Position& position) {
  run("put_position", kPutPosition,
      Params().bytes(position.data_file).int4(position.version).int4(position.next_id));
}

void PgStore::put_history(Batch& batch, const Change& change, const std::string& token) {
  Params params;
  params.int8(change.number).bytes(store_rows::kind_name(change.kind), kText);
  params.int4(change.id);
  params.record(change.before ? &*change.before : nullptr);
  params.record(change.after ? &*change.after : nullptr);
  if (change.kind == ChangeKind::kUndo) {
    params.int8(change.undoes);
  } else {
    params.null(kInt8);
  }
  params.bytes(token);
  batch.push_back({"put_history", kPutHistory, std::move(params)});
}

template <class Body>
PgStore::Made PgStore::transact(Mirror& mirror, bool records, bool guess, Batch reads, Body body) {
  const std::int64_t shown_revision = mirror.revision();
  const std::string token = random_token();
  const std::string busy = "the store " + shown_name_ +
                           " is busy: another desk has held it for more than " + kLockTimeoutWords;
  bool made_again = false;
  for (int attempt = 1;; ++attempt) {
    Made made;
    bool commit_sent = false;
    try {
      // A connection that the server closed (a restart, an ended session) shows it before
      // anything is sent: the change is then made again on a new one, as nothing was committed.
      if (PQstatus(conn_) != CONNECTION_OK) {
        throw Lost{"the connection is closed"};
      }
      // (A last message from the server may come before the end of its side.)
      for (int reads = 0; reads < 4; ++reads) {
        pollfd socket{PQsocket(conn_), POLLIN, 0};
        if (::poll(&socket, 1, 0) <= 0) {
          break;
        }
        if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) {
          throw Lost{shown(PQerrorMessage(conn_))};
        }
      }
      // Queues the history row, the notification and the commit.
      std::size_t history_at = 0;
      const auto finish = [&](Batch& batch) {
        history_at = batch.size();
        if (records) {
          put_history(batch, made.change, token);
        }
        batch.push_back(
            {nullptr,
             "NOTIFY " + std::string(kChannel) + ", '" + std::to_string(made.change.number) + "'",
             Params()});
        batch.push_back({nullptr, "COMMIT", Params()});
      };
      std::vector<Result> written;
      // While the mirror holds what this store last saw, a change that reads nothing of its own
      // is made on that in one round trip: the position is set where the registry row still
      // holds the one seen, which takes the lock, and the history row gets the number after the
      // revision seen. When another desk committed meanwhile, one of the two fails (its change
      // moved the position, or took that number), nothing is written, and the change is made in
      // two round trips on what the store holds. Each failed try costs a round trip and a wait
      // for the lock, so after one the desk tries again only once a change in two round trips
      // finds the store as the desk last saw it (desks that change the store at once do not).
      if (guess && guessing_ && seen_revision_ >= 0 && mirror.revision() == seen_revision_) {
        Locked locked;
        locked.position = seen_position_;
        locked.revision = seen_revision_;
        locked.shown = shown_revision;
        mirror.take_in(Update{{}, seen_position_, seen_revision_});
        Batch writes;
        made = body(locked, writes);
        check_position(made.position);
        Batch batch;
        batch.push_back({"begin", "BEGIN ISOLATION LEVEL READ COMMITTED", Params()});
        const std::size_t moved = batch.size();
        batch.push_back({"set_seen_position", kSetSeenPosition,
                         Params()
                             .bytes(made.position.data_file)
                             .int4(made.position.version)
                             .int4(made.position.next_id)
                             .bytes(seen_position_.data_file)
                             .int4(seen_position_.version)
                             .int4(seen_position_.next_id)});
        batch.insert(batch.end(), writes.begin(), writes.end());
        finish(batch);
        commit_sent = true;
        try {
          written = pipeline(batch);
        } catch (const SqlFailure& failure) {
          if (failure.statement != moved &&
              !(records && failure.statement == history_at && failure.state == "23505")) {
            throw;
          }
          commit_sent = false;
          guessing_ = false;
          rollback();
        }
      }
      if (written.empty()) {
        // The first round trip. Each statement after the lock has a snapshot of its own, taken
        // once the lock is held: it sees what the lock's previous holder committed.
        Batch first;
        first.push_back({"begin", "BEGIN ISOLATION LEVEL READ COMMITTED", Params()});
        first.push_back({"lock_position", kLockPosition, Params()});
        first.push_back({"locked_state", kLockedState, Params()});
        first.push_back({"changes_after", kChangesAfter, Params().int8(mirror.revision())});
        const std::size_t own = first.size();
        first.insert(first.end(), reads.begin(), reads.end());
        std::vector<Result> answers = pipeline(first);
        if (answers[1].rows() != 1) {
          refuse("is damaged: it names no data file");
        }
        const Result& state = answers[2];
        if (state.rows() != 1) {
          refuse("is damaged: it does not name one data file");
        }
        Locked locked;
        locked.position = read_position(state, 0, 0);
        locked.revision = RowReader(state.get(), 0).integer(3, 0, INT64_MAX);
        locked.shown = shown_revision;
        if (locked.revision < mirror.revision()) {
          refuse("holds " + std::to_string(locked.revision) + " changes, fewer than the " +
                 std::to_string(mirror.revision()) +
                 " that this desk has taken in: it is not the store the desk was using");
        }
        Update update;
        update.position = locked.position;
        update.revision = locked.revision;
        for (int i = 0; i < answers[3].rows(); ++i) {
          update.changes.push_back(read_change(answers[3], i));
        }
        mirror.take_in(update);
        guessing_ = update.revision == seen_revision_ && update.position == seen_position_;
        seen_revision_ = update.revision;
        seen_position_ = update.position;
        for (std::size_t i = own; i < answers.size(); ++i) {
          locked.read.push_back(std::move(answers[i]));
        }
        // The second: the writes and the commit.
        Batch second;
        made = body(locked, second);
        check_position(made.position);
        put_position(second, made.position);
        finish(second);
        commit_sent = true;
        written = pipeline(second);
      }
      if (std::string_view(PQcmdStatus(const_cast<PGresult*>(written.back().get()))) != "COMMIT") {
        refuse("could not be written: the server rolled the transaction back");
      }
      if (records && written[history_at].rows() == 1) {
        made.change.time = RowReader(written[history_at].get(), 0).integer(0, INT64_MIN, INT64_MAX);
      }
    } catch (const Lost& lost) {
      if (!commit_sent) {
        // Nothing was committed: the whole change is made again on a new connection.
        if (attempt == kAttempts) {
          refuse("cannot be used: the connection to its server was lost again: " + lost.message);
        }
        reconnect();
        continue;
      }
      try {
        reconnect();
      } catch (const StoreError& error) {
        throw StoreError(std::string(error.what()) +
                         "; a change was being committed, and whether it was is not known: see "
                         "the history before making it again");
      }
      // The commit was sent and its answer lost. Once the lost session's transaction has ended,
      // which the registry row's lock waits for, the history tells how.
      bool committed = false;
      try {
        exec("BEGIN ISOLATION LEVEL READ COMMITTED");
        run("lock_position", kLockPosition, Params());
        const Result row = run("locked_state", kLockedState, Params());
        if (records) {
          committed = run("find_token", kFindToken, Params().bytes(token)).rows() == 1;
        } else {
          const Position now = read_position(row, 0, 0);
          committed =
              now.data_file == made.position.data_file && now.version == made.position.version;
        }
        rollback();
      } catch (const Lost& again) {
        refuse(
            "lost the connection to its server while a change was committed, and again "
            "while looking whether it was: " +
            again.message + "; see the history before making the change again");
      } catch (const SqlFailure& failure) {
        rollback();
        refuse(
            "lost the connection to its server while a change was committed, and cannot "
            "tell whether it was: " +
            failure.message + "; see the history before making the change again");
      }
      if (!committed) {
        if (made_again) {
          throw ChangeRefused("the change was not made: the connection to the server " +
                              shown_name_ + " was lost twice while it was committed");
        }
        notice("the change was not committed before the connection was lost; it is made again");
        made_again = true;
        continue;
      }
      notice(records ? "the change was committed before the connection was lost: " +
                           describe(made.change)
                     : std::string("the move of the data file was committed before the "
                                   "connection was lost"));
    } catch (const SqlFailure& failure) {
      rollback();
      // A serialization failure or a deadlock ends the transaction before anything is
      // reported, so it can be run again whole.
      if ((failure.state == "40001" || failure.state == "40P01") && attempt < kAttempts) {
        continue;
      }
      if (failure.state == "55P03") {
        throw StoreBusy(busy);
      }
      refuse("could not be written: " + failure.message);
    } catch (...) {
      rollback();
      throw;
    }
    if (records) {
      seen_revision_ = made.change.number;
    }
    seen_position_ = made.position;
    // The data file is this desk's own, written once the change is durable.
    mirror.write(records ? &made.change : nullptr, made.position);
    return made;
  }
}

Change PgStore::add_client(const Sportsman& record, Mirror& mirror) {
  check_filled();
  check_record(1, record);
  const Made made = transact(mirror, true, true, {}, [&](const Locked& locked, Batch& writes) {
    Made add;
    add.change.number = locked.revision + 1;
    add.change.kind = ChangeKind::kAdd;
    add.change.id = locked.position.next_id;
    add.change.after = record;
    put(writes, add.change.id, record);
    add.position = mirror.position_after(add.change, locked.position);
    return add;
  });
  return made.change;
}

// What a replace or a delete of the client `id` reads in its first round trip: the latest change
// of the client after the mirror's revision, and the client's row, held.
PgStore::Batch PgStore::shown_reads(int id, std::int64_t shown) {
  Batch reads;
  reads.push_back({"latest_of", kLatestOf, Params().int4(id).int8(shown)});
  reads.push_back({"lock_client", kLockClient, Params().int4(id)});
  return reads;
}

Sportsman PgStore::check_shown(int id, const Sportsman& before, const Result& latest,
                               const Result& current) {
  // Refused when another desk changed the client after the desk showed it.
  if (latest.rows() > 0) {
    throw ChangeRefused(changed_elsewhere(read_change(latest, 0)));
  }
  std::optional<Sportsman> record = client(current, id);
  if (!record || !same_record(*record, before)) {
    if (const std::optional<Change> last = latest_change_of(id, 0)) {
      throw ChangeRefused(changed_elsewhere(*last));
    }
    throw ChangeRefused("the store " + shown_name_ + " has no client " + std::to_string(id) +
                        " as this desk showed it");
  }
  return std::move(*record);
}

Change PgStore::replace_client(int id, const Sportsman& before, const Sportsman& after,
                               Mirror& mirror) {
  return change_shown(id, before, after, mirror);
}

Change PgStore::delete_client(int id, const Sportsman& before, Mirror& mirror) {
  return change_shown(id, before, std::nullopt, mirror);
}

Change PgStore::change_shown(int id, const Sportsman& before, const std::optional<Sportsman>& after,
                             Mirror& mirror) {
  check_filled();
  check_record(id, after);
  const Made made =
      transact(mirror, true, false, shown_reads(id, mirror.revision()),
               [&](const Locked& locked, Batch& writes) {
                 Made change;
                 change.change.number = locked.revision + 1;
                 change.change.kind = after ? ChangeKind::kReplace : ChangeKind::kDelete;
                 change.change.id = id;
                 change.change.before = check_shown(id, before, locked.read[0], locked.read[1]);
                 change.change.after = after;
                 if (after) {
                   update(writes, id, *after);
                 } else {
                   drop(writes, id);
                 }
                 change.position = mirror.position_after(change.change, locked.position);
                 return change;
               });
  return made.change;
}

Change PgStore::undo(const Change& change, Mirror& mirror) {
  check_filled();
  check_record(change.id, std::nullopt);
  // The next undo's change and its client's row, held.
  Batch reads;
  reads.push_back({"next_undo", kGetNextUndo, Params()});
  reads.push_back({"lock_undo_client", kLockUndoClient, Params()});
  const Made made =
      transact(mirror, true, false, std::move(reads), [&](const Locked& locked, Batch& writes) {
        // The stored change is taken back, not the caller's copy of it.
        const std::optional<Change> latest =
            locked.read[0].rows() > 0 ? std::optional<Change>(read_change(locked.read[0], 0))
                                      : std::nullopt;
        if (!latest || latest->number != change.number) {
          const Result later = run("latest_after", kLatestAfter, Params().int8(locked.shown));
          throw ChangeRefused("cannot undo change " + std::to_string(change.number) + ": " +
                              (later.rows() > 0
                                   ? changed_elsewhere(read_change(later, 0))
                                   : std::string("it is no longer the latest change")));
        }
        const bool present = locked.read[1].rows() == 1;
        const auto missing = [&](const char* what) {
          return ChangeRefused("the store " + shown_name_ + " has no client " +
                               std::to_string(latest->id) + " to " + what);
        };
        Made undo;
        undo.change.number = locked.revision + 1;
        undo.change.kind = ChangeKind::kUndo;
        undo.change.id = latest->id;
        undo.change.undoes = latest->number;
        switch (latest->kind) {
        case ChangeKind::kAdd:
          if (!present) {
            throw missing("delete");
          }
          drop(writes, latest->id);
          undo.change.before = latest->after;
          break;
        case ChangeKind::kReplace:
          if (!present) {
            throw missing("change");
          }
          update(writes, latest->id, *latest->before);
          undo.change.before = latest->after;
          undo.change.after = latest->before;
          break;
        case ChangeKind::kDelete:
          put(writes, latest->id, *latest->before);
          undo.change.after = latest->before;
          break;
        case ChangeKind::kUndo:
          throw ChangeRefused("cannot undo an undo");
        }
        undo.position = mirror.position_after(undo.change, locked.position);
        return undo;
      });
  return made.change;
}

void PgStore::move_data_file(const Position& from, const Position& to, Mirror& mirror) {
  check_filled();
  transact(mirror, false, false, {}, [&](const Locked& locked, Batch&) {
    if (locked.position.data_file != from.data_file || locked.position.version != from.version) {
      throw ChangeRefused("the data file was not moved: another desk moved it to " +
                          termtext::escape(locked.position.data_file) + " meanwhile");
    }
    Made move;
    move.change.number = locked.revision;
    move.position = to;
    // The next id is the store's: another desk may have added clients since.
    move.position.next_id = locked.position.next_id;
    return move;
  });
}

template <class Body>
auto PgStore::account_change(std::string_view name, Body body) {
  check_filled();
  // Each statement commits on its own, apart from the registry: no registry row, no history
  // row, no notification. Setting a hash and removing an account give the same end when run
  // again, so a lost connection is made again and the statement run again (what it returns
  // may then be that of the second run).
  return with_connection([&] {
    try {
      return body();
    } catch (const SqlFailure& failure) {
      refuse("could not change the account " + termtext::escape(name) + ": " + failure.message);
    }
  });
}

std::vector<std::string> PgStore::account_names() {
  if (empty_) {
    return {};
  }
  return with_connection([&] {
    const Result names = run("get_account_names", kGetAccountNames, Params());
    std::vector<std::string> read;
    for (int i = 0; i < names.rows(); ++i) {
      read.push_back(names.text(i, 0));
    }
    return read;
  });
}

std::optional<std::string> PgStore::account_hash(std::string_view name) {
  if (empty_) {
    return std::nullopt;
  }
  return with_connection([&]() -> std::optional<std::string> {
    try {
      const Result hash = run("get_account", kGetAccount, Params().bytes(name, kText));
      if (hash.rows() == 0) {
        return std::nullopt;
      }
      return hash.text(0, 0);
    } catch (const SqlFailure& failure) {
      if (is_untextable(failure.state)) {
        return std::nullopt;
      }
      throw;
    }
  });
}

bool PgStore::set_account(std::string_view name, std::string_view hash) {
  return account_change(name, [&] {
    const Result made =
        run("set_account", kSetAccount, Params().bytes(name, kText).bytes(hash, kText));
    // A boolean in binary form is one byte.
    return made.rows() == 1 && PQgetlength(made.get(), 0, 0) == 1 &&
           PQgetvalue(made.get(), 0, 0)[0] != 0;
  });
}

bool PgStore::remove_account(std::string_view name) {
  return account_change(name, [&] {
    try {
      return run("drop_account", kDropAccount, Params().bytes(name, kText)).rows() == 1;
    } catch (const SqlFailure& failure) {
      // A name that the database cannot hold is no account's.
      if (is_untextable(failure.state)) {
        return false;
      }
      throw;
    }
  });
}

}  // namespace club
