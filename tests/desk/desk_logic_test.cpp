// The desk's logic without a console, as any front end drives it: the results of its changes,
// refusals with the client's current record, the id an add actually gets, other desks' changes
// taken in, and the search and totals data.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "desk/Changes.h"
#include "desk/Desk.h"
#include "desk/sqlite/SqliteStore.h"
#include "support/files.h"
#include "support/records.h"
#include "support/work_dir.h"

namespace {

using club::ChangeKind;
using club::Contents;
using club::Desk;
using club::Done;
using club::Refused;
using club::SqliteStore;
using test_support::ImageText;
using test_support::ReadFile;
using test_support::ScratchDir;

Sportsman make(const std::string& surname, const std::string& sport, const std::string& coach,
               int year) {
  std::tm start{};
  start.tm_year = year;
  start.tm_mon = 3;
  start.tm_mday = 12;
  return Sportsman(surname, 2, sport, coach, 45, &start, 0, 2.5F);
}

const Sportsman kBrown = make("Brown", "swimming", "Lee", 2024);
const Sportsman kSmith = make("Smith", "swimming", "Kim", 2023);
const Sportsman kGreen = make("Green", "judo", "Lee", 2024);

// Two desks, A and B, on one SQLite store in one folder, started as club starts them.
class DeskLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    SqliteStore::create(path(), Contents{{{1, kBrown}}, {"team1", 1, 2}});
    store_a_ = SqliteStore::open(path(), {}, std::chrono::milliseconds(100));
    store_b_ = SqliteStore::open(path(), {}, std::chrono::milliseconds(100));
    a_ = start(*store_a_);
    b_ = start(*store_b_);
  }

  std::string folder() const { return dir_.path().string() + "/"; }
  std::string path() const { return folder() + "team1.db"; }

  std::unique_ptr<Desk> start(SqliteStore& store) {
    const Contents contents = store.load();
    return std::make_unique<Desk>(Gymbrel(contents.clients, folder() + contents.position.data_file,
                                          contents.position.next_id),
                                  store, folder(), contents.revision);
  }

  // The change that `result` says was done; fails the test otherwise.
  static club::Change done(const club::Result& result) {
    const Done* made = std::get_if<Done>(&result);
    EXPECT_NE(made, nullptr);
    if (made == nullptr) {
      return {};
    }
    EXPECT_TRUE(made->file_written);
    return made->change;
  }

  // The store, the desk and the data file hold the same clients.
  void expect_mirror(const Desk& desk) {
    const Contents contents = store_a_->load();
    EXPECT_EQ(ImageText(desk.clients()), ImageText(contents.clients));
    EXPECT_EQ(desk.revision(), contents.revision);
    EXPECT_EQ(ReadFile(folder() + contents.position.data_file), ImageText(contents.clients));
  }

  ScratchDir dir_;
  std::unique_ptr<SqliteStore> store_a_, store_b_;
  std::unique_ptr<Desk> a_, b_;
};

TEST_F(DeskLogic, ChangesReturnWhatWasCommitted) {
  ASSERT_EQ(a_->next_id(), 2);
  const club::Change added = done(a_->add(kSmith));
  EXPECT_EQ(added.kind, ChangeKind::kAdd);
  EXPECT_EQ(added.id, 2);
  expect_mirror(*a_);

  const club::Change replaced = done(a_->replace(2, kSmith, kGreen));
  EXPECT_EQ(replaced.kind, ChangeKind::kReplace);
  EXPECT_TRUE(club::same_record(*replaced.after, kGreen));
  EXPECT_EQ(store_a_->load().position.data_file, "team2");
  expect_mirror(*a_);

  const club::Change removed = done(a_->remove(1, kBrown));
  EXPECT_EQ(removed.kind, ChangeKind::kDelete);
  expect_mirror(*a_);

  const std::optional<club::Change> next = a_->next_undo();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->number, removed.number);
  const club::Change undone = done(a_->undo(*next));
  EXPECT_EQ(undone.kind, ChangeKind::kUndo);
  EXPECT_EQ(undone.undoes, removed.number);
  EXPECT_TRUE(a_->clients().contains(1));
  expect_mirror(*a_);
  EXPECT_EQ(a_->history(10).size(), 4U);
}

// A front end that showed a client at an older revision than the desk has now (a web form) says
// so: a change of the client after it is a conflict even when the record was changed back, and
// a change of another client is not. An edit that changes nothing writes nothing.
// A change token is the next change's only, even one that makes nothing; a change sent again
// under it is answered as made, from another desk too, and one of another kind is refused.
TEST_F(DeskLogic, AChangeTokenFindsItsOwnChangeOnly) {
  const std::string first(club::kChangeTokenSize, 'f'), second(club::kChangeTokenSize, 's');
  a_->set_change_token(first);
  EXPECT_TRUE(std::holds_alternative<club::Unchanged>(a_->replace(1, kBrown, kBrown)));
  done(a_->add(kSmith));
  EXPECT_FALSE(store_a_->change_with_token(first));

  a_->set_change_token(second);
  const club::Result made = a_->add(kGreen);
  ASSERT_TRUE(std::holds_alternative<Done>(made));
  EXPECT_FALSE(std::get<Done>(made).made_before);
  for (Desk* desk : {a_.get(), b_.get()}) {
    desk->set_change_token(second);
    const club::Result again = desk->add(kGreen);
    ASSERT_TRUE(std::holds_alternative<Done>(again));
    EXPECT_TRUE(std::get<Done>(again).made_before);
    EXPECT_EQ(std::get<Done>(again).change.number, std::get<Done>(made).change.number);
  }
  b_->set_change_token(second);
  const club::Result other = b_->remove(1, kBrown);
  ASSERT_TRUE(std::holds_alternative<Refused>(other));
  EXPECT_TRUE(std::get<Refused>(other).message.starts_with("the form was sent before for another"))
      << std::get<Refused>(other).message;
  EXPECT_EQ(store_a_->load().clients.size(), 3U);
  EXPECT_EQ(a_->history(10).size(), 2U);
}

TEST_F(DeskLogic, ChangeFromAnOlderViewIsRefusedEvenWhenTheRecordWasChangedBack) {
  done(b_->add(kSmith));
  a_->refresh();
  const std::int64_t shown = a_->revision();
  done(b_->remove(1, kBrown));
  done(b_->undo(*b_->next_undo()));
  a_->refresh();
  ASSERT_TRUE(club::same_record(a_->clients().at(1), kBrown));
  for (const bool remove : {false, true}) {
    const club::Result result =
        remove ? a_->remove(1, kBrown, shown) : a_->replace(1, kBrown, kGreen, shown);
    const Refused* refused = std::get_if<Refused>(&result);
    ASSERT_NE(refused, nullptr) << remove;
    EXPECT_EQ(refused->message.rfind("another desk undid change ", 0), 0U) << refused->message;
  }
  done(a_->replace(2, kSmith, kGreen, shown));
  const std::int64_t revision = a_->revision();
  EXPECT_TRUE(std::holds_alternative<club::Unchanged>(a_->replace(2, kGreen, kGreen, shown)));
  EXPECT_EQ(store_a_->load().revision, revision);
  expect_mirror(*a_);
}

// A desk whose store has no id left refuses an add itself, with the store's words, and writes
// nothing.
TEST_F(DeskLogic, AddIsRefusedWhenNoIdIsLeft) {
  const std::string full = folder() + "full.db";
  SqliteStore::create(full, Contents{{{1, kBrown}}, {"full", 0, INT_MAX}});
  const auto store = SqliteStore::open(full);
  const Contents contents = store->load();
  Desk desk(Gymbrel(contents.clients, folder() + "full", INT_MAX), *store, folder(),
            contents.revision);
  EXPECT_EQ(desk.next_id(), std::nullopt);
  const club::Result result = desk.add(kSmith);
  const Refused* refused = std::get_if<Refused>(&result);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->message, "no id is left for a new client (ids end at 2147483646)");
  EXPECT_EQ(store->load().revision, contents.revision);
}

// A change of a client that another desk changed since this desk showed it is refused with what
// that desk did, and gives the client's record as the store now has it.
TEST_F(DeskLogic, ConflictIsRefusedWithTheCurrentRecord) {
  done(b_->replace(1, kBrown, kGreen));
  const club::Result replaced = a_->replace(1, kBrown, kSmith);
  const Refused* refused = std::get_if<Refused>(&replaced);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->message.rfind("another desk edited client 1 (Green) at ", 0), 0U)
      << refused->message;
  EXPECT_FALSE(refused->whole_line);
  ASSERT_TRUE(refused->current);
  EXPECT_TRUE(club::same_record(*refused->current, kGreen));
  expect_mirror(*a_);

  // A client deleted elsewhere has no current record.
  done(b_->remove(1, kGreen));
  const club::Result removed = a_->remove(1, kBrown);
  refused = std::get_if<Refused>(&removed);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->message.rfind("another desk deleted client 1 (Green) at ", 0), 0U)
      << refused->message;
  EXPECT_FALSE(refused->current);
  expect_mirror(*a_);
}

TEST_F(DeskLogic, AddGetsTheIdThatIsFreeWhenItCommits) {
  ASSERT_EQ(a_->next_id(), 2);
  EXPECT_EQ(done(b_->add(kSmith)).id, 2);
  EXPECT_EQ(done(a_->add(kGreen)).id, 3);
  expect_mirror(*a_);
  EXPECT_EQ(a_->next_id(), 4);
}

TEST_F(DeskLogic, RefreshTakesInAnotherDesksChanges) {
  done(b_->add(kSmith));
  done(b_->replace(1, kBrown, kGreen));
  EXPECT_EQ(a_->revision(), 0);
  a_->refresh();
  EXPECT_EQ(ImageText(a_->clients()), ImageText({{1, kGreen}, {2, kSmith}}));
  expect_mirror(*a_);
  // What it took in is what the next change starts from.
  done(a_->remove(2, kSmith));
  b_->refresh();
  EXPECT_EQ(ImageText(b_->clients()), ImageText({{1, kGreen}}));
}

// The next version of the data file held by a file that is not the registry's: the change is
// refused with the whole line to show, and the move goes past it.
TEST_F(DeskLogic, TakenNextVersionRefusesUntilTheMove) {
  std::ofstream(folder() + "team2") << "not a registry";
  EXPECT_NE(a_->may_move_on(1).find("The next data file "), std::string::npos);
  const club::Result replaced = a_->replace(1, kBrown, kGreen);
  const Refused* refused = std::get_if<Refused>(&replaced);
  ASSERT_NE(refused, nullptr);
  EXPECT_TRUE(refused->whole_line);
  // The desk names no key: each front end says how its user moves the data file.
  EXPECT_EQ(refused->message,
            "The next data file " + folder() + "team2 already exists and is not this registry's; "
            "client 1 is unchanged");

  const club::FreeVersion free = a_->free_version();
  EXPECT_TRUE(free.versioned && free.found);
  EXPECT_EQ(free.skipped, 1);
  EXPECT_EQ(free.next, folder() + "team3");
  ASSERT_TRUE(std::holds_alternative<Done>(a_->move_data_file(free.next)));
  EXPECT_EQ(a_->may_move_on(1), "");
  done(a_->replace(1, kBrown, kGreen));
  EXPECT_EQ(store_a_->load().position.data_file, "team4");
  expect_mirror(*a_);
}

TEST_F(DeskLogic, BusyStoreIsSaidApart) {
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(std::holds_alternative<club::Busy>(a_->add(kSmith)));
  sqlite3_close(holder);
  EXPECT_EQ(done(a_->add(kSmith)).id, 2);
}

// A desk on a store opened read-only follows the others and refuses every change and file.
TEST_F(DeskLogic, ReadOnlyDeskRefusesChanges) {
  auto store = SqliteStore::open_read_only(path());
  const Contents contents = store->load();
  Desk view(contents.clients, *store, contents.revision);
  EXPECT_TRUE(view.read_only());
  EXPECT_FALSE(view.next_id());
  const club::Result added = view.add(kSmith);
  const Refused* refused = std::get_if<Refused>(&added);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->message, view.read_only_refusal());
  EXPECT_NE(refused->message.find(" is open read-only"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<Refused>(view.remove(1, kBrown)));
  EXPECT_NE(view.output_refused(folder() + "out.bin"), "");

  done(b_->add(kSmith));
  view.refresh();
  EXPECT_EQ(ImageText(view.clients()), ImageText({{1, kBrown}, {2, kSmith}}));
  EXPECT_EQ(view.search("smith").size(), 1U);
}

TEST_F(DeskLogic, SearchAndTotals) {
  done(a_->add(kSmith));
  done(a_->add(kGreen));
  const auto found = a_->search("lee");
  EXPECT_EQ(ImageText(found), ImageText({{1, kBrown}, {3, kGreen}}));
  EXPECT_TRUE(a_->search("nobody").empty());

  const club::Totals totals = a_->totals();
  EXPECT_EQ(totals.sports, (std::map<std::string, std::size_t>{{"judo", 1}, {"swimming", 2}}));
  EXPECT_EQ(totals.coaches, (std::map<std::string, std::size_t>{{"Kim", 1}, {"Lee", 2}}));
  EXPECT_EQ(totals.years, (std::map<int, std::size_t>{{2023, 1}, {2024, 2}}));
}

}  // namespace
