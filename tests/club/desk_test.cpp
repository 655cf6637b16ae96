// End-to-end runs of club's desk with plain input: the checked forms, edit and delete, history
// and undo across restarts, search, counts, the fitted table and the menu's whole lines.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "desk/Changes.h"
#include "desk_input.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

using desk::has_lines_in_order;

namespace fs = std::filesystem;
using namespace test_support;
using desk::Row;
using desk::RowOf;
using Stored = std::map<int, Row>;

const Row kBrown = RowOf("Brown", 2, "swimming", "Lee", 45, 2021, 11, 5, 2.5F);
const Row kSmith = RowOf("Smith", 1, "run", "Kim", 3, 2021, 3, 7, 12.5F);
const Row kGreen = RowOf("Green", 7, "judo", "Lee", 1, 2000, 1, 2, 3.0F);

// The labels of the form's prompts, in the order they are asked.
const std::vector<std::string> kLabels = {
    "Surname",    "Sport code",        "Sport", "Coach", "Duration (minutes)",
    "Start date", "Price (per minute)"};

int count_lines(const std::string& text, const std::string& line) {
  const auto lines = Lines(text);
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The columns that `line` takes on a terminal: UTF-8 decoded, combining marks 0, East Asian wide
// characters 2.
std::size_t columns_of(const std::string& line) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto byte = static_cast<unsigned char>(line[i]);
    const int length = byte < 0x80 ? 1 : byte < 0xe0 ? 2 : byte < 0xf0 ? 3 : 4;
    char32_t code = length == 1 ? byte : byte & (0x3f >> (length - 1));
    for (int k = 1; k < length && i + k < line.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3f);
    }
    i += length;
    if ((code >= 0x300 && code < 0x370) || code == 0x200b) {
      continue;
    }
    const bool wide = (code >= 0x1100 && code < 0x1160) || (code >= 0x2e80 && code < 0xa4d0) ||
                      (code >= 0xac00 && code < 0xd7a4) || (code >= 0xf900 && code < 0xfb00) ||
                      (code >= 0xff00 && code < 0xff61) || (code >= 0x1f300 && code < 0x1fa00) ||
                      (code >= 0x20000 && code < 0x3fffe);
    columns += wide ? 2 : 1;
  }
  return columns;
}

class DeskTest : public ::testing::Test {
 protected:
  ChildResult club(const std::string& input, const std::vector<std::string>& args = {"desk"},
                   std::vector<std::string> env = {}) {
    ChildOptions options;
    options.argv = {CLUB_BINARY};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.dir = dir_.path();
    options.input = input;
    options.timeout = std::chrono::seconds(60);
    // Times show in UTC, and the width is that of no terminal.
    env.insert(env.begin(), {"TZ=UTC", "COLUMNS", "LINES"});
    options.env = env;
    auto result = RunChild(options);
    EXPECT_FALSE(result.timed_out) << "club hung on input:\n" << input;
    return result;
  }
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  Stored stored(const std::string& store = "desk.db") const { return desk::Stored(path(store)); }
  std::vector<Row> mirrored(const std::string& file = "desk") const {
    return desk::Mirrored(path(file));
  }

  ScratchDir dir_;
};

struct BadAnswers {
  std::string name;
  std::size_t field;  // the index of the field in kLabels
  std::vector<std::string> answers;
};

void PrintTo(const BadAnswers& c, std::ostream* os) { *os << c.name; }

class BadAnswerTest : public DeskTest, public ::testing::WithParamInterface<BadAnswers> {};

// Each wrong answer is refused with a message of one line and its field is asked again; nothing
// is stored until the form is complete, and then the good answers exactly.
TEST_P(BadAnswerTest, IsAskedAgainAndTheGoodAnswerIsStored) {
  const BadAnswers& c = GetParam();
  std::vector<std::string> good = Lines(desk::Answers(kBrown));
  std::string input = "a\n";
  for (std::size_t field = 0; field < good.size(); ++field) {
    if (field == c.field) {
      for (const std::string& bad : c.answers) {
        input += bad + "\n";
      }
    }
    input += good[field] + "\n";
  }
  const auto run = club(input + "q\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string& label = kLabels[c.field];
  EXPECT_EQ(count_lines(run.out, label), static_cast<int>(c.answers.size()) + 1) << run.out;
  // Between two prompts of the field stands one line: the message.
  const auto lines = Lines(run.out);
  for (auto at = std::find(lines.begin(), lines.end(), label); at != lines.end();) {
    const auto next = std::find(at + 1, lines.end(), label);
    if (next != lines.end()) {
      EXPECT_EQ(next - at, 2) << run.out;
      EXPECT_FALSE(at[1].empty()) << run.out;
    }
    at = next;
  }
  EXPECT_TRUE(has_lines_in_order(run.out, {"Client 1 added"})) << run.out;
  EXPECT_EQ(stored(), (Stored{{1, kBrown}}));
  EXPECT_EQ(mirrored(), std::vector<Row>{kBrown});
}

INSTANTIATE_TEST_SUITE_P(
    Fields, BadAnswerTest,
    ::testing::Values(
        BadAnswers{"Surname",
                   0,
                   {"", "   ", "Br\x01own", "Br\x7fown", "Br\xc2\x85own", "\xff\xfe", "Br\xc3",
                    std::string(4097, 'x')}},
        BadAnswers{
            "SportCode", 1, {"", "two", "-1", "100000", "2.5", "2 3", "0x2", "+", "99999999999"}},
        BadAnswers{"Sport", 2, {"", "\t", "swim\x1bming"}}, BadAnswers{"Coach", 3, {"", "\x1b[2J"}},
        BadAnswers{"Duration", 4, {"", "-1", "100000", "45 min", "4e1", "forty", "4294967341"}},
        BadAnswers{"StartDate",
                   5,
                   {"", "2021-02-29", "2021-13-01", "2021-00-10", "31.04.2021", "2021/11/05",
                    "999-01-01", "05.11.21", "2021-11-5x", "0.0.0", "2021-11", "10000-01-01"}},
        BadAnswers{
            "Price",
            6,
            {"", "-1", "-0.5", "abc", "nan", "inf", "1e39", "2.5.1", "2,5,0", "2.5 EUR", "0x1p3"}}),
    [](const auto& info) { return info.param.name; });

// The forms of answers that each field also takes: blanks around a text, a comma in a price, the
// day first in a date and one-digit days and months; texts keep their bytes.
TEST_F(DeskTest, OtherFormsOfGoodAnswersAreStoredExactly) {
  const auto run = club(
      "a\n  Brown  \n2\nswimming\n\tLee\n45\n5.11.2021\n2,5\n"
      "a\nM\xc3\xbcller\n2\n\nŁukasiewicz\n0\n2021-3-7\n-0\nq\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The second client's sport code is the first one's, whose sport is offered and kept.
  EXPECT_TRUE(has_lines_in_order(run.out, {"Client 1 added", "Sport [swimming]", "Client 2 added"}))
      << run.out;
  const Row mueller = RowOf("M\xc3\xbcller", 2, "swimming", "Łukasiewicz", 0, 2021, 3, 7, 0.0F);
  EXPECT_EQ(stored(), (Stored{{1, kBrown}, {2, mueller}}));
  EXPECT_FALSE(std::signbit(std::get<8>(stored().at(2)))) << "-0 is stored as 0";
}

// An edit shows each value in brackets; an empty answer keeps it, a wrong one is asked again with
// it, and an edit that changes nothing neither stores nor moves the data file on.
TEST_F(DeskTest, EditKeepsFieldsOnEmptyAnswers) {
  ASSERT_EQ(club(desk::Add(kBrown) + desk::Add(kSmith) + "q\n", {"team1"}).exit_code, 0);
  auto run = club("r 1\n\n\n\n\n\n\n\nq\n", {"team1"});
  EXPECT_TRUE(has_lines_in_order(
      run.out, {"Client 1", "  Surname     Brown", "Surname [Brown]", "Sport code [2]",
                "Sport [swimming]", "Coach [Lee]", "Duration (minutes) [45]",
                "Start date [2021-11-05]", "Price (per minute) [2.5]", "Client 1 is unchanged"}))
      << run.out;
  EXPECT_FALSE(fs::exists(path("team2")));

  run = club("r 1\n\n\n\nKim\nx\n\n\n\nq\n", {"team1"});
  EXPECT_TRUE(has_lines_in_order(
      run.out, {"Coach [Lee]", "Duration (minutes) [45]", "Duration (minutes) [45]",
                "  Coach       Kim", "Client 1 edited"}))
      << run.out;
  Row kim = kBrown;
  std::get<3>(kim) = "Kim";
  EXPECT_EQ(stored("team1.db"), (Stored{{1, kim}, {2, kSmith}}));
  EXPECT_EQ(mirrored("team2"), (std::vector<Row>{kim, kSmith}));

  // A new sport code offers the sport of a client that has it.
  run = club("r 1\n\n1\n\n\n\n\n\nq\n", {"team1"});
  EXPECT_TRUE(has_lines_in_order(run.out, {"Sport code [2]", "Sport [run]", "Client 1 edited"}))
      << run.out;
  Row runner = kim;
  std::get<1>(runner) = 1;
  std::get<2>(runner) = "run";
  EXPECT_EQ(stored("team1.db"), (Stored{{1, runner}, {2, kSmith}}));
  EXPECT_EQ(mirrored("team3"), (std::vector<Row>{runner, kSmith}));
}

// A delete shows the card and asks first; anything but y or yes keeps the client.
TEST_F(DeskTest, DeleteAsksFirst) {
  ASSERT_EQ(club(desk::Add(kBrown) + desk::Add(kSmith) + "q\n").exit_code, 0);
  const auto run = club("d 1\nn\nd 1\n\nd 1\nyes please\nd 1\nyes\nq\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> asked = {"Client 1", "  Surname     Brown",
                                          "Delete client 1 (Brown)? [y/N]"};
  std::vector<std::string> wanted;
  for (int i = 0; i < 3; ++i) {
    wanted.insert(wanted.end(), asked.begin(), asked.end());
    wanted.push_back("Client 1 is kept");
  }
  wanted.insert(wanted.end(), asked.begin(), asked.end());
  wanted.push_back("Deleted client 1 (Brown)");
  EXPECT_TRUE(has_lines_in_order(run.out, wanted)) << run.out;
  EXPECT_EQ(count_lines(run.out, "Deleted client 1 (Brown)"), 1);
  EXPECT_EQ(stored(), (Stored{{2, kSmith}}));
  EXPECT_EQ(mirrored(), std::vector<Row>{kSmith});
}

// The lines of `out` that match `pattern` (a history line or an undo question with its time as
// (\d{4}-\d\d-\d\d \d\d:\d\d)): each time must be now, in UTC.
int count_timed(const std::string& out, const std::string& pattern) {
  const std::regex re(pattern);
  int found = 0;
  for (const std::string& line : Lines(out)) {
    std::smatch match;
    if (std::regex_match(line, match, re)) {
      std::tm parts{};
      EXPECT_NE(::strptime(match[1].str().c_str(), "%Y-%m-%d %H:%M", &parts), nullptr) << line;
      const std::time_t shown = ::timegm(&parts);
      EXPECT_LE(std::abs(std::difftime(std::time(nullptr), shown)), 600.0) << line;
      ++found;
    }
  }
  return found;
}

const std::string kWhen = "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d)";

// Undo takes back the latest change that no undo took back, across restarts: a deleted client
// comes back under its id, an edited one gets its earlier record, an added one goes; the data
// file mirrors the store right after each undo, and ids are never given twice.
TEST_F(DeskTest, HistoryAndUndoAcrossRestarts) {
  auto run = club("u\nh\nq\n");
  EXPECT_TRUE(has_lines_in_order(run.out, {"Nothing to undo", "No changes yet"})) << run.out;
  ASSERT_EQ(club(desk::Add(kBrown) + desk::Add(kSmith) + desk::Add(kGreen) + "q\n").exit_code, 0);
  Row smith_lee = kSmith;
  std::get<3>(smith_lee) = "Lee";
  ASSERT_EQ(club("r 2\n\n\n\nLee\n\n\n\nd 1\ny\nq\n").exit_code, 0);
  EXPECT_EQ(mirrored(), (std::vector<Row>{smith_lee, kGreen}));

  run = club("h\nu\ny\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(has_lines_in_order(run.out, {"The latest changes, newest first:"})) << run.out;
  // Each change names the fields an edit changed and who made it: this user at this host,
  // under the line when the line would not fit.
  const std::string by =
      "by " + club::author_words(club::Author::console(club::user_name(), club::host_name()));
  const std::string then =
      ",(?: " + std::regex_replace(by, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + ")?";
  EXPECT_EQ(count_timed(run.out, "5  " + kWhen + "  deleted client 1 \\(Brown\\)" + then), 1)
      << run.out;
  EXPECT_EQ(
      count_timed(run.out,
                  "4  " + kWhen + "  edited client 2 \\(Smith\\): coach Kim (?:→|->) Lee" + then),
      1)
      << run.out;
  EXPECT_EQ(count_timed(run.out, "3  " + kWhen + "  added client 3 \\(Green\\)" + then), 1)
      << run.out;
  EXPECT_EQ(count_timed(run.out, "1  " + kWhen + "  added client 1 \\(Brown\\)" + then), 1)
      << run.out;
  EXPECT_NE(run.out.find(by), std::string::npos) << run.out;
  EXPECT_EQ(count_timed(run.out, "Undo change 5 \\(" + kWhen +
                                     "\\): deleted client 1 \\(Brown\\)\\? \\[y/N\\]"),
            1)
      << run.out;
  EXPECT_TRUE(has_lines_in_order(run.out, {"Undone: client 1 (Brown) is back"})) << run.out;
  EXPECT_EQ(stored(), (Stored{{1, kBrown}, {2, smith_lee}, {3, kGreen}}));
  EXPECT_EQ(mirrored(), (std::vector<Row>{kBrown, smith_lee, kGreen}));

  run = club("u\ny\n");
  EXPECT_EQ(count_timed(run.out, "Undo change 4 \\(" + kWhen +
                                     "\\): edited client 2 \\(Smith\\): coach Kim (?:→|->) Lee\\? "
                                     "\\[y/N\\]"),
            1)
      << run.out;
  EXPECT_TRUE(has_lines_in_order(run.out, {"Undone: client 2 (Smith) has its earlier record"}))
      << run.out;
  EXPECT_EQ(stored(), (Stored{{1, kBrown}, {2, kSmith}, {3, kGreen}}));
  EXPECT_EQ(mirrored(), (std::vector<Row>{kBrown, kSmith, kGreen}));

  run = club("u\nn\nu\ny\nh\n");
  EXPECT_TRUE(
      has_lines_in_order(run.out, {"Nothing was undone", "Undone: client 3 (Green) is removed"}))
      << run.out;
  EXPECT_EQ(mirrored(), (std::vector<Row>{kBrown, kSmith}));
  EXPECT_EQ(count_timed(run.out, "8  " + kWhen + "  undid change 3 of client 3 \\(Green\\)" + then),
            1)
      << run.out;
  EXPECT_EQ(count_timed(run.out, "6  " + kWhen + "  undid change 5 of client 1 \\(Brown\\)" + then),
            1)
      << run.out;

  run = club(desk::Add(kGreen) + "q\n");
  EXPECT_TRUE(has_lines_in_order(run.out, {"Client 4 added"})) << run.out;
  EXPECT_EQ(stored(), (Stored{{1, kBrown}, {2, kSmith}, {4, kGreen}}));
}

// On a versioned data file each undo, like each edit and delete, writes the next version and
// leaves the earlier ones as they were; one that would overwrite a file that is not the
// registry's is refused, and nothing is undone.
TEST_F(DeskTest, UndoMovesAVersionedDataFileOn) {
  ASSERT_EQ(club(desk::Add(kBrown) + desk::Add(kSmith) + "d 1\ny\nq\n", {"team1"}).exit_code, 0);
  ASSERT_EQ(club("u\ny\nu\ny\nq\n", {"team1"}).exit_code, 0);
  EXPECT_EQ(mirrored("team2"), std::vector<Row>{kSmith});
  EXPECT_EQ(mirrored("team3"), (std::vector<Row>{kBrown, kSmith}));
  EXPECT_EQ(mirrored("team4"), std::vector<Row>{kBrown});
  WriteFile(path("team5"), "someone else's");
  const auto run = club("u\ny\nq\n", {"team1"});
  EXPECT_TRUE(run.out.find("The next data file team5 already exists and is not this registry's; "
                           "client 1 is unchanged") != std::string::npos)
      << run.out;
  EXPECT_EQ(ReadFile(path("team5")), "someone else's");
  EXPECT_EQ(stored("team1.db"), (Stored{{1, kBrown}}));
}

// The ids of the clients that each "N clients found" of `out` lists, in order.
std::vector<std::set<int>> found_ids(const std::string& out) {
  std::vector<std::set<int>> found;
  const auto lines = Lines(out);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto cells = desk::Cells(lines[i]);
    if (cells.size() == 3 && cells[2] == "found") {
      std::set<int> ids;
      const int count = std::stoi(cells[0]);
      // The heading, then one line per client.
      for (int k = 0; k < count && i + 2 + k < lines.size(); ++k) {
        ids.insert(std::stoi(desk::Cells(lines[i + 2 + k]).at(0)));
      }
      EXPECT_EQ(static_cast<int>(ids.size()), count) << out;
      found.push_back(ids);
    }
  }
  return found;
}

// Search takes any part of a surname, coach or sport, blind to case and accents, and writes
// no file.
TEST_F(DeskTest, SearchIsBlindToCaseAndAccents) {
  ASSERT_EQ(club(desk::Add(kSmith) +
                 desk::Add(RowOf("M\xc3\xbcller", 3, "judo", "Lee", 1, 2020, 1, 1, 1)) +
                 desk::Add(RowOf("Łukasiewicz", 4, "box", "Lee", 1, 2020, 1, 1, 1)) +
                 desk::Add(RowOf("Brown", 5, "swimming", "Kowalski", 1, 2020, 1, 1, 1)) +
                 desk::Add(RowOf("Mu\xcc\x88ller", 6, "chess", "Lee", 1, 2020, 1, 1, 1)) + "q\n")
                .exit_code,
            0);
  const auto before = DirEntries(dir_.path());
  const std::vector<std::pair<std::string, std::set<int>>> cases = {
      {"smith", {1}},     {"Smi", {1}},    {"SMITH", {1}}, {"mith", {1}},   {"muller", {2, 5}},
      {"MÜLLER", {2, 5}}, {"mül", {2, 5}}, {"łuk", {3}},   {"ŁUK", {3}},    {"swim", {4}},
      {"KOWAL", {4}},     {"run", {1}},    {"zzz", {}},    {"e", {2, 3, 5}}};
  std::string input;
  std::vector<std::set<int>> wanted;
  for (const auto& [query, ids] : cases) {
    input += "f " + query + "\n";
    wanted.push_back(ids);
  }
  const auto run = club(input + "f\nsmith\nq\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  wanted.push_back({1});
  EXPECT_EQ(found_ids(run.out), wanted) << run.out;
  EXPECT_TRUE(has_lines_in_order(run.out, {"0 clients found", "1 client found"})) << run.out;
  EXPECT_EQ(DirEntries(dir_.path()), before);
}

// The counts per sport, coach and start year name each value with its number of clients.
TEST_F(DeskTest, CountsPerSportCoachAndYear) {
  EXPECT_TRUE(has_lines_in_order(club("c\nq\n").out, {"No clients yet"}));
  ASSERT_EQ(
      club(desk::Add(kBrown) + desk::Add(RowOf("Reed", 2, "swimming", "Lee", 1, 2021, 1, 1, 1)) +
           desk::Add(kSmith) + desk::Add(kGreen) + "q\n")
          .exit_code,
      0);
  const auto run = club("c\nq\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto lines = Lines(run.out);
  for (const auto& [value, count] :
       std::vector<std::pair<std::string, std::string>>{{"swimming", "2"},
                                                        {"run", "1"},
                                                        {"judo", "1"},
                                                        {"Lee", "3"},
                                                        {"Kim", "1"},
                                                        {"2021", "3"},
                                                        {"2000", "1"}}) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) {
                              const auto cells = desk::Cells(line);
                              return std::find(cells.begin(), cells.end(), value) != cells.end() &&
                                     std::find(cells.begin(), cells.end(), count) != cells.end();
                            }))
        << value << " " << count << "\n"
        << run.out;
  }
}

// Without a terminal and without COLUMNS, every view fits 80 columns however long the texts are,
// and a cut text shows that it was cut.
TEST_F(DeskTest, ViewsFitEightyColumnsThroughAPipe) {
  const Row wide_one = RowOf("Søndergaard-Christiansen-Oberhollenzer-Vasquez-de-la-Fuente", 12345,
                             "cross-country-skiing-and-biathlon-relay",
                             "山田太郎山田太郎山田太郎山田太郎", 99999, 2021, 11, 5, 1234.5F);
  const Row wide_two =
      RowOf("Łukasiewicz-Wołodyjowski-Skrzetuski-Zagłoba", 7,
            "e\xcc\x81p\xc3\xa9"
            "e",
            "Kowalski-Nowak-Wiśniewski-Wójcik-Kowalczyk-Kamiński", 30, 1999, 1, 2, 0.25F);
  for (const std::string locale : {"C.UTF-8", "C"}) {
    SCOPED_TRACE(locale);
    const ScratchDir dir;
    ChildOptions options;
    options.argv = {"/bin/bash", "-c", "\"$0\" desk | cat; exit ${PIPESTATUS[0]}", CLUB_BINARY};
    options.dir = dir.path();
    options.env = {"TZ=UTC", "COLUMNS", "LINES", "LC_ALL=" + locale};
    options.input = desk::Add(wide_one) + desk::Add(wide_two) + desk::Add(kBrown) + "q\n";
    ASSERT_EQ(RunChild(options).exit_code, 0);
    options.input = "s\nf a\nc\nh\n1 Brown\nr 3\n\n\n\n\n\n\n\nq\n";
    const auto run = RunChild(options);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(desk::TableRow(run.out, 3), desk::CellsOf(3, kBrown)) << run.out;
    for (const std::string& line : Lines(run.out)) {
      EXPECT_LE(columns_of(line), 80U) << line;
    }
    const std::string mark = locale == "C" ? "~" : "\u2026";
    EXPECT_NE(run.out.find(mark), std::string::npos) << run.out;
  }
}

// A menu line is a key alone, or a key that takes answers and its first answer; any other line
// is refused whole, so nothing of it runs.
TEST_F(DeskTest, UnknownLinesAreRefusedWhole) {
  ASSERT_EQ(club(desk::Add(kBrown) + "q\n").exit_code, 0);
  const std::vector<std::string> refused = {"delete",  "x 1 Brown", "dd",    "s x",
                                            "a Brown", "1Brown",    "q now", "\x1b"};
  std::string input;
  std::vector<std::string> wanted;
  for (const std::string& line : refused) {
    input += line + "\n";
    wanted.push_back("Unknown key " + (line == "\x1b" ? std::string("\\x1b") : line));
    wanted.push_back("a - add a client");
  }
  const auto run = club(input + "s\nq\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(has_lines_in_order(run.out, wanted)) << run.out;
  EXPECT_EQ(run.out.find("selected"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("New client"), std::string::npos) << run.out;
  EXPECT_EQ(desk::TableRow(run.out, 1), desk::CellsOf(1, kBrown)) << run.out;
  EXPECT_EQ(DirEntries(dir_.path()), (std::vector<std::string>{"desk", "desk.db"}));
  EXPECT_EQ(stored(), (Stored{{1, kBrown}}));
}

// The first answer of an action can come on the menu line; a wrong one is asked again.
TEST_F(DeskTest, FirstAnswersTypedAhead) {
  ASSERT_EQ(club(desk::Add(kBrown) + desk::Add(kSmith) + "q\n").exit_code, 0);
  const auto run =
      club("d 2\ny\nd x\n1\nn\n1 Brown\n4 50\n6 5.11.2021\nf bro\nr 1\nGreen\n\n\n\n\n\n\nq\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(has_lines_in_order(
      run.out, {"Delete client 2 (Smith)? [y/N]", "Deleted client 2 (Smith)", "Id", "Id",
                "Client 1 is kept", "1 client selected", "1 client selected", "1 client selected",
                "1 client found", "Client 1 edited"}))
      << run.out;
  Row green = kBrown;
  std::get<0>(green) = "Green";
  EXPECT_EQ(stored(), (Stored{{1, green}}));
  const auto files = RegularFiles(dir_.path());
  EXPECT_EQ(files.at("Brown_by_surname.bin"), 176U);
  EXPECT_EQ(files.at("less_than_50_years_of_visiting.bin"), 176U);
  EXPECT_EQ(files.at("started_on_5.11.2021.bin"), 176U);
  EXPECT_EQ(mirrored(), std::vector<Row>{green});
}

// A version that another file holds blocks every change until m moves the data file past it;
// the other file is never touched, and the next start goes on where m left the chain.
TEST_F(DeskTest, MovePastAVersionThatAnotherFileHolds) {
  ASSERT_EQ(club(desk::Add(kBrown) + "q\n", {"team1"}).exit_code, 0);
  WriteFile(path("team2"), "another program's file");
  auto run = club("d 1\nm\nm\nd 1\nn\nq\n", {"team1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(has_lines_in_order(
      run.out, {"The next data file team2 already exists and is not this registry's; client 1 is "
                "unchanged. Press m to move this registry's data file past it, then try again",
                "The data file is now team3, past 1 version that is not this registry's",
                "The next data file team4 is free; there is nothing to skip",
                "Delete client 1 (Brown)? [y/N]", "Client 1 is kept"}))
      << run.out;
  EXPECT_EQ(ReadFile(path("team2")), "another program's file");
  EXPECT_EQ(mirrored("team3"), std::vector<Row>{kBrown});

  run = club("r 1\nGreen\n\n\n\n\n\n\nq\n", {"team1"});
  EXPECT_TRUE(has_lines_in_order(
      run.out, {"Restored 1 client from team1.db; data file team3", "Client 1 edited"}))
      << run.out;
  Row green = kBrown;
  std::get<0>(green) = "Green";
  EXPECT_EQ(mirrored("team4"), std::vector<Row>{green});
  EXPECT_EQ(ReadFile(path("team2")), "another program's file");

  // A name that is not versioned never moves.
  ASSERT_EQ(club(desk::Add(kBrown) + "m\nq\n").exit_code, 0);
  EXPECT_NE(club("m\nq\n").out.find("is not versioned"), std::string::npos);
}

// The store's write-ahead log holds committed changes: a report or result file whose name leads
// to it through a link is refused, and every committed client is kept.
TEST_F(DeskTest, OutputThroughALinkToTheStoresLogIsRefused) {
  const struct {
    std::string link;
    std::string keys;
  } cases[] = {{"desk_total.txt", "t\n"}, {"log.bin", "3 log\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    fs::create_symlink("desk.db-wal", path(c.link));
    const auto run = club(desk::Add(kBrown) + c.keys + "q\n");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(count_lines(run.out, "Refused: " + c.link + " is the registry's store"), 1)
        << run.out;
    fs::remove(path(c.link));
  }
  EXPECT_EQ(stored(), (Stored{{1, kBrown}, {2, kBrown}}));
}

// The move looks past 1000 versions at most: with the 1000 names after the data file taken it
// finds the next, with one more it finds none and the data file stays.
TEST_F(DeskTest, MoveIsRefusedPastAThousandTakenVersions) {
  ASSERT_EQ(club(desk::Add(kBrown) + "q\n", {"team1"}).exit_code, 0);
  for (int version = 2; version <= 1002; ++version) {
    WriteFile(path("team" + std::to_string(version)), "another program's file");
  }
  const auto run = club("m\nq\n", {"team1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(count_lines(run.out,
                        "Refused: no free version of the data file follows team1; the "
                        "data file stays where it is"),
            1)
      << run.out;
  EXPECT_EQ(mirrored("team1"), std::vector<Row>{kBrown});
  EXPECT_EQ(ReadFile(path("team1002")), "another program's file");

  fs::remove(path("team1002"));
  EXPECT_EQ(count_lines(club("m\nq\n", {"team1"}).out,
                        "The data file is now team1002, past 1000 versions that are not this "
                        "registry's"),
            1);
}

// Export reads the store only: every text whole (no 16-byte limit), ids as the store has them,
// and a store on a folder and files that may not be written is left exactly as it was.
TEST_F(DeskTest, ExportWritesEveryClientWholeAndChangesNothing) {
  const Row long_one = RowOf("Łukasiewicz-Søndergaard-Christiansen", 7, "cross-country skiing",
                             "van der Berg", 60, 2024, 3, 12, 2.25F);
  ASSERT_EQ(club(desk::Add(kBrown) + desk::Add(long_one) + "d 1\ny\nq\n").exit_code, 0);
  const std::string store = ReadFile(path("desk.db"));
  const auto entries = DirEntries(dir_.path());
  fs::permissions(path("desk.db"), fs::perms::owner_read);
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  ChildResult csv, json;
  if (::geteuid() == 0) {
    // Root writes anywhere; the export runs as nobody, for whom the store may only be read.
    ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(path("desk.db").c_str(), 65534, 65534), 0);
    const auto as_nobody = [&](const char* format) {
      return RunProgram("/usr/bin/setpriv",
                        {"--reuid=65534", "--regid=65534", "--clear-groups", CLUB_BINARY,
                         std::string("--export=") + format, "desk"},
                        dir_.path(), "", std::chrono::seconds(60));
    };
    csv = as_nobody("csv");
    json = as_nobody("json");
  } else {
    csv = club("", {"--export=csv", "desk"});
    json = club("", {"--export=json", "desk"});
  }
  fs::permissions(dir_.path(), fs::perms::owner_all);
  EXPECT_EQ(csv.exit_code, 0) << csv.err;
  EXPECT_EQ(csv.out,
            "id,surname,sport_code,sport,coach,duration,day,month,year,price\r\n"
            "2,Łukasiewicz-Søndergaard-Christiansen,7,cross-country skiing,van der Berg,60,12,3,"
            "2024,2.25\r\n");
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_NE(json.out.find("\"id\":2,\"surname\":\"Łukasiewicz-Søndergaard-Christiansen\""),
            std::string::npos)
      << json.out;
  EXPECT_EQ(ReadFile(path("desk.db")), store);
  EXPECT_EQ(DirEntries(dir_.path()), entries);

  const auto missing = club("", {"--export=csv", "nosuch"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("nosuch.db"), std::string::npos) << missing.err;
  // A typing slip, or the store named for its registry, is answered with the registry meant.
  for (const char* slip : {"dsek", "desk.db"}) {
    SCOPED_TRACE(slip);
    const auto meant = club("", {"--export=csv", slip});
    EXPECT_EQ(meant.exit_code, 1);
    EXPECT_EQ(meant.err, "club: cannot export " + std::string(slip) + ": its store " + slip +
                             ".db: No such file or directory\nclub: did you mean desk?\n");
  }
}

// Every file that a session makes is private to its owner, whatever the umask club was given:
// the versions of the data file, the report and the result files, like the store.
TEST_F(DeskTest, FilesThatASessionMakesArePrivate) {
  const mode_t previous = ::umask(0);
  const auto run =
      club(desk::Add(kBrown) + "r 1\n\n\n\n\n50\n\n\nt\n1 Brown\n4 60\nq\n", {"team1"});
  ::umask(previous);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char* name : {"team1", "team2", "team1.db", "team2_total.txt", "Brown_by_surname.bin",
                           "less_than_60_years_of_visiting.bin"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(path(name)));
    EXPECT_EQ(fs::status(path(name)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
}

}  // namespace
