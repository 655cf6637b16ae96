// The words of every outcome of a change, the one table that both front ends show.

#include "desk/Outcomes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using club::Attempt;
using club::Busy;
using club::Change;
using club::ChangeKind;
using club::Done;
using club::Refused;
using club::Result;
using club::Tone;
using club::Unchanged;

Sportsman record(const char* surname) {
  const std::tm start{0, 0, 0, 5, 11, 2021, 0, 0, 0, 0, nullptr};
  return Sportsman(surname, 2, "swimming", "Lee", 45, &start, 0, 2.5F);
}

Done done(ChangeKind kind, int id, bool written = true) {
  Change change;
  change.kind = kind;
  change.id = id;
  return Done{change, written};
}

struct Case {
  const char* what;
  Result result;
  Attempt::Kind kind;
  int id;
  Tone tone;
  std::string line;
};

TEST(Outcomes, EachResultOfEachAttemptHasItsLine) {
  const Sportsman brown = record("Brown");
  const Sportsman hostile = record("\x1b[2Jx");
  Change added = done(ChangeKind::kAdd, 3).change;
  added.after = brown;
  Change deleted = done(ChangeKind::kDelete, 3).change;
  deleted.before = brown;
  Change replaced = done(ChangeKind::kReplace, 3).change;
  replaced.before = brown;
  replaced.after = brown;
  const std::vector<std::pair<Case, const Change*>> cases = {
      {{"add", done(ChangeKind::kAdd, 7), Attempt::Kind::kAdd, 7, Tone::kDone, "Client 7 added"},
       nullptr},
      {{"add after another desk's", done(ChangeKind::kAdd, 8), Attempt::Kind::kAdd, 7,
        Tone::kDone, "Client 8 added (another desk took 7 meanwhile)"},
       nullptr},
      {{"add after other desks'", done(ChangeKind::kAdd, 10, false), Attempt::Kind::kAdd, 7,
        Tone::kDone,
        "Client 10 added to the store (other desks took 7 to 9 meanwhile); the data file could "
        "not be written"},
       nullptr},
      {{"edit", done(ChangeKind::kReplace, 4), Attempt::Kind::kEdit, 4, Tone::kDone,
        "Client 4 edited"},
       nullptr},
      {{"edit, file not written", done(ChangeKind::kReplace, 4, false), Attempt::Kind::kEdit, 4,
        Tone::kDone, "Client 4 edited in the store; the data file could not be written"},
       nullptr},
      {{"edit that changes nothing", Unchanged{}, Attempt::Kind::kEdit, 4, Tone::kUnchanged,
        "Client 4 is unchanged"},
       nullptr},
      {{"delete", done(ChangeKind::kDelete, 3), Attempt::Kind::kDelete, 3, Tone::kDone,
        "Deleted client 3 (Brown)"},
       nullptr},
      {{"undo of an add", done(ChangeKind::kUndo, 3), Attempt::Kind::kUndo, 3, Tone::kDone,
        "Undone: client 3 (Brown) is removed"},
       &added},
      {{"undo of a delete", done(ChangeKind::kUndo, 3, false), Attempt::Kind::kUndo, 3,
        Tone::kDone,
        "Undone: client 3 (Brown) is back in the store; the data file could not be written"},
       &deleted},
      {{"undo of an edit", done(ChangeKind::kUndo, 3), Attempt::Kind::kUndo, 3, Tone::kDone,
        "Undone: client 3 (Brown) has its earlier record"},
       &replaced},
      {{"refused edit", Refused{"another desk deleted client 4", false, std::nullopt},
        Attempt::Kind::kEdit, 4, Tone::kRefused,
        "Refused: another desk deleted client 4; client 4 is unchanged"},
       nullptr},
      {{"refused add without an id", Refused{"the store is read-only", false, std::nullopt},
        Attempt::Kind::kAdd, 0, Tone::kRefused,
        "Refused: the store is read-only; no client was added"},
       nullptr},
      {{"whole line", Refused{"The next data file x is taken", true, std::nullopt},
        Attempt::Kind::kDelete, 3, Tone::kRefused, "The next data file x is taken"},
       nullptr},
      {{"busy delete", Busy{"another desk holds the store"}, Attempt::Kind::kDelete, 3,
        Tone::kRefused,
        "Refused: another desk holds the store; client 3 was not deleted; try again"},
       nullptr},
      {{"busy undo", Busy{"another desk holds the store"}, Attempt::Kind::kUndo, 3,
        Tone::kRefused, "Refused: another desk holds the store; nothing was undone; try again"},
       nullptr},
  };
  for (const auto& [c, undone] : cases) {
    SCOPED_TRACE(c.what);
    const Attempt attempt{c.kind, c.id, &brown, undone};
    const club::Outcome said = club::outcome_of(c.result, attempt);
    EXPECT_EQ(said.tone, c.tone);
    EXPECT_EQ(said.line, c.line);
  }
  // A client's text reaches the line escaped, whichever front end shows it.
  const Attempt hostile_delete{Attempt::Kind::kDelete, 3, &hostile};
  EXPECT_EQ(club::outcome_of(done(ChangeKind::kDelete, 3), hostile_delete).line.find('\x1b'),
            std::string::npos);
}

}  // namespace
