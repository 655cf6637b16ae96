// Several desks on one SQLite store, each a connection of its own: each takes in only what the
// others committed, ids stay unique, a change of a client that another desk changed meanwhile is
// refused, a desk that holds a lock too long makes the others refuse in time, the data file
// follows the commits one by one, and an old store opened by two desks at once is upgraded once.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "club/desks_fixture.h"
#include "club/test_mirror.h"
#include "desk/Changes.h"
#include "desk/StoreSchema.h"
#include "desk/sqlite/SqliteStore.h"
#include "support/beside.h"
#include "support/files.h"
#include "support/records.h"
#include "support/work_dir.h"

namespace {

using club::Change;
using club::ChangeKind;
using club::ChangeRefused;
using club::Contents;
using club::Position;
using club::SqliteStore;
using club::StoreBusy;
using test_support::ImageText;
using test_support::ReadFile;
using test_support::ScratchDir;
using test_support::TestMirror;

using test_support::Desks;
using test_support::kBrown;
using test_support::kGreen;
using test_support::kSmith;
using test_support::make;

// changes_since() gives a desk exactly what the other desk committed, oldest first, reading
// only those rows and the position; when nothing was committed it reads no row at all.
TEST_F(Desks, EachTakesInOnlyWhatTheOtherCommitted) {
  make_store({{1, kBrown}});
  TestMirror a, b;
  auto desk_a = open(a);
  auto desk_b = open(b);

  desk_a->add_client(kSmith, a);
  desk_a->replace_client(1, kBrown, kGreen, a);
  std::uint64_t before = desk_b->rows_read();
  const club::Update update = desk_b->changes_since(b.revision());
  ASSERT_EQ(update.changes.size(), 2U);
  EXPECT_EQ(update.changes[0].kind, ChangeKind::kAdd);
  EXPECT_EQ(update.changes[0].id, 2);
  EXPECT_EQ(update.changes[1].kind, ChangeKind::kReplace);
  EXPECT_EQ(update.revision, 2);
  EXPECT_EQ(update.position, (Position{"team2", 2, 3}));
  EXPECT_EQ(desk_b->rows_read() - before, 3U);  // two history rows and the position

  // Nothing new: no row read, the same revision and position.
  b.take_in(update);
  before = desk_b->rows_read();
  const club::Update none = desk_b->changes_since(b.revision());
  EXPECT_TRUE(none.changes.empty());
  EXPECT_EQ(none.revision, 2);
  EXPECT_EQ(none.position, update.position);
  EXPECT_EQ(desk_b->rows_read(), before);
  EXPECT_FALSE(desk_b->wait_for_change(std::chrono::milliseconds(20)));

  // A desk's own changes are no news to it.
  before = desk_a->rows_read();
  EXPECT_TRUE(desk_a->changes_since(a.revision()).changes.empty());
  EXPECT_EQ(desk_a->rows_read(), before);

  // A change of B's is taken in by A, first thing in A's next change.
  desk_b->delete_client(2, kSmith, b);
  EXPECT_TRUE(desk_a->wait_for_change(std::chrono::milliseconds(1000)));
  desk_a->add_client(kBrown, a);
  ASSERT_EQ(a.taken_in.size(), 1U);
  EXPECT_EQ(a.taken_in[0].kind, ChangeKind::kDelete);
  b.take_in(desk_b->changes_since(b.revision()));
  EXPECT_EQ(a.clients.size(), 2U);
  EXPECT_EQ(ImageText(a.clients), ImageText(desk_a->load().clients));
  EXPECT_EQ(ImageText(b.clients), ImageText(a.clients));
}

// Two desks that add in turn, neither looking in between, never give one id twice.
TEST_F(Desks, IdsStayUniqueWhenDesksAddInTurn) {
  make_store();
  TestMirror a, b;
  auto desk_a = open(a);
  auto desk_b = open(b);
  std::vector<int> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(desk_a->add_client(kBrown, a).id);
    ids.push_back(desk_b->add_client(kSmith, b).id);
  }
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(desk_a->load().position.next_id, 9);
  // Each add took in the other desk's before it: A lacks only B's last.
  EXPECT_EQ(a.clients.size(), 7U);
  a.take_in(desk_a->changes_since(a.revision()));
  EXPECT_EQ(ImageText(a.clients), ImageText(desk_a->load().clients));
}

struct Conflict {
  const char* name;
  // What the other desk does first, and what this desk then tries with what it showed.
  std::function<void(SqliteStore&, TestMirror&)> other;
  std::function<void(SqliteStore&, TestMirror&)> mine;
  const char* done;  // what the other desk's change was, in the refusal
};

void PrintTo(const Conflict& c, std::ostream* os) { *os << c.name; }

class ConflictTest : public Desks, public ::testing::WithParamInterface<Conflict> {};

// A change of a client that another desk changed or deleted since this desk showed it is
// refused with what that desk did, and neither the store nor the mirror's data file changes.
TEST_P(ConflictTest, IsRefusedAndChangesNothing) {
  make_store({{1, kBrown}, {2, kSmith}});
  TestMirror a, b;
  auto desk_a = open(a);
  auto desk_b = open(b);
  desk_a->add_client(kGreen, a);  // change 1, which both desks then show
  b.take_in(desk_b->changes_since(b.revision()));

  GetParam().other(*desk_b, b);
  const Contents before = desk_a->load();
  const Change latest = desk_a->history(1).front();
  const int writes = a.writes;
  try {
    GetParam().mine(*desk_a, a);
    ADD_FAILURE() << "made a change over another desk's";
  } catch (const ChangeRefused& refused) {
    EXPECT_EQ(std::string(refused.what()), std::string(GetParam().done) + " at " +
                                               club::local_time(latest.time) + " (change " +
                                               std::to_string(latest.number) + ")");
  }
  const Contents after = desk_a->load();
  EXPECT_EQ(ImageText(after.clients), ImageText(before.clients));
  EXPECT_EQ(after.position, before.position);
  EXPECT_EQ(after.revision, before.revision);
  EXPECT_EQ(a.writes, writes);
  // The refused desk took in the other's change: it shows the store as it is.
  EXPECT_EQ(ImageText(a.clients), ImageText(after.clients));
  EXPECT_EQ(a.revision(), after.revision);
}

INSTANTIATE_TEST_SUITE_P(
    Desks, ConflictTest,
    ::testing::Values(
        Conflict{"DeleteOfAReplacedClient",
                 [](SqliteStore& s, TestMirror& m) { s.replace_client(1, kBrown, kGreen, m); },
                 [](SqliteStore& s, TestMirror& m) { s.delete_client(1, kBrown, m); },
                 "another desk edited client 1 (Green)"},
        Conflict{"ReplaceOfADeletedClient",
                 [](SqliteStore& s, TestMirror& m) { s.delete_client(2, kSmith, m); },
                 [](SqliteStore& s, TestMirror& m) { s.replace_client(2, kSmith, kGreen, m); },
                 "another desk deleted client 2 (Smith)"},
        Conflict{"ReplaceOfAReplacedClient",
                 [](SqliteStore& s, TestMirror& m) { s.replace_client(2, kSmith, kBrown, m); },
                 [](SqliteStore& s, TestMirror& m) { s.replace_client(2, kSmith, kGreen, m); },
                 "another desk edited client 2 (Brown)"},
        Conflict{"StaleUndo", [](SqliteStore& s, TestMirror& m) { s.undo(*s.next_undo(), m); },
                 [](SqliteStore& s, TestMirror& m) {
                   s.undo(Change{1, 0, ChangeKind::kAdd, 3, std::nullopt, kGreen, 0, {}}, m);
                 },
                 "change 1 is no longer the latest change to undo: another desk undid change 1 "
                 "of client 3 (Green)"},
        Conflict{"UndoPastAnotherDesksChange",
                 [](SqliteStore& s, TestMirror& m) { s.replace_client(3, kGreen, kSmith, m); },
                 [](SqliteStore& s, TestMirror& m) {
                   s.undo(Change{1, 0, ChangeKind::kAdd, 3, std::nullopt, kGreen, 0, {}}, m);
                 },
                 "change 1 is no longer the latest change to undo: another desk edited client 3 "
                 "(Smith)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A move of the data file from where another desk moved it on is refused; the store keeps the
// other desk's position.
TEST_F(Desks, StaleMoveIsRefused) {
  make_store({{1, kBrown}});
  TestMirror a, b;
  auto desk_a = open(a);
  auto desk_b = open(b);
  desk_b->replace_client(1, kBrown, kGreen, b);  // team1 -> team2
  try {
    desk_a->move_data_file({"team1", 1, 2}, {"team5", 5, 2}, a);
    ADD_FAILURE() << "moved a data file that another desk had moved";
  } catch (const ChangeRefused& refused) {
    EXPECT_STREQ(refused.what(), "another desk moved the data file to team2 meanwhile");
  }
  EXPECT_EQ(desk_a->load().position, (Position{"team2", 2, 2}));
  EXPECT_EQ(a.writes, 0);
  // From where it is now, the move is made, with the store's next id.
  desk_b->add_client(kSmith, b);
  desk_a->move_data_file({"team2", 2, 2}, {"team5", 5, 2}, a);
  EXPECT_EQ(desk_b->changes_since(b.revision()).position, (Position{"team5", 5, 3}));
}

// A desk that holds the write lock longer than the others wait makes their changes refused in
// time, with the store as it was; once it lets go, the change goes through.
TEST_F(Desks, LockHeldTooLongRefusesTheChange) {
  make_store();
  TestMirror a;
  auto desk_a = open(a);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(store_path().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto started = std::chrono::steady_clock::now();
  try {
    desk_a->add_client(kBrown, a);
    ADD_FAILURE() << "added while another desk held the lock";
  } catch (const StoreBusy& busy) {
    EXPECT_EQ(busy.what(), "the store " + store_path() +
                               " is busy: another desk has held it for more than 200 milliseconds");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_EQ(a.writes, 0);
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  EXPECT_EQ(desk_a->add_client(kBrown, a).id, 1);
}

// The SQL that club wrote for a store of schema 2, before the history had its token.
constexpr const char* kSchemaTwo =
    "CREATE TABLE registry ( id INTEGER PRIMARY KEY CHECK (id = 1), data_file BLOB NOT NULL,"
    " version INTEGER NOT NULL, next_id INTEGER NOT NULL) STRICT;"
    "CREATE TABLE clients ( id INTEGER PRIMARY KEY, client BLOB NOT NULL,"
    " sport_code INTEGER NOT NULL, sport BLOB NOT NULL, coach BLOB NOT NULL,"
    " duration INTEGER NOT NULL, start_year INTEGER NOT NULL, start_month INTEGER NOT NULL,"
    " start_day INTEGER NOT NULL, price REAL, price_bits INTEGER NOT NULL) STRICT;"
    "CREATE TABLE history ( number INTEGER PRIMARY KEY, time INTEGER NOT NULL,"
    " kind TEXT NOT NULL CHECK (kind IN ('add', 'replace', 'delete', 'undo')),"
    " id INTEGER NOT NULL, before_client BLOB, before_sport_code INTEGER, before_sport BLOB,"
    " before_coach BLOB, before_duration INTEGER, before_start_year INTEGER,"
    " before_start_month INTEGER, before_start_day INTEGER, before_price REAL,"
    " before_price_bits INTEGER, after_client BLOB, after_sport_code INTEGER, after_sport BLOB,"
    " after_coach BLOB, after_duration INTEGER, after_start_year INTEGER,"
    " after_start_month INTEGER, after_start_day INTEGER, after_price REAL,"
    " after_price_bits INTEGER, undoes INTEGER) STRICT;"
    "CREATE INDEX history_undoes ON history (undoes);"
    "INSERT INTO registry VALUES (1, CAST('team1' AS BLOB), 1, 2);"
    "INSERT INTO clients VALUES (1, CAST('Brown' AS BLOB), 2, CAST('swimming' AS BLOB),"
    " CAST('Lee' AS BLOB), 45, 2024, 3, 12, 2.5, 1075838976);"
    "INSERT INTO history (time, kind, id, after_client, after_sport_code, after_sport,"
    " after_coach, after_duration, after_start_year, after_start_month, after_start_day,"
    " after_price, after_price_bits) VALUES (1766600000, 'add', 1, CAST('Brown' AS BLOB), 2,"
    " CAST('swimming' AS BLOB), CAST('Lee' AS BLOB), 45, 2024, 3, 12, 2.5, 1075838976);"
    "PRAGMA application_id = 1668052322; PRAGMA user_version = 2;";

// The SQL text of `name` in the store at `path`, read with a connection of its own.
std::string schema_sql(const std::string& path, const char* name) {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  std::string sql;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_schema WHERE name = ?", -1, &stmt, nullptr) ==
          SQLITE_OK &&
      sqlite3_bind_text(stmt, 1, name, -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    sql = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return sql;
}

// A store of schema 2 is read as it is when opened read-only, and upgraded to the current schema
// in place by the
// first open for writing, its clients and history kept; a second open finds it upgraded.
TEST_F(Desks, StoreOfSchemaTwoIsUpgradedOnce) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store_path().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, kSchemaTwo, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  {
    auto looker = SqliteStore::open_read_only(store_path());
    EXPECT_EQ(looker->schema_version(), 2);
    EXPECT_EQ(looker->load().revision, 1);
    EXPECT_EQ(looker->history(5).size(), 1U);
  }
  TestMirror a, b;
  auto first = open(a);
  auto second = open(b);
  EXPECT_EQ(first->schema_version(), club::kSchemaVersion);
  EXPECT_EQ(second->schema_version(), club::kSchemaVersion);
  EXPECT_EQ(a.revision(), 1);
  EXPECT_EQ(ImageText(a.clients), ImageText({{1, kBrown}}));
  EXPECT_TRUE(schema_sql(store_path(), "history")
                  .ends_with(" undoes INTEGER, token BLOB, author_kind TEXT, author BLOB, "
                             "author_host BLOB) STRICT"));
  EXPECT_EQ(schema_sql(store_path(), "history_token"),
            "CREATE UNIQUE INDEX history_token ON history (token)");
  EXPECT_EQ(
      schema_sql(store_path(), "accounts"),
      "CREATE TABLE accounts ( name TEXT PRIMARY KEY, hash TEXT NOT NULL) STRICT, WITHOUT ROWID");
  EXPECT_TRUE(first->account_names().empty());
  first->replace_client(1, kBrown, kGreen, a);
  const std::vector<Change> history = second->history(5);
  ASSERT_EQ(history.size(), 2U);
  EXPECT_EQ(history[1].kind, ChangeKind::kAdd);
  EXPECT_EQ(history[1].time, 1766600000);
}

// A mirror whose data file is one file of the store's folder, written whole from what it holds
// after each change; `written` is when it last wrote it.
class FileMirror : public TestMirror {
 public:
  FileMirror(std::string file, const Contents& contents)
      : TestMirror(contents), file_(std::move(file)) {}
  void write(const Change* change, const Position& position) override {
    TestMirror::write(change, position);
    test_support::WriteFile(file_, ImageText(clients));
    written = std::chrono::steady_clock::now();
  }
  std::chrono::steady_clock::time_point written;

 private:
  std::string file_;
};

// The time since `start`.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// A desk held between its commit and its write of the data file keeps the others out of the
// store until it has written it: a desk that commits meanwhile would have its data file
// overwritten by the held desk's older one. The other desk waits (or is refused busy), and the
// data file mirrors the store after both.
TEST_F(Desks, DataFileFollowsTheCommitsOneByOne) {
  make_store({{1, kBrown}});
  const std::string data_file = folder() + "team1";
  auto desk_a = SqliteStore::open(store_path());
  auto desk_b = SqliteStore::open(store_path(), {}, std::chrono::milliseconds(3000));
  FileMirror a(data_file, desk_a->load());
  FileMirror b(data_file, desk_b->load());
  std::promise<void> in_write, b_done;
  std::shared_future<void> b_finished = b_done.get_future().share();
  a.on_write = [&](const Change*) {
    in_write.set_value();
    // Long enough for B to commit and write, had it not to wait.
    b_finished.wait_for(std::chrono::milliseconds(400));
  };
  test_support::Beside held([&] { desk_a->add_client(kSmith, a); });
  in_write.get_future().wait();
  bool busy = false;
  std::chrono::steady_clock::time_point b_ended;
  test_support::Beside other([&] {
    try {
      desk_b->add_client(kGreen, b);
    } catch (const StoreBusy&) {
      busy = true;
    }
    b_ended = std::chrono::steady_clock::now();
    b_done.set_value();
  });
  held.join();
  other.join();
  const Contents contents = desk_a->load();
  if (!busy) {
    EXPECT_TRUE(b_ended >= a.written) << "B's change ended while A was still to write";
    EXPECT_EQ(contents.clients.size(), 3U);
  }
  EXPECT_EQ(ReadFile(data_file), ImageText(contents.clients));
}

// A desk stopped between its commit and its write of the data file holds the desks' lock: the
// others give up on it after their busy timeout, and not much later.
TEST_F(Desks, DeskStoppedBeforeItsWriteMakesTheOthersRefuseInTime) {
  make_store({{1, kBrown}});
  auto desk_a = SqliteStore::open(store_path());
  auto desk_b = SqliteStore::open(store_path(), {}, std::chrono::milliseconds(300));
  TestMirror a(desk_a->load());
  TestMirror b(desk_b->load());
  std::promise<void> in_write, go_on;
  std::shared_future<void> released = go_on.get_future().share();
  a.on_write = [&](const Change*) {
    in_write.set_value();
    released.wait_for(std::chrono::seconds(30));
  };
  test_support::Beside stopped([&] { desk_a->add_client(kSmith, a); });
  in_write.get_future().wait();
  const auto started = std::chrono::steady_clock::now();
  auto refused = std::async(std::launch::async, [&] {
    EXPECT_THROW(desk_b->add_client(kGreen, b), StoreBusy);
    return since(started);
  });
  // A correctness bound, far above the busy timeout: the wait must end on its own.
  const bool ended = refused.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  go_on.set_value();
  stopped.join();
  ASSERT_TRUE(ended) << "a desk waited for a stopped desk past its busy timeout";
  EXPECT_GE(refused.get(), std::chrono::milliseconds(300));
  EXPECT_EQ(b.writes, 0);
  EXPECT_EQ(desk_b->add_client(kGreen, b).id, 3);
}

// The desks' lock and SQLite's write lock share one busy timeout: a desk that waited for the
// first has only what is left of it for the second, not a new one.
TEST_F(Desks, WaitForBothLocksIsOneBusyTimeout) {
  make_store({{1, kBrown}});
  auto desk_a = SqliteStore::open(store_path());
  // Long enough that a loaded machine's late wake-ups stay well inside the margins below.
  constexpr std::chrono::milliseconds kTimeout{2000};
  auto desk_b = SqliteStore::open(store_path(), {}, kTimeout);
  TestMirror a(desk_a->load());
  TestMirror b(desk_b->load());
  std::promise<void> in_write, go_on;
  std::shared_future<void> released = go_on.get_future().share();
  a.on_write = [&](const Change*) {
    in_write.set_value();
    released.wait_for(std::chrono::seconds(30));
  };
  test_support::Beside held([&] { desk_a->add_client(kSmith, a); });
  in_write.get_future().wait();
  // The write lock, taken once A has committed, is held past B's whole wait.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(store_path().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto started = std::chrono::steady_clock::now();
  auto refused = std::async(std::launch::async, [&] {
    EXPECT_THROW(desk_b->add_client(kGreen, b), StoreBusy);
    return since(started);
  });
  // B waits 1750 ms of its 2000 for the desks' lock, and then the rest for the write lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(1750));
  go_on.set_value();
  held.join();
  const std::chrono::milliseconds waited = refused.get();
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_GE(waited, kTimeout);
  // A clock started again for the write lock would wait 3750 ms.
  EXPECT_LT(waited, kTimeout + std::chrono::milliseconds(1000));
}

// Two desks opening an old store at once, while a third connection holds the write lock: each
// waits for the lock to upgrade it, and the second finds it upgraded by the first.
TEST_F(Desks, OldStoreOpenedByTwoDesksAtOnceIsUpgradedOnce) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store_path().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, kSchemaTwo, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto opening = [this] { return SqliteStore::open(store_path()); };
  auto first = std::async(std::launch::async, opening);
  auto second = std::async(std::launch::async, opening);
  // Both have read the old store and wait for the lock to upgrade it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::unique_ptr<SqliteStore> stores[2];
  std::future<std::unique_ptr<SqliteStore>>* opened[] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    try {
      stores[i] = opened[i]->get();
    } catch (const club::StoreError& error) {
      ADD_FAILURE() << error.what();
    }
  }
  for (const auto& store : stores) {
    if (store) {
      EXPECT_EQ(store->schema_version(), club::kSchemaVersion);
      EXPECT_EQ(ImageText(store->load().clients), ImageText({{1, kBrown}}));
      EXPECT_EQ(store->history(5).size(), 1U);
    }
  }
  EXPECT_EQ(schema_sql(store_path(), "history_token"),
            "CREATE UNIQUE INDEX history_token ON history (token)");
}

// A desk begins from the store as it is when it loads, not as it was when it opened it: another
// desk may commit between the two, or between the first look of the open and its connection.
TEST_F(Desks, DeskStartingWhileAnotherCommitsBeginsFromTheNewerContents) {
  make_store({{1, kBrown}});
  {
    auto starting = SqliteStore::open(store_path());
    auto other = SqliteStore::open(store_path());
    TestMirror b(other->load());
    other->add_client(kSmith, b);
    EXPECT_EQ(ImageText(starting->load().clients), ImageText({{1, kBrown}, {2, kSmith}}));
  }
  std::unique_ptr<SqliteStore> other;
  const auto commit_meanwhile = [&](const Contents&) {
    if (!other) {
      other = SqliteStore::open(store_path());
      TestMirror b(other->load());
      other->add_client(kGreen, b);
    }
  };
  auto starting = SqliteStore::open(store_path(), commit_meanwhile);
  const Contents contents = starting->load();
  EXPECT_EQ(ImageText(contents.clients), ImageText({{1, kBrown}, {2, kSmith}, {3, kGreen}}));
  EXPECT_EQ(contents.revision, 2);
}

}  // namespace
