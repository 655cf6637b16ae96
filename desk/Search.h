#ifndef CLUB_SEARCH_H
#define CLUB_SEARCH_H

// Finding clients by any part of the surname, the coach or the sport, blind to case and accents:
// both the query and the texts are folded (Unicode case folding, decomposition, marks stripped)
// and the folded query is looked for in each folded text.

#include <gymbrel/Gymbrel.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // The query folded.
  const std::string& folded() const { return folded_; }

 private:
  std::string folded_;
};

// The surnames, coaches and sports of many records folded once, so that each search only looks
// for the folded query in one block of surnames and in each coach and sport once: clubs have
// few of those, shared by many clients.
class FoldedTexts {
 public:
  // Folds the texts of `records`, which are numbered in the order given; a text beyond ASCII
  // that `previous` folded is taken from it rather than folded again.
  explicit FoldedTexts(const std::vector<const Sportsman*>& records,
                       const FoldedTexts* previous = nullptr);
  // The numbers of the records that `search` matches (as Search::matches says), in order.
  std::vector<std::uint32_t> matches(const Search& search) const;
  std::size_t size() const { return starts_.size() - 1; }

 private:
  // The folded surnames one after the other: record i's from starts_[i] to starts_[i + 1].
  std::string surnames_;
  std::vector<std::uint32_t> starts_;
  // Surnames beyond ASCII and their folded forms.
  std::unordered_map<std::string, std::string> folds_;
  // The coaches and sports, each text once: folded, and numbered by the text itself.
  std::vector<std::string> values_;
  std::unordered_map<std::string, std::uint32_t> value_numbers_;
  // Record i's coach and sport, as numbers in values_.
  std::vector<std::uint32_t> coaches_;
  std::vector<std::uint32_t> sports_;
};

}  // namespace club

#endif  // CLUB_SEARCH_H
