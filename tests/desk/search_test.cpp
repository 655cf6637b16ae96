// club's search: folding and matching blind to case and accents.

#include "desk/Search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using club::fold;
using club::Search;

Sportsman make(const std::string& client, const std::string& sport, const std::string& coach) {
  std::tm start{};
  return Sportsman(client, 1, sport, coach, 30, &start, 0, 1.0F);
}

TEST(Fold, FoldsCaseAndStripsMarks) {
  const std::pair<const char*, const char*> cases[] = {
      {"Smith", "smith"},
      {"M\u00fcller", "muller"},
      {"MU\u0308LLER", "muller"},
      {"\u0141ukasiewicz", "\u0142ukasiewicz"},  // ł has no decomposition
      {"Nguy\u1ec5n", "nguyen"},
      {"\u017b\u00f3\u0142kiewski", "zo\u0142kiewski"},
      {"Stra\u00dfe", "strasse"},
      {"\u0394\u03ac\u03c6\u03bd\u03b7", "\u03b4\u03b1\u03c6\u03bd\u03b7"},  // Δάφνη
      {"", ""},
      // Bytes that are not UTF-8 stay, the valid runs around them are folded.
      {"A\xff\xfe"
       "B\u00dc",
       "a\xff\xfe"
       "bu"},
      {"\xc3"
       "X",
       "\xc3"
       "x"},
      {"\xed\xa0\x80Z", "\xed\xa0\x80z"},
  };
  for (const auto& [text, folded] : cases) {
    EXPECT_EQ(fold(text), folded) << text;
  }
}

struct MatchCase {
  const char* query;
  const char* client;
  const char* sport;
  const char* coach;
  bool matches;
};

TEST(Search, FindsAnyPartOfSurnameSportOrCoach) {
  const MatchCase cases[] = {
      {"smith", "Smith", "yoga", "Lee", true},
      {"Smi", "Smith", "yoga", "Lee", true},
      {"mith", "SMITH", "yoga", "Lee", true},
      {"muller", "M\u00fcller", "yoga", "Lee", true},
      {"M\u00dcLLER", "Muller", "yoga", "Lee", true},
      {"m\u00fcl", "Mu\u0308ller", "yoga", "Lee", true},
      {"\u0142uk", "\u0141ukasiewicz", "yoga", "Lee", true},
      {"luk", "\u0141ukasiewicz", "yoga", "Lee", false},
      {"nguyen", "Nguy\u1ec5n", "yoga", "Lee", true},
      {"kasie", "Smith", "yoga", "\u0141ukasiewicz", true},  // a coach's part
      {"\u00c9T", "Smith", "ath\u00e9tisme", "Lee", true},   // a sport's part
      {"swim", "Smith", "Swimming", "Lee", true},
      {"brown", "Smith", "yoga", "Lee", false},
      {"smithson", "Smith", "yoga", "Lee", false},
      {"", "Smith", "yoga", "Lee", true},
      {"\xff", "Sm\xffith", "yoga", "Lee", true},
      {"sm", "S\xffmith", "yoga", "Lee", false},
      {"mith", "S\xffmith\xc3", "yoga", "Lee", true},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(Search(c.query).matches(make(c.client, c.sport, c.coach)), c.matches)
        << c.query << " in " << c.client << " / " << c.sport << " / " << c.coach;
  }
}

TEST(Search, RunGivesTheIdsInOrder) {
  const std::map<int, Sportsman> clients = {
      {9, make("M\u00fcller", "yoga", "Lee")},
      {2, make("Muller", "boxing", "Kim")},
      {5, make("Smith", "yoga", "Mullins")},
      {7, make("Brown", "yoga", "Kim")},
  };
  EXPECT_EQ(Search("MUL").run(clients), (std::vector<int>{2, 5, 9}));
  EXPECT_EQ(Search("").run(clients), (std::vector<int>{2, 5, 7, 9}));
  EXPECT_TRUE(Search("zzz").run(clients).empty());
  EXPECT_TRUE(Search("x").run({}).empty());
}

// The folded block gives what each record's own search gives, for every query against every
// record of the cases above and some whose texts meet at the block's seams.
TEST(FoldedTexts, MatchesAsSearchDoes) {
  const std::vector<Sportsman> records = {
      make("Smith", "yoga", "Lee"),
      make("M\u00fcller", "Swimming", "\u0141ukasiewicz"),
      make("", "", ""),
      make("S\xffmith\xc3", "ath\u00e9tisme", "Kim"),
      make("ab", "", "cd"),
      make("Nguy\u1ec5n", "boxing", "Mu\u0308llins"),
      make("smith", "yoga", "lee"),
      make("", "yoga", ""),
  };
  const char* const queries[] = {"smith", "mith", "MUL",    "\u0142uk", "kasie", "\u00c9T",  "",
                                 "\xff",  "sm",   "yoga",   "ee",       "thyo",  "smithlee", "bcd",
                                 "abcd",  "b",    "nguyen", "ll",       "zzz",   "a"};
  std::vector<const Sportsman*> pointers;
  for (const Sportsman& record : records) {
    pointers.push_back(&record);
  }
  const club::FoldedTexts first(pointers);
  // Made again from the first, as after a change, with the records in another order.
  std::vector<const Sportsman*> reversed(pointers.rbegin(), pointers.rend());
  const club::FoldedTexts again(reversed, &first);
  for (const char* query : queries) {
    const Search search(query);
    std::vector<std::uint32_t> expected;
    std::vector<std::uint32_t> expected_reversed;
    for (std::uint32_t i = 0; i < records.size(); ++i) {
      if (search.matches(*pointers[i])) {
        expected.push_back(i);
      }
      if (search.matches(*reversed[i])) {
        expected_reversed.push_back(i);
      }
    }
    EXPECT_EQ(first.matches(search), expected) << query;
    EXPECT_EQ(again.matches(search), expected_reversed) << query;
  }
  EXPECT_TRUE(club::FoldedTexts({}).matches(Search("a")).empty());
}

// A block long enough to be searched many places at a time, with matches at every offset and
// across the seams between surnames.
TEST(FoldedTexts, MatchesThroughALongBlock) {
  std::vector<Sportsman> records;
  for (int i = 0; i < 300; ++i) {
    std::string surname(static_cast<std::size_t>(1 + i % 23), 'a' + static_cast<char>(i % 5));
    surname[static_cast<std::size_t>(i % 7) % surname.size()] = 'Q';
    records.push_back(make(i % 11 == 0 ? "M\u00fcller" + surname : surname, "yoga", "Lee"));
  }
  std::vector<const Sportsman*> pointers;
  for (const Sportsman& record : records) {
    pointers.push_back(&record);
  }
  const club::FoldedTexts folded(pointers);
  for (const char* query : {"q", "qa", "aq", "aaq", "qbb", "eqe", "ccccqc", "ab", "llerq", "ae"}) {
    const Search search(query);
    std::vector<std::uint32_t> expected;
    for (std::uint32_t i = 0; i < records.size(); ++i) {
      if (search.matches(records[i])) {
        expected.push_back(i);
      }
    }
    EXPECT_EQ(folded.matches(search), expected) << query;
  }
}

}  // namespace
