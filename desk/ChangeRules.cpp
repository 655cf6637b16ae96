/*
 * Decides whether a change to a client, an undo or a new data file position may go ahead, and
 * words the refusal when it may not. The checks that return an optional leave it empty for yes and
 * fill it with the reason for no, while undo_of builds the reversing change or throws
 * ChangeRefused. The two functions ending in _words are called once a conflict or a stale undo has
 * been found, and only choose the text. Nothing here keeps state, so an answer is only as current
 * as the values passed in.
 */
#include "desk/ChangeRules.h"

#include <termtext/Escape.h>

#include <string_view>

#include "desk/Changes.h"
#include "desk/Fields.h"

namespace club::rules {

std::optional<std::string> no_id_left(int next_id) {
  // With a 32-bit int, 2147483646 may still be given, because the next id 2147483647 fits;
  // 2147483647 itself is refused, as is 0.
  if (next_id >= 1 && next_id <= kIdMax) {
    return std::nullopt;
  }
  return "no id is left for a new client (ids end at " + std::to_string(kIdMax) + ")";
}

bool changes_nothing(const Sportsman& before, const Sportsman& after) {
  return same_record(before, after);
}

std::string conflict_words(const Shown& known, const std::string& store_name,
                           const std::optional<Change>& latest) {
  if (latest) {
    return changed_elsewhere(*latest);
  }
  return "the store " + termtext::escape(store_name) +
         (known.stored ? " holds another record of client " : " has no client ") +
         std::to_string(known.id);
}

std::string stale_undo_words(const Change& asked, const std::optional<Change>& newest) {
  std::string why =
      "change " + std::to_string(asked.number) + " is no longer the latest change to undo";
  // A newest change is named only if it came later: asked for 7 with newest 9, the words go on
  // with change 9.
  if (newest && newest->number > asked.number) {
    why += ": " + changed_elsewhere(*newest);
  }
  return why;
}

Change undo_of(const Change& change, bool present, const std::string& store_name) {
  const auto missing = [&](const char* what) {
    return ChangeRefused("the store " + termtext::escape(store_name) + " has no client " +
                         std::to_string(change.id) + " to " + what);
  };
  Change undo;
  undo.kind = ChangeKind::kUndo;
  undo.id = change.id;
  undo.undoes = change.number;
  switch (change.kind) {
  case ChangeKind::kAdd:
    if (!present) {
      throw missing("delete");
    }
    // With `after` left empty, the undo means that the client is gone.
    undo.before = change.after;
    break;
  case ChangeKind::kReplace:
    if (!present) {
      throw missing("change");
    }
    undo.before = change.after;
    undo.after = change.before;
    break;
  // The id must be free here, or the restored record would displace the one held under it.
  case ChangeKind::kDelete:
    if (present) {
      throw ChangeRefused("the store " + termtext::escape(store_name) + " holds a client " +
                          std::to_string(change.id) + " already");
    }
    undo.after = change.before;
    break;
  case ChangeKind::kUndo:
    throw ChangeRefused("cannot undo an undo");
  }
  return undo;
}

std::optional<std::string> behind(std::int64_t held, std::int64_t taken_in) {
  if (held >= taken_in) {
    return std::nullopt;
  }
  return "holds " + std::to_string(held) + " changes, fewer than the " + std::to_string(taken_in) +
         " that this desk has taken in: it is not the store the desk was using";
}

std::optional<std::string> moved_elsewhere(const Position& from, const Position& current) {
  if (current.data_file == from.data_file && current.version == from.version) {
    return std::nullopt;
  }
  return "another desk moved the data file to " + termtext::escape(current.data_file) +
         " meanwhile";
}

std::optional<std::string> bad_position(const Position& position) {
  // The explicit length 2 keeps the NUL in the searched set; without it the view would end before
  // the NUL and find only '/'.
  if (position.data_file.empty() ||
      position.data_file.find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
      position.data_file.size() > kTextMax || position.version < 0 || position.next_id < 1) {
    return std::string("its data file name, version or next id is not valid");
  }
  return std::nullopt;
}

}  // namespace club::rules
