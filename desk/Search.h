#ifndef CLUB_SEARCH_H
#define CLUB_SEARCH_H

// Finding clients by any part of the surname, the coach or the sport, blind to case, accents and
// alphabet: both the query and the texts are folded (Unicode case folding, decomposition, marks
// stripped, and what remains beyond ASCII transliterated to ASCII) and the folded query is looked
// for in each folded text.

#include <gymbrel/Gymbrel.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace club {

// `text` folded: case-folded, decomposed, with combining marks stripped ("Müller" -> "muller"),
// then letters beyond ASCII transliterated and folded again ("Łukasiewicz" -> "lukasiewicz",
// "Søren Ærø" -> "soren aero", "Иванов" -> "ivanov"). Bytes that are not valid UTF-8 are kept as
// they are, with ASCII letters lower-cased.
std::string fold(std::string_view text);

// A query, folded once and matched against many records.
class Search {
 public:
  explicit Search(std::string_view query);
  // Whether the folded query is part of the folded surname, coach or sport of `record`, each
  // folded on the spot (SearchIndex folds them once). An empty query matches every record.
  bool matches(const Sportsman& record) const;
  // The ids of the clients that match, in id order.
  std::vector<int> run(const std::map<int, Sportsman>& clients) const;
  // The query folded.
  const std::string& folded() const { return folded_; }

 private:
  std::string folded_;
};

}  // namespace club

#endif  // CLUB_SEARCH_H
