#ifndef CLUB_SEARCHINDEX_H
#define CLUB_SEARCHINDEX_H

// The clients' texts folded once, as they are loaded or changed, and indexed so that a search
// costs what it finds rather than a look at every client: each folded surname's pairs and
// triples of bytes point to the clients whose surname holds them, and each coach and sport,
// which clubs have few of, to the clients who have it. The clients are named by their places
// in id order, so that a front end's rows in id order are found without a lookup; an edit keeps
// every place, an add past the last id adds one, and a delete (or an add amid the ids) moves
// the places after it in every list.

#include <gymbrel/Gymbrel.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "desk/Search.h"

namespace club {

class SearchIndex {
 public:
  SearchIndex() = default;
  explicit SearchIndex(const std::map<int, Sportsman>& clients);

  // Takes in client `id` as `record`, whether it is new or changed.
  void set(int id, const Sportsman& record);
  // Forgets client `id`; nothing when it has none.
  void erase(int id);

  // The ids of the clients that `search` matches (as Search::matches says), in id order.
  std::vector<int> find(const Search& search) const;
  // Their places in id order among the clients taken in: place i is the i-th smallest id.
  std::vector<std::uint32_t> places(const Search& search) const;
  std::size_t size() const { return ids_.size(); }

 private:
  using Places = std::vector<std::uint32_t>;
  // A coach or a sport: its text, folded, and the places of the clients who have it, in order.
  struct Value {
    std::string text;
    std::string folded;
    Places places;
  };
  // The coaches or the sports, each text once.
  struct Values {
    std::vector<Value> values;
    std::unordered_map<std::string, std::uint32_t> number_of;
    std::vector<std::uint32_t> free;  // numbers of values that no client has any more

    std::uint32_t take(const std::string& text, std::uint32_t place);
    void drop(std::uint32_t number, std::uint32_t place);
    void find(const std::string& folded, std::vector<const Places*>& lists) const;
  };

  // The place of client `id`, or size() when it has none.
  std::size_t at(int id) const;
  void add_grams(const std::string& folded, std::uint32_t place);
  void drop_grams(const std::string& folded, std::uint32_t place);
  // Moves every place from `from` on by `by` (+1 or -1) in every list.
  void shift(std::uint32_t from, int by);

  // The clients in id order, each with its folded surname and its coach's and sport's numbers.
  std::vector<int> ids_;
  std::vector<std::string> surnames_;
  std::vector<std::uint32_t> coaches_;
  std::vector<std::uint32_t> sports_;
  // For each pair and triple of bytes of the folded surnames, the places of the clients whose
  // surname holds it, in order.
  std::unordered_map<std::uint32_t, Places> grams_;
  Values coach_values_;
  Values sport_values_;
};

}  // namespace club

#endif  // CLUB_SEARCHINDEX_H
