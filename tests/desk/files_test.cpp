// The names of a registry's files: the store and SQLite's files beside it, folders and versions,
// the registries of a folder and the one a mistyped name meant; and the free version that the
// move of the data file looks for among those names.

#include "desk/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/Desk.h"
#include "desk/sqlite/SqliteStore.h"
#include "support/files.h"
#include "support/records.h"
#include "support/work_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::WriteFile;

TEST(FileNames, FolderBaseAndVersion) {
  const struct {
    std::string file, folder, base;
    int version;
  } cases[] = {
      {"desk", "", "desk", 0},
      {"team7", "", "team7", 7},
      {"sub/team12", "sub/", "team12", 12},
      {"/abs/x/members", "/abs/x/", "members", 0},
      {"sub/", "sub/", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(club::folder_of(c.file), c.folder);
    EXPECT_EQ(club::base_of(c.file), c.base);
    EXPECT_EQ(club::version_of(c.base), c.version);
  }
  EXPECT_EQ(club::store_of("sub/desk"), "sub/desk.db");
  EXPECT_EQ(club::log_of("sub/desk.db"), "sub/desk.db-wal");
}

class FilesTest : public test_support::WorkDirTest {};

// Every file that SQLite keeps beside the store is the store's, by its name or through a link;
// a report or result file must never be written over one of them (the log holds committed
// changes).
TEST_F(FilesTest, StoreFilesAreTheStoreAndEachFileBesideIt) {
  for (const char* name : {"desk.db", "desk.db-wal", "desk.db-shm", "desk.db-journal"}) {
    WriteFile(name, "x");
  }
  fs::create_symlink("desk.db-wal", "log-link");
  fs::create_symlink("desk.db-journal", "journal-link");
  WriteFile("desk.db-walx", "x");
  const struct {
    const char* name;
    bool store;
  } cases[] = {
      {"desk.db", true},          {"./desk.db", true},         {"desk.db-wal", true},
      {"sub/../desk.db-wal", true}, {"desk.db-shm", true},     {"desk.db-journal", true},
      {"log-link", true},         {"journal-link", true},      {"desk", false},
      {"desk.db-walx", false},    {"desk_total.txt", false},   {"other.db-wal", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(club::is_store_file(c.name, "desk.db"), c.store) << c.name;
  }
}

TEST_F(FilesTest, RegistriesOfAFolderAndTheOneMeant) {
  for (const char* name : {"office.db", "team1.db", "notes.txt", "team1"}) {
    WriteFile(name, "x");
  }
  fs::create_directory("folder.db");  // not a store
  fs::create_directory("sub");
  EXPECT_EQ(club::registries_in(""), (std::vector<std::string>{"office", "team1"}));
  EXPECT_EQ(club::registries_in("sub/"), std::vector<std::string>{});
  EXPECT_EQ(club::meant_registry("team1.db"), "team1");  // a store named for its registry
  EXPECT_EQ(club::meant_registry("tema1"), "team1");     // a typing slip
  EXPECT_EQ(club::meant_registry("nothing-like-it"), std::nullopt);
  EXPECT_EQ(club::meant_registry("folder.db"), std::nullopt);
}

// A desk on the versioned registry team1 whose data file is team1.
class FreeVersionTest : public test_support::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    club::SqliteStore::create("team1.db", club::Contents{{}, {"team1", 1, 1}});
    store_ = club::SqliteStore::open("team1.db");
    desk_.emplace(Gymbrel(std::map<int, Sportsman>{}, "team1", 1), *store_, "", 0);
  }
  void TearDown() override {
    desk_.reset();
    store_.reset();
    WorkDirTest::TearDown();
  }
  // Makes the files team2 to team`last`, none of them the registry's.
  static void take_versions(int last) {
    for (int version = 2; version <= last; ++version) {
      WriteFile("team" + std::to_string(version), "another program's file");
    }
  }

  std::unique_ptr<club::SqliteStore> store_;
  std::optional<club::Desk> desk_;
};

// The move skips at most 1000 taken versions: the 1001st name is free, or none is found.
TEST_F(FreeVersionTest, SkipsAtMostAThousandTakenNames) {
  take_versions(1001);  // 1000 names taken
  club::FreeVersion free = desk_->free_version();
  EXPECT_TRUE(free.found);
  EXPECT_EQ(free.skipped, 1000);
  EXPECT_EQ(free.next, "team1002");

  WriteFile("team1002", "another program's file");
  free = desk_->free_version();
  EXPECT_FALSE(free.found);
  EXPECT_EQ(free.current, "team1");

  // Another registry's store takes its name too.
  fs::remove("team1002");
  WriteFile("team1002.db", "x");
  EXPECT_FALSE(desk_->free_version().found);
}

}  // namespace
