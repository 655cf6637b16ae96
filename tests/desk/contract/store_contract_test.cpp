// The contract that every store meets, written once and run over each store: ids, conflicts with
// other desks, changes that change nothing, undo, moves of the data file, positions, what other
// desks see, history, read-only opens, accounts and upgrades of old schemas. Refusals say what
// desk/ChangeRules.h says, so the words are the rules' own.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "club/account_steps.h"
#include "desk/ChangeRules.h"
#include "desk/Changes.h"
#include "desk/StoreSchema.h"
#include "store_makers.h"
#include "support/beside.h"

namespace {

using club::Author;
using club::Change;
using club::ChangeKind;
using club::ChangeRefused;
using club::Contents;
using club::Position;
using club::Store;
using club::StoreError;
using club::Update;
using contract::DeskMirror;
using contract::Look;
using contract::look_at;

// Only the name and the price can differ between two clients made here. The name is a std::string,
// not a const char*, so that a test can put a NUL byte inside it.
Sportsman client(const std::string& name, float price = 2.5F) {
  std::tm start{};
  start.tm_year = 2026;
  start.tm_mon = 3;
  start.tm_mday = 14;
  return Sportsman(name, 4, "swimming", "Lee", 45, &start, 0, price);
}

// These four differ in nothing but the name. Replacing one by another is therefore an edit of a
// single field, as when the history test expects "surname Beta → Delta".
const Sportsman kAlpha = client("Alpha");
const Sportsman kBeta = client("Beta");
const Sportsman kGamma = client("Gamma");
const Sportsman kDelta = client("Delta");

// Two clients, 1 and 2, whose data file is team1 on its first version.
Contents two_clients() { return Contents{{{1, kAlpha}, {2, kBeta}}, {"team1", 1, 3}, 0}; }

std::string shown(const Sportsman& record) {
  // The price is told by its bits because values that print alike would make a useless message:
  // 0.0 gives 0 here and -0.0 gives 2147483648, while 2.5 gives 1075838976.
  return "'" + record.client + "' price bits " +
         std::to_string(std::bit_cast<std::uint32_t>(record.price));
}

testing::AssertionResult SameRecord(const std::optional<Sportsman>& got,
                                    const std::optional<Sportsman>& want) {
  // Two missing records count as the same, which is what the before of an add and the after of a
  // delete need. Once this test has passed, a record in got means there is one in want too, so
  // both can be dereferenced below.
  if (got.has_value() != want.has_value()) {
    return testing::AssertionFailure()
           << (got ? "a record where none was expected" : "no record where one was expected");
  }
  if (got && !club::same_record(*got, *want)) {
    return testing::AssertionFailure() << shown(*got) << " is not " << shown(*want);
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult SameClients(const std::map<int, Sportsman>& got,
                                     const std::map<int, Sportsman>& want) {
  // The sizes are compared first because the loop below checks only g against its end. With equal
  // sizes w cannot run past the end of want.
  if (got.size() != want.size()) {
    return testing::AssertionFailure() << got.size() << " clients, not " << want.size();
  }
  // Both maps iterate in ascending id, so walking them in step pairs equal ids. The first pair
  // whose ids differ shows a client that is missing or one too many.
  for (auto g = got.begin(), w = want.begin(); g != got.end(); ++g, ++w) {
    if (g->first != w->first) {
      return testing::AssertionFailure()
             << "client " << g->first << " where " << w->first << " was expected";
    }
    if (const auto same = SameRecord(g->second, w->second); !same) {
      return testing::AssertionFailure() << "client " << g->first << ": " << same.message();
    }
  }
  return testing::AssertionSuccess();
}

// Every field of the change, its number and time included.
testing::AssertionResult SameChange(const Change& got, const Change& want) {
  // The plain fields are compared together and told together. The author and the two records come
  // after them, each with its own message, because they need more words.
  if (got.number != want.number || got.time != want.time || got.kind != want.kind ||
      got.id != want.id || got.undoes != want.undoes) {
    return testing::AssertionFailure()
           << "change " << got.number << " (time " << got.time << ", kind "
           << static_cast<int>(got.kind) << ", client " << got.id << ", undoes " << got.undoes
           << ") is not change " << want.number << " (time " << want.time << ", kind "
           << static_cast<int>(want.kind) << ", client " << want.id << ", undoes " << want.undoes
           << ")";
  }
  if (got.author != want.author) {
    return testing::AssertionFailure()
           << "change " << got.number << " by " << club::author_words(got.author) << ", not by "
           << club::author_words(want.author);
  }
  if (const auto same = SameRecord(got.before, want.before); !same) {
    return testing::AssertionFailure() << "change " << got.number << " before: " << same.message();
  }
  if (const auto same = SameRecord(got.after, want.after); !same) {
    return testing::AssertionFailure() << "change " << got.number << " after: " << same.message();
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult SameChanges(const std::vector<Change>& got,
                                     const std::vector<Change>& want) {
  // As with the clients, equal sizes are settled first so that want[i] exists for every i of got.
  // The order counts: the same changes in another order fail.
  if (got.size() != want.size()) {
    return testing::AssertionFailure() << got.size() << " changes, not " << want.size();
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (const auto same = SameChange(got[i], want[i]); !same) {
      return testing::AssertionFailure() << "at " << i << ": " << same.message();
    }
  }
  return testing::AssertionSuccess();
}

// Tests take a Look before a call that must be refused and compare it with one taken afterwards,
// which shows that the call left clients, position, revision and history alone. The first
// difference found is the one reported.
testing::AssertionResult SameLook(const Look& got, const Look& want) {
  if (const auto same = SameClients(got.contents.clients, want.contents.clients); !same) {
    return same;
  }
  if (got.contents.position != want.contents.position) {
    return testing::AssertionFailure()
           << "position " << got.contents.position.data_file << " " << got.contents.position.version
           << " " << got.contents.position.next_id << " is not " << want.contents.position.data_file
           << " " << want.contents.position.version << " " << want.contents.position.next_id;
  }
  if (got.contents.revision != want.contents.revision) {
    return testing::AssertionFailure()
           << "revision " << got.contents.revision << " is not " << want.contents.revision;
  }
  return SameChanges(got.history, want.history);
}

// Runs `change`, which the store must refuse with ChangeRefused; returns the refusal's words.
template <class Body>
std::string refusal(Body change) {
  // Handlers are tried in order, so a busy store is reported as such before the wider kinds are
  // considered. An exception of another type passes through to the test.
  try {
    change();
    ADD_FAILURE() << "the change was made";
  } catch (const club::StoreBusy& busy) {
    ADD_FAILURE() << "refused as busy: " << busy.what();
  } catch (const ChangeRefused& refused) {
    return refused.what();
  } catch (const StoreError& error) {
    ADD_FAILURE() << "StoreError, not ChangeRefused: " << error.what();
  }
  // Reached only after a failure has been recorded. The empty text also differs from any words the
  // caller expects.
  return {};
}

// Runs `change`, which the store must fail with StoreError.
template <class Body>
void expect_store_error(Body change) {
  // The opposite of refusal: here ChangeRefused is the wrong answer. The two are kept apart
  // because a refusal comes from the rules of a change, while StoreError tells that the store
  // could not do what was asked.
  try {
    change();
    ADD_FAILURE() << "no StoreError";
  } catch (const StoreError&) {
  } catch (const ChangeRefused& refused) {
    ADD_FAILURE() << "ChangeRefused, not StoreError: " << refused.what();
  }
}

// A desk: a connection to the store and what the desk took in of it. Its changes refer to the
// records as this desk shows them.
struct Desk {
  // The mirror is built from store->load(), so the store member has to be declared before the
  // mirror: members are initialized in the order of their declaration, not in that of this list.
  explicit Desk(std::unique_ptr<Store> opened) : store(std::move(opened)), mirror(store->load()) {}
  // Gives a test the store itself. With a.add(...) the desk supplies its own mirror and records;
  // with a->add_client(...) the test chooses them, which it needs for views that are out of date.
  Store* operator->() const { return store.get(); }

  // The mirror goes along with every change, and the store updates it during the call: other
  // desks' changes end up in taken_in, and writes counts what this desk wrote.
  Change add(const Sportsman& record) { return store->add_client(record, mirror); }
  // The record is copied: taking in other desks' changes during the call may replace it.
  Change replace(int id, const Sportsman& after) {
    const Sportsman before = mirror.clients.at(id);
    return store->replace_client(id, before, after, mirror);
  }
  Change remove(int id) {
    // at() throws when this desk does not show the client, so a test must first let the desk take
    // in a client that another desk added.
    const Sportsman before = mirror.clients.at(id);
    return store->delete_client(id, before, mirror);
  }
  Change undo_next() {
    // Asked without an author, the store offers its newest change not yet undone, whichever desk
    // made it.
    const std::optional<Change> next = store->next_undo();
    if (!next) {
      // A std::logic_error is caught by neither refusal nor expect_store_error, so a mistake in a
      // test cannot pass for the store's own refusal.
      throw std::logic_error("the store has nothing to undo");
    }
    return store->undo(*next, mirror);
  }

  std::unique_ptr<Store> store;
  DeskMirror mirror;
};

// GoogleTest compiles every typed test once for each maker and gives each run a new fixture, so no
// maker is shared between tests. The base class depends on the template parameter, which is why
// the tests write this-> before its members.
template <class Maker>
class Contract : public ::testing::Test {
 protected:
  // The maker is started before the test body runs, ahead of the first make or open.
  void SetUp() override { maker_.start(); }

  // A store made with `contents` at the maker's current place, and the first desk on it.
  Desk make(const Contents& contents = two_clients()) { return Desk(maker_.make(contents)); }
  // Another desk on the same store.
  Desk another() { return Desk(maker_.open()); }

  // Holds the current place: make creates a store there and open connects to that same store. A
  // test that goes through several cases calls fresh() before each one, so that no case meets the
  // store of the case before it.
  Maker maker_;
};

// GoogleTest calls GetName for each type to name the suite, so a failure shows the maker's kName
// instead of the type's index in the list.
struct MakerName {
  template <class Maker>
  static std::string GetName(int) {
    return Maker::kName;
  }
};

using Makers = ::testing::Types<contract::SqliteMaker, contract::PgMaker>;
// Has to stand before the first TYPED_TEST of the suite. A store added to Makers runs every test
// of Contract with no other change here.
TYPED_TEST_SUITE(Contract, Makers, MakerName);

// --- ids ---

TYPED_TEST(Contract, AnAddGivesTheStoresNextIdAndTwoDesksNeverGiveOneId) {
  // Both desks load while the next id is 3. The ids then run 3 for a, 4 for b and 5 for a again,
  // which leaves 6 as the next.
  Desk a = this->make();
  Desk b = this->another();
  const Change first = a.add(kGamma);
  EXPECT_EQ(first.kind, ChangeKind::kAdd);
  EXPECT_EQ(first.id, 3);
  EXPECT_EQ(first.number, 1);
  // b has not taken in a's add: the id is the store's, not b's view of it.
  const Change second = b.add(kDelta);
  EXPECT_EQ(second.id, 4);
  EXPECT_EQ(second.number, 2);
  // taken_in holds only what others did: b's own add, change 2, is not in it.
  EXPECT_TRUE(SameChanges(b.mirror.taken_in, {first}));
  // Alpha is already client 1. An equal record is no conflict for an add; it becomes a client of
  // its own with the next id.
  EXPECT_EQ(a.add(kAlpha).id, 5);
  const Contents loaded = a->load();
  EXPECT_EQ(loaded.position.next_id, 6);
  EXPECT_TRUE(SameClients(loaded.clients,
                          {{1, kAlpha}, {2, kBeta}, {3, kGamma}, {4, kDelta}, {5, kAlpha}}));
}

TYPED_TEST(Contract, DesksAddingAtOnceGetDistinctIds) {
  constexpr int kEach = 20;
  // Each thread keeps to the desk, the ids and the error at its own index, so the two share
  // nothing but the store.
  Desk desks[] = {this->make(), this->another()};
  std::vector<int> ids[2];
  std::string errors[2];
  const auto adding = [&](int k) {
    try {
      for (int i = 0; i < kEach; ++i) {
        ids[k].push_back(desks[k].add(client("desk" + std::to_string(k))).id);
      }
    } catch (const std::exception& error) {
      // An error is kept as text and checked after the join, so a failure in the second thread
      // does not get lost or end the run.
      errors[k] = error.what();
    }
  };
  test_support::Beside other([&] { adding(1); });
  adding(0);
  // The join must come before ids[1] and errors[1] are read, since the other thread writes them
  // until then.
  other.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  std::vector<int> all = ids[0];
  all.insert(all.end(), ids[1].begin(), ids[1].end());
  // How the two desks interleave is left open, so only the sorted ids can be compared. With 20
  // adds each they must be 3 to 42 without gap or repeat, leaving 43 as the next id and 40 as the
  // revision.
  std::sort(all.begin(), all.end());
  std::vector<int> expected;
  for (int id = 3; id < 3 + 2 * kEach; ++id) {
    expected.push_back(id);
  }
  EXPECT_EQ(all, expected);
  const Contents loaded = desks[0]->load();
  EXPECT_EQ(loaded.clients.size(), 2U + 2 * kEach);
  EXPECT_EQ(loaded.position.next_id, 3 + 2 * kEach);
  EXPECT_EQ(loaded.revision, 2 * kEach);
}

TYPED_TEST(Contract, AnAddIsRefusedWhenNoIdIsLeft) {
  const std::string no_id_left = "no id is left for a new client (ids end at 2147483646)";
  Contents nearly = two_clients();
  // INT_MAX - 1 is the last id that can be given. After it the next id is INT_MAX, which still
  // fits an int and means that none is left.
  nearly.position.next_id = INT_MAX - 1;
  Desk desk = this->make(nearly);
  EXPECT_EQ(desk.add(kGamma).id, INT_MAX - 1);
  const Look before = look_at(*desk.store);
  EXPECT_EQ(refusal([&] { desk.add(kDelta); }), no_id_left);
  EXPECT_TRUE(SameLook(look_at(*desk.store), before));
  // The one write is the add that succeeded; the refused one is not counted.
  EXPECT_EQ(desk.mirror.writes, 1);

  // A store made with no id left refuses every desk's first add.
  this->maker_.fresh();
  Contents full = two_clients();
  full.position.next_id = INT_MAX;
  Desk first = this->make(full);
  Desk second = this->another();
  // The desk that opened the finished store second tries first, so the refusal does not hang on
  // having made the store or on an earlier attempt.
  EXPECT_EQ(refusal([&] { second.add(kDelta); }), no_id_left);
  EXPECT_EQ(refusal([&] { first.add(kDelta); }), no_id_left);
  EXPECT_TRUE(first->history(10).empty());
  EXPECT_TRUE(SameClients(first->load().clients, full.clients));
  EXPECT_EQ(first.mirror.writes + second.mirror.writes, 0);
}

// --- conflicts with other desks ---

// The records alone would match after the other desk's changes: the history decides.
TYPED_TEST(Contract, AnEditFromAnOlderViewIsRefusedEvenWhenTheClientWasChangedBack) {
  struct Case {
    const char* what;
    // What the other desk does between a's view and a's attempt. Each of the three leaves client 1
    // in the store, which the at(1) below relies on.
    std::function<void(Desk&)> other;
  };
  const Case cases[] = {
      {"changed", [](Desk& b) { b.replace(1, kGamma); }},
      {"changed and changed back",
       [](Desk& b) {
         b.replace(1, kGamma);
         b.replace(1, kAlpha);
       }},
      {"deleted and the delete undone",
       [](Desk& b) {
         b.remove(1);
         b.undo_next();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    this->maker_.fresh();
    Desk a = this->make();
    Desk b = this->another();
    const DeskMirror older = a.mirror;  // a shows client 1 as Alpha, at revision 0
    c.other(b);
    const Look before = look_at(*b.store);
    ASSERT_FALSE(before.history.empty());
    // The expected words come from the rules, given the same facts that the store has: the record
    // a showed, the newest change and the stored record. The front of the history is a change of
    // client 1 because b touches no other client.
    const club::rules::Shown known{1, &kAlpha, before.history.front(),
                                   before.contents.clients.at(1)};
    const std::optional<std::string> words =
        club::rules::conflict(known, a->name(), [] { return std::optional<Change>(); });
    ASSERT_TRUE(words);
    for (const bool replace : {true, false}) {
      SCOPED_TRACE(replace ? "replace" : "delete");
      // Each attempt gets its own copy of the old view. A refused call may still take in b's
      // changes, and a view brought up to date would no longer test an edit from an older one.
      DeskMirror view = older;
      EXPECT_EQ(refusal([&] {
                  // The store is called directly because Desk::replace and Desk::remove would use
                  // the desk's own mirror instead of this view.
                  replace ? a->replace_client(1, kAlpha, kDelta, view)
                          : a->delete_client(1, kAlpha, view);
                }),
                *words);
      EXPECT_EQ(view.writes, 0);
      EXPECT_TRUE(SameLook(look_at(*a.store), before));
    }
  }
}

TYPED_TEST(Contract, AnEditFromAnOlderViewOfAClientNoOtherDeskChangedIsMade) {
  Desk a = this->make();
  Desk b = this->another();
  // b's edit is of client 2 and a's of client 1, so a's being behind by one revision is no
  // conflict. Numbers run across all desks, which makes a's edit change 2.
  const Change theirs = b.replace(2, kGamma);
  const Change mine = a.replace(1, kDelta);
  EXPECT_EQ(mine.kind, ChangeKind::kReplace);
  EXPECT_EQ(mine.number, 2);
  // Although a's edit succeeded, the call also brought a up to date with what b had done before
  // it.
  EXPECT_TRUE(SameChanges(a.mirror.taken_in, {theirs}));
  const Change deleted = b.remove(2);
  EXPECT_EQ(deleted.number, 3);
  EXPECT_TRUE(SameClients(a->load().clients, {{1, kDelta}}));
}

TYPED_TEST(Contract, AChangeWhoseBeforeIsNotTheStoredRecordIsRefusedWithoutAnyHistory) {
  Contents contents = two_clients();
  // The stored price is a positive zero, so that the first case below can differ from it in the
  // sign bit alone.
  contents.clients.at(2) = client("Beta", 0.0F);
  Desk desk = this->make(contents);
  struct Case {
    const char* what;
    int id;
    Sportsman shown;
  };
  // Nobody has changed anything, so the history cannot show a conflict. The refusal has to come
  // from comparing the shown record with the stored one bit by bit, or from finding no stored
  // record for client 9.
  const Case cases[] = {
      {"the price's sign bit", 2, client("Beta", -0.0F)},
      {"one byte of the name", 1, client("Alphb")},
      {"a client the store does not hold", 9, kAlpha},
  };
  const Look before = look_at(*desk.store);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto held = contents.clients.find(c.id);
    // The empty third field says that no change of the client is known. The fourth is the stored
    // record, which client 9 does not have.
    const club::rules::Shown known{
        c.id, &c.shown, std::nullopt,
        held != contents.clients.end() ? std::optional<Sportsman>(held->second) : std::nullopt};
    const std::optional<std::string> words =
        club::rules::conflict(known, desk->name(), [] { return std::optional<Change>(); });
    ASSERT_TRUE(words);
    EXPECT_EQ(refusal([&] { desk->replace_client(c.id, c.shown, kDelta, desk.mirror); }), *words);
    EXPECT_EQ(refusal([&] { desk->delete_client(c.id, c.shown, desk.mirror); }), *words);
    EXPECT_TRUE(SameLook(look_at(*desk.store), before));
    EXPECT_EQ(desk.mirror.writes, 0);
  }
}

// --- a replace that changes nothing ---

TYPED_TEST(Contract, AReplaceThatChangesNothingWritesNothing) {
  // A NaN is unequal to itself, so a store that compared prices as floats would take this record
  // for changed at every save.
  const Sportsman nan_one = client("NaN", std::bit_cast<float>(0x7fc00001U));
  // The length is passed because a literal read as a C string would end at the NUL, leaving "Al"
  // of the six bytes.
  const Sportsman nul_name = client(std::string("Al\0pha", 6));
  Contents contents{
      {{1, kAlpha}, {2, client("Zero", 0.0F)}, {3, nan_one}, {4, nul_name}}, {"team1", 1, 5}, 0};
  Desk a = this->make(contents);
  Desk b = this->another();
  const Look before = look_at(*a.store);
  for (const auto& [id, record] : contents.clients) {
    SCOPED_TRACE(id);
    const Sportsman same = record;  // a copy, equal field by field and bit for bit
    const Change made = a.replace(id, same);
    EXPECT_EQ(made.kind, ChangeKind::kReplace);
    // Number 0 marks an answer that no history row stands behind. Stored changes are numbered from
    // 1.
    EXPECT_EQ(made.number, 0);
  }
  EXPECT_EQ(a.mirror.writes, 0);
  EXPECT_EQ(a.mirror.revision(), 0);
  EXPECT_TRUE(SameLook(look_at(*a.store), before));
  EXPECT_TRUE(b->changes_since(0).changes.empty());

  // Records that compare equal as values but differ in a bit are changes.
  struct Case {
    const char* what;
    int id;
    Sportsman after;
  };
  // Comparing floats by value would miss the first row, and comparing names as C strings would
  // miss the last. The NaN row keeps the value a NaN and changes only its payload.
  const Case cases[] = {
      {"the price's sign bit", 2, client("Zero", -0.0F)},
      {"a NaN's payload", 3, client("NaN", std::bit_cast<float>(0x7fc00002U))},
      {"a byte after a NUL in the name", 4, client(std::string("Al\0phb", 6))},
  };
  // The starting revision is read from the store rather than assumed, so that the numbers below
  // are checked as one step for each change.
  const std::int64_t first = a->load().revision;
  const int writes = a.mirror.writes;
  std::int64_t number = first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Change made = a.replace(c.id, c.after);
    EXPECT_EQ(made.number, ++number);
    EXPECT_TRUE(SameRecord(a->load().clients.at(c.id), c.after));
  }
  EXPECT_EQ(a.mirror.writes, writes + 3);
  EXPECT_EQ(b->changes_since(first).changes.size(), 3U);
}

// --- undo ---

TYPED_TEST(Contract, AnUndoTakesBackTheNewestChangeNotYetUndone) {
  Desk a = this->make();
  Desk b = this->another();
  // These become changes 1, 2 and 3. The steps below undo them from 3 back to 1, and the undos
  // themselves are numbered 4, 5 and 6.
  const Change added = a.add(kGamma);
  const Change replaced = a.replace(1, kDelta);
  const Change deleted = a.remove(2);
  struct Step {
    const char* what;
    // A reference to one of the three changes above, which outlive the table.
    const Change& undone;
    std::optional<Sportsman> before, after;  // the undo's records
    std::map<int, Sportsman> clients;        // the store's after it
  };
  const Step steps[] = {
      {"the delete, from a desk that has not taken it in",
       deleted,
       std::nullopt,
       kBeta,
       {{1, kDelta}, {2, kBeta}, {3, kGamma}}},
      {"the replace", replaced, kDelta, kAlpha, {{1, kAlpha}, {2, kBeta}, {3, kGamma}}},
      {"the add", added, kGamma, std::nullopt, {{1, kAlpha}, {2, kBeta}}},
  };
  std::int64_t number = deleted.number;
  // Only the first undo is made by b, whose mirror has seen none of the three changes. After that
  // a carries on, and has to cope with an undo that b made.
  bool from_b = true;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Desk& desk = from_b ? b : a;
    from_b = false;
    const std::optional<Change> next = desk->next_undo();
    ASSERT_TRUE(next);
    EXPECT_TRUE(SameChange(*next, step.undone));
    const Change undo = desk->undo(*next, desk.mirror);
    EXPECT_EQ(undo.kind, ChangeKind::kUndo);
    EXPECT_EQ(undo.number, ++number);
    EXPECT_EQ(undo.id, step.undone.id);
    EXPECT_EQ(undo.undoes, step.undone.number);
    // An undo's records are those of the undone change the other way round: undoing the delete
    // goes from no record to Beta, undoing the add from Gamma to no record.
    EXPECT_TRUE(SameRecord(undo.before, step.before));
    EXPECT_TRUE(SameRecord(undo.after, step.after));
    EXPECT_TRUE(SameChanges(desk->history(1), {undo}));
    EXPECT_TRUE(SameClients(desk->load().clients, step.clients));
  }
  // Three undos now stand in the history, yet nothing is offered: an undo counts as no change to
  // take back.
  EXPECT_FALSE(a->next_undo());
  EXPECT_FALSE(b->next_undo());
  // A change after the undos is the next one to take back.
  const Change later = b.replace(2, kGamma);
  ASSERT_TRUE(a->next_undo());
  EXPECT_TRUE(SameChange(*a->next_undo(), later));
}

TYPED_TEST(Contract, AStaleUndoIsRefused) {
  struct Case {
    const char* what;
    std::function<void(Desk& a, Desk& b, const Change& added)> meanwhile;
  };
  const Case cases[] = {
      {"another desk undid it",
       [](Desk&, Desk& b, const Change& added) { b->undo(added, b.mirror); }},
      {"another desk changed the client later",
       [](Desk&, Desk& b, const Change&) {
         // b has to take in a's add first. Desk::replace looks client 3 up in b's mirror and would
         // throw if it were not there.
         b.mirror.take_in(b->changes_since(b.mirror.revision()));
         b.replace(3, kDelta);
       }},
      {"this desk undid it already",
       [](Desk& a, Desk&, const Change& added) { a->undo(added, a.mirror); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    this->maker_.fresh();
    Desk a = this->make();
    Desk b = this->another();
    const Change added = a.add(kGamma);
    c.meanwhile(a, b, added);
    const Look before = look_at(*a.store);
    const int writes = a.mirror.writes;
    // The rule is given the change to undo, the one the store would offer instead, and a way to
    // find the newest change. All are read after the other desk has acted, so the words fit the
    // state that the store refuses in.
    const std::optional<std::string> words = club::rules::stale_undo(added, a->next_undo(), [&] {
      return before.history.empty() ? std::nullopt : std::optional<Change>(before.history.front());
    });
    ASSERT_TRUE(words);
    EXPECT_EQ(refusal([&] { a->undo(added, a.mirror); }), *words);
    EXPECT_TRUE(SameLook(look_at(*a.store), before));
    // Compared with the count from just before the attempt, not with 0, because a has already
    // written its add and, in the last case, an undo as well.
    EXPECT_EQ(a.mirror.writes, writes);
  }
}

// Each desk's undo offers its own latest change, beside other desks' later changes of other
// clients; a later change of the same client by another desk goes first, and a desk that made
// nothing is offered the store's newest.
TYPED_TEST(Contract, AnUndoOffersTheDesksOwnLatestChange) {
  Desk a = this->make();
  Desk b = this->another();
  // Both desks use the same account name. Only the desk's name tells them apart, so it has to
  // count when the store looks for an author's own changes.
  a.mirror.who = Author::console("ann", "desk1");
  b.mirror.who = Author::console("ann", "desk2");
  const Change added = a.add(kGamma);
  const Change deleted = b.remove(2);
  ASSERT_TRUE(a->next_undo(a.mirror.who));
  EXPECT_TRUE(SameChange(*a->next_undo(a.mirror.who), added));
  EXPECT_TRUE(SameChange(*b->next_undo(b.mirror.who), deleted));
  // This author has made no change, so the offer falls back to the store's newest, b's delete.
  EXPECT_TRUE(SameChange(*a->next_undo(Author::account("kim")), deleted));
  // a takes back its add while b's later delete stays.
  const Change undone = a->undo(added, a.mirror);
  EXPECT_EQ(undone.undoes, added.number);
  EXPECT_EQ(undone.author, a.mirror.who);
  EXPECT_TRUE(SameClients(a->load().clients, {{1, kAlpha}}));
  // With its add undone, a has nothing of its own left to take back and is offered b's delete like
  // a desk that made nothing.
  EXPECT_TRUE(SameChange(*a->next_undo(a.mirror.who), deleted));
  // b edits the client that a edited: a's undo offers b's edit first.
  const Change edited = a.replace(1, kDelta);
  // Without this b would still show client 1 as it was before a's edit, and its own edit would be
  // refused as a conflict.
  b.mirror.take_in(b->changes_since(b.mirror.revision()));
  const Change edited_again = b.replace(1, kGamma);
  EXPECT_TRUE(SameChange(*a->next_undo(a.mirror.who), edited_again));
  // Undoing a's edit now would overwrite b's later one. The refusal's wording is not pinned here,
  // only that there is one.
  EXPECT_FALSE(refusal([&] { a->undo(edited, a.mirror); }).empty());
  // Client 1 goes back in the order of its changes: undoing b's edit turns Gamma into Delta, and
  // undoing a's edit turns Delta into Alpha.
  a->undo(edited_again, a.mirror);
  EXPECT_TRUE(SameChange(*a->next_undo(a.mirror.who), edited));
  a->undo(edited, a.mirror);
  EXPECT_TRUE(SameClients(a->load().clients, {{1, kAlpha}}));
}

TYPED_TEST(Contract, AnUndoOfAnUndoIsRefused) {
  Desk a = this->make();
  Desk b = this->another();
  a.add(kGamma);
  a.replace(1, kDelta);
  const Change undo = a.undo_next();
  const Look before = look_at(*a.store);
  const std::optional<std::string> words =
      club::rules::stale_undo(undo, a->next_undo(), [&] { return before.history.front(); });
  ASSERT_TRUE(words);
  // Pinned as a literal, since the words used for the comparison come from the rules and would
  // follow any change made there.
  EXPECT_EQ(*words, "cannot undo an undo");
  // The undo is refused both to the desk that made it and to b, which has not taken it in.
  for (Desk* desk : {&a, &b}) {
    const int writes = desk->mirror.writes;
    EXPECT_EQ(refusal([&] { (*desk)->undo(undo, desk->mirror); }), *words);
    EXPECT_EQ(desk->mirror.writes, writes);
  }
  EXPECT_TRUE(SameLook(look_at(*a.store), before));
}

// --- the data file's position ---

TYPED_TEST(Contract, AMoveOfTheDataFileIsRefusedWhenAnotherDeskMovedItSince) {
  Desk a = this->make();
  Desk b = this->another();
  b.add(kGamma);  // the store's next id is 4 now; a has not taken it in
  // a names the position it last saw, with next id 3 while the store is already at 4. The move is
  // accepted because an add by another desk is no move of the data file.
  a->move_data_file({"team1", 1, 3}, {"moved", 0, 3}, a.mirror);
  const Position moved{"moved", 0, 4};  // the next id stays the store's
  EXPECT_EQ(a.mirror.position, moved);
  EXPECT_EQ(a.mirror.writes, 1);
  const Look before = look_at(*a.store);
  EXPECT_EQ(before.contents.position, moved);
  // A move is no change of a client: no history row, the same revision.
  EXPECT_EQ(before.history.size(), 1U);
  EXPECT_EQ(before.contents.revision, 1);

  const Position from = b.mirror.position;  // team1 1, as b last took it in
  const std::optional<std::string> words = club::rules::moved_elsewhere(from, moved);
  ASSERT_TRUE(words);
  // b still holds team1 at version 1, so its move would silently undo a's. It has to name where
  // the file was, and that no longer agrees with the store.
  EXPECT_EQ(refusal([&] { b->move_data_file(from, {"other", 0, 4}, b.mirror); }), *words);
  // The single write is b's add from the start of the test.
  EXPECT_EQ(b.mirror.writes, 1);
  EXPECT_TRUE(SameLook(look_at(*a.store), before));
  // b sees the move in what it takes in, with no change.
  const Update update = b->changes_since(1);
  EXPECT_TRUE(update.changes.empty());
  EXPECT_EQ(update.position, moved);
  EXPECT_EQ(update.revision, 1);
}

TYPED_TEST(Contract, APositionThatNoStoreTakesIsRefused) {
  // One flaw in each row: an empty name, a slash, a NUL byte, one byte over the longest text, a
  // negative version, and next ids below 1.
  const Position bad[] = {
      {"", 1, 1},
      {"team/1", 1, 1},
      {std::string("te\0am", 5), 1, 1},
      {std::string(club::kStoreTextMax + 1, 't'), 1, 1},
      {"team1", -1, 1},
      {"team1", 1, 0},
      {"team1", 1, INT_MIN},
  };
  // The name is cut to 20 bytes because one row's name is longer than kStoreTextMax and would
  // flood the trace.
  const auto trace = [](const Position& position) {
    return position.data_file.substr(0, 20) + " " + std::to_string(position.version) + " " +
           std::to_string(position.next_id);
  };
  for (const Position& position : bad) {
    SCOPED_TRACE(trace(position));
    // Guards the table itself: a row that the rules accept would prove nothing about the stores.
    ASSERT_TRUE(club::rules::bad_position(position));
    if (position.data_file.empty() && TypeParam::kNamesAnUnnamedDataFile) {
      continue;  // the store takes its registry's name for the data file
    }
    this->maker_.fresh();
    Contents contents = two_clients();
    contents.position = position;
    expect_store_error([&] { this->maker_.make(contents); });
    // Nothing is left behind that keeps a good store from being made there.
    try {
      // There is no fresh() between the refused make and this one, so the good store is made in
      // the very place where the bad one failed.
      EXPECT_TRUE(
          SameClients(this->maker_.make(two_clients())->load().clients, two_clients().clients));
    } catch (const std::exception& error) {
      ADD_FAILURE() << "no good store could be made after the refused one: " << error.what();
    }
  }
  // A move to a name or version that no store takes is refused alike; the next id is the
  // store's whatever the move names.
  this->maker_.fresh();
  Desk desk = this->make();
  const Look before = look_at(*desk.store);
  for (const Position& position : bad) {
    // The row is judged with 3 in place of its next id. The two rows that are bad only in their
    // next id therefore drop out, since a move does not set it.
    if (club::rules::bad_position({position.data_file, position.version, 3})) {
      SCOPED_TRACE(trace(position));
      expect_store_error(
          [&] { desk->move_data_file(desk.mirror.position, position, desk.mirror); });
    }
  }
  EXPECT_TRUE(SameLook(look_at(*desk.store), before));
  EXPECT_EQ(desk.mirror.writes, 0);
}

// --- what other desks see ---

TYPED_TEST(Contract, AnotherDesksChangesAreSeenInOrderWithThePositionAfterThem) {
  Desk a = this->make();
  Desk b = this->another();
  // The elements of a braced list are evaluated from left to right, so the four calls are made in
  // this order and become changes 1 to 4.
  const std::vector<Change> made = {b.add(kGamma), b.replace(1, kDelta), b.remove(2),
                                    b.undo_next()};
  // The move names next id 1, which the store ignores. What it really holds is therefore read back
  // with load() and used as the expected position.
  b->move_data_file(b.mirror.position, {"moved", 0, 1}, b.mirror);
  const Contents stored = b->load();

  const Update update = a->changes_since(0);
  EXPECT_TRUE(SameChanges(update.changes, made));
  EXPECT_EQ(update.position, stored.position);
  EXPECT_EQ(update.revision, 4);
  // The revision asked for is excluded: after 2 come changes 3 and 4, which are made[2] and
  // made[3].
  const Update later = a->changes_since(2);
  EXPECT_TRUE(SameChanges(later.changes, {made[2], made[3]}));
  EXPECT_EQ(later.revision, 4);
  // A desk that is up to date gets no changes but still the position, which is how it learns of a
  // move.
  const Update none = a->changes_since(4);
  EXPECT_TRUE(none.changes.empty());
  EXPECT_EQ(none.position, stored.position);
  EXPECT_EQ(none.revision, 4);

  // A change takes in what others did first; afterwards the desk holds what the store holds.
  a.add(kAlpha);
  // Only b's four changes are here; a's own add reaches a's clients and revision without being
  // listed as taken in.
  EXPECT_TRUE(SameChanges(a.mirror.taken_in, made));
  const Contents after = a->load();
  EXPECT_TRUE(SameClients(a.mirror.clients, after.clients));
  EXPECT_EQ(a.mirror.position, after.position);
  EXPECT_EQ(a.mirror.revision(), after.revision);
}

// A desk on a store restored from a backup: it took in more changes than the store holds.
TYPED_TEST(Contract, AStoreBehindWhatTheDeskTookInIsRefused) {
  Desk writer = this->make();
  writer.add(kGamma);
  writer.replace(1, kDelta);
  const Look before = look_at(*writer.store);
  ASSERT_EQ(before.contents.revision, 2);
  Contents took_in = before.contents;
  // The desk claims revision 4 while the store stands at 2, as if changes 3 and 4 had been lost
  // from the store.
  took_in.revision = 4;
  std::unique_ptr<Store> desk = this->maker_.open();
  expect_store_error([&] { desk->changes_since(4); });
  // Each attempt has its own mirror, so whatever the first call does to one cannot affect the
  // second.
  DeskMirror for_add(took_in);
  expect_store_error([&] { desk->add_client(kAlpha, for_add); });
  DeskMirror for_delete(took_in);
  // Client 2 is still Beta in the store, so the record shown does match. Only the revision can be
  // the ground for failing.
  expect_store_error([&] { desk->delete_client(2, kBeta, for_delete); });
  EXPECT_EQ(for_add.writes + for_delete.writes, 0);
  EXPECT_TRUE(SameLook(look_at(*writer.store), before));
}

// Each change keeps who made it, bytes as they were given; an edit keeps both records, from
// which its changed fields are told.
TYPED_TEST(Contract, HistoryIsNewestFirstAndLoadHoldsWhatTheDesksTookIn) {
  Desk a = this->make();
  Desk b = this->another();
  a.mirror.who = Author::console("ann", "desk1");
  // Six bytes, with one that is not UTF-8, a quote and a NUL. They show that a name reaches the
  // history as data, neither cut short nor read as part of a statement.
  b.mirror.who = Author::web("192.0.2.7", std::string("h\xff'\0st", 6));
  // Evaluated from left to right as changes 1 to 5. The fourth is b undoing a's delete of client
  // 1, since undo_next takes the store's newest change whoever made it.
  const std::vector<Change> made = {a.add(kGamma), b.replace(2, kDelta), a.remove(1), b.undo_next(),
                                    a.replace(3, kAlpha)};
  const std::vector<Change> newest_first(made.rbegin(), made.rend());
  EXPECT_TRUE(SameChanges(a->history(100), newest_first));
  EXPECT_TRUE(SameChanges(b->history(2), {made[4], made[3]}));
  EXPECT_TRUE(a->history(0).empty());
  const std::vector<Author> authors = {a.mirror.who, b.mirror.who, a.mirror.who, b.mirror.who,
                                       a.mirror.who};
  const std::vector<Change> history = a->history(100);
  for (std::size_t i = 0; i < made.size(); ++i) {
    // The history runs the other way from made, so change i + 1 stands at made.size() - 1 - i:
    // with five changes, the first is at 4.
    EXPECT_EQ(history[made.size() - 1 - i].author, authors[i]) << "change " << i + 1;
  }
  // history[3] is made[1], b's edit of client 2 from Beta to Delta.
  EXPECT_EQ(club::changed_fields(*history[3].before, *history[3].after), "surname Beta → Delta");
  b.mirror.who = Author::account("bob");
  // b has to see a's latest edit of client 3 before it edits that client, or its before would be
  // out of date.
  b.mirror.take_in(b->changes_since(b.mirror.revision()));
  EXPECT_EQ(b.replace(3, kBeta).author, Author::account("bob"));
  EXPECT_EQ(a->history(1).front().author, Author::account("bob"));

  // Brings in b's sixth change, which a has not seen, so that both mirrors can be compared with
  // what the store holds.
  a.mirror.take_in(a->changes_since(a.mirror.revision()));
  const Contents loaded = a->load();
  EXPECT_TRUE(SameClients(loaded.clients, {{1, kAlpha}, {2, kDelta}, {3, kBeta}}));
  EXPECT_EQ(loaded.revision, 6);
  for (Desk* desk : {&a, &b}) {
    EXPECT_TRUE(SameClients(desk->mirror.clients, loaded.clients));
    EXPECT_EQ(desk->mirror.position, loaded.position);
    EXPECT_EQ(desk->mirror.revision(), loaded.revision);
  }
}

// The newest change of one client after a revision, whoever made it; none when the client has
// none after it (or none at all).
TYPED_TEST(Contract, TheLatestChangeOfAClientAfterARevisionIsFound) {
  Desk a = this->make();
  Desk b = this->another();
  // Changes 1 to 5 in this order, so a change's place in made is its number less one. Client 3 has
  // changes 1, 3 and 4, client 1 has change 2, and client 2 has change 5.
  const std::vector<Change> made = {a.add(kGamma), b.replace(1, kDelta), a.replace(3, kAlpha),
                                    a.remove(3), b.replace(2, kGamma)};
  struct Case {
    int id;
    std::int64_t after;
    std::optional<std::size_t> latest;  // its place in `made`
  };
  // The bound itself is excluded: client 3's newest change is number 4, found after 3 but not
  // after 4. A negative bound lies before all changes, and client 9 never had one.
  const Case cases[] = {
      {3, 0, 3},
      {3, 3, 3},
      {3, 4, std::nullopt},
      {1, 0, 1},
      {1, 2, std::nullopt},
      {2, -5, 4},
      {2, 5, std::nullopt},
      {9, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " after " + std::to_string(c.after));
    const std::optional<Change> found = b->latest_change_after(c.id, c.after);
    // Asserted, not expected, because the lines below read both optionals once one of them is
    // known to be set.
    ASSERT_EQ(found.has_value(), c.latest.has_value());
    if (found) {
      EXPECT_TRUE(SameChange(*found, made[*c.latest]));
    }
  }
}

// --- changes sent again ---

// A change sent again under the token of its first send, from the desk that sent it or from
// another that has not taken it in (a second web process, a form kept while the server was
// away), is made once: the store answers with the change as it was made and writes nothing.
TYPED_TEST(Contract, AChangeSentAgainUnderItsTokenIsMadeOnce) {
  Desk a = this->make();
  Desk b = this->another();
  struct Step {
    const char* what;
    std::function<Change(Desk&)> send;
  };
  // The replace and the delete pass fixed records, as a form sent twice would. Desk::replace would
  // read the before from the mirror, which already shows Delta on the second send, and
  // Desk::remove would no longer find client 2.
  const Step steps[] = {
      {"an add", [](Desk& d) { return d.add(kGamma); }},
      {"a replace", [](Desk& d) { return d->replace_client(1, kAlpha, kDelta, d.mirror); }},
      {"a delete", [](Desk& d) { return d->delete_client(2, kBeta, d.mirror); }},
      {"an undo",
       [](Desk& d) {
         // Built by hand as change 3, the delete of the step before. Asking next_undo() at the
         // second send would give another change, since the delete is undone by then.
         Change deleted;
         deleted.number = 3;
         deleted.kind = ChangeKind::kDelete;
         deleted.id = 2;
         deleted.before = kBeta;
         return d->undo(deleted, d.mirror);
       }},
  };
  char n = 'a';
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Each step has a token of its own, sixteen times the same letter from a onwards. Reusing one
    // would make the store answer with the change of an earlier step.
    const std::string token(club::kChangeTokenSize, n++);
    a.mirror.token = b.mirror.token = token;
    const Change first = step.send(a);
    const Look made = look_at(*a.store);
    // a repeats its own send first; then b sends the same thing without having taken it in. Both
    // must get the first answer with no new write.
    for (Desk* again : {&a, &b}) {
      const int writes = again->mirror.writes;
      EXPECT_TRUE(SameChange(step.send(*again), first));
      EXPECT_EQ(again->mirror.writes, writes);
      EXPECT_TRUE(SameLook(look_at(*a.store), made));
    }
    // Although b wrote nothing, answering it brought its mirror up to the change.
    EXPECT_EQ(b.mirror.revision(), first.number);
    ASSERT_TRUE(b->change_with_token(token));
    EXPECT_TRUE(SameChange(*b->change_with_token(token), first));
  }
  EXPECT_FALSE(a->change_with_token(std::string(club::kChangeTokenSize, 'z')));
  // A token that no front end makes is refused, and nothing is made.
  const Look before = look_at(*a.store);
  a.mirror.token = "short";
  // A malformed token is refused by the rules of a change, so it ends in ChangeRefused and not in
  // StoreError.
  EXPECT_EQ(refusal([&] { a.add(kGamma); }), "the change's token is not 16 bytes");
  EXPECT_TRUE(SameLook(look_at(*a.store), before));
}

// --- accounts ---

TYPED_TEST(Contract, AccountsKeepWhatEachChangeLeft) {
  Desk desk = this->make();
  // The last value of a step is the answer expected: setting gives true for a new name and false
  // when it replaces a hash, and removing gives false when there is no such name. Names are
  // matched with their case, so removing LEE leaves lee alone, and lee counts as new again once
  // removed.
  const test_support::AccountStep steps[] = {
      {true, "lee", "$argon2id$v=19$m=65536,t=2,p=1$one", true},
      {true, "lee", "$argon2id$v=19$m=65536,t=2,p=1$two", false},
      {true, "adam", "h", true},
      {true, "Zed", "'); DROP TABLE accounts; --", true},
      {true, "Мельник", "", true},
      {true, "", "an empty name", true},
      {false, "LEE", "", false},
      {false, "lee", "", true},
      {false, "lee", "", false},
      {true, "lee", "three", true},
  };
  test_support::run_account_steps(desk->accounts(), steps, {"LEE", "nobody"});
  // Accounts are no change of the registry.
  EXPECT_TRUE(desk->history(10).empty());
  // Six names and several replacements later the revision is still 0, so no desk is told of
  // changes when accounts are edited.
  EXPECT_EQ(desk->changes_since(0).revision, 0);
}

TYPED_TEST(Contract, EveryConnectionSeesAnothersAccountChangeAtItsNextCall) {
  Desk a = this->make();
  std::unique_ptr<Store> b = this->maker_.open();
  EXPECT_TRUE(b->accounts().account_names().empty());
  EXPECT_TRUE(a->accounts().set_account("kim", "one"));
  EXPECT_EQ(b->accounts().account_hash("kim"), "one");
  // False means that kim was there already. The hash is replaced all the same, as a sees on the
  // next line.
  EXPECT_FALSE(b->accounts().set_account("kim", "two"));
  EXPECT_EQ(a->accounts().account_hash("kim"), "two");
  EXPECT_TRUE(b->accounts().set_account("lee", "three"));
  // The names come back sorted, whichever connection added them.
  EXPECT_EQ(a->accounts().account_names(), (std::vector<std::string>{"kim", "lee"}));
  EXPECT_TRUE(a->accounts().remove_account("kim"));
  EXPECT_FALSE(b->accounts().account_hash("kim"));
  EXPECT_FALSE(b->accounts().remove_account("kim"));
  EXPECT_EQ(b->accounts().account_names(), std::vector<std::string>{"lee"});
}

// The version that lets a web desk keep the sessions it read: it stands while nothing changes,
// and moves at every change of the accounts or the sessions, this connection's own or another's.
TYPED_TEST(Contract, TheLoginsVersionMovesAtEveryChangeOfAnyConnection) {
  Desk a = this->make();
  std::unique_ptr<Store> b = this->maker_.open();
  // A store may have no such version. The test is then skipped rather than passed, so the report
  // shows that nothing was checked.
  if (!a->accounts().logins_version()) {
    GTEST_SKIP() << "a store without a version: every look asks it";
  }
  // The changes alternate between the two connections and build on each other: the session has to
  // be put before its expiry can be moved or the session dropped.
  const std::function<void()> changes[] = {
      [&] { a->accounts().set_account("kim", "one"); },
      [&] { b->accounts().set_account("kim", "two"); },
      [&] {
        a->accounts().put_web_session("k1", {"kim", "token", "two", 1000, 5000});
      },
      [&] { b->accounts().set_web_session_expiry("k1", 6000); },
      [&] { a->accounts().drop_web_session("k1", 2000); },
      [&] { b->accounts().remove_account("kim"); },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    // Each connection is compared only with its own earlier answer, because nothing here says that
    // two connections give the same number.
    const auto before_a = a->accounts().logins_version();
    const auto before_b = b->accounts().logins_version();
    EXPECT_EQ(a->accounts().logins_version(), before_a) << i;  // nothing changed between
    changes[i]();
    // Only a difference is asked for. The version need not grow, so a reader may compare it for
    // equality but not for order.
    EXPECT_NE(a->accounts().logins_version(), before_a) << i;
    EXPECT_NE(b->accounts().logins_version(), before_b) << i;
  }
}

// The web desk's logins: what one connection keeps, another reads at its next call; the first
// secret kept is everyone's; the counts change in one step each, even from many at once.
TYPED_TEST(Contract, WebLoginsAreSharedByEveryConnection) {
  Desk a = this->make();
  std::unique_ptr<Store> b = this->maker_.open();
  // The first secret offered is kept and handed back, with its NUL and its 0xff byte whole. The
  // second offer is ignored and answered with the first.
  EXPECT_EQ(a->accounts().web_secret(std::string("one\0\xff", 5)), std::string("one\0\xff", 5));
  EXPECT_EQ(b->accounts().web_secret("two"), std::string("one\0\xff", 5));

  a->accounts().put_web_session("k1", {"lee", "token 1", "hash", 1000, 5000});
  a->accounts().put_web_session("k2", {"kim", "token 2", "hash 2", 1000, 9000});
  const auto found = b->accounts().web_session("k1");
  ASSERT_TRUE(found);
  EXPECT_EQ(
      std::tie(found->account, found->csrf_token, found->stamp, found->started, found->expires),
      std::make_tuple(std::string("lee"), std::string("token 1"), std::string("hash"),
                      std::int64_t{1000}, std::int64_t{5000}));
  b->accounts().set_web_session_expiry("k1", 6000);
  EXPECT_EQ(a->accounts().web_session("k1")->expires, 6000);
  EXPECT_FALSE(a->accounts().web_session("k3"));
  // A drop takes the session and every one expired by then.
  b->accounts().drop_web_session("k1", 9000);
  EXPECT_FALSE(a->accounts().web_session("k1"));
  EXPECT_FALSE(a->accounts().web_session("k2"));

  using Counts = std::vector<club::AccountStore::LoginCount>;
  // The callback gets the stored counts and changes them in place, and the store keeps the result.
  // Reading and writing have to be one step, or two connections could both read 1 and both write
  // 2.
  const auto bump = [](Store& store, std::int64_t at) {
    store.accounts().change_login_counts({"n", "p"}, 100, [at](Counts& counts) {
      for (auto& count : counts) {
        ++count.failures;
        count.last_failure = at;
      }
    });
  };
  std::vector<std::unique_ptr<Store>> connections;
  for (int i = 0; i < 4; ++i) {
    connections.push_back(this->maker_.open());
  }
  // A deque builds its elements in place and does not move them when it grows, so Beside need not
  // be movable.
  std::deque<test_support::Beside> tries;
  for (const auto& connection : connections) {
    // The pointer is captured by value because the loop variable changes while the earlier threads
    // run. Each thread has a connection to itself.
    tries.emplace_back([&bump, store = connection.get()] { bump(*store, 200); });
  }
  for (test_support::Beside& t : tries) {
    t.join();
  }
  Counts seen;
  // The keys are asked for in another order than before, and the counts follow the order asked:
  // counts[1] is n. The copy is taken before that count is cleared.
  a->accounts().change_login_counts({"p", "n", "new"}, 100, [&](Counts& counts) {
    seen = counts;
    counts[1].failures = 0;  // removed
  });
  ASSERT_EQ(seen.size(), 3U);
  // Four failures mean that none of the four concurrent steps was lost. A key never counted before
  // starts at 0.
  EXPECT_EQ(std::make_tuple(seen[0].failures, seen[0].last_failure, seen[2].failures),
            std::make_tuple(4U, std::int64_t{200}, 0U));
  b->accounts().change_login_counts({"n", "p"}, 100, [&](Counts& counts) { seen = counts; });
  // n went to 0 in the call before while p kept its 4, so clearing one key leaves the others
  // alone.
  EXPECT_EQ(std::make_tuple(seen[0].failures, seen[1].failures), std::make_tuple(0U, 4U));
  // Counts older than the bound are forgotten.
  b->accounts().change_login_counts({"p"}, 201, [&](Counts& counts) { seen = counts; });
  // The last failure was at 200, and the bound of 201 is later, so p starts again from 0.
  EXPECT_EQ(seen[0].failures, 0U);
}

// --- upgrades ---

TYPED_TEST(Contract, AnOldStoreIsUpgradedKeepingItsClientsAndHistoryAndGetsAccountsAndWebLogins) {
  // Takes a bare Store, as the maker runs it on the store that it makes for an old schema. It
  // leaves five changes of every kind, the last a replace, so that the newest row of the history
  // is also the next to undo.
  const contract::Fill fill = [](Store& store) {
    DeskMirror mirror(store.load());
    mirror.who = Author::console("ann", "desk1");
    store.add_client(kGamma, mirror);
    store.replace_client(1, kAlpha, kDelta, mirror);
    store.delete_client(2, kBeta, mirror);
    store.undo(*store.next_undo(), mirror);
    store.replace_client(3, kGamma, kAlpha, mirror);
  };
  for (const int schema : this->maker_.old_schemas()) {
    SCOPED_TRACE("schema " + std::to_string(schema));
    this->maker_.fresh();
    Look held = this->maker_.make_old(schema, two_clients(), fill);
    // A fatal assertion inside make_old returns only from that function. Without this check the
    // test would go on with a store that was not made.
    if (this->HasFatalFailure()) {
      return;
    }
    // A schema before 5 kept no authors: its changes are an unknown author's.
    if (schema < 5) {
      for (Change& change : held.history) {
        change.author = Author{};
      }
    }
    // Two desks open it; the first upgrades it.
    Desk a(this->maker_.open());
    // The second open finds the schema already upgraded and has to leave it as it is.
    Desk b(this->maker_.open());
    EXPECT_TRUE(SameLook(look_at(*a.store), held));
    EXPECT_TRUE(SameLook(look_at(*b.store), held));
    const std::optional<Change> next = a->next_undo();
    // An old store may come without a history, and then there must be nothing to undo either.
    EXPECT_EQ(next.has_value(), !held.history.empty());
    if (next && !held.history.empty()) {
      EXPECT_TRUE(SameChange(*next, held.history.front()));
    }
    EXPECT_TRUE(a->accounts().account_names().empty());
    EXPECT_TRUE(a->accounts().set_account("lee", "hash"));
    EXPECT_EQ(b->accounts().account_hash("lee"), "hash");
    a->accounts().put_web_session("k", {"lee", "token", "hash", 1, 2});
    EXPECT_EQ(b->accounts().web_session("k")->account, "lee");
    // Changes go on from where the old store was, with their authors.
    a.mirror.who = Author::account("lee");
    const Change added = a.add(kBeta);
    EXPECT_EQ(b->history(1).front().author, a.mirror.who);
    EXPECT_EQ(added.id, held.contents.position.next_id);
    // Ids and numbers carry on from the old store. Starting again would give an id twice or put
    // new changes behind what desks have already taken in.
    EXPECT_EQ(added.number, held.contents.revision + 1);
    EXPECT_TRUE(SameChanges(b->changes_since(held.contents.revision).changes, {added}));
  }
}

// --- read-only opens, for the stores that have them ---

template <class Maker>
class ReadOnlyContract : public Contract<Maker> {};

using ReadOnlyMakers = ::testing::Types<contract::SqliteMaker>;
// A suite of its own, so that these tests are compiled only for makers that have open_read_only().
TYPED_TEST_SUITE(ReadOnlyContract, ReadOnlyMakers, MakerName);

TYPED_TEST(ReadOnlyContract, AReadOnlyStoreRefusesEveryChangeAndStillReads) {
  // A maker put in the list by mistake fails here with a clear message instead of in the middle of
  // the test.
  static_assert(TypeParam::kReadOnlyOpen);
  Desk writer = this->make();
  writer.add(kGamma);
  writer->accounts().set_account("lee", "hash");
  // The store exists and has content before it is opened for reading. Loading the desk's mirror
  // already shows that reads work.
  Desk reader(this->maker_.open_read_only());
  EXPECT_TRUE(reader->read_only());
  const Look before = look_at(*writer.store);
  EXPECT_TRUE(SameLook(look_at(*reader.store), before));
  ASSERT_TRUE(reader->next_undo());
  // Fetched once, before the attempts: finding the next undo is a read and is allowed, and only
  // making it has to fail.
  const Change next = *reader->next_undo();
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"add", [&] { reader.add(kDelta); }},
      {"replace", [&] { reader.replace(1, kDelta); }},
      {"delete", [&] { reader.remove(2); }},
      {"undo", [&] { reader->undo(next, reader.mirror); }},
      {"move",
       [&] {
         reader->move_data_file(reader.mirror.position, {"moved", 0, 1}, reader.mirror);
       }},
      {"set an account", [&] { reader->accounts().set_account("kim", "hash"); }},
      {"remove an account", [&] { reader->accounts().remove_account("lee"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every attempt is otherwise valid, so the read-only open is the only ground for failing. It
    // shows as StoreError because no rule of a change was broken.
    expect_store_error(c.change);
  }
  EXPECT_EQ(reader.mirror.writes, 0);
  EXPECT_TRUE(SameLook(look_at(*writer.store), before));
  EXPECT_EQ(reader->accounts().account_names(), std::vector<std::string>{"lee"});
  EXPECT_EQ(reader->accounts().account_hash("lee"), "hash");
  // It follows the desk that writes, its accounts too.
  EXPECT_TRUE(writer->accounts().set_account("kim", "new"));
  EXPECT_EQ(reader->accounts().account_hash("kim"), "new");
  const Change later = writer.replace(1, kDelta);
  // Asking from the revision before the refused attempts gives the writer's one edit and nothing
  // else, so none of those attempts left a row.
  EXPECT_TRUE(SameChanges(reader->changes_since(before.contents.revision).changes, {later}));
  EXPECT_TRUE(SameRecord(reader->load().clients.at(1), kDelta));
}

}  // namespace
