// Several desks on one SQLite store, as the desk and the console's sessions use it: a desk killed
// between its commit and its write of the data file leaves it to the next change to write it
// whole, sessions follow each other, and a busy store refuses a change while the desk goes on.
// The store's own side of several desks is tested in tests/desk/sqlite.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "club/LineInput.h"
#include "club/Session.h"
#include "club/desks_fixture.h"
#include "desk/Changes.h"
#include "desk/sqlite/SqliteStore.h"
#include "support/files.h"
#include "support/records.h"
#include "support/work_dir.h"
#include "test_mirror.h"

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
namespace fs = std::filesystem;

using test_support::Desks;
using test_support::kBrown;
using test_support::kGreen;
using test_support::kSmith;
using test_support::make;

struct Killed {
  const char* name;
  const char* data_file;
  // The change of the desk that is killed after its commit, before it writes the data file.
  std::function<void(SqliteStore&, TestMirror&)> change;
};

// A desk killed after its commit, before it wrote the data file, leaves the store with its change
// and the data file one change behind; the next add of a desk that lived through it writes the
// data file whole, so that it is the store's mirror again: after a killed add (the file is short),
// a killed edit that moved a versioned file on (the next version is missing), and a killed edit
// of a file that keeps its name (its size is right, a record is not).
TEST_F(Desks, DeskKilledAfterItsCommitIsMirroredByTheNextChange) {
  const Killed cases[] = {
      {"add", "team1", [](SqliteStore& s, TestMirror& m) { s.add_client(kSmith, m); }},
      {"versioned edit", "team1",
       [](SqliteStore& s, TestMirror& m) { s.replace_client(1, kBrown, kSmith, m); }},
      {"edit", "desk",
       [](SqliteStore& s, TestMirror& m) { s.replace_client(1, kBrown, kSmith, m); }},
  };
  for (const Killed& killed : cases) {
    SCOPED_TRACE(killed.name);
    const ScratchDir dir;
    const std::string here = dir.path().string() + "/";
    const std::string path = here + killed.data_file + ".db";
    const int version = club::version_of(killed.data_file);
    SqliteStore::create(path, Contents{{{1, kBrown}}, {killed.data_file, version, 2}});
    auto store = SqliteStore::open(path);
    Contents contents = store->load();
    // The living desk starts as club does: the data file written from the store.
    club::Desk desk(
        Gymbrel(contents.clients, here + contents.position.data_file, contents.position.next_id),
        *store, here, contents.revision);
    const std::string before = ReadFile(here + killed.data_file);
    ASSERT_EQ(before, ImageText({{1, kBrown}}));

    const pid_t child = ::fork();
    if (child == 0) {
      auto other = SqliteStore::open(path);
      TestMirror mirror(other->load());
      mirror.on_write = [](const Change*) { ::_exit(0); };
      killed.change(*other, mirror);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    contents = store->load();
    EXPECT_EQ(contents.revision, 1);
    EXPECT_EQ(ReadFile(here + killed.data_file), before);

    const Change added = store->add_client(kGreen, desk);
    contents = store->load();
    EXPECT_EQ(added.number, 2);
    EXPECT_EQ(ImageText(desk.clients()), ImageText(contents.clients));
    EXPECT_EQ(ReadFile(here + contents.position.data_file), ImageText(contents.clients));
  }
}

// Scripted answers for a desk, with a hook that runs before each read (another desk's doing).
class ScriptedInput : public club::LineInput {
 public:
  ScriptedInput(std::vector<std::string> lines, std::function<void(std::size_t)> before = {})
      : lines_(lines.begin(), lines.end()), before_(std::move(before)) {}
  club::Read read(const std::string& prompt, std::string& line) override {
    prompts.push_back(prompt);
    if (before_) {
      before_(read_);
    }
    ++read_;
    if (lines_.empty()) {
      return club::Read::kEnd;
    }
    line = lines_.front();
    lines_.pop_front();
    return club::Read::kLine;
  }
  bool interactive() const override { return false; }
  void remember(const std::string&) override {}

  std::vector<std::string> prompts;  // every prompt that a line was read after, in order

 private:
  std::deque<std::string> lines_;
  std::function<void(std::size_t)> before_;
  std::size_t read_ = 0;
};

// Two desks' sessions on one folder: each view shows what the other committed before it, each
// mirror and the data file equal the store after every change, and an edit of a client that the
// other desk deleted while the form was open is refused with what that desk did.
TEST_F(Desks, SessionsOnOneFolderFollowEachOther) {
  make_store({{1, kBrown}});
  const std::string data_file = folder() + "team1";
  auto store_a = SqliteStore::open(store_path());
  auto store_b = SqliteStore::open(store_path());
  // A desk's start: the registry restored from the store, the data file written from it.
  const auto start = [&](SqliteStore& store) {
    const Contents contents = store.load();
    return std::make_unique<club::Desk>(
        Gymbrel(contents.clients, folder() + contents.position.data_file,
                contents.position.next_id),
        store, folder(), contents.revision);
  };
  const auto desk_b = start(*store_b);
  const auto expect_mirrors = [&](club::Desk& desk, SqliteStore& store) {
    const Contents contents = store.load();
    EXPECT_EQ(ImageText(desk.clients()), ImageText(contents.clients));
    EXPECT_EQ(ReadFile(folder() + contents.position.data_file), ImageText(contents.clients));
    EXPECT_EQ(desk.revision(), contents.revision);
  };

  // Desk B adds Smith; desk A's next view shows him.
  EXPECT_EQ(store_b->add_client(kSmith, *desk_b).id, 2);
  expect_mirrors(*desk_b, *store_b);
  std::vector<std::string> script = {"s", "r 2", "Jones", "", "", "", "", "", "", "", "q"};
  // Desk B deletes Smith while desk A's edit form asks for the sport code.
  ScriptedInput input(script, [&](std::size_t read) {
    if (read == 3) {
      store_b->delete_client(2, kSmith, *desk_b);
      expect_mirrors(*desk_b, *store_b);
    }
  });
  const auto desk_a = start(*store_a);
  testing::internal::CaptureStdout();
  const int status = club::Session(*desk_a, input).run();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find(" 2  Smith"), std::string::npos) << out;
  const Change deleted = store_a->history(1).front();
  EXPECT_NE(out.find("Refused: another desk deleted client 2 (Smith) at " +
                     club::local_time(deleted.time) + " (change 2); client 2 is unchanged\n"),
            std::string::npos)
      << out;
  expect_mirrors(*desk_a, *store_a);
  EXPECT_EQ(desk_a->clients().size(), 1U);
}

// A delete of a client that another desk edited while the question was open is refused, and the
// client's card as the other desk left it follows.
TEST_F(Desks, RefusedDeleteShowsTheCurrentCard) {
  make_store({{1, kBrown}});
  auto store_a = SqliteStore::open(store_path());
  auto store_b = SqliteStore::open(store_path());
  TestMirror b(store_b->load());
  ScriptedInput input({"d 1", "y", "q"}, [&](std::size_t read) {
    if (read == 1) {
      store_b->replace_client(1, kBrown, kGreen, b);
    }
  });
  const Contents contents = store_a->load();
  club::Desk desk(Gymbrel(contents.clients, folder() + "team1", contents.position.next_id),
                  *store_a, folder(), contents.revision);
  testing::internal::CaptureStdout();
  EXPECT_EQ(club::Session(desk, input).run(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const Change edited = store_a->history(1).front();
  const std::string refusal =
      "Refused: another desk edited client 1 (Green) at " + club::local_time(edited.time) +
      " (change 1); client 1 was not deleted\nClient 1\n  Surname     Green\n";
  EXPECT_NE(out.find(refusal), std::string::npos) << out;
  EXPECT_EQ(ImageText(desk.clients()), ImageText({{1, kGreen}}));
  EXPECT_EQ(desk.revision(), 1);
}

// An add that cannot get the write lock in time is refused with what was not done, and the desk
// goes on; the data file is as it was.
// A desk's undo offers its own latest change, not another desk's later delete; once none of its
// own is left, it says whose the next one is before it asks. The history tells who made each.
TEST_F(Desks, UndoOffersTheDesksOwnChangeBeforeAnothers) {
  make_store({{1, kBrown}, {2, kSmith}});
  auto store_a = SqliteStore::open(store_path());
  auto store_b = SqliteStore::open(store_path());
  TestMirror b(store_b->load());
  b.who = club::Author::console("bob", "desk2");
  const Contents contents = store_a->load();
  club::Desk desk(Gymbrel(contents.clients, folder() + "team1", contents.position.next_id),
                  *store_a, folder(), contents.revision);
  desk.set_author(club::Author::console("ann", "desk1"));
  const Change added = std::get<club::Done>(desk.add(kGreen)).change;
  const Change deleted = store_b->delete_client(2, kSmith, b);

  ScriptedInput input({"u", "y", "u", "n", "h", "q"});
  testing::internal::CaptureStdout();
  EXPECT_EQ(club::Session(desk, input).run(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const auto at = [&](const std::string& text) {
    const std::size_t found = out.find(text);
    EXPECT_NE(found, std::string::npos) << text << "\n" << out;
    return found;
  };
  // Its own add is asked first, with no word of whose it is; then bob's delete, saying so.
  ASSERT_EQ(input.prompts.size(), 6U);
  EXPECT_TRUE(input.prompts[1].starts_with("Undo change 1 (" + club::local_time(added.time) +
                                           "): added client 3 (Green)? [y/N]"))
      << input.prompts[1];
  EXPECT_TRUE(input.prompts[3].starts_with("Undo change 2 (" + club::local_time(deleted.time) +
                                           "): deleted client 2 (Smith)? [y/N]"))
      << input.prompts[3];
  EXPECT_EQ(out.find("Change 1 was made by"), std::string::npos) << out;
  EXPECT_LT(at("Undone: client 3 (Green) is removed"),
            at("Change 2 was made by bob at desk2, not at this desk.\n"));
  at("Nothing was undone");
  const Change undone = store_a->history(1).front();
  at("3  " + club::local_time(undone.time) +
     "  undid change 1 of client 3 (Green), by ann at desk1\n2  " + club::local_time(deleted.time) +
     "  deleted client 2 (Smith), by bob at desk2\n");
  EXPECT_EQ(ImageText(store_a->load().clients), ImageText({{1, kBrown}}));
}

TEST_F(Desks, BusyStoreRefusesTheAddAndTheDeskGoesOn) {
  make_store({{1, kBrown}});
  auto store = SqliteStore::open(store_path(), {}, std::chrono::milliseconds(100));
  const Contents contents = store->load();
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(store_path().c_str(), &holder), SQLITE_OK);
  // Another desk takes the lock while the form is filled in, and keeps it.
  ScriptedInput input({"a", "Smith", "2", "swimming", "Lee", "45", "2024-03-12", "3", "s", "q"},
                      [&](std::size_t read) {
                        if (read == 7) {
                          sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
                        }
                      });
  club::Desk desk(Gymbrel(contents.clients, folder() + "team1", contents.position.next_id), *store,
                  folder(), contents.revision);
  testing::internal::CaptureStdout();
  EXPECT_EQ(club::Session(desk, input).run(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Refused: the store " + store_path() +
                     " is busy: another desk has held it for more than 100 milliseconds; client 2 "
                     "was not added; try again\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Client 2 added"), std::string::npos) << out;
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(store->load().clients.size(), 1U);
  EXPECT_EQ(ReadFile(folder() + "team1"), ImageText({{1, kBrown}}));
}

// A desk that shares the data file waits for another desk that has committed a change and is
// writing its next version, rather than taking that version for a file that is not the
// registry's: it takes the change in and moves the data file on past it.
TEST_F(Desks, NextVersionBeingWrittenIsWaitedFor) {
  make_store({{1, kBrown}, {2, kSmith}});
  auto store_a = SqliteStore::open(store_path());
  auto store_b = SqliteStore::open(store_path());
  TestMirror b(store_b->load());
  std::promise<void> writing;
  b.on_write = [&](const Change*) {
    // Desk B's commit is made; it writes team2 and is slow to finish.
    test_support::WriteFile(folder() + "team2", ImageText({{1, kBrown}, {2, kGreen}}));
    writing.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  std::thread desk_b;
  // Desk B commits its edit of client 2 after desk A's menu looked, while A asks for the id.
  ScriptedInput input({"r", "1", "Jones", "", "", "", "", "", "", "q"}, [&](std::size_t read) {
    if (read == 1) {
      desk_b = std::thread([&] { store_b->replace_client(2, kSmith, kGreen, b); });
      writing.get_future().wait();
    }
  });
  const Contents contents = store_a->load();
  club::Desk desk(Gymbrel(contents.clients, folder() + "team1", contents.position.next_id),
                  *store_a, folder(), contents.revision);
  testing::internal::CaptureStdout();
  const int status = club::Session(desk, input).run();
  const std::string out = testing::internal::GetCapturedStdout();
  desk_b.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.find("The next data file"), std::string::npos) << out;
  EXPECT_NE(out.find("Client 1 edited\n"), std::string::npos) << out;
  const Contents now = store_a->load();
  EXPECT_EQ(now.position, (Position{"team3", 3, 3}));
  EXPECT_EQ(ReadFile(folder() + "team3"), ImageText(now.clients));
  EXPECT_EQ(now.clients.at(2).coach, kGreen.coach);
  EXPECT_EQ(now.clients.at(1).client, "Jones");
}

// A store whose desks each keep their own data file, as a server store's do: the SQLite store
// behind it, but for that.
class OwnFileStore : public club::Store {
 public:
  explicit OwnFileStore(club::Store& inner) : inner_(inner) {}
  Contents load(const std::function<void(const Contents&)>& write_mirror) override {
    return inner_.load(write_mirror);
  }
  club::Update changes_since(std::int64_t revision) override {
    return inner_.changes_since(revision);
  }
  bool wait_for_change(std::chrono::milliseconds timeout) override {
    return inner_.wait_for_change(timeout);
  }
  Change add_client(const Sportsman& record, club::Mirror& mirror) override {
    return inner_.add_client(record, mirror);
  }
  Change replace_client(int id, const Sportsman& before, const Sportsman& after,
                        club::Mirror& mirror) override {
    return inner_.replace_client(id, before, after, mirror);
  }
  Change delete_client(int id, const Sportsman& before, club::Mirror& mirror) override {
    return inner_.delete_client(id, before, mirror);
  }
  std::vector<Change> history(std::size_t limit) override { return inner_.history(limit); }
  std::optional<Change> change_with_token(const std::string& token) override {
    return inner_.change_with_token(token);
  }
  std::optional<Change> latest_change_after(int id, std::int64_t revision) override {
    return inner_.latest_change_after(id, revision);
  }
  std::optional<Change> next_undo(const club::Author& by) override { return inner_.next_undo(by); }
  Change undo(const Change& change, club::Mirror& mirror) override {
    return inner_.undo(change, mirror);
  }
  void move_data_file(const Position& from, const Position& to, club::Mirror& mirror) override {
    inner_.move_data_file(from, to, mirror);
  }
  bool read_only() const override { return inner_.read_only(); }
  bool shares_data_file() const override { return false; }
  const std::string& name() const override { return inner_.name(); }
  club::AccountStore& accounts() override { return inner_.accounts(); }

 private:
  club::Store& inner_;
};

// A desk that keeps its own data file writes what other desks committed into it, through the
// library: each add, edit and delete, the versions they move it on to, and a move.
TEST_F(Desks, DeskWithItsOwnDataFileWritesOtherDesksChanges) {
  make_store({{1, kBrown}});
  const ScratchDir own;
  const std::string own_folder = own.path().string() + "/";
  auto shared = SqliteStore::open(store_path());
  auto inner = SqliteStore::open(store_path());
  OwnFileStore store(*inner);
  const Contents contents = store.load({});
  club::Desk desk(Gymbrel(contents.clients, own_folder + "team1", contents.position.next_id), store,
                  own_folder, contents.revision);
  TestMirror other(shared->load());
  const auto expect_own_file = [&] {
    desk.refresh();
    const Contents now = shared->load();
    EXPECT_EQ(ImageText(desk.clients()), ImageText(now.clients));
    EXPECT_EQ(ReadFile(own_folder + now.position.data_file), ImageText(now.clients));
    EXPECT_EQ(desk.revision(), now.revision);
  };
  shared->add_client(kSmith, other);
  expect_own_file();
  shared->replace_client(1, kBrown, kGreen, other);
  shared->add_client(kBrown, other);
  expect_own_file();
  EXPECT_TRUE(fs::exists(own_folder + "team2"));
  shared->delete_client(2, kSmith, other);
  expect_own_file();
  shared->move_data_file(other.position, {"team7", 7, 0}, other);
  expect_own_file();
  EXPECT_TRUE(fs::exists(own_folder + "team7"));
  // Its own add goes on from there.
  EXPECT_EQ(store.add_client(kSmith, desk).id, 4);
  expect_own_file();
}

}  // namespace
