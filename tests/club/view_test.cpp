// club's views: display widths, cutting and padding, the fitted client table and the totals.

#include "club/View.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "desk/Fields.h"
#include "termtext/Escape.h"

namespace {

using club::ClientTable;
using club::display_width;
using club::fit;
using club::pad;
using club::Screen;

// Checks how client data is laid out for a terminal, from single texts up to whole views.
// display_width measures a text in columns, fit cuts it to a width with a mark at the end, and pad
// also fills it up; the table and totals tests then check complete lines. Screen's first value is
// its width in columns and its third says whether UTF-8 marks and bars may be used. Later tests
// measure their lines with display_width itself, so they rest on the fixed cases of the first
// test.
Sportsman make(const std::string& client, const std::string& sport, const std::string& coach,
               int year = 2024, int month = 3, int day = 12, float price = 2.5F) {
  std::tm start{};
  start.tm_year = year;
  start.tm_mon = month;
  start.tm_mday = day;
  return Sportsman(client, 7, sport, coach, 45, &start, 0, price);
}

// A final line end adds no extra entry, but blank lines inside the text stay as "". The line
// numbers used by the totals tests count on that.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

bool ascii_only(const std::string& text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass as
  // ASCII.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct WidthCase {
  const char* text;
  std::size_t width;
};

// Bytes, code points and columns all differ here: the family of three is 18 bytes and five code
// points but takes 2 columns, and precomposed "Müller" is 7 bytes in 6 columns.
TEST(DisplayWidth, CountsColumnsNotBytes) {
  const WidthCase cases[] = {
      {"", 0},
      {"Smith", 5},
      {"M\u00fcller", 6},                                 // precomposed ü
      {"Mu\u0308ller", 6},                                // u and a combining diaeresis
      {"Nguy\u1ec5n", 6},                                 // ễ precomposed
      {"Nguye\u0302\u0303n", 6},                          // e and two combining marks
      {"\u017b\u00f3\u0142kiewski", 10},                  // Żółkiewski
      {"\u5c71\u7530\u592a\u90ce", 8},                    // 山田太郎, wide
      {"\ud55c", 2},                                      // a Hangul syllable
      {"\u1112\u1161\u11ab", 2},                          // the same syllable as conjoining jamo
      {"\U0001F600", 2},                                  // an emoji
      {"\U0001F44D\U0001F3FD", 2},                        // an emoji with a skin tone
      {"\u2764\ufe0f", 2},                                // a text symbol in emoji presentation
      {"\U0001F468\u200d\U0001F469\u200d\U0001F467", 2},  // a family joined by ZWJ
      {"\U0001F1F5\U0001F1F1", 2},                        // a flag
      {"\u0301", 0},                                      // a combining mark alone
      {"\\x1b[2J", 7},                                    // an escaped control
  };
  for (const WidthCase& c : cases) {
    EXPECT_EQ(display_width(c.text), c.width) << c.text;
  }
}

struct FitCase {
  const char* text;
  std::size_t width;
  // Chooses the mark put at a cut: an ellipsis character when true, "~" when false. Both take one
  // column.
  bool utf8;
  const char* expected;
};

// The mark's column comes out of the width. For the four wide characters in 5 columns, 4 are left
// and hold two characters; in 4 columns, 3 are left, so one character fits and the result is 3
// columns wide. At width 0 not even the mark fits, and the result is empty.
TEST(Fit, CutsAtCharacterBoundariesWithAMark) {
  const FitCase cases[] = {
      {"Smith", 5, true, "Smith"},
      {"Smith", 9, true, "Smith"},
      {"Smithson", 5, true, "Smit\u2026"},
      {"Smithson", 5, false, "Smit~"},
      {"Smithson", 1, true, "\u2026"},
      {"Smithson", 0, true, ""},
      {"M\u00fcllerova", 4, true, "M\u00fcl\u2026"},
      {"Mu\u0308llerova", 3, true, "Mu\u0308\u2026"},  // the mark stays with its letter
      {"\u5c71\u7530\u592a\u90ce", 5, true, "\u5c71\u7530\u2026"},
      {"\u5c71\u7530\u592a\u90ce", 4, true, "\u5c71\u2026"},  // no half of a wide character
      {"\U0001F468\u200d\U0001F469\u200d\U0001F467 Lee", 3, true,
       "\U0001F468\u200d\U0001F469\u200d\U0001F467\u2026"},
      {"\U0001F1F5\U0001F1F1\U0001F1E9\U0001F1EA", 3, true, "\U0001F1F5\U0001F1F1\u2026"},
  };
  for (const FitCase& c : cases) {
    const std::string cut = fit(c.text, c.width, c.utf8);
    EXPECT_EQ(cut, c.expected) << c.text << " in " << c.width;
    // A bound rather than an equality, since a cut before a wide character can leave a column
    // unused.
    EXPECT_LE(display_width(cut), c.width) << c.text;
  }
}

// Any bytes, escaped as the views escape them: the cut text is a prefix of the text and the mark,
// within the width.
TEST(Fit, KeepsWithinTheWidthForAnyText) {
  // The fixed seed makes a failure repeatable. Taking remainders instead of a standard
  // distribution keeps the sequence the same across standard libraries too.
  std::mt19937 rng(7);
  // Combining marks, joiners and half flags can land at the start of a text or next to one
  // another, and the two lone bytes are not valid UTF-8.
  const std::string pieces[] = {"a",          "Z",      "\u00fc", "\u0301",     "\u5c71",
                                "\U0001F600", "\u200d", "\ufe0f", "\U0001F1F5", "\xff",
                                "\xc3",       "\x1b",   " "};
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) {
      text += pieces[rng() % std::size(pieces)];
    }
    // Escaping comes before cutting, as it turns one byte into several columns; done afterwards,
    // it could push the text past the width.
    text = termtext::escape(text);
    const std::size_t width = rng() % 10;
    for (const bool utf8 : {true, false}) {
      const std::string cut = fit(text, width, utf8);
      EXPECT_LE(display_width(cut), width) << text;
      const std::string mark = utf8 ? "\u2026" : "~";
      if (cut != text && !cut.empty()) {
        // Guards the subtraction below, which would wrap round to a huge value if the cut text
        // were shorter than its mark.
        ASSERT_GE(cut.size(), mark.size());
        EXPECT_EQ(cut.substr(cut.size() - mark.size()), mark);
        // rfind from position 0 can match at the very start alone, so this is a prefix test.
        EXPECT_EQ(text.rfind(cut.substr(0, cut.size() - mark.size()), 0), 0U) << text;
      }
      // The third argument asks for right alignment. Passing utf8 there as well tries left
      // alignment with "~" and right alignment with the ellipsis in one loop.
      EXPECT_EQ(display_width(pad(text, width, utf8, utf8)), width) << text;
    }
  }
}

TEST(Pad, FillsToTheWidthOnEitherSide) {
  EXPECT_EQ(pad("M\u00fcller", 8, false, true), "M\u00fcller  ");
  EXPECT_EQ(pad("M\u00fcller", 8, true, true), "  M\u00fcller");
  EXPECT_EQ(pad("Smithson", 5, false, false), "Smit~");
  // A wide character that does not fit leaves a column to fill.
  EXPECT_EQ(pad("\u5c71\u7530\u592a", 5, false, true), "\u5c71\u7530\u2026");
  // One wide character and the mark make 3 columns, so pad adds a space to reach 4.
  EXPECT_EQ(pad("\u5c71\u7530\u592a", 4, false, true), "\u5c71\u2026 ");
}

TEST(ClientTable, LaysOutColumnsSizedToTheirValues) {
  // Given out of order on purpose: the map sorts by id, so client 12 ends up on the last line.
  const std::map<int, Sportsman> clients = {
      {1, make("Smith", "swimming", "Lee")},
      {12, make("Brown", "yoga", "Kim", 2021, 11, 5, 12.0F)},
      {3, make("Weird", "yoga", "Kim", 0, 0, 0, 0.1F)},
  };
  const ClientTable table(clients, Screen{});
  // Numbers align right and texts left, with two spaces between columns. The date 0-0-0 is no
  // calendar day, so it is shown without leading zeros and padded to the column.
  EXPECT_EQ(table.all(),
            "Id  Surname  Sport code  Sport     Coach  Duration  Start date  Price\n"
            " 1  Smith             7  swimming  Lee          45  2024-03-12    2.5\n"
            " 3  Weird             7  yoga      Kim          45  0-0-0         0.1\n"
            "12  Brown             7  yoga      Kim          45  2021-11-05     12\n");
  // A heading or row asked for singly must match its line in all(), so that a caller can print
  // them in pieces and still have straight columns.
  EXPECT_EQ(table.head() + table.row(12, clients.at(12)),
            lines_of(table.all())[0] + "\n" + lines_of(table.all())[3] + "\n");
}

// A kept value that is no calendar day, and a price of -0, read as the card shows them.
TEST(ClientTable, ShowsDatesAndPricesAsTheCardDoes) {
  // 2023 is not a leap year, so 29 February is a value that can be kept but is no day of the
  // calendar.
  const Sportsman odd = make("Smith", "swimming", "Lee", 2023, 2, 29, -0.0F);
  const std::map<int, Sportsman> clients = {{1, odd}};
  const std::string row = ClientTable(clients, Screen{}).row(1, odd);
  // The date takes 9 of the column's 10 places, which is why a space is expected after it even
  // before the gap.
  EXPECT_NE(row.find("  " + club::format_date({2023, 2, 29}) + " "), std::string::npos) << row;
  EXPECT_EQ(club::format_date({2023, 2, 29}), "2023-2-29");
  EXPECT_TRUE(row.ends_with("  " + club::format_price(-0.0F) + "\n")) << row;
  EXPECT_EQ(club::format_price(-0.0F), "0");
}

TEST(ClientTable, EveryLineHasTheSameWidthWithinTheScreen) {
  const char* const names[] = {"Smith",
                               "M\u00fcller",
                               "Mu\u0308ller",
                               "Nguy\u1ec5n",
                               "\u017b\u00f3\u0142kiewski",
                               "\u5c71\u7530\u592a\u90ce",
                               "\U0001F600 Joy",
                               "\U0001F468\u200d\U0001F469\u200d\U0001F467 family",
                               "Jos\u00e9 da Silva"};
  std::map<int, Sportsman> clients;
  for (int i = 0; i < 9; ++i) {
    // The shift by 4 gives each row a coach from another row's name, so all nine texts are
    // measured in both columns beside different neighbours.
    clients.emplace(i + 1, make(names[i], "\u0142y\u017cwiarstwo", names[(i + 4) % 9]));
  }
  for (const bool utf8 : {true, false}) {
    const std::string text = ClientTable(clients, Screen{80, 24, utf8}).all();
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), clients.size() + 1);
    for (const std::string& line : lines) {
      // Widths are equal in columns, not in bytes, so comparing line sizes would fail for these
      // names.
      EXPECT_EQ(display_width(line), display_width(lines[0])) << line;
      EXPECT_LE(display_width(line), 80U) << line;
    }
  }
}

TEST(ClientTable, ShrinksTheWidestTextsToFitTheScreen) {
  const std::string longest(200, 's');
  std::map<int, Sportsman> clients = {
      {1, make("Smith", "swimming", "Lee")},
      {2, make("S\u00f8ndergaard-Christiansen" + longest, "yoga", "Kim")},
  };
  // The other seven columns need 48 places and the gaps 14, which leaves 80 - 62 = 18 for the
  // surname: 17 letters and the mark, as expected below.
  const std::vector<std::string> lines = lines_of(ClientTable(clients, Screen{80, 24, true}).all());
  ASSERT_EQ(lines.size(), 3U);
  for (const std::string& line : lines) {
    EXPECT_EQ(display_width(line), 80U) << line;
  }
  EXPECT_EQ(lines[2].find(" 2  S\u00f8ndergaard-Chris\u2026  "), 0U) << lines[2];
  EXPECT_NE(lines[2].find("7  yoga      Kim"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("2024-03-12    2.5"), std::string::npos);

  // Long texts in all three columns: each gives way, none below its heading.
  clients.emplace(3, make(longest, longest, longest));
  // With three long texts the fixed columns and gaps take 49 of the 100 places, so surname, sport
  // and coach share the remaining 51.
  const std::vector<std::string> wide =
      lines_of(ClientTable(clients, Screen{100, 24, false}).all());
  ASSERT_EQ(wide.size(), 4U);
  for (const std::string& line : wide) {
    EXPECT_EQ(display_width(line), 100U) << line;
  }
  EXPECT_TRUE(ascii_only(wide[3]));
  // Finds a cut text, its one-column mark, the two-space gap and the start of the next long text,
  // which shows that neighbouring columns stay apart.
  EXPECT_NE(wide[3].find("~  ss"), std::string::npos) << wide[3];
  // A screen too narrow even for the headings: every column gives way.
  for (const std::string& line : lines_of(ClientTable(clients, Screen{30, 24, true}).all())) {
    EXPECT_LE(display_width(line), 30U) << line;
  }
}

// Below 80 columns the id, surname, sport and coach stay, then each further column while it fits
// whole; no line is wider than the screen.
TEST(ClientTable, DropsTheColumnsThatDoNotFitANarrowScreen) {
  const std::map<int, Sportsman> clients = {
      {1, make("Smith", "swimming", "Lee")},
      {12, make("Brown", "yoga", "Kim", 2021, 11, 5, 12.0F)},
  };
  // Columns are added in order and the first that does not fit ends the row. At 60, Start date
  // would make 62, so it is dropped, and Price goes with it although 50 + 7 would fit. At 39,
  // Sport code would need 40, so Duration is not tried either. At 25 the four kept columns need
  // 28, so Sport shrinks from 8 to its heading's 5.
  const struct {
    std::size_t columns;
    const char* head;
  } cases[] = {
      {79, "Id  Surname  Sport code  Sport     Coach  Duration  Start date  Price"},
      {60, "Id  Surname  Sport code  Sport     Coach  Duration"},
      {40, "Id  Surname  Sport code  Sport     Coach"},
      {39, "Id  Surname  Sport     Coach"},
      {25, "Id  Surname  Sport  Coach"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> lines =
        lines_of(ClientTable(clients, Screen{c.columns, 24, true}).all());
    ASSERT_EQ(lines.size(), 3U) << c.columns;
    // Trailing spaces are taken off first because a heading in the last column is padded to the
    // width of its values.
    EXPECT_EQ(lines[0].substr(0, lines[0].find_last_not_of(' ') + 1), c.head) << c.columns;
    for (const std::string& line : lines) {
      EXPECT_LE(display_width(line), c.columns) << line;
      EXPECT_EQ(display_width(line), display_width(lines[0])) << line;
    }
  }
  // Exactly 40 columns wide: with Coach now last, its padding stays at the line's end.
  EXPECT_EQ(lines_of(ClientTable(clients, Screen{40, 24, true}).all())[2],
            "12  Brown             7  yoga      Kim  ");

  // A surname too long for the screen is cut; the sport and coach stay beside it.
  const std::map<int, Sportsman> long_name = {
      {1, make("S\u00f8ndergaard-Christiansen-Oberhauser", "swimming", "\u0141ukasiewicz")}};
  // Id, sport, coach and three gaps take 2 + 8 + 11 + 6 = 27 columns, leaving 13 for the surname:
  // 12 characters and the mark.
  const std::vector<std::string> lines =
      lines_of(ClientTable(long_name, Screen{40, 24, true}).all());
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "Id  Surname        Sport     Coach      ");
  EXPECT_EQ(lines[1], " 1  S\u00f8ndergaard-\u2026  swimming  \u0141ukasiewicz");
  // Columns are numbered from 0, so 2 is the third heading, and a width of 0 tells that the column
  // is not shown.
  EXPECT_EQ(ClientTable(long_name, Screen{40, 24, true}).width(2), 0U);  // Sport code dropped
}

TEST(ClientTable, MeasuresTextsAfterEscapingThem) {
  const std::map<int, Sportsman> clients = {
      {1, make("a\x1b[2Jb", "yoga\xff", "Lee")},
      {2, make("Smith", "yoga", "Lee")},
      {3, make("Del\x7f", "yoga", "Lee\x7f")},  // DEL is a control, not a printable byte
  };
  // Escaping makes the first surname 9 columns long, "a", four for the escape byte, "[2J" and "b";
  // measured raw it would come out shorter and push the row out of line.
  const std::string table = ClientTable(clients, Screen{}).all();
  const std::vector<std::string> lines = lines_of(table);
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_NE(lines[1].find("a\\x1b[2Jb  "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("yoga\\xff  "), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find("Del\\x7f "), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("Lee\\x7f "), std::string::npos) << lines[3];
  EXPECT_EQ(table.find('\x7f'), std::string::npos);
  // Byte sizes can stand for columns here, since the escaped texts are plain ASCII.
  EXPECT_EQ(lines[1].size(), lines[2].size());
  EXPECT_EQ(lines[1].size(), lines[3].size());
}

// The eighths of a column that a bar of block characters fills.
std::size_t bar_eighths(const std::string& line) {
  // A full block ends in byte 0x88 and counts 8; each later byte is one eighth less, down to 1 for
  // 0x8F. Two full blocks and a half block (0x8C) give 8 + 8 + 4 = 20.
  std::size_t eighths = 0;
  for (std::size_t i = 0; i + 2 < line.size(); ++i) {
    if (line.compare(i, 2, "\xE2\x96") == 0) {
      const auto last = static_cast<unsigned char>(line[i + 2]);
      if (last >= 0x88 && last <= 0x8F) {
        eighths += 8 - (last - 0x88);
        // Together with the loop's own step this passes over the whole three-byte character.
        i += 2;
      }
    }
  }
  return eighths;
}

// The ten clients are arranged so that the groups differ per section: 7, 2 and 1 by sport, 9 and 1
// by coach, 7 and 3 by year. Three sections with their headings and two blank lines between them
// make the 12 lines.
TEST(Totals, CountsEachGroupWithBarsScaledToTheLargest) {
  std::map<int, Sportsman> clients;
  int id = 1;
  for (int i = 0; i < 7; ++i) {
    clients.emplace(id++, make("A", "swimming", "Lee", 2024));
  }
  for (int i = 0; i < 2; ++i) {
    clients.emplace(id++, make("B", "yoga", "Lee", 2021));
  }
  clients.emplace(id++, make("C", "boxing", "\u0141ukasiewicz", 2021));
  const std::string text = club::totals(clients, Screen{80, 24, true});
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 12U) << text;
  EXPECT_EQ(lines[0], "Clients per sport");
  EXPECT_EQ(lines[1].rfind("  swimming  7  ", 0), 0U) << lines[1];
  EXPECT_EQ(lines[2].rfind("  yoga      2  ", 0), 0U) << lines[2];
  EXPECT_EQ(lines[3].rfind("  boxing    1  ", 0), 0U) << lines[3];
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "Clients per coach");
  EXPECT_EQ(lines[6].rfind("  Lee          9  ", 0), 0U) << lines[6];
  EXPECT_EQ(lines[7].rfind("  \u0141ukasiewicz  1  ", 0), 0U) << lines[7];
  EXPECT_EQ(lines[9], "Clients per start year");
  EXPECT_EQ(lines[10].rfind("  2024  7  ", 0), 0U);
  EXPECT_EQ(lines[11].rfind("  2021  3  ", 0), 0U);
  // The largest count fills the line; the others in proportion, to an eighth of a column.
  for (const std::size_t largest : {1U, 6U, 10U}) {
    EXPECT_EQ(display_width(lines[largest]), 80U) << lines[largest];
  }
  // The text before the bar takes 15 of the 80 columns, so a full bar is 65 columns or 520
  // eighths. For 2 of 7 clients that gives about 148.6 eighths; the tolerance of 0.5 allows
  // rounding to the nearest eighth and no more.
  const double full = static_cast<double>(bar_eighths(lines[1]));
  EXPECT_NEAR(static_cast<double>(bar_eighths(lines[2])), full * 2 / 7, 0.5);
  EXPECT_NEAR(static_cast<double>(bar_eighths(lines[3])), full / 7, 0.5);
  EXPECT_NEAR(static_cast<double>(bar_eighths(lines[7])),
              static_cast<double>(bar_eighths(lines[6])) / 9, 0.5);

  const std::string ascii = club::totals(clients, Screen{80, 24, false});
  const std::vector<std::string> plain = lines_of(ascii);
  EXPECT_EQ(plain[1].size(), 80U);
  // Without block characters the bar moves in whole columns: 65 / 7 is about 9.3, so 9 signs are
  // within the tolerance.
  EXPECT_NEAR(static_cast<double>(std::count(plain[3].begin(), plain[3].end(), '#')),
              static_cast<double>(std::count(plain[1].begin(), plain[1].end(), '#')) / 7, 0.5);
  EXPECT_NE(plain[7].find("\u0141ukasiewicz"), std::string::npos);  // client texts stay
}

// Equal counts go in the order of people's alphabets, not of the texts' bytes.
TEST(Totals, TiesGoInAlphabeticalOrder) {
  // Each coach has one client, so the count cannot decide the order. By bytes, "abel" would follow
  // "Zoë", and the names starting with Ø and Ł would come last.
  std::map<int, Sportsman> clients;
  int id = 1;
  for (const char* coach : {"Nakamura", "\u0141ukasz", "\u00d8ster", "abel", "Zo\u00eb"}) {
    clients.emplace(id++, make("A", "yoga", coach, 2024));
  }
  const std::vector<std::string> lines = lines_of(club::totals(clients, Screen{80, 24, false}));
  std::vector<std::string> coaches;
  const auto heading = std::find(lines.begin(), lines.end(), "Clients per coach");
  // Stops the test before the loop steps past the heading, which would be invalid at the end
  // iterator.
  ASSERT_NE(heading, lines.end());
  for (auto line = heading + 1; line != lines.end() && !line->empty(); ++line) {
    // Skips the two-space indent and stops at the two-space gap before the count, leaving the
    // coach's name without its padding.
    coaches.push_back(line->substr(2, line->find("  ", 2) - 2));
  }
  EXPECT_EQ(coaches, (std::vector<std::string>{"abel", "\u0141ukasz", "Nakamura", "\u00d8ster",
                                               "Zo\u00eb"}));
}

TEST(Totals, CutsLongValuesAndShowsAnEmptyRegistry) {
  std::map<int, Sportsman> clients = {{1, make("A", std::string(300, 'x'), "Lee")}};
  for (const std::string& line : lines_of(club::totals(clients, Screen{80, 24, true}))) {
    EXPECT_LE(display_width(line), 80U) << line;
  }
  // A long value takes at most two fifths of the line, so that its bar stays long.
  const std::vector<std::string> lines = lines_of(club::totals(clients, Screen{120, 24, true}));
  ASSERT_GE(lines.size(), 2U);
  // Its 48 columns after the indent: 47 x and the mark.
  EXPECT_EQ(lines[1].find("x\u2026  1  "), 2U + 46U) << lines[1];
  EXPECT_EQ(display_width(lines[1]), 120U) << lines[1];
  // On a narrow screen every line still fits, each count with a bar beside it.
  clients.emplace(2, make("B", "yoga", "\u0141ukasiewicz-Kowalska", 2021));
  for (const std::size_t columns : {60U, 40U, 20U}) {
    for (const std::string& line : lines_of(club::totals(clients, Screen{columns, 24, true}))) {
      EXPECT_LE(display_width(line), columns) << line;
      // The indent tells a group's line from headings and blank lines, which have no bar. Even at
      // 20 columns, with a long coach name, some of the line must be left for the bar.
      if (line.starts_with("  ") && line != "  (no clients)") {
        EXPECT_GT(bar_eighths(line), 0U) << columns << ": " << line;
      }
    }
  }
  // An empty registry keeps all three headings, each with a placeholder, so no bar is scaled to a
  // largest count of zero. Blank lines stand between sections and not after the last.
  EXPECT_EQ(club::totals({}, Screen{}),
            "Clients per sport\n  (no clients)\n\nClients per coach\n  (no clients)\n\n"
            "Clients per start year\n  (no clients)\n");
}

}  // namespace
