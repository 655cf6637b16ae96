// End-to-end runs of club over its store: restarts, crashes and power cuts, damaged and foreign
// files, a second club, imports. Each test runs club in a fresh folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desk/StoreSchema.h"
#include "desk_input.h"
#include "live_club.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;
using desk::LiveClub;

const desk::Row kBrown = desk::RowOf("Brown", 2, "swimming", "Lee", 45, 2021, 11, 5, 2.5F);
const std::string kAddBrown = desk::Add(kBrown);
// Texts that an image cannot hold: a 20-byte sport and an 11-letter Cyrillic surname (22 bytes);
// the form takes the price -0 as 0.
const desk::Row kLong =
    desk::RowOf("Мельниченко", 7, "cross-country-skiing", "Kim", 30, 2022, 3, 14, 0.0F);
const std::string kAddLong = "a\nМельниченко\n7\ncross-country-skiing\nKim\n30\n14.03.2022\n-0\n";
const desk::Row kGreen = desk::RowOf("Green", 3, "boxing", "Kim", 60, 2020, 1, 2, 1.5F);

// How many lines of `text` begin with `start`.
int count_starting(const std::string& text, const std::string& start) {
  const auto lines = Lines(text);
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); }));
}

bool contains_line(const std::string& text, const std::string& line) {
  const auto lines = Lines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ClubStoreTest : public ::testing::Test {
 protected:
  ChildResult club(const std::string& input, const std::vector<std::string>& args,
                   const fs::path& dir = {}) {
    auto result = RunProgram(CLUB_BINARY, args, dir.empty() ? dir_.path() : dir, input, 60s);
    EXPECT_FALSE(result.timed_out) << "club hung on input:\n" << input;
    return result;
  }
  fs::path path(const std::string& name) const { return dir_.path() / name; }

  ScratchDir dir_;
};

// Runs one statement on a database with the sqlite3 library; false on any error.
bool sql(const fs::path& db, const std::string& statement) {
  sqlite3* handle = nullptr;
  bool ok = sqlite3_open(db.c_str(), &handle) == SQLITE_OK &&
            sqlite3_exec(handle, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(handle);
  return ok;
}

TEST_F(ClubStoreTest, RestartRestoresIdsTextsAndTheNextId) {
  ASSERT_EQ(club(kAddBrown + kAddLong + "q\n", {"members"}).exit_code, 0);
  fs::remove(path("members"));  // the restart writes the mirror again from the store

  const auto run = club("s\n" + desk::Add(kGreen) + "q\n", {"members"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Lines(run.out).front(), "Restored 2 clients from members.db; data file members");
  EXPECT_EQ(desk::TableRow(run.out, 1), desk::CellsOf(1, kBrown)) << run.out;
  // The long sport may be cut to fit the width.
  EXPECT_EQ(desk::TableRow(run.out, 2).at(1), "Мельниченко") << run.out;
  EXPECT_TRUE(contains_line(run.out, "Client 3 added")) << run.out;
  EXPECT_EQ(desk::Stored(path("members.db")),
            (std::map<int, desk::Row>{{1, kBrown}, {2, kLong}, {3, kGreen}}));
  EXPECT_EQ(fs::file_size(path("members")), 3 * 176U);
}

TEST_F(ClubStoreTest, NextIdIsNeverAnIdGivenBefore) {
  ASSERT_EQ(club(kAddBrown + kAddBrown + "d 2\ny\nq\n", {"desk"}).exit_code, 0);
  const auto run = club(kAddBrown + "q\n", {"desk"});
  EXPECT_TRUE(contains_line(run.out, "Client 3 added")) << run.out;
}

TEST_F(ClubStoreTest, VersionedChainGoesOnWhereItStopped) {
  ASSERT_EQ(
      club(kAddBrown + kAddLong + "r 2\n" + desk::Answers(kBrown) + "q\n", {"team1"}).exit_code, 0);
  auto run = club("d 1\ny\nq\n", {"team1"});
  EXPECT_EQ(Lines(run.out).front(), "Restored 2 clients from team1.db; data file team2");
  run = club("s\nq\n", {"team1"});
  EXPECT_EQ(Lines(run.out).front(), "Restored 1 client from team1.db; data file team3");
  EXPECT_EQ(RegularFiles(dir_.path()),
            (std::map<std::string, std::uintmax_t>{{"team1", 352},
                                                   {"team2", 352},
                                                   {"team3", 176},
                                                   {"team1.db", fs::file_size(path("team1.db"))}}));
}

// The versioned move must not overwrite a file that this registry did not write.
TEST_F(ClubStoreTest, MoveOntoAnExistingFileIsRefused) {
  WriteFile(path("team2"), "someone else's");
  const auto run = club(kAddBrown + "r 1\nd 1\nu\ns\nq\n", {"team1"});
  EXPECT_EQ(count_starting(run.out,
                           "The next data file team2 already exists and is not this "
                           "registry's; client 1 is unchanged. Press m"),
            3)
      << run.out;
  EXPECT_EQ(desk::TableRow(run.out, 1), desk::CellsOf(1, kBrown)) << run.out;
  EXPECT_EQ(ReadFile(path("team2")), "someone else's");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(desk::Stored(path("team1.db")), (std::map<int, desk::Row>{{1, kBrown}}));
}

// Nor a file that another registry's store names: a new registry has no data file until its
// first add, so only its store shows that the name is taken.
TEST_F(ClubStoreTest, MoveOntoAnotherRegistrysNameIsRefused) {
  ASSERT_EQ(club("q\n", {"team2"}).exit_code, 0);
  const auto run = club(kAddBrown + "d 1\ns\nq\n", {"team1"});
  EXPECT_EQ(count_starting(run.out,
                           "The next data file team2 is the data file of another "
                           "registry; client 1 is unchanged. Press m"),
            1)
      << run.out;
  EXPECT_EQ(desk::TableRow(run.out, 1), desk::CellsOf(1, kBrown)) << run.out;
  EXPECT_FALSE(fs::exists(path("team2")));
  EXPECT_EQ(run.exit_code, 0);
}

// An edit of an id deleted earlier in the same session is refused like any unknown id.
TEST_F(ClubStoreTest, DeletedIdCannotBeEdited) {
  const auto run = club(kAddBrown + "d 1\ny\nr 1\ns\nq\n", {"desk"});
  EXPECT_TRUE(contains_line(run.out, "No client with id 1")) << run.out;
  EXPECT_TRUE(contains_line(run.out, "No clients yet")) << run.out;
  EXPECT_EQ(club("q\n", {"desk"}).out.substr(0, 35), "Restored 0 clients from desk.db; da");
}

// A refused id ends its action, so nothing typed after it on its line runs: "d 9 1 2" is no id
// and is asked again, and an unknown id asks nothing more.
TEST_F(ClubStoreTest, RefusalDropsTypedAheadAnswers) {
  const std::string three = kAddBrown + kAddBrown + kAddBrown;
  const auto run = club(three + "r 9\nd 9 1 2\n9\ns\nq\n", {"desk"});
  EXPECT_EQ(count_starting(run.out, "No client with id 9"), 2) << run.out;
  for (int id = 1; id <= 3; ++id) {
    EXPECT_EQ(desk::TableRow(run.out, id), desk::CellsOf(id, kBrown)) << run.out;
  }
  EXPECT_EQ(RegularFiles(dir_.path()).size(), 2U) << "junk result files";
  EXPECT_EQ(run.exit_code, 0);
}

TEST_F(ClubStoreTest, KilledRightAfterAnAddKeepsIt) {
  {
    LiveClub live(dir_.path(), {"desk"});
    live.Send(kAddBrown);
    ASSERT_TRUE(live.WaitFor("Client 1 added")) << live.Out();
    live.Kill();
  }
  const auto run = club("s\nq\n", {"desk"});
  EXPECT_EQ(desk::TableRow(run.out, 1), desk::CellsOf(1, kBrown)) << run.out << run.err;
  EXPECT_EQ(fs::file_size(path("desk")), 176U);
}

// Kills at random moments of a stream of adds: every start after a kill restores every add that
// was reported, at most the one in flight besides, each of them whole.
TEST_F(ClubStoreTest, KilledAtAnyMomentRestoresWholeAdds) {
  std::mt19937 rng(20261222);
  std::uniform_int_distribution<int> delay_ms(0, 30);
  int restored = 0;
  // A slow build (a sanitizer, a loaded machine) may start so slowly that no early kill comes
  // after an add; then the kills come later and later until one does.
  for (int trial = 0; trial < 15 || (restored == 0 && trial < 60); ++trial) {
    SCOPED_TRACE(trial);
    int reported = 0;
    {
      LiveClub live(dir_.path(), {"desk"});
      std::string adds;
      for (int i = 0; i < 40; ++i) {
        adds += kAddBrown;
      }
      live.Send(adds);
      const int later = trial < 15 ? 0 : 25 * (trial - 14);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng) + later));
      live.Kill();
      for (const std::string& line : Lines(live.Out())) {
        reported += line.starts_with("Client ") && line.ends_with(" added");
      }
    }
    const auto run = club("q\n", {"desk"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto stored = desk::Stored(path("desk.db"));
    const int rows = static_cast<int>(stored.size());
    for (const auto& [id, row] : stored) {
      EXPECT_EQ(row, kBrown) << id;
    }
    EXPECT_GE(rows, restored + reported);
    EXPECT_LE(rows, restored + reported + 1);
    // A kill before the store took its name leaves a new registry, which has no data file
    // until its first add.
    EXPECT_EQ(fs::exists(path("desk")) ? fs::file_size(path("desk")) : 0U,
              static_cast<std::uintmax_t>(rows) * 176U);
    restored = rows;
  }
  EXPECT_GT(restored, 0) << "no kill came after an add";
}

// Kills the first start of a registry in its first milliseconds, while it makes the store: the
// next start finds either no store or a whole one, never a half-made file that blocks the name.
TEST_F(ClubStoreTest, KilledWhileMakingTheStoreLeavesNoneOrAWholeOne) {
  std::mt19937 rng(20261223);
  std::uniform_int_distribution<int> delay_us(0, 8000);
  for (int trial = 0; trial < 25; ++trial) {
    SCOPED_TRACE(trial);
    const ScratchDir dir;
    {
      LiveClub live(dir.path(), {"desk"});
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
      live.Kill();
    }
    const auto run = club(kAddBrown + "q\n", {"desk"}, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(contains_line(run.out, "Client 1 added")) << run.out;
    const auto restored = club("s\nq\n", {"desk"}, dir.path());
    EXPECT_EQ(desk::TableRow(restored.out, 1), desk::CellsOf(1, kBrown))
        << restored.out << restored.err;
  }
}

// A second club on the same store is served while the first runs: each takes in what the other
// committed before its next action, ids stay unique, and the data file holds every add.
TEST_F(ClubStoreTest, SecondClubOnTheSameStoreIsServed) {
  LiveClub first(dir_.path(), {"desk"});
  first.Send(kAddBrown);
  ASSERT_TRUE(first.WaitFor("Client 1 added")) << first.Out();

  const auto second = club("s\n" + kAddBrown + "q\n", {"desk"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(desk::TableRow(second.out, 1), desk::CellsOf(1, kBrown)) << second.out;
  EXPECT_TRUE(contains_line(second.out, "Client 2 added")) << second.out;

  // The first desk took in the second's add before its form began.
  first.Send("a\n");
  ASSERT_TRUE(first.WaitFor("New client 3")) << first.Out();
  // An add whose form began before another desk's add gets the next free id, and says so.
  EXPECT_EQ(club(kAddBrown + "q\n", {"desk"}).exit_code, 0);
  first.Send(desk::Answers(kBrown));
  ASSERT_TRUE(first.WaitFor("Client 4 added (another desk took 3 meanwhile)")) << first.Out();
  EXPECT_EQ(first.Finish(), 0);
  EXPECT_EQ(fs::file_size(path("desk")), 4 * 176U);
  EXPECT_EQ(desk::Stored(path("desk.db")).size(), 4U);
}

// Two clubs started at the same moment on a new registry both run: one makes the store and the
// other opens it, whichever of them gets there first; both adds are kept, under two ids.
TEST_F(ClubStoreTest, TwoClubsStartingANewRegistryAtOnceBothRun) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const ScratchDir dir;
    LiveClub first(dir.path(), {"desk"});
    LiveClub second(dir.path(), {"desk"});
    first.Send(kAddBrown + "q\n");
    second.Send(kAddBrown + "q\n");
    EXPECT_EQ(first.Finish(), 0) << first.Err();
    EXPECT_EQ(second.Finish(), 0) << second.Err();
    EXPECT_EQ(first.Err() + second.Err(), "");
    EXPECT_EQ(desk::Stored(dir.path() / "desk.db"),
              (std::map<int, desk::Row>{{1, kBrown}, {2, kBrown}}));
    EXPECT_EQ(fs::file_size(dir.path() / "desk"), 2 * 176U);
  }
}

// FILE exists without a store: written by someone else, or not a data file at all.
TEST_F(ClubStoreTest, ForeignDataFileIsLeftAlone) {
  WriteFile(path("notes.txt"), "my notes\n");
  for (const auto& [args, input] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"notes.txt"}, kAddBrown + "d 1\ny\nq\n"}, {{}, "notes.txt\nd 1\ny\nq\n"}}) {
    const auto run = club(input, args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              "club: notes.txt exists but is not a data file: its 9 bytes are not a whole "
              "number of 176-byte record images\n");
    EXPECT_EQ(ReadFile(path("notes.txt")), "my notes\n");
    EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"notes.txt"});
  }
}

struct Damage {
  std::string name;
  void (*make)(const fs::path& store);
  std::string message;  // what stderr says after "club: the store desk.db "
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

void flip_byte(const fs::path& file, std::size_t at) {
  std::string bytes = ReadFile(file);
  ASSERT_LT(at, bytes.size());
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
  WriteFile(file, bytes);
}

class DamagedStoreTest : public ClubStoreTest, public ::testing::WithParamInterface<Damage> {};

// A damaged or foreign store stops club with a message, and neither it nor the data file
// changes.
TEST_P(DamagedStoreTest, IsRefusedAndLeftAsItIs) {
  ASSERT_EQ(club(kAddBrown + kAddLong + "q\n", {"desk"}).exit_code, 0);
  GetParam().make(path("desk.db"));
  const auto store = fs::is_regular_file(path("desk.db")) ? ReadFile(path("desk.db")) : "";
  const auto data = ReadFile(path("desk"));

  const auto run = club(kAddBrown + "q\n", {"desk"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("club: the store desk.db " + GetParam().message)) << run.err;
  EXPECT_EQ(run.out, "");
  if (!store.empty()) {
    EXPECT_EQ(ReadFile(path("desk.db")), store);
  }
  EXPECT_EQ(ReadFile(path("desk")), data);
  EXPECT_FALSE(fs::exists(path("desk.db-wal")));
  EXPECT_FALSE(fs::exists(path("other")));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, DamagedStoreTest,
    ::testing::Values(
        Damage{"HeaderBytesChanged", [](const fs::path& s) { flip_byte(s, 3); },
               "is not a SQLite database: file is not a database"},
        Damage{"PageBytesChanged", [](const fs::path& s) { flip_byte(s, 4096 + 3); }, "is damaged"},
        Damage{"Truncated", [](const fs::path& s) { fs::resize_file(s, 5000); }, "is damaged"},
        Damage{"Empty", [](const fs::path& s) { fs::resize_file(s, 0); },
               "is empty: it holds no club store"},
        Damage{"NotSqlite", [](const fs::path& s) { WriteFile(s, std::string(8192, 'x')); },
               "is not a SQLite database: file is not a database"},
        Damage{"Directory",
               [](const fs::path& s) {
                 fs::remove(s);
                 fs::create_directory(s);
               },
               "is a folder, not a store"},
        Damage{"Fifo",
               [](const fs::path& s) {
                 fs::remove(s);
                 ASSERT_EQ(::mkfifo(s.c_str(), 0600), 0);
               },
               "is a FIFO, not a store"},
        Damage{"LinkToADevice",
               [](const fs::path& s) {
                 fs::remove(s);
                 fs::create_symlink("/dev/zero", s);
               },
               "is a character device, not a store"},
        // An add would give an id that a client has.
        Damage{"NextIdTaken",
               [](const fs::path& s) { ASSERT_TRUE(sql(s, "UPDATE registry SET next_id = 2")); },
               "is damaged: its next id 2 is not above the last client's id 2"},
        // A store copied from another registry would make club write that registry's data file.
        Damage{"AnotherRegistrys",
               [](const fs::path& s) {
                 ASSERT_TRUE(sql(s, "UPDATE registry SET data_file = CAST('other' AS BLOB)"));
               },
               "names the data file other, which is neither desk nor a later version of it: it is "
               "another registry's store"},
        Damage{"NewerSchema",
               [](const fs::path& s) { ASSERT_TRUE(sql(s, "PRAGMA user_version = 99")); },
               "has schema version 99, newer than the " + std::to_string(club::kSchemaVersion) +
                   " that this version reads; use a newer version"},
        Damage{"OtherProgram",
               [](const fs::path& s) { ASSERT_TRUE(sql(s, "PRAGMA application_id = 7")); },
               "is not a club store"},
        Damage{
            "OtherSchema",
            [](const fs::path& s) { ASSERT_TRUE(sql(s, "ALTER TABLE clients DROP COLUMN coach")); },
            "does not have the tables of a club store"},
        Damage{"BadField",
               [](const fs::path& s) {
                 ASSERT_TRUE(sql(s, "UPDATE registry SET data_file = CAST('a/b' AS BLOB)"));
               },
               "is damaged: its data file name, version or next id is not valid"}),
    [](const auto& info) { return info.param.name; });

// The restore rewrites the data file through a link, so a data file that is a link to the store,
// or to another SQLite database, would have that database replaced by record images.
TEST_F(ClubStoreTest, DataFileThatIsADatabaseIsRefusedAndLeftAsItIs) {
  struct Case {
    std::string name;
    void (*make)(const fs::path& dir);
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"LinkToTheStore", [](const fs::path& d) { fs::create_symlink("desk.db", d / "desk"); },
            "club: the data file desk is the store desk.db through a link; rewriting it would "
            "destroy the store\n"},
           {"HardLinkToTheStore",
            [](const fs::path& d) { fs::create_hard_link(d / "desk.db", d / "desk"); },
            "club: the data file desk is the store desk.db through a link; rewriting it would "
            "destroy the store\n"},
           {"LinkToAnotherDatabase",
            [](const fs::path& d) {
              ASSERT_TRUE(sql(d / "other.db", "CREATE TABLE t (x)"));
              fs::create_symlink("other.db", d / "desk");
            },
            "club: the data file desk holds a SQLite database, not record images; rewriting it "
            "would destroy that database\n"}}) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    ASSERT_EQ(club(kAddBrown + "q\n", {"desk"}, dir.path()).exit_code, 0);
    fs::remove(dir.path() / "desk");
    c.make(dir.path());
    const std::string store = ReadFile(dir.path() / "desk.db");
    const std::string linked = ReadFile(dir.path() / "desk");

    const auto run = club(kAddBrown + "q\n", {"desk"}, dir.path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(ReadFile(dir.path() / "desk.db") == store) << "the store changed";
    EXPECT_TRUE(ReadFile(dir.path() / "desk") == linked) << "the linked file changed";
    EXPECT_FALSE(fs::exists(dir.path() / "desk.db-wal"));
  }
}

// SQLite keeps the store's log beside it; one that is not a regular file is named for what it is,
// and neither it nor the store changes.
TEST_F(ClubStoreTest, LogThatIsNotAFileIsRefused) {
  ASSERT_EQ(club(kAddBrown + "q\n", {"desk"}).exit_code, 0);
  const std::string store = ReadFile(path("desk.db"));
  const fs::path log = path("desk.db-wal");
  for (const auto& [make, kind] : std::vector<std::pair<void (*)(const fs::path&), std::string>>{
           {[](const fs::path& l) { fs::create_directory(l); }, "a folder"},
           {[](const fs::path& l) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); }, "a FIFO"},
           {[](const fs::path& l) { fs::create_symlink("/dev/zero", l); }, "a character device"}}) {
    SCOPED_TRACE(kind);
    make(log);
    const auto run = club("s\nq\n", {"desk"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "club: the store desk.db cannot be used: its log desk.db-wal is " + kind +
                           ", not a file\n");
    EXPECT_TRUE(ReadFile(path("desk.db")) == store) << "the store changed";
    EXPECT_TRUE(fs::exists(fs::symlink_status(log))) << "the log was removed";
    fs::remove(log);
  }
}

// Without read permission (mode bits bind only a process without root's overrides).
TEST_F(ClubStoreTest, UnreadableStoreIsRefused) {
  ASSERT_EQ(club(kAddBrown + "q\n", {"desk"}).exit_code, 0);
  fs::permissions(path("desk.db"), fs::perms::none);
  ChildResult run;
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "needs setpriv to drop root";
    }
    fs::permissions(dir_.path(), fs::perms::all);
    run = RunProgram("/usr/bin/setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups", CLUB_BINARY, "desk"},
                     dir_.path(), "q\n", 60s);
  } else {
    run = club("q\n", {"desk"});
  }
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("club: the store desk.db cannot be opened")) << run.err;
}

// A store that can be read but not written, or whose folder cannot take its log, opens to look
// only, saying what stops a change, and neither it nor the data file changes.
TEST_F(ClubStoreTest, UnwritableStoreOpensReadOnlyAndSaysWhy) {
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs setpriv to drop root";
  }
  for (const auto& [read_only_folder, message] : std::vector<std::pair<bool, std::string>>{
           {false,
            "Opened desk.db read-only (it may not be written: Permission denied): 1 client; the "
            "data file desk is not rewritten"},
           {true,
            "Opened desk.db read-only (its folder may not be written: Permission denied): 1 "
            "client; the data file desk is not rewritten"}}) {
    SCOPED_TRACE(read_only_folder);
    const ScratchDir dir;
    ASSERT_EQ(club(kAddBrown + "q\n", {"desk"}, dir.path()).exit_code, 0);
    const std::string store = ReadFile(dir.path() / "desk.db");
    ChildResult run;
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chown((dir.path() / "desk.db").c_str(), 65534, 65534), 0);
    }
    fs::permissions(dir.path(), read_only_folder ? fs::perms::owner_read | fs::perms::owner_exec
                                                 : fs::perms::owner_all);
    fs::permissions(dir.path() / "desk.db", read_only_folder
                                                ? fs::perms::owner_read | fs::perms::owner_write
                                                : fs::perms::owner_read);
    if (::geteuid() == 0) {
      run = RunProgram("/usr/bin/setpriv",
                       {"--reuid=65534", "--regid=65534", "--clear-groups", CLUB_BINARY, "desk"},
                       dir.path(), "s\na\nq\n", 60s);
    } else {
      run = club("s\na\nq\n", {"desk"}, dir.path());
    }
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(contains_line(run.out, message)) << run.out;
    EXPECT_TRUE(contains_line(run.out,
                              "Refused: the store desk.db is open read-only, so nothing "
                              "can be changed or written"))
        << run.out;
    EXPECT_NE(run.out.find("Brown"), std::string::npos) << run.out;
    EXPECT_EQ(ReadFile(dir.path() / "desk.db"), store);
    EXPECT_EQ(DirEntries(dir.path()), (std::vector<std::string>{"desk", "desk.db"}));
  }
}

TEST_F(ClubStoreTest, ImportTakesImagesAsIdsOneToN) {
  const desk::Row smith = desk::RowOf("Smith", 1, "run", "Kim", 3, 2021, 3, 7, 12.5F);
  ASSERT_EQ(club(kAddBrown + desk::Add(smith) + "q\n", {"old"}).exit_code, 0);
  fs::rename(path("old"), path("found"));
  auto run = club("s\nq\n", {"--import", "found"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Lines(run.out).front(), "Imported 2 clients from found into found.db");
  EXPECT_EQ(desk::TableRow(run.out, 1), desk::CellsOf(1, kBrown)) << run.out;
  EXPECT_EQ(desk::Stored(path("found.db")), (std::map<int, desk::Row>{{1, kBrown}, {2, smith}}));
  run = club(kAddBrown + "q\n", {"found"});
  EXPECT_TRUE(contains_line(run.out, "Client 3 added")) << run.out;
  EXPECT_EQ(club("q\n", {"--import", "found"}).err,
            "club: the store found.db already exists; --import only makes a new store\n");
}

struct BadImport {
  std::string name;
  std::string bytes;
  std::string message;
};

void PrintTo(const BadImport& b, std::ostream* os) { *os << b.name; }

std::string image_of_session(const std::string& input) {
  ScratchDir dir;
  RunProgram(CLUB_BINARY, {"x"}, dir.path(), input, 60s);
  return ReadFile(dir.path() / "x");
}

class BadImportTest : public ClubStoreTest, public ::testing::WithParamInterface<BadImport> {};

TEST_P(BadImportTest, IsRefusedAndCreatesNothing) {
  WriteFile(path("found"), GetParam().bytes);
  const auto run = club("q\n", {"--import", "found"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("club: cannot import found: " + GetParam().message)) << run.err;
  EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"found"});
  EXPECT_EQ(ReadFile(path("found")), GetParam().bytes);
}

// A FIFO is never waited on, and a device is never read.
TEST_F(ClubStoreTest, ImportOfAFileThatIsNotRegularNamesWhatItIs) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", path("zero"));
  for (const auto& [name, kind] : std::vector<std::pair<std::string, std::string>>{
           {"pipe", "a FIFO"}, {"zero", "a character device"}}) {
    const auto run = club("q\n", {"--import", name});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              "club: cannot import " + name + ": it is " + kind + ", not a regular file\n");
  }
  EXPECT_EQ(DirEntries(dir_.path()), (std::vector<std::string>{"pipe", "zero"}));
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadImportTest,
    ::testing::Values(
        BadImport{"PartialImage", image_of_session(kAddBrown + "q\n") + "x",
                  "its 177 bytes are not a whole number of 176-byte record images\n"},
        BadImport{"LongText", image_of_session(kAddBrown + kAddLong + "q\n"),
                  "image 2 does not hold its surname (22 bytes; an image holds at most 15)\n"},
        BadImport{"NotAnImage", std::string(176, 'x'),
                  "image 1 is not a record image (surname: length"}),
    [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

struct EndCase {
  std::string name;
  std::string input;  // the whole input of a restored session that held client 1
  int status;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class InputEndTest : public ClubStoreTest, public ::testing::WithParamInterface<EndCase> {};

// The end of input at the menu ends club with status 0; inside a form, at any of its prompts,
// with status 1 and a message, and nothing of the form is stored: the store and the data file
// are as they were.
TEST_P(InputEndTest, EndsCleanlyAndKeepsTheStore) {
  ASSERT_EQ(club(kAddBrown + "q\n", {"desk"}).exit_code, 0);
  const auto before = desk::Stored(path("desk.db"));
  const auto data = ReadFile(path("desk"));
  const EndCase& c = GetParam();
  const auto run = club(c.input, {"desk"});
  EXPECT_EQ(run.exit_code, c.status);
  EXPECT_EQ(run.err, c.status == 0 ? ""
                                   : "club: the input ended before the form was complete; "
                                     "nothing was stored\n");
  EXPECT_EQ(desk::Stored(path("desk.db")), before);
  EXPECT_EQ(ReadFile(path("desk")), data);
  EXPECT_EQ(RegularFiles(dir_.path()).size(), 2U) << "a result or report file was written";
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, InputEndTest,
    ::testing::Values(EndCase{"Menu", "", 0}, EndCase{"MenuAfterAnUnknownKey", "x 1 Brown\n", 0},
                      EndCase{"AddSurname", "a", 1}, EndCase{"AddSportCode", "a\nGreen\n", 1},
                      EndCase{"AddSportAfterABadCode", "a\nGreen\nthree\n", 1},
                      EndCase{"AddPrice", "a\nGreen\n3\nboxing\nKim\n60\n2020-01-02\n", 1},
                      EndCase{"EditId", "r", 1}, EndCase{"EditCoach", "r 1\nGreen\n3\nboxing\n", 1},
                      EndCase{"EditPriceAfterEmptyAnswers", "r 1\n\n\n\n\n\n\n", 1},
                      EndCase{"DeleteId", "d", 1}, EndCase{"DeleteConfirmation", "d 1\n", 1},
                      EndCase{"UndoConfirmation", "u\n", 1}, EndCase{"Find", "f", 1},
                      EndCase{"ClientSurname", "1", 1}, EndCase{"CoachSurname", "2", 1},
                      EndCase{"Sport", "3", 1}, EndCase{"DurationLess", "4", 1},
                      EndCase{"DurationMore", "5\nmany\n", 1}, EndCase{"StartDate", "6", 1}),
    [](const auto& info) { return info.param.name; });

// The mirror cannot be written (a folder took its name): the add is in the store and says that
// the data file missed it; the next start writes the mirror again.
TEST_F(ClubStoreTest, FailedDataFileWriteIsReportedAndTheStoreKeepsTheAdd) {
  ASSERT_EQ(club(kAddBrown + "q\n", {"desk"}).exit_code, 0);
  fs::remove(path("desk"));
  fs::create_directory(path("desk"));
  const auto run = club(kAddLong + "q\n", {"desk"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(
      contains_line(run.out, "Client 2 added to the store; the data file could not be written"))
      << run.out;
  EXPECT_FALSE(contains_line(run.out, "Client 2 added"));
  EXPECT_TRUE(contains_line(run.err, "Error: unable to write file desk")) << run.err;

  fs::remove(path("desk"));
  const auto after = club("s\nq\n", {"desk"});
  EXPECT_EQ(desk::TableRow(after.out, 2).at(1), "Мельниченко") << after.out;
  EXPECT_EQ(desk::Stored(path("desk.db")), (std::map<int, desk::Row>{{1, kBrown}, {2, kLong}}));
  EXPECT_EQ(fs::file_size(path("desk")), 352U);
}

// A commit that fails (here the file-size limit stops the store's files) ends club with status 1
// before it reports the add, and the store keeps its state before that add.
TEST_F(ClubStoreTest, FailedStoreWriteEndsWithStatusOne) {
  ASSERT_EQ(club("q\n", {"desk"}).exit_code, 0);
  // Texts as long as a field takes, so that each add (its row and its history) needs pages.
  const std::string wide(4000, 'z');
  const desk::Row big = desk::RowOf(wide, 1, wide, wide, 1, 2020, 1, 2, 1.0F);
  std::string adds;
  for (int i = 0; i < 40; ++i) {
    adds += desk::Add(big);
  }
  ChildOptions options;
  options.argv = {"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 64; exec \"$0\" desk", CLUB_BINARY};
  options.dir = dir_.path();
  options.input = adds + "q\n";
  const auto run = RunChild(options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("club: the store desk.db could not be written: ")) << run.err;
  const std::string tail = " was not added\n";
  ASSERT_TRUE(run.err.ends_with(tail)) << run.err;
  const std::size_t at = run.err.rfind("; client ");
  ASSERT_NE(at, std::string::npos) << run.err;
  const int failed = std::stoi(run.err.substr(at + 9));
  EXPECT_GT(failed, 0);
  EXPECT_EQ(count_starting(run.out, "Client " + std::to_string(failed) + " added"), 0);

  const auto stored = desk::Stored(path("desk.db"));
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(failed - 1));
  EXPECT_FALSE(stored.contains(failed));
  const auto after = club("q\n", {"desk"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(fs::file_size(path("desk")), (failed - 1) * 176U);
}

// The shutdown ioctl of ext4 and xfs; flag 2 drops what is not yet on the device, as a power
// cut would.
constexpr unsigned long kShutdown = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t kNoLogFlush = 2;

int shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// A power cut right after club reported an add: the add is in the store when the file system
// comes back. Needs root, a private mount namespace and a loop device.
TEST_F(ClubStoreTest, PowerCutRightAfterAnAddKeepsIt) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "needs root and a mount namespace";
  }
  const fs::path image = path("disk.img");
  const fs::path mnt = path("mnt");
  fs::create_directory(mnt);
  if (shell("truncate -s 64M " + image.string()) != 0 ||
      shell("mkfs.ext4 -q -F " + image.string()) != 0 ||
      shell("mount -o loop " + image.string() + " " + mnt.string()) != 0) {
    GTEST_SKIP() << "needs mkfs.ext4 and a loop device";
  }
  {
    LiveClub live(mnt, {"desk"});
    live.Send(kAddBrown);
    ASSERT_TRUE(live.WaitFor("Client 1 added")) << live.Out() << live.Err();
    const int fd = ::open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
    std::uint32_t flags = kNoLogFlush;
    ASSERT_EQ(::ioctl(fd, kShutdown, &flags), 0);
    ::close(fd);
    live.Kill();
  }
  ASSERT_EQ(shell("umount " + mnt.string()), 0);
  ASSERT_EQ(shell("mount -o loop " + image.string() + " " + mnt.string()), 0);
  const auto run = club("s\nq\n", {"desk"}, mnt);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(desk::TableRow(run.out, 1), desk::CellsOf(1, kBrown)) << run.out;
  EXPECT_EQ(shell("umount " + mnt.string()), 0);
}

}  // namespace
