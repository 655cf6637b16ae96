// The words in which the history and the undo tell a change: what it did, which fields an edit
// changed, and who made it.

#include "desk/Changes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using club::Author;
using club::Change;
using club::ChangeKind;

// Everything but surname, coach and price is the same in each record, so the words of an edit can
// name only those three fields.
Sportsman record(const char* surname, const char* coach = "Lee", float price = 2.5F) {
  const std::tm start{0, 0, 0, 5, 11, 2021, 0, 0, 0, 0, nullptr};
  return Sportsman(surname, 2, "swimming", coach, 45, &start, 0, price);
}

Change change(ChangeKind kind, std::optional<Sportsman> before, std::optional<Sportsman> after,
              Author author, std::int64_t undoes = 0) {
  // The change is filled in by hand, so the words are tested without a store. The time stays as
  // Change leaves it, since no expected text shows one.
  Change made;
  // No expected text holds a 9. The undo case must say "change 4", which comes from undoes, so
  // taking the wrong number would show.
  made.number = 9;
  made.kind = kind;
  made.id = 5;
  made.before = std::move(before);
  made.after = std::move(after);
  made.undoes = undoes;
  made.author = std::move(author);
  return made;
}

TEST(ChangeWords, TellWhatChangedAndWhoMadeIt) {
  const Author ann = Author::console("ann", "desk2");
  struct Case {
    const char* what;
    Change change;
    const char* arrow;
    std::string words;
  };
  // The price case goes from 0.0 to -0.0. The two print alike but differ in the sign bit, and the
  // edit must still name the price. In the last case the expected text spells each control byte as
  // four visible characters, so a newline becomes a backslash followed by x0a.
  const Case cases[] = {
      {"an edit of one field",
       change(ChangeKind::kReplace, record("O'Connor"), record("O'Connor", "Kim"), ann), "→",
       "edited client 5 (O'Connor): coach Lee → Kim, by ann at desk2"},
      {"an edit of several, in the forms' order, with the ASCII arrow",
       change(ChangeKind::kReplace, record("Brown", "Lee", 2.5F), record("Green", "Kim", 3.0F),
              Author::account("bob")),
       "->",
       "edited client 5 (Green): surname Brown -> Green, coach Lee -> Kim, price 2.5 -> 3, by "
       "web account bob"},
      {"an edit of a price that shows alike",
       change(ChangeKind::kReplace, record("Brown", "Lee", 0.0F), record("Brown", "Lee", -0.0F),
              ann),
       "→", "edited client 5 (Brown): price 0 → 0, by ann at desk2"},
      {"an add names no fields", change(ChangeKind::kAdd, std::nullopt, record("Brown"), ann), "→",
       "added client 5 (Brown), by ann at desk2"},
      {"a delete by a web desk without accounts",
       change(ChangeKind::kDelete, record("Brown"), std::nullopt,
              Author::web("192.0.2.7", "desk1")),
       "→", "deleted client 5 (Brown), by the web desk at desk1 for 192.0.2.7"},
      {"an undo of an edit names the fields it set back",
       change(ChangeKind::kUndo, record("Brown", "Kim"), record("Brown", "Lee"), ann, 4), "→",
       "undid change 4 of client 5 (Brown): coach Kim → Lee, by ann at desk2"},
      {"a change older than the authors",
       change(ChangeKind::kAdd, std::nullopt, record("Brown"), Author{}), "→",
       "added client 5 (Brown), by an unknown author"},
      {"control bytes of a text and of an author are escaped",
       change(ChangeKind::kReplace, record("Brown", "Lee"), record("Brown", "K\x1b[2Jim"),
              Author::console("a\nn", "h\x7fst")),
       "→", "edited client 5 (Brown): coach Lee → K\\x1b[2Jim, by a\\x0an at h\\x7fst"},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the remaining cases run after one fails, and c.what tells
    // which one it was.
    EXPECT_EQ(club::describe_in_full(c.change, c.arrow), c.words) << c.what;
  }
}

}  // namespace
