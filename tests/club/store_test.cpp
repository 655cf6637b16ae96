// The SQLite store of club, on in-memory databases and temporary files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>

#include "SqliteStore.h"
#include "support/files.h"
#include "support/work_dir.h"

namespace {

using club::Contents;
using club::Position;
using club::SqliteStore;
using club::StoreError;
using test_support::ReadFile;
using test_support::ScratchDir;
using test_support::WriteFile;

// Drives SqliteStore through its public calls and compares what load() returns with the clients
// and position that were handed in. The first two tests keep their store in memory; the rest work
// on a path in a scratch folder, where file bytes, modes and leftover logs can be checked too.
// make() builds a client, and expect_same and expect_position do the comparing. A file store must
// be released before its path is opened again, since a second connection is refused, so many tests
// create it as a temporary that dies with its statement.
Sportsman make(const std::string& client, const std::string& sport, float price, int year = 2021) {
  std::tm start{};
  // The year goes in as it is, not as years since 1900, because the store has to give back
  // whatever number the field holds.
  start.tm_year = year;
  start.tm_mon = 11;
  start.tm_mday = 5;
  return Sportsman(client, -7, sport, "Lee", INT_MIN, &start, 0, price);
}

// Texts of any length and bytes, SQL in a text, and prices that a REAL would not keep exactly.
std::map<int, Sportsman> awkward_clients() {
  // The count 18 takes in the literal's own closing NUL, so this text has a NUL in the middle and
  // another at its end. The ids cover both ends of int, and the second price is a NaN with a
  // payload bit set.
  return {
      {INT_MIN, make(std::string("nul\0in the middle", 18), "", -0.0F)},
      {-1, make("Мельниченко", "cross-country-skiing", std::bit_cast<float>(0x7fc00001U))},
      {1, make("'); DROP TABLE clients; --", std::string(1000, 'x'),
               std::numeric_limits<float>::infinity())},
      {2, make("\x1b[2J\x7f\xff", "yoga", std::numeric_limits<float>::denorm_min(), INT_MAX)},
      {INT_MAX, make("", "judo", FLT_MAX)},
  };
}

// Walks both maps in step, which works because std::map iterates in id order. The size check comes
// first and returns on a mismatch, so w cannot run past its end.
void expect_same(const std::map<int, Sportsman>& got, const std::map<int, Sportsman>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (auto g = got.begin(), w = want.begin(); g != got.end(); ++g, ++w) {
    SCOPED_TRACE(w->first);
    EXPECT_EQ(g->first, w->first);
    EXPECT_EQ(g->second.client, w->second.client);
    EXPECT_EQ(g->second.sport_code, w->second.sport_code);
    EXPECT_EQ(g->second.sport, w->second.sport);
    EXPECT_EQ(g->second.coach, w->second.coach);
    EXPECT_EQ(g->second.duration, w->second.duration);
    EXPECT_EQ(g->second.start.tm_year, w->second.start.tm_year);
    EXPECT_EQ(g->second.start.tm_mon, w->second.start.tm_mon);
    EXPECT_EQ(g->second.start.tm_mday, w->second.start.tm_mday);
    // Prices are compared as bits because == would fail for a NaN that was kept exactly and would
    // pass for a -0 that came back as 0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(g->second.price),
              std::bit_cast<std::uint32_t>(w->second.price));
  }
}

void expect_position(const Position& got, const Position& want) {
  EXPECT_EQ(got.data_file, want.data_file);
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.next_id, want.next_id);
}

TEST(SqliteStore, KeepsEveryByteAndEveryPriceBit) {
  // The next id sits at the top of int, so a narrower or wrapped column would show up here.
  const Position position{"team7", 7, INT_MAX};
  auto store = SqliteStore::create(":memory:", Contents{awkward_clients(), position});
  const Contents loaded = store->load();
  expect_same(loaded.clients, awkward_clients());
  expect_position(loaded.position, position);
}

TEST(SqliteStore, SavesReplacesAndDeletesWithThePosition) {
  auto store = SqliteStore::create(":memory:", Contents{{}, {"team1", 1, 1}});
  store->save_client(1, make("Brown", "swimming", 2.5F), {"team1", 1, 2});
  store->save_client(2, make("Smith", "run", 3.0F), {"team1", 1, 3});
  // Saving under an id already present replaces that client, so the next id stays at 3 while the
  // data file moves on.
  store->save_client(1, make("Green", "judo", -0.0F), {"team2", 2, 3});
  store->delete_client(2, {"team3", 3, 3});
  // No client 9 exists, yet the call must still record its position: the test ends at team4, not
  // at team3.
  store->delete_client(9, {"team4", 4, 3});
  const Contents loaded = store->load();
  expect_same(loaded.clients, {{1, make("Green", "judo", -0.0F)}});
  expect_position(loaded.position, {"team4", 4, 3});
}

class SqliteStoreFile : public ::testing::Test {
 protected:
  // Gives the name alone and makes no file. The tests add "-wal" or "-journal" to it to reach the
  // files SQLite keeps beside a database.
  std::string path() const { return (dir_.path() / "desk.db").string(); }
  ScratchDir dir_;
};

// Runs `statements` on the database `db` with a connection of its own, as another tool would.
void run_sql(const std::string& db, const std::string& statements) {
  sqlite3* connection = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &connection), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(connection, statements.c_str(), nullptr, nullptr, &error);
  // An EXPECT rather than an ASSERT, so that after failed SQL the function still goes on to free
  // the message and close the connection.
  EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(connection);
}

struct RefusedStore {
  // Also becomes the test's name suffix, so it must be unique and hold nothing but letters, digits
  // or underscores.
  const char* name;
  const char* damage;  // SQL run on a store in the rollback journal's mode
  // A fragment to be found anywhere in the error's text, not the whole text.
  const char* message;
};

// GoogleTest finds this by argument lookup and prints the row's name instead of the raw bytes of
// its pointers.
void PrintTo(const RefusedStore& row, std::ostream* os) { *os << row.name; }

class RefusedOpen : public SqliteStoreFile, public ::testing::WithParamInterface<RefusedStore> {};

// A store that is refused for what it holds is read, never written: not even switched to
// write-ahead logging, which rewrites bytes of its header. What SQLite says about it is escaped,
// since it can quote the damaged bytes.
TEST_P(RefusedOpen, LeavesTheFileAsItWasAndEscapesTheMessage) {
  // The returned store is dropped at the end of this statement, which closes its connection before
  // run_sql opens the file.
  SqliteStore::create(path(), Contents{{{1, make("Brown", "swimming", 2.5F)}}, {"desk", 0, 2}});
  // The journal mode is recorded in the file's header. Going back to DELETE first means that an
  // open which switched to write-ahead logging would change the bytes compared below.
  run_sql(path(), std::string("PRAGMA journal_mode = DELETE; ") + GetParam().damage);
  const std::string before = ReadFile(path());
  try {
    SqliteStore::open(path());
    ADD_FAILURE() << "opened a refused store";
  } catch (const StoreError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    // The cast matters where char is signed: a byte such as 0xff would otherwise be negative and
    // be counted as a control.
    EXPECT_EQ(std::count_if(message.begin(), message.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
              0)
        << message;
  }
  EXPECT_EQ(ReadFile(path()), before);
  EXPECT_FALSE(std::filesystem::exists(path() + "-wal"));
}

// The last row puts a raw byte 1 into the stored schema, so SQLite's complaint can quote it; the
// expected text is the four characters of its escape.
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
                     "\\x01"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SqliteStoreFile, ReopenedStoreHoldsWhatWasCommitted) {
  // Both the create and the save happen in one statement, so the connection is closed before the
  // checks below. Closing the last connection folds the log into the database and removes it,
  // hence no "-wal" file.
  SqliteStore::create(path(), Contents{awkward_clients(), {"desk", 0, 3}})
      ->save_client(3, make("Brown", "swimming", 2.5F), {"desk", 0, 4});
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_FALSE(std::filesystem::exists(path() + "-wal"));

  auto clients = awkward_clients();
  // Id 3 is not among the awkward clients, so emplace does add it.
  clients.emplace(3, make("Brown", "swimming", 2.5F));
  const Contents loaded = SqliteStore::open(path())->load();
  expect_same(loaded.clients, clients);
  expect_position(loaded.position, {"desk", 0, 4});
}

TEST_F(SqliteStoreFile, CreateNeverTakesAnExistingFile) {
  WriteFile(path(), "mine");
  EXPECT_THROW(SqliteStore::create(path(), Contents{}), StoreError);
  EXPECT_EQ(ReadFile(path()), "mine");
}

// The names of its journal and log (the store's with "-journal" or "-wal") must fit in a folder
// entry too; a store whose journal cannot be made is not made at all.
TEST_F(SqliteStoreFile, NameWhoseLogDoesNotFitIsRefusedAndLeavesNothing) {
  // "-journal" is 8 bytes: 247 + 8 = 255 just fits in a folder entry, while 248 + 8 = 256 does
  // not.
  for (const std::size_t length : {std::size_t{247}, std::size_t{248}}) {
    SCOPED_TRACE(length);
    const std::string name = (dir_.path() / (std::string(length - 3, 'a') + ".db")).string();
    if (length + 8 <= 255) {
      SqliteStore::create(name, Contents{{}, {"a", 0, 1}});
      EXPECT_EQ(SqliteStore::open(name)->load().position.next_id, 1);
      // Removed so that the check for an empty folder holds after this turn as well as after the
      // refused one.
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
    // Clears the way for the next suffix, which must be refused on its own account.
    std::filesystem::remove(path() + suffix);
  }
}

// SQLite's plain sqlite3_open makes a missing file, so a mistyped name could silently become an
// empty store.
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

TEST_F(SqliteStoreFile, SecondConnectionIsRefused) {
  auto first = SqliteStore::create(path(), Contents{{}, {"desk", 0, 1}});
  EXPECT_THROW(SqliteStore::open(path()), StoreError);
  // The refused attempt must leave the first connection able to write; after its release the path
  // opens again.
  first->save_client(1, make("Brown", "swimming", 2.5F), {"desk", 0, 2});
  first.reset();
  EXPECT_EQ(SqliteStore::open(path())->load().clients.size(), 1U);
}

// A commit that cannot be written throws, and the store keeps its state before the change.
TEST_F(SqliteStoreFile, FailedCommitChangesNothing) {
  auto store = SqliteStore::create(path(), Contents{{}, {"desk", 0, 1}});
  store->save_client(1, make("Brown", "swimming", 2.5F), {"desk", 0, 2});

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with an error
  // that the store can turn into an exception.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Lowers the soft limit alone, so it can be raised again afterwards. The 200,000-byte name
  // cannot fit under 65,536 bytes.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(store->save_client(2, make(std::string(200'000, 'z'), "run", 1.0F), {"desk", 0, 3}),
               StoreError);
  // The limit is lifted before the store is closed, because closing may write the log into the
  // database.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, old_handler);

  // Checked twice: here through the connection that failed, then from the file after reopening.
  // The position must still say next id 2, not 3.
  expect_same(store->load().clients, {{1, make("Brown", "swimming", 2.5F)}});
  store.reset();
  const Contents reopened = SqliteStore::open(path())->load();
  expect_same(reopened.clients, {{1, make("Brown", "swimming", 2.5F)}});
  expect_position(reopened.position, {"desk", 0, 2});
}

}  // namespace
