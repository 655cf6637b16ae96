// club's search: folding and matching blind to case, accents and alphabet, the index that
// answers a search as a full look would, and the order of texts in every alphabet.

#include "desk/Search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "desk/Collation.h"
#include "desk/SearchIndex.h"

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
      {"\u0141ukasiewicz", "lukasiewicz"},  // ł has no decomposition: transliterated
      {"Nguy\u1ec5n", "nguyen"},
      {"\u017b\u00f3\u0142kiewski", "zolkiewski"},
      {"Stra\u00dfe", "strasse"},
      {"S\u00f8ren \u00c6r\u00f8", "soren aero"},
      {"\u0418\u0432\u0430\u043d\u043e\u0432", "ivanov"},  // Иванов
      {"\u03a9\u03bc\u03ad\u03b3\u03b1", "omega"},         // Ωμέγα
      {"\u0394\u03ac\u03c6\u03bd\u03b7", "daphne"},        // Δάφνη
      {"\u0110or\u0111evi\u0107", "dordevic"},             // Đorđević
      {"\u00de\u00f3r", "thor"},                           // Þór
      {"\u0152UVRE", "oeuvre"},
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
      {"luk", "\u0141ukasiewicz", "yoga", "Lee", true},
      {"lukasiewicz", "\u0141ukasiewicz", "yoga", "Lee", true},
      {"soren", "S\u00f8ren \u00c6r\u00f8", "yoga", "Lee", true},
      {"aer", "S\u00f8ren \u00c6r\u00f8", "yoga", "Lee", true},
      {"strasse", "Stra\u00dfe", "yoga", "Lee", true},
      {"ivanov", "\u0418\u0432\u0430\u043d\u043e\u0432", "yoga", "Lee", true},
      {"\u0438\u0432\u0430\u043d", "Ivanova", "yoga", "Lee", true},  // иван in Latin letters
      {"omega", "Smith", "yoga", "\u03a9\u03bc\u03ad\u03b3\u03b1", true},
      {"\u03bc\u03b5\u03b3", "Smith", "yoga", "\u03a9\u03bc\u03ad\u03b3\u03b1", true},
      {"ivanov", "Smith", "yoga", "Petrov", false},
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

// A registry of surnames, coaches and sports drawn from a few pieces (several alphabets, bytes
// that are not UTF-8, empty texts), changed at random: after every change the index finds what
// a look at every client finds, for queries drawn from the same pieces and cut at random, so
// that many are shorter than the index's pairs and triples.
TEST(SearchIndex, FindsWhatAFullLookFinds) {
  const char* const pieces[] = {
      "a",      "ab",           "Smi",      "th",     "M\u00fcl", "ler",
      "\u0141", "uk",           "S\u00f8r", "\u00c6", "\u0418",   "\u0432\u0430",
      "\u03a9", "\u03bc\u03ad", "\xff",     "\xc3",   "ss",       "\u00df",
      "Q",      "zz",           "e",        "-"};
  std::mt19937 rng(2027);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto text = [&](std::size_t most) {
    std::string out;
    for (std::size_t k = pick(most + 1); k > 0; --k) {
      out += pieces[pick(std::size(pieces))];
    }
    return out;
  };
  for (int round = 0; round < 12; ++round) {
    std::map<int, Sportsman> clients;
    // Few coaches and sports, as clubs have, and surnames of their own.
    std::vector<std::string> coaches;
    std::vector<std::string> sports;
    for (int i = 0; i < 4; ++i) {
      coaches.push_back(text(2));
      sports.push_back(text(2));
    }
    auto record = [&] {
      return make(text(4), sports[pick(sports.size())], coaches[pick(coaches.size())]);
    };
    for (int id = 1; id <= 60; ++id) {
      if (pick(4) != 0) {
        clients.emplace(id, record());
      }
    }
    club::SearchIndex index(clients);
    for (int step = 0; step < 40; ++step) {
      const int id = 1 + static_cast<int>(pick(70));
      if (pick(3) == 0) {
        clients.erase(id);
        index.erase(id);
      } else {
        const Sportsman changed = record();
        clients.insert_or_assign(id, changed);
        index.set(id, changed);
      }
      for (int q = 0; q < 8; ++q) {
        std::string query = text(3);
        query = query.substr(pick(query.size() + 1));
        const Search search(query);
        ASSERT_EQ(index.find(search), search.run(clients))
            << "round " << round << ", step " << step << ", query " << query;
      }
    }
    EXPECT_EQ(index.size(), clients.size());
  }
  EXPECT_TRUE(club::SearchIndex(std::map<int, Sportsman>{}).find(Search("a")).empty());
  EXPECT_TRUE(club::SearchIndex(std::map<int, Sportsman>{}).find(Search("")).empty());
}

// Names of several alphabets in the order people look for them: letters with marks or strokes
// beside their plain forms, capitals beside small letters, then the other alphabets.
TEST(Collation, OrdersNamesOfEveryAlphabet) {
  const std::vector<std::string> ordered = {"abel",
                                            "Abel",
                                            "\u00c1bel",
                                            "\u00c6r\u00f8",
                                            "\u0141ukasiewicz",
                                            "\u0141ukasz",
                                            "M\u00fcller",
                                            "Nakamura",
                                            "\u00d8ster",
                                            "S\u00f8ren \u00c6r\u00f8",
                                            "Stra\u00dfe",
                                            "zebra",
                                            "\u03a9\u03bc\u03ad\u03b3\u03b1",
                                            "\u0418\u0432\u0430\u043d\u043e\u0432"};
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(club::collates_before(ordered[i], ordered[i + 1]))
        << ordered[i] << " before " << ordered[i + 1];
    EXPECT_FALSE(club::collates_before(ordered[i + 1], ordered[i]));
  }
  // The ranks: the same order, equal texts tied, and texts that are not UTF-8 still apart.
  std::vector<std::string_view> texts(ordered.rbegin(), ordered.rend());
  texts.push_back("Nakamura");
  texts.push_back("a\xff");
  texts.push_back("a\xfe");
  const std::vector<std::uint32_t> ranks = club::collation_ranks(texts);
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_GT(ranks[i], ranks[i + 1]) << texts[i];
  }
  EXPECT_EQ(ranks[ordered.size()], ranks[ordered.size() - 1 - 7]);  // the two Nakamuras
  EXPECT_NE(ranks[ordered.size() + 1], ranks[ordered.size() + 2]);
  EXPECT_FALSE(club::collates_before("Nakamura", "Nakamura"));
}

}  // namespace
