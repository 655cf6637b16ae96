#ifndef CLUB_OUTCOMES_H
#define CLUB_OUTCOMES_H

// The words of every outcome of a change, one table for every front end: what a desk says when a
// change was made, changed nothing, was refused or met a busy store. A front end shows the line
// in its own way (a console line, a notice or a warning on a page) and adds nothing to it but how
// its own user goes on.

#include <gymbrel/Gymbrel.h>

#include <string>

#include "desk/Desk.h"
#include "desk/Store.h"

namespace club {

// What a front end asked the desk to do, as its outcome names it.
struct Attempt {
  enum class Kind { kAdd, kEdit, kDelete, kUndo };
  Kind kind = Kind::kAdd;
  // The client: for an add the id that the desk offered (its next id; 0 when it had none), for an
  // undo the client of the change taken back.
  int id = 0;
  // The record that the desk showed: an edit's or a delete's record before the change; none for
  // an add or an undo.
  const Sportsman* shown = nullptr;
  // For an undo, the change taken back.
  const Change* undone = nullptr;
};

// How an outcome reads: a change made, nothing to make, or a change not made.
enum class Tone { kDone, kUnchanged, kRefused };

struct Outcome {
  Tone tone = Tone::kDone;
  std::string line;  // one line, without its end
};

// The outcome of `attempt` that gave `result`:
//   "Client 7 added" (" (another desk took 6 meanwhile)"), "Client 7 edited",
//   "Deleted client 7 (Müller)", "Undone: client 7 (Müller) is back", each followed by
//   " ...; the data file could not be written" when only the store has it;
//   "Client 7 is unchanged";
//   "Refused: REASON; client 7 was not added" (busy: "...; try again").
Outcome outcome_of(const Result& result, const Attempt& attempt);

// What was not done when `attempt` gave no change: "client 7 was not added", "client 7 is
// unchanged", "client 7 was not deleted", "nothing was undone".
std::string not_done(const Attempt& attempt);

// The words that front ends share outside a change.
inline constexpr const char* kNothingToUndo = "Nothing to undo";
inline constexpr const char* kNothingUndone = "Nothing was undone";
inline constexpr const char* kNoChangesYet = "No changes yet";
// "Client 7 is unchanged", "Client 7 is kept".
std::string unchanged_line(int id);
std::string kept_line(int id);
// "Refused: no id is left for a new client (ids end at 2147483646)".
std::string no_id_left_line();

}  // namespace club

#endif  // CLUB_OUTCOMES_H
