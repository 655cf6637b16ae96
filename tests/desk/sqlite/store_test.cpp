// The SQLite store of club, on in-memory databases and temporary files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "club/account_steps.h"
#include "club/test_mirror.h"
#include "desk/Changes.h"
#include "desk/StoreSchema.h"
#include "desk/sqlite/Sql.h"
#include "desk/sqlite/SqliteStore.h"
#include "support/files.h"
#include "support/work_dir.h"

namespace {

using club::Change;
using club::ChangeKind;
using club::ChangeRefused;
using club::Contents;
using club::Position;
using club::SqliteStore;
using club::StoreError;
using test_support::AccountStep;
using test_support::DirEntries;
using test_support::ReadFile;
using test_support::run_account_steps;
using test_support::ScratchDir;
using test_support::TestMirror;
using test_support::WriteFile;

Sportsman make(const std::string& client, const std::string& sport, float price, int year = 2021) {
  std::tm start{};
  start.tm_year = year;
  start.tm_mon = 11;
  start.tm_mday = 5;
  return Sportsman(client, -7, sport, "Lee", INT_MIN, &start, 0, price);
}

// Texts of any bytes up to the longest, SQL in a text, and prices that a REAL would not keep
// exactly.
std::map<int, Sportsman> awkward_clients() {
  return {
      {1, make(std::string("nul\0in the middle", 18), "", -0.0F)},
      {3, make("Мельниченко", "cross-country-skiing", std::bit_cast<float>(0x7fc00001U))},
      {4, make("'); DROP TABLE clients; --", std::string(club::kStoreTextMax, 'x'),
               std::numeric_limits<float>::infinity())},
      {2, make("\x1b[2J\x7f\xff", "yoga", std::numeric_limits<float>::denorm_min(), INT_MAX)},
      {INT_MAX, make("", "judo", FLT_MAX)},
  };
}

void expect_record(const Sportsman& got, const Sportsman& want) {
  EXPECT_EQ(got.client, want.client);
  EXPECT_EQ(got.sport_code, want.sport_code);
  EXPECT_EQ(got.sport, want.sport);
  EXPECT_EQ(got.coach, want.coach);
  EXPECT_EQ(got.duration, want.duration);
  EXPECT_EQ(got.start.tm_year, want.start.tm_year);
  EXPECT_EQ(got.start.tm_mon, want.start.tm_mon);
  EXPECT_EQ(got.start.tm_mday, want.start.tm_mday);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got.price), std::bit_cast<std::uint32_t>(want.price));
}

void expect_record(const std::optional<Sportsman>& got, const std::optional<Sportsman>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (got) {
    expect_record(*got, *want);
  }
}

void expect_same(const std::map<int, Sportsman>& got, const std::map<int, Sportsman>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (auto g = got.begin(), w = want.begin(); g != got.end(); ++g, ++w) {
    SCOPED_TRACE(w->first);
    EXPECT_EQ(g->first, w->first);
    expect_record(g->second, w->second);
  }
}

// A change as the history should hold it; its number and time are not compared.
struct Expected {
  ChangeKind kind;
  int id;
  std::optional<Sportsman> before;
  std::optional<Sportsman> after;
  std::int64_t undoes = 0;
};

void expect_history(const std::vector<Change>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].undoes, want[i].undoes);
    expect_record(got[i].before, want[i].before);
    expect_record(got[i].after, want[i].after);
    if (i > 0) {
      EXPECT_EQ(got[i].number, got[i - 1].number - 1);
    }
  }
}

void expect_position(const Position& got, const Position& want) {
  EXPECT_EQ(got.data_file, want.data_file);
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.next_id, want.next_id);
}

TEST(SqliteStore, KeepsEveryByteAndEveryPriceBit) {
  const Position position{"team7", 7, INT_MAX};
  auto store = SqliteStore::create(":memory:", Contents{awkward_clients(), position});
  const Contents loaded = store->load();
  expect_same(loaded.clients, awkward_clients());
  expect_position(loaded.position, position);
}

const Sportsman kBrown = make("Brown", "swimming", 2.5F);
const Sportsman kSmith = make("Smith", "run", 3.0F);
const Sportsman kGreen = make(std::string("Gr\0e\xffn", 6), "judo", -0.0F);

// Each change is kept with the position and a row of the history, newest first, with the
// records before and after it byte for byte.
TEST(SqliteStore, ChangesTheClientsThePositionAndTheHistory) {
  auto store = SqliteStore::create(":memory:", Contents{{}, {"team1", 1, 1}});
  TestMirror mirror(store->load());
  EXPECT_TRUE(store->history(10).empty());
  EXPECT_FALSE(store->next_undo());
  EXPECT_EQ(store->add_client(kBrown, mirror).id, 1);
  EXPECT_EQ(store->add_client(kSmith, mirror).id, 2);
  const Change replaced = store->replace_client(1, kBrown, kGreen, mirror);
  EXPECT_EQ(replaced.number, 3);
  store->delete_client(2, kSmith, mirror);
  const Contents loaded = store->load();
  expect_same(loaded.clients, {{1, kGreen}});
  expect_position(loaded.position, {"team3", 3, 3});
  EXPECT_EQ(loaded.revision, 4);
  // Each change wrote the mirror once, at the position it committed.
  EXPECT_EQ(mirror.writes, 4);
  EXPECT_EQ(mirror.position, loaded.position);
  expect_same(mirror.clients, loaded.clients);
  EXPECT_TRUE(mirror.taken_in.empty());
  const std::vector<Change> history = store->history(10);
  expect_history(history, {{ChangeKind::kDelete, 2, kSmith, std::nullopt},
                           {ChangeKind::kReplace, 1, kBrown, kGreen},
                           {ChangeKind::kAdd, 2, std::nullopt, kSmith},
                           {ChangeKind::kAdd, 1, std::nullopt, kBrown}});
  EXPECT_EQ(history.back().number, 1);
  EXPECT_GT(history.front().time, 1'700'000'000);
  expect_history(store->history(2), {{ChangeKind::kDelete, 2, kSmith, std::nullopt},
                                     {ChangeKind::kReplace, 1, kBrown, kGreen}});
  EXPECT_TRUE(store->history(0).empty());
}

// A change the store could not load again, or one that contradicts it, is refused before
// anything is written.
TEST(SqliteStore, RefusesChangesItCouldNotKeep) {
  auto store = SqliteStore::create(":memory:", Contents{{{1, kBrown}}, {"team1", 1, 2}});
  TestMirror mirror(store->load());
  const std::string too_long(club::kStoreTextMax + 1, 'x');
  EXPECT_THROW(store->add_client(make(too_long, "run", 1.0F), mirror), StoreError);
  EXPECT_THROW(store->replace_client(1, kBrown, make("a", too_long, 1.0F), mirror), StoreError);
  EXPECT_THROW(store->replace_client(0, kBrown, kSmith, mirror), StoreError);
  EXPECT_THROW(SqliteStore::create(":memory:", Contents{{{-1, kBrown}}, {"team1", 1, 2}}),
               StoreError);
  // A client that the store does not hold as the desk showed it.
  const std::pair<std::function<void()>, const char*> refused[] = {
      {[&] { store->replace_client(2, kBrown, kSmith, mirror); },
       "the store :memory: has no client 2"},
      {[&] { store->delete_client(2, kBrown, mirror); }, "the store :memory: has no client 2"},
      {[&] { store->delete_client(1, kSmith, mirror); },
       "the store :memory: holds another record of client 1"}};
  for (const auto& [change, message] : refused) {
    try {
      change();
      ADD_FAILURE() << "made " << message;
    } catch (const ChangeRefused& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
  // A store that gave its last id: the next one would not fit.
  auto full = SqliteStore::create(":memory:", Contents{{}, {"team1", 1, INT_MAX}});
  TestMirror full_mirror(full->load());
  try {
    full->add_client(kSmith, full_mirror);
    ADD_FAILURE() << "added past the last id";
  } catch (const ChangeRefused& error) {
    EXPECT_STREQ(error.what(), "no id is left for a new client (ids end at 2147483646)");
  }
  EXPECT_TRUE(full->load().clients.empty());
  expect_same(store->load().clients, {{1, kBrown}});
  EXPECT_TRUE(store->history(10).empty());
  EXPECT_EQ(mirror.writes, 0);
}

// Each kind of change taken back, newest first; undos are not taken back, and a change is
// offered again only once the later ones have been taken back.
TEST(SqliteStore, UndoTakesBackEachKindOfChange) {
  auto store = SqliteStore::create(":memory:", Contents{{}, {"desk", 0, 1}});
  TestMirror mirror(store->load());
  store->add_client(kBrown, mirror);
  store->add_client(kSmith, mirror);
  store->replace_client(1, kBrown, kGreen, mirror);
  store->delete_client(2, kSmith, mirror);

  std::optional<Change> next = store->next_undo();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, ChangeKind::kDelete);
  const Change undone = store->undo(*next, mirror);
  EXPECT_EQ(undone.kind, ChangeKind::kUndo);
  EXPECT_EQ(undone.undoes, next->number);
  expect_same(store->load().clients, {{1, kGreen}, {2, kSmith}});
  expect_same(mirror.clients, {{1, kGreen}, {2, kSmith}});

  next = store->next_undo();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, ChangeKind::kReplace);
  store->undo(*next, mirror);
  expect_same(store->load().clients, {{1, kBrown}, {2, kSmith}});

  // A change made after undos is the next one taken back.
  EXPECT_EQ(store->add_client(kGreen, mirror).id, 3);
  next = store->next_undo();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, 3);
  store->undo(*next, mirror);
  expect_same(store->load().clients, {{1, kBrown}, {2, kSmith}});

  next = store->next_undo();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->number, 2);
  store->undo(*next, mirror);
  expect_same(store->load().clients, {{1, kBrown}});
  // An undo gives no id back.
  expect_position(store->load().position, {"desk", 0, 4});

  const std::vector<Change> history = store->history(100);
  expect_history(history, {{ChangeKind::kUndo, 2, kSmith, std::nullopt, 2},
                           {ChangeKind::kUndo, 3, kGreen, std::nullopt, 7},
                           {ChangeKind::kAdd, 3, std::nullopt, kGreen},
                           {ChangeKind::kUndo, 1, kGreen, kBrown, 3},
                           {ChangeKind::kUndo, 2, std::nullopt, kSmith, 4},
                           {ChangeKind::kDelete, 2, kSmith, std::nullopt},
                           {ChangeKind::kReplace, 1, kBrown, kGreen},
                           {ChangeKind::kAdd, 2, std::nullopt, kSmith},
                           {ChangeKind::kAdd, 1, std::nullopt, kBrown}});

  next = store->next_undo();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->number, 1);
  store->undo(*next, mirror);
  EXPECT_TRUE(store->load().clients.empty());
  EXPECT_TRUE(mirror.clients.empty());
  EXPECT_FALSE(store->next_undo());
}

// An undo of a change that is no longer the latest of its client (another desk took it back,
// or changed the client after it) is refused, says what came after it and changes nothing.
TEST(SqliteStore, UndoOfAChangeNoLongerLatestIsRefused) {
  auto store = SqliteStore::create(":memory:", Contents{{}, {"desk", 0, 1}});
  TestMirror mirror(store->load());
  store->add_client(kBrown, mirror);
  const Change first = *store->next_undo();
  const Change second = store->replace_client(1, kBrown, kSmith, mirror);
  try {
    store->undo(first, mirror);
    ADD_FAILURE() << "took back a change that is not the latest";
  } catch (const ChangeRefused& error) {
    EXPECT_EQ(error.what(),
              "change 1 is no longer the latest change to undo: another desk edited client 1 "
              "(Smith) at " +
                  club::local_time(second.time) + " (change 2)");
  }
  store->undo(*store->next_undo(), mirror);
  EXPECT_THROW(store->undo(*store->history(1).begin(), mirror), ChangeRefused);
  expect_same(store->load().clients, {{1, kBrown}});
  EXPECT_EQ(store->history(10).size(), 3U);
  EXPECT_EQ(mirror.writes, 3);
}

// An undo of an undo is refused as a change, which the desk survives: nothing is written, and the
// store goes on taking changes and undos.
TEST(SqliteStore, UndoOfAnUndoIsRefusedAndTheDeskGoesOn) {
  auto store = SqliteStore::create(":memory:", Contents{{}, {"desk", 0, 1}});
  TestMirror mirror(store->load());
  store->add_client(kBrown, mirror);
  store->add_client(kSmith, mirror);
  const Change undone = store->undo(*store->next_undo(), mirror);
  try {
    store->undo(undone, mirror);
    ADD_FAILURE() << "took back an undo";
  } catch (const StoreError& error) {
    ADD_FAILURE() << "ended the desk: " << error.what();
  } catch (const ChangeRefused& refused) {
    EXPECT_STREQ(refused.what(), "cannot undo an undo");
  }
  EXPECT_EQ(store->load().revision, 3);
  EXPECT_EQ(mirror.writes, 3);
  const std::optional<Change> next = store->next_undo();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->number, 1);
  store->undo(*next, mirror);
  EXPECT_EQ(store->add_client(kGreen, mirror).id, 3);
  expect_same(store->load().clients, {{3, kGreen}});
}

// The web desk's accounts, made, given a new hash and removed, with names and hashes kept byte
// for byte and the names sorted by their bytes. They are no change of the registry: no history,
// no revision, no position, no data file.
TEST(SqliteStore, KeepsAccountsApartFromTheRegistry) {
  auto store = SqliteStore::create(":memory:", Contents{{{1, kBrown}}, {"desk", 0, 2}});
  TestMirror mirror(store->load());
  const std::string nul_name("a\0b", 3);
  const AccountStep steps[] = {
      {true, "lee", "$argon2id$v=19$m=65536,t=2,p=1$one", true},
      {true, "lee", "$argon2id$v=19$m=65536,t=2,p=1$two", false},
      {true, "Kim", "h", true},
      {true, nul_name, std::string("\xff\0'); DROP TABLE accounts; --", 29), true},
      {true, "Мельник", "", true},
      {true, "", "empty name", true},
      {false, "LEE", "", false},
      {false, "lee", "", true},
      {false, "lee", "", false},
      {true, "lee", "three", true},
  };
  run_account_steps(*store, steps, {"LEE", "a"});
  EXPECT_EQ(store->account_names(),
            (std::vector<std::string>{"", "Kim", nul_name, "lee", "Мельник"}));
  const Contents loaded = store->load();
  expect_same(loaded.clients, {{1, kBrown}});
  expect_position(loaded.position, {"desk", 0, 2});
  EXPECT_EQ(loaded.revision, 0);
  EXPECT_TRUE(store->history(10).empty());
  EXPECT_EQ(mirror.writes, 0);
}

class SqliteStoreFile : public ::testing::Test {
 protected:
  std::string path() const { return (dir_.path() / "desk.db").string(); }
  ScratchDir dir_;
};

// A replace by the same record writes nothing: no row, no history, no revision, no position and
// no data file; it comes back as a replace numbered 0 of the record as it is.
TEST_F(SqliteStoreFile, ReplaceThatChangesNothingWritesNothing) {
  SqliteStore::create(path(), Contents{{{1, kBrown}}, {"team1", 1, 2}});
  auto store = SqliteStore::open(path());
  auto other = SqliteStore::open(path());
  TestMirror mirror(store->load());
  const Contents before = other->load();
  Sportsman same = kBrown;  // equal, not the very object shown
  const Change change = store->replace_client(1, kBrown, same, mirror);
  EXPECT_EQ(change.kind, ChangeKind::kReplace);
  EXPECT_EQ(change.number, 0);
  EXPECT_EQ(change.id, 1);
  expect_record(change.before, kBrown);
  expect_record(change.after, kBrown);
  EXPECT_EQ(mirror.writes, 0);
  // Another connection sees no commit at all.
  EXPECT_FALSE(other->wait_for_change(std::chrono::milliseconds(20)));
  const Contents after = other->load();
  EXPECT_EQ(after.revision, before.revision);
  expect_position(after.position, before.position);
  EXPECT_TRUE(store->history(10).empty());
  // A price that differs only in its bits is a change.
  same.price = -0.0F;
  Sportsman zero = kBrown;
  zero.price = 0.0F;
  store->replace_client(1, kBrown, zero, mirror);
  EXPECT_EQ(store->replace_client(1, zero, same, mirror).number, 2);
}

// A mirror that gives the position `next` after every change.
class PositionMirror : public TestMirror {
 public:
  using TestMirror::TestMirror;
  Position position_after(const Change&, const Position&) const override { return next; }
  Position next;
};

// A client's latest change after a revision is found through the history's index by client:
// a forged form's revision 0 reads no more of the history than a recent one.
TEST_F(SqliteStoreFile, TheLatestChangeOfAClientIsFoundByItsIndex) {
  SqliteStore::create(path(), Contents{{{1, kBrown}}, {"team1", 1, 2}});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  const std::string plan =
      std::string("EXPLAIN QUERY PLAN ") + club::sqlite_detail::kGetLatestAfter;
  ASSERT_EQ(sqlite3_prepare_v2(db, plan.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  std::string detail;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    detail += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  EXPECT_EQ(detail, "SEARCH history USING INDEX history_client (id=? AND number>?)");
}

// Every position that the store is given to write is checked: by a change's mirror, by a move,
// by a new store. A bad one is refused with the store's name, and nothing is written.
TEST_F(SqliteStoreFile, PositionsItCannotTakeAreRefused) {
  const Position bad[] = {
      {"", 1, 2},      {"a/b", 1, 2},  {std::string("a\0b", 3), 1, 2},
      {"team", -1, 2}, {"team", 1, 0}, {std::string(club::kStoreTextMax + 1, 't'), 1, 2}};
  const std::string refusal = "the store " + path() +
                              " cannot take the position: its data file name, version or next id "
                              "is not valid";
  const auto expect_refused = [&](const std::function<void()>& write) {
    try {
      write();
      ADD_FAILURE() << "took a bad position";
    } catch (const StoreError& error) {
      EXPECT_EQ(error.what(), refusal);
    }
  };
  SqliteStore::create(path(), Contents{{{1, kBrown}}, {"team1", 1, 2}});
  auto store = SqliteStore::open(path());
  PositionMirror mirror(store->load());
  for (const Position& position : bad) {
    SCOPED_TRACE(position.data_file.substr(0, 8) + " " + std::to_string(position.version) + " " +
                 std::to_string(position.next_id));
    mirror.next = position;
    expect_refused([&] { store->add_client(kSmith, mirror); });
    expect_refused([&] { store->replace_client(1, kBrown, kSmith, mirror); });
    if (position.next_id >= 1) {  // a move keeps the store's next id
      expect_refused([&] { store->move_data_file({"team1", 1, 2}, position, mirror); });
    }
    const std::string fresh = (dir_.path() / "fresh.db").string();
    EXPECT_THROW(SqliteStore::create(fresh, Contents{{}, position}), StoreError);
    EXPECT_FALSE(std::filesystem::exists(fresh));
  }
  const Contents loaded = store->load();
  expect_same(loaded.clients, {{1, kBrown}});
  expect_position(loaded.position, {"team1", 1, 2});
  EXPECT_EQ(loaded.revision, 0);
  EXPECT_EQ(mirror.writes, 0);
  EXPECT_EQ(DirEntries(dir_.path()).size(), 3U);  // the store, its log and its index
}

// Runs `statements` on the database `db` with a connection of its own, as another tool would.
void run_sql(const std::string& db, const std::string& statements) {
  sqlite3* connection = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &connection), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(connection, statements.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(connection);
}

struct RefusedStore {
  const char* name;
  const char* damage;  // SQL run on a store in the rollback journal's mode
  std::string message;
};

void PrintTo(const RefusedStore& row, std::ostream* os) { *os << row.name; }

class RefusedOpen : public SqliteStoreFile, public ::testing::WithParamInterface<RefusedStore> {};

// A store that is refused for what it holds is read, never written: not even switched to
// write-ahead logging, which rewrites bytes of its header. What SQLite says about it is escaped,
// since it can quote the damaged bytes.
TEST_P(RefusedOpen, LeavesTheFileAsItWasAndEscapesTheMessage) {
  SqliteStore::create(path(), Contents{{{1, make("Brown", "swimming", 2.5F)}}, {"desk", 0, 2}});
  run_sql(path(), std::string("PRAGMA journal_mode = DELETE; ") + GetParam().damage);
  const std::string before = ReadFile(path());
  try {
    SqliteStore::open(path());
    ADD_FAILURE() << "opened a refused store";
  } catch (const StoreError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    EXPECT_EQ(std::count_if(message.begin(), message.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
              0)
        << message;
  }
  EXPECT_EQ(ReadFile(path()), before);
  EXPECT_FALSE(std::filesystem::exists(path() + "-wal"));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, RefusedOpen,
    ::testing::Values(
        RefusedStore{"OtherTables", "ALTER TABLE clients DROP COLUMN coach",
                     "does not have the tables of a club store"},
        RefusedStore{"NoPosition", "DELETE FROM registry", "is damaged: it names no data file"},
        RefusedStore{"BadPosition", "UPDATE registry SET version = -1",
                     "is damaged: its data file name, version or next id is not valid"},
        RefusedStore{"ControlByteInSchema",
                     "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = "
                     "'CREATE TABLE clients (' || char(1) || ')' WHERE name = 'clients'",
                     "\\x01"},
        RefusedStore{"NoSchemaVersion", "PRAGMA user_version = 0",
                     "has no schema version; it is not a whole club store"},
        RefusedStore{"NewerSchema", "PRAGMA user_version = 99",
                     "has schema version 99, newer than the " +
                         std::to_string(club::kSchemaVersion) +
                         " that this version reads; use a newer version"},
        RefusedStore{"NoTokenIndex", "DROP INDEX history_token",
                     "does not have the tables of a club store: it has no index history_token"},
        RefusedStore{"TriggerDeletingOthers",
                     "CREATE TRIGGER t_del AFTER INSERT ON clients BEGIN"
                     " DELETE FROM clients WHERE id != new.id; END",
                     "holds the trigger t_del, which a club store does not have"},
        RefusedStore{"ViewWithTriggers",
                     "CREATE VIEW everyone AS SELECT * FROM clients;"
                     " CREATE TRIGGER v_ins INSTEAD OF INSERT ON everyone BEGIN"
                     " DELETE FROM clients; END",
                     "holds the view everyone, which a club store does not have"},
        RefusedStore{"VirtualClients",
                     "DROP TABLE clients; CREATE VIRTUAL TABLE clients USING fts5(client)",
                     "holds the virtual table clients, which a club store does not have"},
        RefusedStore{"ExtraTable", "CREATE TABLE notes (x)",
                     "holds the table notes, which a club store does not have"},
        RefusedStore{"ExtraIndex", "CREATE INDEX by_surname ON clients (client)",
                     "holds the index by_surname, which a club store does not have"},
        RefusedStore{"OtherHistory",
                     "DROP TABLE history; CREATE TABLE history (number INTEGER PRIMARY KEY)",
                     "its table history is not a club store's"},
        RefusedStore{"NoHistory", "DROP TABLE history",
                     "does not have the tables of a club store: it has no table history"},
        RefusedStore{"NoAccounts", "DROP TABLE accounts",
                     "does not have the tables of a club store: it has no table accounts"},
        RefusedStore{"OtherAccounts",
                     "DROP TABLE accounts; CREATE TABLE accounts (name TEXT PRIMARY KEY, hash TEXT"
                     " NOT NULL) WITHOUT ROWID",
                     "its table accounts is not a club store's"},
        RefusedStore{"LongSurname", "UPDATE clients SET client = randomblob(5000)",
                     "is damaged: client row 1 has a text longer than 4096 bytes"},
        RefusedStore{"NegativeId", "UPDATE clients SET id = -3",
                     "is damaged: client row -3 has an id below 1"},
        RefusedStore{"DurationBeyondInt", "UPDATE clients SET duration = 4294967341",
                     "is damaged: client row 1 has a number out of range"},
        RefusedStore{"PriceBitsBeyond32", "UPDATE clients SET price_bits = 4294967296",
                     "is damaged: client row 1 has a number out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SqliteStoreFile, ReopenedStoreHoldsWhatWasCommitted) {
  {
    auto made = SqliteStore::create(path(), Contents{awkward_clients(), {"desk", 0, 5}});
    TestMirror mirror(made->load());
    EXPECT_EQ(made->add_client(make("Brown", "swimming", 2.5F), mirror).id, 5);
  }
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_FALSE(std::filesystem::exists(path() + "-wal"));

  auto clients = awkward_clients();
  clients.emplace(5, make("Brown", "swimming", 2.5F));
  auto store = SqliteStore::open(path());
  const Contents loaded = store->load();
  expect_same(loaded.clients, clients);
  expect_position(loaded.position, {"desk", 0, 6});
  expect_history(store->history(5), {{ChangeKind::kAdd, 5, std::nullopt, clients.at(5)}});
}

// An accounts table whose keys a damaged page puts out of order lists a name that a lookup by
// it misses: the store is refused as damaged, not left with an account that cannot log in.
TEST_F(SqliteStoreFile, AccountsOutOfOrderAreRefused) {
  {
    auto made = SqliteStore::create(path(), Contents{{}, {"desk", 0, 1}});
    ASSERT_TRUE(made->set_account("lee", "one"));
    ASSERT_TRUE(made->set_account("leem", "two"));
  }
  std::string bytes = ReadFile(path());
  const std::size_t at = bytes.find("leem");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes.find("leem", at + 1), std::string::npos);
  bytes.replace(at, 4, "leaa");  // now after "lee" in the page, though below it
  WriteFile(path(), bytes);
  auto store = SqliteStore::open(path());
  try {
    store->account_names();
    ADD_FAILURE() << "listed the accounts of a damaged table";
  } catch (const StoreError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("is damaged: its accounts' names are out of order"), message.npos)
        << message;
  }
}

// The history and what an undo takes back are the same after a restart.
TEST_F(SqliteStoreFile, HistoryAndUndoSurviveReopening) {
  {
    auto store = SqliteStore::create(path(), Contents{{}, {"desk", 0, 1}});
    TestMirror mirror(store->load());
    store->add_client(kBrown, mirror);
    store->replace_client(1, kBrown, kGreen, mirror);
    store->undo(*store->next_undo(), mirror);
  }
  {
    auto store = SqliteStore::open(path());
    const Contents loaded = store->load();
    EXPECT_EQ(loaded.revision, 3);
    TestMirror mirror(loaded);
    expect_same(loaded.clients, {{1, kBrown}});
    expect_history(store->history(10), {{ChangeKind::kUndo, 1, kGreen, kBrown, 2},
                                        {ChangeKind::kReplace, 1, kBrown, kGreen},
                                        {ChangeKind::kAdd, 1, std::nullopt, kBrown}});
    const std::optional<Change> next = store->next_undo();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->number, 1);
    store->undo(*next, mirror);
  }
  auto store = SqliteStore::open(path());
  EXPECT_TRUE(store->load().clients.empty());
  EXPECT_FALSE(store->next_undo());
  EXPECT_EQ(store->history(10).size(), 4U);
}

// The user_version of the database at `db`, read with a connection of its own.
std::int64_t user_version(const std::string& db) {
  sqlite3* connection = nullptr;
  sqlite3_stmt* stmt = nullptr;
  std::int64_t version = -1;
  if (sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(connection, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    version = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(connection);
  return version;
}

// Brown and Smith as the club of schema 1 stored them from its entry dialogue.
std::map<int, Sportsman> schema_one_clients() {
  std::tm brown{}, smith{};
  brown.tm_year = 2021, brown.tm_mon = 11, brown.tm_mday = 5;
  smith.tm_year = 2022, smith.tm_mon = 1, smith.tm_mday = 9;
  return {{1, Sportsman("Brown", 2, "swimming", "Lee", 45, &brown, 0, 2.5F)},
          {2, Sportsman("Smith", 3, "running", "Kim", 30, &smith, 0, -0.0F)}};
}

// A store that the club of schema 1 made is upgraded in place when it is first opened.
TEST_F(SqliteStoreFile, StoreOfSchemaOneIsUpgraded) {
  std::filesystem::copy_file(CLUB_FIXTURES "/schema1_team1.db", path());
  {
    auto store = SqliteStore::open(path());
    EXPECT_EQ(store->schema_version(), club::kSchemaVersion);
    const Contents loaded = store->load();
    expect_same(loaded.clients, schema_one_clients());
    expect_position(loaded.position, {"team1", 1, 3});
    EXPECT_EQ(loaded.revision, 0);
    EXPECT_TRUE(store->history(10).empty());
    EXPECT_FALSE(store->next_undo());
    EXPECT_TRUE(store->account_names().empty());
  }
  EXPECT_EQ(user_version(path()), club::kSchemaVersion);
  {
    auto store = SqliteStore::open(path());
    TestMirror mirror(store->load());
    store->delete_client(2, schema_one_clients().at(2), mirror);
    EXPECT_TRUE(store->set_account("lee", "hash"));
  }
  auto store = SqliteStore::open(path());
  const Contents loaded = store->load();
  expect_same(loaded.clients, {{1, schema_one_clients().at(1)}});
  expect_position(loaded.position, {"team2", 2, 3});
  expect_history(store->history(10),
                 {{ChangeKind::kDelete, 2, schema_one_clients().at(2), std::nullopt}});
  EXPECT_EQ(store->account_hash("lee"), "hash");
}

// Read-only, a store is read as it is, with nothing written in its folder: no upgrade, no log,
// no index file; every change is refused.
TEST_F(SqliteStoreFile, ReadOnlyOpenWritesNothing) {
  std::filesystem::copy_file(CLUB_FIXTURES "/schema1_team1.db", path());
  const std::string before = ReadFile(path());
  {
    auto store = SqliteStore::open_read_only(path());
    EXPECT_TRUE(store->read_only());
    EXPECT_EQ(store->schema_version(), 1);
    expect_same(store->load().clients, schema_one_clients());
    EXPECT_TRUE(store->history(10).empty());
    EXPECT_FALSE(store->next_undo());
    const std::string refusal =
        "the store " + path() + " is open read-only; no change can be made to it";
    const auto expect_refused = [&](auto change) {
      try {
        change();
        ADD_FAILURE() << "changed a store open read-only";
      } catch (const StoreError& error) {
        EXPECT_EQ(error.what(), refusal);
      }
    };
    TestMirror mirror;
    expect_refused([&] { store->add_client(kBrown, mirror); });
    expect_refused([&] { store->replace_client(1, kBrown, kGreen, mirror); });
    expect_refused([&] { store->delete_client(1, kBrown, mirror); });
    expect_refused([&] { store->undo(Change{}, mirror); });
    expect_refused([&] { store->move_data_file({"team1", 1, 3}, {"team5", 5, 3}, mirror); });
    // Schema 1 has no accounts: none is read, and none can be made or removed.
    EXPECT_TRUE(store->account_names().empty());
    EXPECT_FALSE(store->account_hash("lee"));
    expect_refused([&] { store->set_account("lee", "hash"); });
    expect_refused([&] { store->remove_account("lee"); });
    EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"desk.db"});
  }
  EXPECT_EQ(ReadFile(path()), before);
  EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"desk.db"});

  // A store of the current schema, in a folder and a file that may not be written.
  std::filesystem::remove(path());
  {
    auto made = SqliteStore::create(path(), Contents{{}, {"desk", 0, 1}});
    TestMirror mirror(made->load());
    made->add_client(kBrown, mirror);
    made->set_account("lee", "hash");
  }
  const std::string current = ReadFile(path());
  std::filesystem::permissions(path(), std::filesystem::perms::owner_read);
  std::filesystem::permissions(
      dir_.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  {
    auto store = SqliteStore::open_read_only(path());
    expect_same(store->load().clients, {{1, kBrown}});
    expect_history(store->history(10), {{ChangeKind::kAdd, 1, std::nullopt, kBrown}});
    EXPECT_EQ(store->next_undo()->number, 1);
    EXPECT_EQ(store->account_names(), std::vector<std::string>{"lee"});
    EXPECT_EQ(store->account_hash("lee"), "hash");
    EXPECT_THROW(store->set_account("kim", "hash"), StoreError);
    EXPECT_THROW(store->remove_account("lee"), StoreError);
  }
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
  EXPECT_EQ(ReadFile(path()), current);
  EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"desk.db"});
}

// Read-only opens check the store as open() does.
TEST_F(SqliteStoreFile, ReadOnlyOpenRefusesWhatOpenRefuses) {
  SqliteStore::create(path(), Contents{{{1, kBrown}}, {"desk", 0, 2}});
  run_sql(path(), "PRAGMA journal_mode = DELETE; CREATE TABLE notes (x)");
  const std::string before = ReadFile(path());
  try {
    SqliteStore::open_read_only(path());
    ADD_FAILURE() << "opened a refused store";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.what(),
              "the store " + path() + " holds the table notes, which a club store does not have");
  }
  EXPECT_EQ(ReadFile(path()), before);
  EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"desk.db"});
}

// A read-only open of a store that a desk uses reads it, and sees what the desk commits later.
TEST_F(SqliteStoreFile, ReadOnlyOpenFollowsADeskThatWrites) {
  auto desk = SqliteStore::create(path(), Contents{{}, {"desk", 0, 1}});
  TestMirror mirror(desk->load());
  desk->add_client(kBrown, mirror);
  auto reader = SqliteStore::open_read_only(path());
  const Contents seen = reader->load();
  expect_same(seen.clients, {{1, kBrown}});
  EXPECT_EQ(seen.revision, 1);
  EXPECT_FALSE(reader->wait_for_change(std::chrono::milliseconds(0)));
  desk->replace_client(1, kBrown, kGreen, mirror);
  EXPECT_TRUE(reader->wait_for_change(std::chrono::milliseconds(1000)));
  const club::Update update = reader->changes_since(1);
  ASSERT_EQ(update.changes.size(), 1U);
  EXPECT_EQ(update.changes[0].kind, ChangeKind::kReplace);
  EXPECT_EQ(update.revision, 2);
}

// Another desk's connection, or a read-only one, reads the accounts as the last commit left
// them. An account change takes SQLite's write lock, waiting for it as long as a change does,
// but not the desks' lock, which only orders the writes of the data file.
TEST_F(SqliteStoreFile, AccountsAreSeenByEveryConnectionAtItsNextCall) {
  SqliteStore::create(path(), Contents{{}, {"desk", 0, 1}});
  auto a = SqliteStore::open(path());
  auto b = SqliteStore::open(path(), {}, std::chrono::milliseconds(50));
  auto reader = SqliteStore::open_read_only(path());
  EXPECT_TRUE(reader->account_names().empty());
  EXPECT_TRUE(a->set_account("lee", "one"));
  EXPECT_EQ(b->account_hash("lee"), "one");
  EXPECT_EQ(reader->account_names(), std::vector<std::string>{"lee"});
  EXPECT_FALSE(b->set_account("lee", "two"));
  EXPECT_EQ(a->account_hash("lee"), "two");
  EXPECT_EQ(reader->account_hash("lee"), "two");
  a->between_changes([&] { EXPECT_TRUE(b->set_account("kim", "three")); });
  EXPECT_TRUE(b->remove_account("lee"));
  EXPECT_FALSE(a->account_hash("lee"));
  EXPECT_EQ(reader->account_names(), std::vector<std::string>{"kim"});

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_THROW(b->set_account("lee", "four"), club::StoreBusy);
  EXPECT_THROW(b->remove_account("kim"), club::StoreBusy);
  EXPECT_EQ(b->account_hash("kim"), "three");
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(b->set_account("lee", "four"));
  EXPECT_EQ(reader->account_names(), (std::vector<std::string>{"kim", "lee"}));
}

// A store of schema 3 is read as it is read-only, with no accounts, and gets its table of
// accounts, once, from the first desks that open it, even two at once; what it held is kept.
// A reader of the old schema finds the accounts once a desk has upgraded the store.
TEST_F(SqliteStoreFile, StoreOfSchemaThreeGetsAccounts) {
  {
    auto made = SqliteStore::create(path(), Contents{{}, {"desk", 0, 1}});
    TestMirror mirror(made->load());
    made->add_client(kBrown, mirror);
  }
  // The schema 3 store: the same tables and indexes but the accounts, the authors, the web
  // logins and the history's index by client.
  run_sql(path(),
          "PRAGMA journal_mode = DELETE; DROP INDEX history_client; DROP TABLE accounts; "
          "ALTER TABLE history DROP COLUMN "
          "author_kind; ALTER TABLE history DROP COLUMN author; ALTER TABLE history DROP COLUMN "
          "author_host; DROP TABLE web_secret; DROP TABLE web_sessions; DROP TABLE login_counts; "
          "PRAGMA user_version = 3");
  auto reader = SqliteStore::open_read_only(path());
  EXPECT_EQ(reader->schema_version(), 3);
  expect_same(reader->load().clients, {{1, kBrown}});
  EXPECT_TRUE(reader->account_names().empty());
  EXPECT_FALSE(reader->account_hash("lee"));
  EXPECT_THROW(reader->set_account("lee", "hash"), StoreError);

  auto opening = std::async(std::launch::async, [this] { return SqliteStore::open(path()); });
  auto first = SqliteStore::open(path());
  auto second = opening.get();
  EXPECT_EQ(first->schema_version(), club::kSchemaVersion);
  EXPECT_EQ(second->schema_version(), club::kSchemaVersion);
  EXPECT_EQ(user_version(path()), club::kSchemaVersion);
  expect_same(second->load().clients, {{1, kBrown}});
  expect_history(second->history(10), {{ChangeKind::kAdd, 1, std::nullopt, kBrown}});
  EXPECT_TRUE(first->set_account("lee", "hash"));
  EXPECT_EQ(second->account_names(), std::vector<std::string>{"lee"});
  EXPECT_EQ(reader->account_hash("lee"), "hash");
  EXPECT_EQ(reader->schema_version(), club::kSchemaVersion);
}

// A history row that is not one the store writes is refused when it is read.
TEST_F(SqliteStoreFile, DamagedHistoryIsRefused) {
  const std::pair<const char*, const char*> damages[] = {
      {"UPDATE history SET id = -1", "history row 1 has an id below 1"},
      {"UPDATE history SET kind = 'delete'",
       "history row 1 has records that do not match its kind"},
      {"UPDATE history SET after_coach = randomblob(4097)",
       "history row 1 has a text longer than 4096 bytes"},
      {"UPDATE history SET after_duration = 4294967341",
       "history row 1 has a number out of range"}};
  for (const auto& [damage, message] : damages) {
    SCOPED_TRACE(damage);
    std::filesystem::remove(path());
    {
      auto made = SqliteStore::create(path(), Contents{{}, {"desk", 0, 1}});
      TestMirror mirror(made->load());
      made->add_client(kBrown, mirror);
    }
    run_sql(path(), damage);
    auto store = SqliteStore::open(path());
    for (int i = 0; i < 2; ++i) {
      try {
        i == 0 ? (void)store->history(10) : (void)store->next_undo();
        ADD_FAILURE() << "read a damaged history";
      } catch (const StoreError& error) {
        EXPECT_EQ(error.what(), "the store " + path() + " is damaged: " + message);
      }
    }
  }
}

TEST_F(SqliteStoreFile, CreateNeverTakesAnExistingFile) {
  WriteFile(path(), "mine");
  EXPECT_THROW(SqliteStore::create(path(), Contents{}), StoreError);
  EXPECT_EQ(ReadFile(path()), "mine");
}

// The names of its journal and log (the store's with "-journal" or "-wal") must fit in a folder
// entry too; a store whose journal cannot be made is not made at all.
TEST_F(SqliteStoreFile, NameWhoseLogDoesNotFitIsRefusedAndLeavesNothing) {
  for (const std::size_t length : {std::size_t{247}, std::size_t{248}}) {
    SCOPED_TRACE(length);
    const std::string name = (dir_.path() / (std::string(length - 3, 'a') + ".db")).string();
    if (length + 8 <= 255) {
      SqliteStore::create(name, Contents{{}, {"a", 0, 1}});
      EXPECT_EQ(SqliteStore::open(name)->load().position.next_id, 1);
      std::filesystem::remove(name);
    } else {
      try {
        SqliteStore::create(name, Contents{{}, {"a", 0, 1}});
        ADD_FAILURE() << "made a store whose journal cannot be made";
      } catch (const StoreError& error) {
        EXPECT_TRUE(std::string(error.what())
                        .ends_with(" cannot be created: its name is longer than 247 bytes, "
                                   "so that of its journal (\"-journal\" added) does not fit"))
            << error.what();
      }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  }
}

// A log or journal left by a store that was removed would be taken into the new store when it
// is first opened, bringing back that store's last changes.
TEST_F(SqliteStoreFile, CreateRefusesTheLeftLogOfAnEarlierStore) {
  for (const char* suffix : {"-wal", "-journal"}) {
    SCOPED_TRACE(suffix);
    WriteFile(path() + suffix, "an earlier store's last changes");
    try {
      SqliteStore::create(path(), Contents{{}, {"desk", 0, 1}});
      ADD_FAILURE() << "made a store beside an earlier one's log";
    } catch (const StoreError& error) {
      EXPECT_EQ(error.what(), "the store " + path() + " cannot be created: " + path() + suffix +
                                  " is left from an earlier store and may hold its last "
                                  "changes; move it away first");
    }
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_EQ(ReadFile(path() + suffix), "an earlier store's last changes");
    std::filesystem::remove(path() + suffix);
  }
}

TEST_F(SqliteStoreFile, OpenNeverCreates) {
  try {
    SqliteStore::open(path());
    ADD_FAILURE() << "opened a store that does not exist";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.what(),
              "the store " + path() + " cannot be opened: unable to open database file");
  }
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// Runs `change` with files limited to the size the store's log has now, so that its commit
// cannot be written.
template <class Change>
void with_full_log(const std::string& store, Change change) {
  struct stat log;
  ASSERT_EQ(::stat((store + "-wal").c_str(), &log), 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = static_cast<rlim_t>(log.st_size);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(change(), StoreError);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, old_handler);
}

// A commit that cannot be written throws, and the store keeps its state before the change:
// clients, position and history.
TEST_F(SqliteStoreFile, FailedCommitChangesNothing) {
  auto store = SqliteStore::create(path(), Contents{{}, {"desk", 0, 1}});
  TestMirror mirror(store->load());
  store->add_client(kBrown, mirror);
  with_full_log(path(),
                [&] { store->add_client(make(std::string(4000, 'z'), "run", 1.0F), mirror); });
  with_full_log(path(), [&] { store->undo(*store->next_undo(), mirror); });
  // A failed commit never has the mirror write: only the first add was written.
  EXPECT_EQ(mirror.writes, 1);
  expect_same(mirror.clients, {{1, kBrown}});
  EXPECT_EQ(mirror.revision(), 1);
  expect_same(store->load().clients, {{1, kBrown}});
  expect_history(store->history(10), {{ChangeKind::kAdd, 1, std::nullopt, kBrown}});
  store.reset();
  auto reopened = SqliteStore::open(path());
  const Contents contents = reopened->load();
  expect_same(contents.clients, {{1, kBrown}});
  expect_position(contents.position, {"desk", 0, 2});
  expect_history(reopened->history(10), {{ChangeKind::kAdd, 1, std::nullopt, kBrown}});
  EXPECT_EQ(reopened->next_undo()->number, 1);
}

// A foreign database in write-ahead logging is refused without its log being taken into it.
TEST_F(SqliteStoreFile, RefusedDatabaseKeepsItsLog) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  sqlite3_db_config(other, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ASSERT_EQ(sqlite3_exec(other,
                         "PRAGMA journal_mode = WAL; PRAGMA application_id = 7;"
                         " CREATE TABLE t (x); INSERT INTO t VALUES ('theirs')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  ASSERT_TRUE(std::filesystem::exists(path() + "-wal"));
  const std::string database = ReadFile(path()), log = ReadFile(path() + "-wal");
  for (const bool read_only : {false, true}) {
    try {
      read_only ? SqliteStore::open_read_only(path()) : SqliteStore::open(path());
      ADD_FAILURE() << "opened another program's database";
    } catch (const StoreError& error) {
      EXPECT_EQ(error.what(), "the store " + path() +
                                  " is not a club store (it is another program's SQLite database)");
    }
    EXPECT_EQ(ReadFile(path()), database);
    EXPECT_EQ(ReadFile(path() + "-wal"), log);
  }
}

// A store that may not be written is refused for that, not for what SQLite fails on later.
TEST_F(SqliteStoreFile, StoreThatMayNotBeWrittenIsRefusedForIt) {
  SqliteStore::create(path(), Contents{{}, {"desk", 0, 1}});
  std::filesystem::permissions(path(), std::filesystem::perms::owner_read);
  const std::string want = "the store " + path() + " may not be written: Permission denied";
  if (::geteuid() != 0) {
    try {
      SqliteStore::open(path());
      ADD_FAILURE() << "opened a store that may not be written";
    } catch (const StoreError& error) {
      EXPECT_EQ(error.what(), want);
    }
    return;
  }
  // Root may write any file: the check runs as nobody, in a child, on a folder it owns.
  ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(path().c_str(), 65534, 65534), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string message = "opened";
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      message = "cannot become nobody";
    } else {
      try {
        SqliteStore::open(path());
      } catch (const StoreError& error) {
        message = error.what();
      }
    }
    const ssize_t written = ::write(pipe_fds[1], message.data(), message.size());
    ::_exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    message.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(message, want);
}

// What a create() that was stopped left behind goes at the next start; the draft of a live
// create(), which holds its flock, and names that only look alike stay.
TEST_F(SqliteStoreFile, StartRemovesTheLeftoversOfAStoppedCreate) {
  const std::filesystem::path folder = dir_.path();
  // A create() killed while making its draft: the draft and its journal, flocked until then.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open((folder / ".club-k1LLed").c_str(), O_RDWR | O_CREAT, 0600);
    const int journal = ::open((folder / ".club-k1LLed-journal").c_str(), O_RDWR | O_CREAT, 0600);
    const bool locked = fd >= 0 && journal >= 0 && ::flock(fd, LOCK_EX) == 0;
    const char byte = locked ? 'y' : 'n';
    if (::write(ready[1], &byte, 1) == 1) {
      ::pause();
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 'y');
  // While it lives, its draft stays.
  SqliteStore::sweep_leftovers(folder.string());
  EXPECT_TRUE(std::filesystem::exists(folder / ".club-k1LLed"));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  // A live create()'s draft, flocked by this process through a descriptor of its own.
  WriteFile(folder / ".club-L1ving", "");
  const int live = ::open((folder / ".club-L1ving").c_str(), O_RDONLY);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  // Names that are not drafts of create().
  WriteFile(folder / ".club-short", "");
  WriteFile(folder / ".club-toolong1", "");
  WriteFile(folder / "club-abcdef", "");
  std::filesystem::create_directory(folder / ".club-folder");
  std::filesystem::create_symlink("desk.db", folder / ".club-linked");

  SqliteStore::create(path(), Contents{{}, {"desk", 0, 1}});
  EXPECT_EQ(DirEntries(folder),
            (std::vector<std::string>{".club-L1ving", ".club-folder", ".club-linked", ".club-short",
                                      ".club-toolong1", "club-abcdef", "desk.db"}));
  ::close(live);
  SqliteStore::open(path());
  EXPECT_EQ(DirEntries(folder),
            (std::vector<std::string>{".club-folder", ".club-linked", ".club-short",
                                      ".club-toolong1", "club-abcdef", "desk.db"}));
}

// SQLite makes a store's path absolute in a buffer of 512 bytes that must hold its journal's
// name too; a longer path is refused with that limit, not with SQLite's "unable to open
// database file".
TEST_F(SqliteStoreFile, PathTooLongForSqliteIsRefusedAndLeavesNothing) {
  std::filesystem::path folder = dir_.path();
  // Folders of 100 bytes until the store's path nears the limit.
  while (folder.string().size() + 101 < 480) {
    folder /= std::string(100, 'f');
  }
  std::filesystem::create_directories(folder);
  const std::size_t room = 504 - folder.string().size() - 1;
  const std::string fits = (folder / std::string(room, 'a')).string();
  const std::string too_long = fits + "b";
  {
    auto made = SqliteStore::create(fits, Contents{{}, {"a", 0, 1}});
    TestMirror mirror(made->load());
    made->add_client(kBrown, mirror);
  }
  EXPECT_EQ(SqliteStore::open(fits)->load().clients.size(), 1U);
  std::filesystem::remove(fits);
  for (const bool read_only : {false, true}) {
    try {
      if (read_only) {
        SqliteStore::open_read_only(too_long);
      } else {
        SqliteStore::create(too_long, Contents{{}, {"a", 0, 1}});
      }
      ADD_FAILURE() << "took a path SQLite cannot open";
    } catch (const StoreError& error) {
      EXPECT_TRUE(
          std::string(error.what())
              .ends_with(std::string(read_only ? " cannot be opened" : " cannot be created") +
                         ": its full path is 505 bytes, and SQLite opens a store only if "
                         "its path with \"-journal\" added fits in 512 bytes (504 bytes "
                         "at most)"))
          << error.what();
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
