// The PostgreSQL store's schema: the statements that make it, the catalogue that open() checks
// it against (what each schema version has, and nothing else), its making and its upgrade.
#include <termtext/Escape.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "desk/pg/Connection.h"
#include "desk/pg/PgStore.h"
#include "desk/pg/Statements.h"

namespace club {
namespace {

using pg::Lost;
using pg::Result;
using pg::SqlFailure;

// The author of each change (schema 5), as an upgrade adds it to the history.
constexpr const char* kAuthorColumns =
    "ALTER TABLE history"
    " ADD COLUMN author_kind text CHECK (author_kind IN ('console', 'account', 'web')),"
    " ADD COLUMN author bytea, ADD COLUMN author_host bytea";

// The web desk's accounts (schema 4): a name and the hash of its password.
constexpr const char* kAccountsTable =
    "CREATE TABLE accounts ("
    " name text PRIMARY KEY,"
    " hash text NOT NULL)";

// What the web desk keeps of its logins (schema 6): one secret, the sessions of logged-in users
// and the login throttle's counts, each under a key that the web desk makes (a hash).
constexpr const char* kWebLoginsTables[] = {
    "CREATE TABLE web_secret ("
    " id integer PRIMARY KEY CHECK (id = 1),"
    " secret bytea NOT NULL)",
    "CREATE TABLE web_sessions ("
    " key text PRIMARY KEY,"
    " account text NOT NULL,"
    " csrf_token text NOT NULL,"
    " stamp text NOT NULL,"
    " started bigint NOT NULL,"
    " expires bigint NOT NULL)",
    "CREATE TABLE login_counts ("
    " key text PRIMARY KEY,"
    " failures integer NOT NULL,"
    " last_failure bigint NOT NULL)",
};

// Finds a client's changes after a revision without reading the rest of the history (schema 7).
constexpr const char* kHistoryClientIndex = "CREATE INDEX history_client ON history (id, number)";

// The statements that make the schema, in order (and then kWebLoginsTables).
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
    // desk's, to learn after a lost connection whether its commit went through; the author
    // (schema 5) is NULL for a change made before authors were kept.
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
    " token bytea CHECK (length(token) = 16),"
    " author_kind text CHECK (author_kind IN ('console', 'account', 'web')),"
    " author bytea,"
    " author_host bytea)",
    "CREATE INDEX history_undoes ON history (undoes)",
    "CREATE UNIQUE INDEX history_token ON history (token)",
    kHistoryClientIndex,
    kAccountsTable,
};

struct Column {
  const char* name;
  const char* type;  // as format_type() names it
  bool not_null;
  int since = 3;  // the first schema version that has it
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
#define CLUB_PG_RECORD_CATALOGUE(p, n)                                                          \
  {p "client", "bytea", n}, {p "sport_code", "integer", n}, {p "sport", "bytea", n},       \
  {p "coach", "bytea", n}, {p "duration", "integer", n}, {p "start_year", "integer", n},   \
  {p "start_month", "integer", n}, {p "start_day", "integer", n}, {p "price", "real", false}, \
  {p "price_bits", "bigint", n}
// clang-format on
constexpr Column kClientsColumns[] = {{"id", "integer", true}, CLUB_PG_RECORD_CATALOGUE("", true)};
constexpr Column kHistoryColumns[] = {
    {"number", "bigint", true},
    {"time", "bigint", true},
    {"kind", "text", true},
    {"id", "integer", true},
    CLUB_PG_RECORD_CATALOGUE("before_", false),
    CLUB_PG_RECORD_CATALOGUE("after_", false),
    {"undoes", "bigint", false},
    {"token", "bytea", false},
    {"author_kind", "text", false, 5},
    {"author", "bytea", false, 5},
    {"author_host", "bytea", false, 5},
};
constexpr Column kAccountsColumns[] = {
    {"name", "text", true},
    {"hash", "text", true},
};
constexpr Column kWebSecretColumns[] = {
    {"id", "integer", true},
    {"secret", "bytea", true},
};
constexpr Column kWebSessionsColumns[] = {
    {"key", "text", true},   {"account", "text", true},   {"csrf_token", "text", true},
    {"stamp", "text", true}, {"started", "bigint", true}, {"expires", "bigint", true},
};
constexpr Column kLoginCountsColumns[] = {
    {"key", "text", true},
    {"failures", "integer", true},
    {"last_failure", "bigint", true},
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
    {"web_secret", kWebSecretColumns, std::size(kWebSecretColumns), 6},
    {"web_sessions", kWebSessionsColumns, std::size(kWebSessionsColumns), 6},
    {"login_counts", kLoginCountsColumns, std::size(kLoginCountsColumns), 6},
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
    {"history_client", "CREATE INDEX history_client ON history USING btree (id, number)", 7},
    {"accounts_pkey", "CREATE UNIQUE INDEX accounts_pkey ON accounts USING btree (name)", 4},
    {"web_secret_pkey", "CREATE UNIQUE INDEX web_secret_pkey ON web_secret USING btree (id)", 6},
    {"web_sessions_pkey", "CREATE UNIQUE INDEX web_sessions_pkey ON web_sessions USING btree (key)",
     6},
    {"login_counts_pkey", "CREATE UNIQUE INDEX login_counts_pkey ON login_counts USING btree (key)",
     6},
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

// The statement that takes the lock under which desks make or upgrade the store, one at a time,
// until their transaction ends.
std::string creation_lock() {
  return "SELECT pg_advisory_xact_lock(" + std::to_string(kApplicationId) +
         ", hashtext(current_schema()))";
}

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

// The words of a refusal of a schema that lacks, or holds wrongly, what club makes.
std::string not_club(const std::string& what) {
  return "does not have the tables of a club store: " + what;
}

}  // namespace

void PgStore::check_schema() {
  if (conn_->exec("SELECT current_schema() IS NOT NULL").text(0, 0) != "t") {
    refuse(
        "has no schema to keep the store in: no schema that its search_path names exists "
        "(make it, or name another with options=-csearch_path=NAME)");
  }
  // One snapshot for every look: an upgrade that another desk commits meanwhile would otherwise
  // show the old schema's tables beside the new schema's version.
  read_transaction([&] {
    const Result relations = conn_->exec(kRelations);
    empty_ = relations.rows() == 0;
    if (empty_) {
      return;
    }
    schema_ = kSchemaVersion;
    // The identity comes first: a newer schema may hold tables that this club does not know.
    for (int i = 0; i < relations.rows(); ++i) {
      if (relations.text(i, 0) == "club_store" && relations.text(i, 1) == "r") {
        schema_ = read_identity();
      }
    }
    check_relations(relations);
    check_columns();
    check_indexes();
  });
}

int PgStore::read_identity() {
  const Result identity = conn_->exec(
      "SELECT application_id::text, schema_version::text FROM club_store "
      "WHERE (SELECT count(*) FROM club_store) = 1");
  if (identity.rows() != 1 || identity.text(0, 0) != std::to_string(kApplicationId)) {
    refuse("is not a club store: its table club_store is another program's");
  }
  const std::string version_text = identity.text(0, 1);
  const long version = std::strtol(version_text.c_str(), nullptr, 10);
  if (version > kSchemaVersion) {
    refuse("has schema version " + version_text + ", newer than the " +
           std::to_string(kSchemaVersion) + " that this version reads; use a newer version");
  }
  if (version < kFirstSchema) {
    refuse("has schema version " + version_text + ", which no club store has on PostgreSQL");
  }
  return static_cast<int>(version);
}

void PgStore::check_relations(const Result& relations) {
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
      refuse("holds the " + kind + " " + termtext::escape(name) +
             ", which a club store does not have");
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
      refuse(not_club(std::string("it has no table ") + table->name));
    }
  }
  for (const Index* index : indexes) {
    if (lacks(index->name)) {
      refuse(not_club(std::string("it has no index ") + index->name));
    }
  }
}

void PgStore::check_columns() {
  const Result columns = conn_->exec(kColumns);
  for (const Table* table : of_schema(kTables, schema_)) {
    const std::string in_table = std::string("its table ") + table->name;
    // The table's columns of this schema version: later ones are added at its end.
    std::size_t count = 0;
    while (count < table->count && table->columns[count].since <= schema_) {
      ++count;
    }
    std::size_t next = 0;
    for (int i = 0; i < columns.rows(); ++i) {
      if (columns.text(i, 0) != table->name) {
        continue;
      }
      const std::string column = columns.text(i, 1), type = columns.text(i, 2);
      if (next == count) {
        refuse(not_club(in_table + " has the column " + termtext::escape(column) +
                        ", which a club store does not have"));
      }
      const Column& expected = table->columns[next++];
      if (column != expected.name || type != expected.type ||
          (columns.text(i, 3) == "true") != expected.not_null) {
        refuse(not_club(in_table + " has the column " + termtext::escape(column) + " " +
                        termtext::escape(type) + " where a club store has " + expected.name + " " +
                        expected.type + (expected.not_null ? " NOT NULL" : "")));
      }
    }
    if (next != count) {
      refuse(not_club(in_table + " has no column " + table->columns[next].name));
    }
  }
}

void PgStore::check_indexes() {
  const Result definitions = conn_->exec(kIndexDefinitions);
  const std::vector<const Index*> indexes = of_schema(kIndexes, schema_);
  for (int i = 0; i < definitions.rows(); ++i) {
    const std::string name = definitions.text(i, 0);
    for (const Index* index : indexes) {
      if (name == index->name && definitions.text(i, 1) != index->definition) {
        refuse(not_club(std::string("its index ") + index->name + " is not a club store's"));
      }
    }
  }
}

void PgStore::take_made(const Accept& accept) {
  Contents contents;
  read_transaction([&] { contents = read_contents(); });
  if (accept) {
    accept(contents);
  }
  // Only a store that `accept` took is upgraded.
  if (schema_ < kSchemaVersion) {
    upgrade();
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
    conn_->exec("BEGIN");
    try {
      // Desks that find the schema empty at once make the store one after the other; the
      // later ones find it made.
      conn_->exec(creation_lock().c_str());
      if (conn_->exec(kRelations).rows() != 0) {
        conn_->rollback();
        check_schema();
        if (empty_) {
          refuse("cannot be created: its schema changed meanwhile");
        }
        take_made(accept);
        return false;
      }
      fill(filled);
      if (conn_->exec("COMMIT").command() != "COMMIT") {
        refuse("could not be created: the server rolled the transaction back");
      }
    } catch (...) {
      conn_->rollback();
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

void PgStore::fill(const Contents& contents) {
  for (const char* sql : kSchema) {
    conn_->exec(sql);
  }
  for (const char* sql : kWebLoginsTables) {
    conn_->exec(sql);
  }
  conn_->exec(("INSERT INTO club_store (id, application_id, schema_version) VALUES (1, " +
               std::to_string(kApplicationId) + ", " + std::to_string(kSchemaVersion) + ")")
                  .c_str());
  const Position& position = contents.position;
  conn_->run("put_position", pg::kPutPosition,
             pg::Params().bytes(position.data_file).int4(position.version).int4(position.next_id));
  for (const auto& [id, record] : contents.clients) {
    conn_->run("put_client", pg::kPutClient, pg::Params().int4(id).record(&record));
  }
}

void PgStore::upgrade() {
  const std::string failure_words =
      "could not be upgraded to schema version " + std::to_string(kSchemaVersion);
  try {
    conn_->exec("BEGIN");
    try {
      // Under the lock that create() takes: of desks that open an old store at once, the first
      // upgrades it and the others find it done.
      conn_->exec(creation_lock().c_str());
      // Each schema adds to the one before it: 4 the accounts, 5 the authors of the changes, 6
      // the web desk's logins, 7 the history's index by client.
      const Result identity = conn_->exec("SELECT schema_version FROM club_store");
      const int found = identity.rows() == 1 ? std::atoi(identity.text(0, 0).c_str()) : 0;
      if (found >= kFirstSchema && found < kSchemaVersion) {
        if (found == 3) {
          conn_->exec(kAccountsTable);
        }
        if (found <= 4) {
          conn_->exec(kAuthorColumns);
        }
        if (found <= 5) {
          for (const char* sql : kWebLoginsTables) {
            conn_->exec(sql);
          }
        }
        conn_->exec(kHistoryClientIndex);
        conn_->exec(
            ("UPDATE club_store SET schema_version = " + std::to_string(kSchemaVersion)).c_str());
      }
      if (conn_->exec("COMMIT").command() != "COMMIT") {
        refuse(failure_words + ": the server rolled the transaction back");
      }
    } catch (...) {
      conn_->rollback();
      throw;
    }
  } catch (const Lost& lost) {
    refuse(failure_words + ": the connection to its server was lost: " + lost.message);
  } catch (const SqlFailure& failure) {
    refuse(failure_words + ": " + failure.message);
  }
  check_schema();
  if (schema_ != kSchemaVersion) {
    refuse(failure_words);
  }
}

}  // namespace club
