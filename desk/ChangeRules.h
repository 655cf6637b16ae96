#ifndef CLUB_CHANGE_RULES_H
#define CLUB_CHANGE_RULES_H

// The rules of a change, decided once for every store: what a conflict with another desk is,
// what a change that changes nothing is, which ids an add may give, when an undo is stale, and
// which positions a store takes. Each store reads what a rule needs inside its transaction and
// refuses the change (ChangeRefused) with the words that the rule gives.

#include <gymbrel/Gymbrel.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "desk/Store.h"

namespace club::rules {

// The largest id that a client may get: the next id after it would not fit in an int, and a
// store must always have one.
inline constexpr int kIdMax = INT_MAX - 1;

// Why an add that would give `next_id` is refused: no id is left. Nothing when it may be given.
std::optional<std::string> no_id_left(int next_id);

// Whether replacing `before` by `after` changes nothing: every field the same, the price bit for
// bit. Such an edit writes nothing: no row, no history, no data file.
bool changes_nothing(const Sportsman& before, const Sportsman& after);

// What a store knows of client `id` when a desk changes it from the record `shown` that it
// showed at its revision.
struct Shown {
  int id = 0;
  const Sportsman* shown = nullptr;
  // The newest change of the client after the desk's revision, if any.
  std::optional<Change> changed_since;
  // The client's record as the store holds it now, if it holds one.
  std::optional<Sportsman> stored;
};

// Why the change is refused: another desk changed the client after the desk showed it (even if
// it changed it back), or the store holds another record of it or none. `latest`, asked only
// then, gives the newest change of the client at all, which the words name. Nothing when the
// change may be made.
template <class Latest>
std::optional<std::string> conflict(const Shown& known, const std::string& store_name,
                                    Latest latest);

// Why taking back `asked` is refused when the store's next undo is `next`: an undo itself is
// never taken back, and an undo refers to the change it showed, which must still be the next one
// (another desk may have undone it, or changed something later). `newest`, asked only then,
// gives the newest change of the store, which the words name. Nothing when it may be taken back.
template <class Newest>
std::optional<std::string> stale_undo(const Change& asked, const std::optional<Change>& next,
                                      Newest newest);

// The undo that takes back `change` (the store's next undo): an added client removed, a
// replaced one given its record before, a deleted one back under its id. `present` says whether
// the store holds the client now. Throws ChangeRefused for an undo of an undo, or when the
// client that it needs is not there.
Change undo_of(const Change& change, bool present, const std::string& store_name);

// Why a store that holds `held` changes is refused to a desk that has taken in `taken_in`: it
// holds fewer, so it is not the store the desk was using (one restored from a backup meanwhile,
// say), and taking it in would lose what the desk showed.
std::optional<std::string> behind(std::int64_t held, std::int64_t taken_in);

// Why a move of the data file made from `from` is refused: another desk moved it since.
std::optional<std::string> moved_elsewhere(const Position& from, const Position& current);

// Why a store does not take `position`: no data file name, one with a '/' or a NUL, a longer one
// than a store's text, a negative version, or a next id below 1.
std::optional<std::string> bad_position(const Position& position);

// The words of the refusals above, for the templates.
std::string conflict_words(const Shown& known, const std::string& store_name,
                           const std::optional<Change>& latest);
std::string stale_undo_words(const Change& asked, const std::optional<Change>& newest);

template <class Latest>
std::optional<std::string> conflict(const Shown& known, const std::string& store_name,
                                    Latest latest) {
  if (!known.changed_since && known.stored && known.shown != nullptr &&
      changes_nothing(*known.stored, *known.shown)) {
    return std::nullopt;
  }
  return conflict_words(known, store_name, known.changed_since ? known.changed_since : latest());
}

template <class Newest>
std::optional<std::string> stale_undo(const Change& asked, const std::optional<Change>& next,
                                      Newest newest) {
  if (asked.kind == ChangeKind::kUndo) {
    return std::string("cannot undo an undo");
  }
  if (next && next->number == asked.number) {
    return std::nullopt;
  }
  return stale_undo_words(asked, newest());
}

}  // namespace club::rules

#endif  // CLUB_CHANGE_RULES_H
