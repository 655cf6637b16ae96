/*
 * Turns the result of a change, with the attempt behind it, into one line of text and a tone.
 * outcome_of goes by what the result holds: a change made gets its line from made_line, worded by
 * the kind of attempt, while a busy or refused one joins its own reason to the ending that
 * not_done gives. No state is kept, and the pointers in an Attempt are followed while the line is
 * built, so they must stay valid for the call.
 */
#include "desk/Outcomes.h"

#include <variant>

#include "desk/ChangeRules.h"
#include "desk/Changes.h"

namespace club {
namespace {

std::string client_word(int id) { return "client " + std::to_string(id); }

// The line of a change made, before the note on the data file.
std::string made_line(const Done& done, const Attempt& attempt) {
  const Change& change = done.change;
  switch (attempt.kind) {
  case Attempt::Kind::kAdd: {
    std::string line = "Client " + std::to_string(change.id) + " added";
    if (!done.file_written) {
      line += " to the store";
    }
    if (done.made_before) {
      // The id was given by the earlier send, whatever this one offered.
    } else if (change.id == attempt.id + 1) {
      // Offered 6 and given 7, the line names 6 alone; offered 6 and given 9, the branch below
      // names the range 6 to 8.
      line += " (another desk took " + std::to_string(attempt.id) + " meanwhile)";
    } else if (change.id > attempt.id + 1) {
      line += " (other desks took " + std::to_string(attempt.id) + " to " +
              std::to_string(change.id - 1) + " meanwhile)";
    }
    return line;
  }
  case Attempt::Kind::kEdit:
    return "Client " + std::to_string(attempt.id) + " edited" +
           (done.file_written ? "" : " in the store");
  case Attempt::Kind::kDelete:
    return "Deleted " +
           (attempt.shown != nullptr ? named(attempt.id, *attempt.shown)
                                     : client_word(attempt.id)) +
           (done.file_written ? "" : " from the store");
  case Attempt::Kind::kUndo:
    break;
  }
  // The record named is one that the undone change holds: an add has it in `after`, a delete or an
  // edit in `before`, so that pointer must be set for its kind.
  const Change* undone = attempt.undone;
  std::string line = "Undone: ";
  if (undone == nullptr) {
    line += describe(change);
  } else if (undone->kind == ChangeKind::kAdd) {
    line += named(undone->id, *undone->after) + " is removed";
  } else {
    line += named(undone->id, *undone->before) +
            (undone->kind == ChangeKind::kDelete ? " is back" : " has its earlier record");
  }
  return line + (done.file_written ? "" : " in the store");
}

}  // namespace

std::string not_done(const Attempt& attempt) {
  switch (attempt.kind) {
  case Attempt::Kind::kAdd:
    // An id of 0 means that the desk had none to offer, so no client can be named.
    return attempt.id > 0 ? client_word(attempt.id) + " was not added" : "no client was added";
  case Attempt::Kind::kEdit:
    return client_word(attempt.id) + " is unchanged";
  case Attempt::Kind::kDelete:
    return client_word(attempt.id) + " was not deleted";
  case Attempt::Kind::kUndo:
    break;
  }
  return "nothing was undone";
}

Outcome outcome_of(const Result& result, const Attempt& attempt) {
  if (const auto* done = std::get_if<Done>(&result)) {
    return {Tone::kDone, made_line(*done, attempt) +
                             (done->made_before ? " by an earlier send of the same change, which "
                                                  "is not made twice"
                                                : "") +
                             (done->file_written ? "" : "; the data file could not be written")};
  }
  if (std::holds_alternative<Unchanged>(result)) {
    return {Tone::kUnchanged, unchanged_line(attempt.id)};
  }
  if (const auto* busy = std::get_if<Busy>(&result)) {
    return {Tone::kRefused, "Refused: " + busy->message + "; " + not_done(attempt) + "; try again"};
  }
  // Refused is the one alternative left here; std::get would throw if Result held another.
  const Refused& refused = std::get<Refused>(result);
  // Such a message is a full sentence already, so it gets neither prefix nor ending.
  if (refused.whole_line) {
    return {Tone::kRefused, refused.message};
  }
  return {Tone::kRefused, "Refused: " + refused.message + "; " + not_done(attempt)};
}

std::string unchanged_line(int id) { return "Client " + std::to_string(id) + " is unchanged"; }

std::string kept_line(int id) { return "Client " + std::to_string(id) + " is kept"; }

// The id asked about is one past the last, for which the rule must give a reason, as the result is
// dereferenced unchecked.
std::string no_id_left_line() { return "Refused: " + *rules::no_id_left(rules::kIdMax + 1); }

}  // namespace club
