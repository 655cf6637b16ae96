#ifndef CLUB_SEARCH_H
#define CLUB_SEARCH_H

// Finding clients by any part of the surname, the coach or the sport, blind to case and accents:
// both the query and the texts are folded (Unicode case folding, decomposition, marks stripped)
// and the folded query is looked for in each folded text.

#include <gymbrel/Gymbrel.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace club {

// `text` folded: case-folded, decomposed, with combining marks stripped ("Müller" -> "muller",
// "Łukasiewicz" -> "łukasiewicz"). Bytes that are not valid UTF-8 are kept as they are, with
// ASCII letters lower-cased.
std::string fold(std::string_view text);

// A query, folded once and matched against many records.
class Search {
 public:
  explicit Search(std::string_view query);
  // Whether the folded query is part of the folded surname, coach or sport of `record`. An empty
  // query matches every record.
  bool matches(const Sportsman& record) const;
  // The ids of the clients that match, in id order.
  std::vector<int> run(const std::map<int, Sportsman>& clients) const;

 private:
  std::string folded_;
};

}  // namespace club

#endif  // CLUB_SEARCH_H
