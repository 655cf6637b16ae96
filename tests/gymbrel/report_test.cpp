// The client table report: its exact lines, in the file and on standard output.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "WorkDir.h"

namespace gymbrel_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fills registries with chosen rows and checks the resulting table character by character. to_txt
// writes the table to the data file's name plus _total.txt, txt_statement prints the same lines,
// and table_head and table_row give the pieces, so the tests compare these with one another and
// with literal text. The table starts with three lines, this title, an empty line and the heading,
// so the first client's row is lines[3]. Column widths are minimums: long values push the rest of
// the row to the right.
const std::string kTitle = std::string(41, ' ') + " All clients ";
const std::string kHeading =
    "| id |   Client's name   | code |   activity   |     coach     | duration | started on | "
    "price |";

// Bar positions serve two ends: comparing the columns of a row with those of the heading, and
// finding the start of a cell when wider values have shifted it.
std::vector<std::size_t> Bars(const std::string& line) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '|') {
      at.push_back(i);
    }
  }
  return at;
}

Sportsman Brown(int month) {
  return Client("Brown", 2, "swimming", "Lee", 45, 2021, month, 5, 2.5F);
}

using Report = WorkDirTest;

TEST_F(Report, EmptyRegistryGivesTitleBlankLineAndHeading) {
  Gymbrel registry = MakeRegistry({});
  registry.to_txt();
  EXPECT_EQ(ReadFile("club_total.txt"), kTitle + "\n\n" + kHeading + "\n");
  EXPECT_EQ(table_head(), kTitle + "\n\n" + kHeading + "\n");
  EXPECT_THAT(TakeOutput(), IsEmpty());
}

TEST_F(Report, RowLinesUpWithTheHeadingAsDescribed) {
  Gymbrel registry = MakeRegistry({{7, Brown(11)}});
  const Bytes data = ReadBytes("club");
  registry.to_txt();
  const auto lines = Lines(ReadFile("club_total.txt"));
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(
      lines[3],
      "|  7 |            Brown  |   2  |    swimming  |         Lee  |        45 |  5.11.2021 "
      "|   2.5  |");
  EXPECT_EQ(lines[3].size(), 97U);
  // The coach cell is one narrower than its heading and the duration cell one wider, so the bars
  // differ at 62 and 63 and agree again at 74. The price cell is one wider, which ends the row at
  // 96 against 95.
  EXPECT_THAT(Bars(lines[3]), ElementsAre(0, 5, 25, 32, 47, 62, 74, 87, 96));
  EXPECT_THAT(Bars(lines[2]), ElementsAre(0, 5, 25, 32, 47, 63, 74, 87, 95));
  EXPECT_EQ(ReadBytes("club"), data);  // the report never touches the data file
}

struct RowRow {
  const char* name;
  int id;
  Sportsman record;
  std::string row;
};

void PrintTo(const RowRow& row, std::ostream* os) { *os << row.name; }

class ReportRow : public WorkDirTest, public ::testing::WithParamInterface<RowRow> {};

TEST_P(ReportRow, IsWrittenPieceByPiece) {
  const RowRow& row = GetParam();
  Gymbrel registry = MakeRegistry({{row.id, row.record}});
  registry.to_txt();
  EXPECT_THAT(Lines(ReadFile("club_total.txt")), ElementsAre(kTitle, "", kHeading, row.row));
  EXPECT_EQ(table_row(row.id, row.record), row.row + "\n");
}

// Only the day of the date is padded, so month 3 in place of 11 makes its cell one shorter. A
// surname of 20 letters fills its 17 columns and 3 more, moving the bars after it by 3.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReportRow,
    ::testing::Values(
        RowRow{"OneDigitMonth", 7, Brown(3),
               "|  7 |            Brown  |   2  |    swimming  |         Lee  |        45 |  "
               "5.3.2021 |   2.5  |"},
        RowRow{"LongSurnamePushesTheRest", 7,
               Client("Abcdefghijklmnopqrst", 2, "swimming", "Lee", 45, 2021, 11, 5, 2.5F),
               "|  7 |Abcdefghijklmnopqrst  |   2  |    swimming  |         Lee  |        45 |  "
               "5.11.2021 |   2.5  |"},
        RowRow{"WideIdAndNegatives", -1234, Client("", -7, "", "", -1, -21, -3, -7, -0.125F),
               "|-1234 |                   |  -7  |              |              |        -1 | "
               "-7.-3.-21 |-0.125  |"},
        RowRow{"PriceInGeneralForm", 1, Client("A", 1, "b", "c", 1, 21, 1, 1, 1e6F),
               "|  1 |                A  |   1  |           b  |           c  |         1 |  "
               "1.1.21 | 1e+06  |"},
        RowRow{"PriceRoundedToSixDigits", 1, Client("A", 1, "b", "c", 1, 21, 1, 1, 123456.7F),
               "|  1 |                A  |   1  |           b  |           c  |         1 |  "
               "1.1.21 |123457  |"}),
    [](const auto& info) { return std::string(info.param.name); });

// The price column is the stream's default floating-point form in 6 columns.
TEST_F(Report, PriceMatchesTheStreamForm) {
  const float prices[] = {0.0F,          10.0F,
                          2.5F,          0.1F,
                          1.0F / 3,      1e-5F,
                          1e+20F,        -99.5F,
                          1234567.0F,    std::numeric_limits<float>::infinity(),
                          std::nanf(""), std::numeric_limits<float>::denorm_min()};
  ClientMap clients;
  for (int i = 0; i < static_cast<int>(std::size(prices)); ++i) {
    clients.emplace(i, Client("A", 1, "b", "c", 1, 21, 1, 1, prices[i]));
  }
  Gymbrel registry = MakeRegistry(clients);
  registry.to_txt();
  const auto lines = Lines(ReadFile("club_total.txt"));
  ASSERT_EQ(lines.size(), 3 + std::size(prices));
  for (std::size_t i = 0; i < std::size(prices); ++i) {
    std::ostringstream expected;
    expected << std::setw(6) << prices[i] << "  |";
    const std::string& line = lines[3 + i];
    // The price starts after the eighth bar and runs to the end of the line, so a value wider than
    // its 6 columns is still compared whole: 1234567 takes 11 as 1.23457e+06.
    const std::size_t cell = Bars(line)[7] + 1;
    EXPECT_EQ(line.substr(cell), expected.str()) << prices[i];
  }
}

TEST_F(Report, RowsFollowIdOrderAndARepeatReplacesTheFile) {
  Gymbrel registry = MakeRegistry({});
  registry.replace(Client("Three", 3, "c", "c", 3, 3, 3, 3, 3.0F), 3);
  registry.replace(Client("One", 1, "a", "a", 1, 1, 1, 1, 1.0F), 1);
  registry.replace(Client("Two", 2, "b", "b", 2, 2, 2, 2, 2.0F), 2);
  registry.to_txt();
  const std::string once = ReadFile("club_total.txt");
  // The data file's name has no number, so the three replaces left the report's name alone; the
  // second report must overwrite the first, not add to it.
  registry.to_txt();
  EXPECT_EQ(ReadFile("club_total.txt"), once);
  const auto lines = Lines(once);
  ASSERT_EQ(lines.size(), 6U);
  EXPECT_EQ(lines[3].substr(0, 5), "|  1 ");
  EXPECT_EQ(lines[4].substr(0, 5), "|  2 ");
  EXPECT_EQ(lines[5].substr(0, 5), "|  3 ");
}

TEST_F(Report, StatementPrintsTheReportLines) {
  Gymbrel registry = MakeRegistry({{7, Brown(11)}, {2, Brown(3)}});
  registry.to_txt();
  registry.txt_statement();
  EXPECT_EQ(TakeOutput(), ReadFile("club_total.txt"));
}

class ReportDeathTest : public WorkDirTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, then standard error is given back: EXPECT_EXIT matches
    // what the child process writes to the real one.
    WorkDirTest::SetUp();
    UseRealStderr();
  }
};

TEST_F(ReportDeathTest, UnopenableFileEndsTheProcessWithStatusOne) {
  Gymbrel missing_dir("nowhere/club");
  // Naming a registry writes nothing, so the missing folder first matters here. EXPECT_EXIT runs
  // the call in a child process, which lets this test outlive the exit.
  EXPECT_EXIT(missing_dir.to_txt(), ::testing::ExitedWithCode(1), "^Error: unable to open file\n$");
  std::filesystem::create_directory("club_total.txt");
  Gymbrel blocked("club");
  EXPECT_EXIT(blocked.to_txt(), ::testing::ExitedWithCode(1), "^Error: unable to open file\n$");
}

}  // namespace
}  // namespace gymbrel_test
