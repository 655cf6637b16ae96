// The store's durability, seen from the calls it makes. The binary is linked with -Wl,--wrap for
// fsync and renameat2, so the store's own calls reach the stubs below, and SQLite's syncs are
// logged by a VFS that passes every call on to the default one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "club/test_mirror.h"
#include "desk/sqlite/SqliteStore.h"
#include "support/files.h"
#include "support/work_dir.h"

namespace {

std::vector<std::string> call_log;
// When set, the stub of renameat2 makes the store's name first, as a second club would.
bool race_the_rename = false;
// What it makes there: a copy of this file, or a file that is no store when empty.
std::string race_winner;

// What `fd` names, the last part of its path.
std::string name_of(int fd) {
  char target[PATH_MAX];
  const ssize_t n =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  return n > 0 ? std::filesystem::path(std::string(target, static_cast<std::size_t>(n)))
                     .filename()
                     .string()
               : "?";
}

// A name with the six letters of a draft made as "draft".
std::string shown(std::string name) {
  if (name.starts_with(".club-") && name.size() >= 12) {
    name.replace(0, 12, "draft");
  }
  return name;
}

// ---- the VFS that logs SQLite's syncs ------------------------------------------------------

sqlite3_vfs* real_vfs = nullptr;
// The default VFS gives its files one of a few method tables (the database's with locks, the
// journals' without); each has a copy here with xSync and xClose logged.
std::map<const sqlite3_io_methods*, sqlite3_io_methods> logging_methods;
struct OpenFile {
  std::string name;
  const sqlite3_io_methods* methods;
};
std::map<const sqlite3_file*, OpenFile> open_files;

int logging_sync(sqlite3_file* file, int flags) {
  const OpenFile& open = open_files.at(file);
  call_log.push_back("sync " + shown(open.name));
  return open.methods->xSync(file, flags);
}

int logging_close(sqlite3_file* file) {
  const sqlite3_io_methods* methods = open_files.at(file).methods;
  open_files.erase(file);
  return methods->xClose(file);
}

int logging_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                 int* out_flags) {
  const int rc = real_vfs->xOpen(real_vfs, name, file, flags, out_flags);
  if (rc == SQLITE_OK && file->pMethods != nullptr) {
    const sqlite3_io_methods* real = file->pMethods;
    auto [wrapped, made] = logging_methods.try_emplace(real, *real);
    if (made) {
      wrapped->second.xSync = logging_sync;
      wrapped->second.xClose = logging_close;
    }
    file->pMethods = &wrapped->second;
    open_files[file] = {name != nullptr ? std::filesystem::path(name).filename().string() : "",
                        real};
  }
  return rc;
}

void install_logging_vfs() {
  static sqlite3_vfs vfs;
  if (real_vfs != nullptr) {
    return;
  }
  real_vfs = sqlite3_vfs_find(nullptr);
  vfs = *real_vfs;
  vfs.zName = "logging";
  vfs.xOpen = logging_open;
  ASSERT_EQ(sqlite3_vfs_register(&vfs, 1), SQLITE_OK);
}

}  // namespace

extern "C" {
int __real_fsync(int fd);
int __real_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                     unsigned int flags);

int __wrap_fsync(int fd) {
  call_log.push_back("fsync " + shown(name_of(fd)));
  return __real_fsync(fd);
}

int __wrap_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                     unsigned int flags) {
  call_log.push_back(std::string("rename ") + shown(std::filesystem::path(oldpath).filename()) +
                     ((flags & RENAME_NOREPLACE) != 0 ? " noreplace" : ""));
  if (race_the_rename) {
    if (race_winner.empty()) {
      test_support::WriteFile(newpath, "theirs");
    } else {
      test_support::WriteFile(newpath, test_support::ReadFile(race_winner));
    }
  }
  return __real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}
}

namespace {

using club::Contents;
using club::SqliteStore;
using club::StoreError;

class StoreFault : public ::testing::Test {
 protected:
  void SetUp() override {
    install_logging_vfs();
    call_log.clear();
    race_the_rename = false;
    race_winner.clear();
  }
  std::string path() const { return (dir_.path() / "desk.db").string(); }
  static std::vector<std::string> calls() { return call_log; }
  test_support::ScratchDir dir_;
};

Sportsman brown() {
  std::tm start{};
  start.tm_year = 2021;
  start.tm_mon = 11;
  start.tm_mday = 5;
  return Sportsman("Brown", 2, "swimming", "Lee", 45, &start, 0, 2.5F);
}

// A new store is synced whole under its draft's name, given its
// name without replacing anything, and then its folder is synced; an add syncs the log.
TEST_F(StoreFault, CreateSyncsTheDraftRenamesThenSyncsTheFolder) {
  auto store = SqliteStore::create(path(), Contents{{{1, brown()}}, {"desk", 0, 2}});
  const std::vector<std::string> log = calls();
  const auto at = [&](const std::string& call) {
    return std::find(log.begin(), log.end(), call) - log.begin();
  };
  const auto rename = at("rename draft noreplace");
  ASSERT_LT(rename, log.size()) << testing::PrintToString(log);
  EXPECT_LT(at("sync draft"), rename) << testing::PrintToString(log);
  const std::string folder = dir_.path().filename().string();
  EXPECT_EQ(std::find(log.begin() + rename, log.end(), "fsync " + folder) - log.begin(), rename + 1)
      << testing::PrintToString(log);

  call_log.clear();
  test_support::TestMirror mirror(store->load());
  store->add_client(brown(), mirror);
  const std::vector<std::string> add = calls();
  EXPECT_FALSE(add.empty());
  EXPECT_EQ(std::count(add.begin(), add.end(), "sync desk.db-wal"), add.size())
      << testing::PrintToString(add);
}

// Two clubs making the same store: the one that renames second never replaces the other's; it
// opens it as its own when it is a club store, and refuses anything else that took the name.
TEST_F(StoreFault, CreateNeverReplacesAStoreMadeMeanwhile) {
  race_the_rename = true;
  try {
    SqliteStore::create(path(), Contents{{}, {"desk", 0, 1}});
    ADD_FAILURE() << "replaced a file made meanwhile";
  } catch (const StoreError& error) {
    EXPECT_EQ(error.what(),
              "the store " + path() + " is not a SQLite database: file is not a database");
  }
  EXPECT_EQ(test_support::ReadFile(path()), "theirs");
  EXPECT_EQ(test_support::DirEntries(dir_.path()), std::vector<std::string>{"desk.db"});

  // The other club's store, with the client it added already.
  race_the_rename = false;
  const std::string theirs = (dir_.path() / "theirs").string();
  SqliteStore::create(theirs, Contents{{{1, brown()}}, {"desk", 0, 2}});
  std::filesystem::remove(path());
  race_the_rename = true;
  race_winner = theirs;
  const auto store = SqliteStore::create(path(), Contents{{}, {"desk", 0, 1}});
  EXPECT_TRUE(store->found_existing());
  EXPECT_EQ(store->load().clients.size(), 1U);
  race_winner.clear();
  race_the_rename = false;
  EXPECT_FALSE(SqliteStore::create(path() + "2", Contents{{}, {"desk", 0, 1}})->found_existing());
}

}  // namespace
