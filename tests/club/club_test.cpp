// End-to-end runs of club with scripted standard input in a fresh directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"

namespace {

using namespace test_support;
using Files = std::map<std::string, std::uintmax_t>;

const std::string kMenu =
    "a - add a client\n"
    "r - replace a client\n"
    "d - delete a client\n"
    "t - write the report file\n"
    "s - show all clients\n"
    "1 - find by client surname\n"
    "2 - find by coach surname\n"
    "3 - find by sport\n"
    "4 - find by duration less than\n"
    "5 - find by duration more than\n"
    "6 - find by start date\n"
    "q - quit\n";
const std::string kChoose = "Choose an action\n";
const std::string kUsage =
    "usage: club [--import] [--] [FILE]\nTry 'club --help' for more information.\n";
const std::string kDialogue =
    "Creating new client\n"
    "Input his surname: \n"
    "Input code of his sport activity here: \n"
    "Input his sport activity here: \n"
    "Input his coach surname: \n"
    "Input his amount of minutes \n"
    "Input year he started \n"
    "Input month he started \n"
    "Input day he started \n"
    "Input his tariff per minute \n";
const std::string kTable =
    "                                          All clients \n"
    "\n"
    "| id |   Client's name   | code |   activity   |     coach     | duration | started on |"
    " price |\n";

// Answers to the entry dialogue and the rows they give under ids 1 and 2.
const std::string kBrown = "Brown 2 swimming Lee 45 2021 11 5 2.5\n";
const std::string kBrownRow =
    "|  1 |            Brown  |   2  |    swimming  |         Lee  |        45 |  5.11.2021 |"
    "   2.5  |";
const std::string kSmith = "Smith -1 run Kim -3 21 3 7 12.5\n";
const std::string kSmithRow =
    "|  2 |            Smith  |  -1  |         run  |         Kim  |        -3 |  7.3.21 |"
    "  12.5  |";

// True when `wanted` are lines of `text`, in this order, with any lines between them.
bool has_lines_in_order(const std::string& text, const std::vector<std::string>& wanted) {
  const auto lines = Lines(text);
  auto at = lines.begin();
  for (const std::string& line : wanted) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) {
      return false;
    }
    ++at;
  }
  return true;
}

class ClubTest : public ::testing::Test {
 protected:
  ChildResult club(const std::string& input, const std::vector<std::string>& args = {}) {
    auto result = RunProgram(CLUB_BINARY, args, dir_.path(), input, std::chrono::seconds(60));
    EXPECT_FALSE(result.timed_out) << "club hung on input:\n" << input;
    return result;
  }
  // The files that the session left, but for the store (NAME.db and its log), whose size says
  // nothing here.
  Files files() const {
    Files found = RegularFiles(dir_.path());
    std::erase_if(found, [](const auto& entry) {
      const std::string& name = entry.first;
      return name.ends_with(".db") || name.ends_with(".db-wal") || name.ends_with(".db-shm");
    });
    return found;
  }

  ScratchDir dir_;
};

TEST_F(ClubTest, SessionTranscriptIsExact) {
  const auto run = club("data\na " + kBrown + "s\nq\n");
  EXPECT_EQ(run.out,
            "Enter name for new file\n"
            "club: data is a new registry (its store data.db will be made here); no "
            "other registry is kept in this folder\n" +
                kMenu + kChoose + kDialogue + "Client 1 added\n" + kChoose + kTable + kBrownRow +
                "\n" + kChoose);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(files(), (Files{{"data", 176}}));
}

TEST_F(ClubTest, ReportFileHoldsTheTable) {
  const auto run = club("a " + kBrown + "a " + kSmith + "t\nt\nq\n", {"club"});
  EXPECT_TRUE(has_lines_in_order(run.out, {"Report written", "Report written"})) << run.out;
  EXPECT_EQ(ReadFile(dir_.path() / "club_total.txt"), kTable + kBrownRow + "\n" + kSmithRow + "\n");
  EXPECT_EQ(run.exit_code, 0);
}

// The rows of a query's selection must match the library's own table, also for values that
// overflow their columns.
TEST_F(ClubTest, QueryRowsMatchTheLibrarysTable) {
  const auto run = club("a " + kBrown +
                            "a Abcdefghijklmnopqrst 12345 box Kim -1000000 1999 12 31 "
                            "1000000\na " +
                            kSmith + "s\n5 -2000000\nq\n",
                        {"club"});
  const auto lines = Lines(run.out);
  const auto heading = std::find(lines.begin(), lines.end(), Lines(kTable)[2]);
  const auto count = std::find(lines.begin(), lines.end(), "3 clients selected");
  ASSERT_NE(heading, lines.end());
  ASSERT_GE(lines.end() - count, 4) << run.out;
  EXPECT_EQ(std::vector(heading + 1, heading + 4), std::vector(count + 1, count + 4));
  EXPECT_EQ(count[1], kBrownRow);
}

struct MenuCase {
  std::string name;
  std::vector<std::string> args;
  std::string input;
  std::vector<std::string> out_lines;  // lines that stdout shows in this order
  std::string err;
  int status;
  Files files;  // everything the session leaves in its directory, but for the store
};

void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

class ClubMenuTest : public ClubTest, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(ClubMenuTest, LeavesOutputAndFiles) {
  const MenuCase& c = GetParam();
  const auto run = club(c.input, c.args);
  EXPECT_TRUE(has_lines_in_order(run.out, c.out_lines)) << run.out;
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.exit_code, c.status);
  EXPECT_EQ(files(), c.files);
}

const std::string kTwo = "a " + kBrown + "a " + kSmith;

INSTANTIATE_TEST_SUITE_P(
    Sessions, ClubMenuTest,
    ::testing::Values(
        MenuCase{"NameFromArgumentWritesNothingAtStart", {"data"}, "q\n", {"q - quit"}, "", 0, {}},
        MenuCase{"AddAppendsImages",
                 {"data"},
                 kTwo + "s\nq\n",
                 {"Client 1 added", "Client 2 added", kBrownRow, kSmithRow},
                 "",
                 0,
                 {{"data", 352}}},
        MenuCase{"ReplaceEntersNewRecord",
                 {"data"},
                 kTwo + "r 1 Green 7 judo Lee 1 2000 1 2 3\ns\nq\n",
                 {"Enter client id", "Creating new client", "Client 1 replaced",
                  "|  1 |            Green  |   7  |        judo  |         Lee  |         1 |"
                  "  2.1.2000 |     3  |",
                  kSmithRow},
                 "",
                 0,
                 {{"data", 352}}},
        MenuCase{"ReplaceOfUnknownIdAsksNothing",
                 {"data"},
                 "a " + kBrown + "r 2 s\nq\n",
                 {"No client with id 2", "Choose an action"},
                 "",
                 0,
                 {{"data", 176}}},
        MenuCase{"DeleteRewritesTheFile",
                 {"data"},
                 kTwo + "d 1\ns\nq\n",
                 {"Client 1 deleted", kSmithRow},
                 "",
                 0,
                 {{"data", 176}}},
        MenuCase{"DeleteOfUnknownIdChangesNothing",
                 {"data"},
                 "a " + kBrown + "d 7\nd 1\nd 1\nq\n",
                 {"No client with id 7", "Client 1 deleted", "No client with id 1"},
                 "",
                 0,
                 {{"data", 0}}},
        MenuCase{"VersionedNameMovesOnWithEachRewrite",
                 {"data1"},
                 kTwo + "r 2 " + kSmith + "d 1\nq\n",
                 {"Client 2 replaced", "Client 1 deleted"},
                 "",
                 0,
                 {{"data1", 352}, {"data2", 352}, {"data3", 176}}},
        MenuCase{"FindByClientSurname",
                 {"data"},
                 kTwo + "1\nSmith\n1 smith\nq\n",
                 {"Enter client surname",
                  "All clients with surname Smith are written to Smith_by_surname.bin",
                  "1 client selected", kSmithRow, "0 clients selected"},
                 "",
                 0,
                 {{"data", 352}, {"Smith_by_surname.bin", 176}, {"smith_by_surname.bin", 0}}},
        MenuCase{"FindByCoachSurname",
                 {"data"},
                 kTwo + "2 Lee\nq\n",
                 {"Enter coach surname", "All clients of Lee are written to Lee_clients.bin",
                  "1 client selected", kBrownRow},
                 "",
                 0,
                 {{"data", 352}, {"Lee_clients.bin", 176}}},
        MenuCase{"FindBySport",
                 {"data"},
                 kTwo + "3 run\nq\n",
                 {"Enter sport", "All clients doing run are written to run.bin",
                  "1 client selected", kSmithRow},
                 "",
                 0,
                 {{"data", 352}, {"run.bin", 176}}},
        MenuCase{"FindByDurationLess",
                 {"data"},
                 kTwo + "4 46\nq\n",
                 {"Enter duration",
                  "All clients visiting less than 46 years are written to "
                  "less_than_46_years_of_visiting.bin",
                  "2 clients selected", kBrownRow, kSmithRow},
                 "",
                 0,
                 {{"data", 352}, {"less_than_46_years_of_visiting.bin", 352}}},
        MenuCase{"FindByDurationMoreIsStrict",
                 {"data"},
                 kTwo + "5 -3\nq\n",
                 {"All clients visiting more than -3 years are written to "
                  "more_than_-3_years_of_visiting.bin",
                  "1 client selected", kBrownRow},
                 "",
                 0,
                 {{"data", 352}, {"more_than_-3_years_of_visiting.bin", 176}}},
        MenuCase{"FindByDateTakesYearMonthDay",
                 {"data"},
                 kTwo + "6 21 3 7\nq\n",
                 {"Enter year", "Enter month", "Enter day",
                  "All clients started on 7.3.21 are written to started_on_7.3.21.bin",
                  "1 client selected", kSmithRow},
                 "",
                 0,
                 {{"data", 352}, {"started_on_7.3.21.bin", 176}}},
        MenuCase{"QueryWordWithSlashIsRefused",
                 {"data"},
                 "3 a/b\n1 x\nq\n",
                 {"A name may not contain '/' or NUL", "0 clients selected"},
                 "",
                 0,
                 {{"x_by_surname.bin", 0}}},
        MenuCase{"UnknownKeyShowsTheMenuAgain",
                 {"data"},
                 "x\nQ\nq\n",
                 {"q - quit", "Unknown key x", "q - quit", "Unknown key Q", "q - quit"},
                 "",
                 0,
                 {}},
        MenuCase{"NonNumberIdEndsTheSession",
                 {"data"},
                 "d one\nq\n",
                 {"Enter client id"},
                 "Error: expected a whole number from -2147483648 to 2147483647\n",
                 1,
                 {}},
        // A whole number that an int does not hold is not taken for another one.
        MenuCase{"IdBeyondAnIntEndsTheSession",
                 {"data"},
                 "a " + kBrown + "d 99999999999\nq\n",
                 {"Client 1 added", "Enter client id"},
                 "Error: expected a whole number from -2147483648 to 2147483647\n",
                 1,
                 {{"data", 176}}},
        MenuCase{"EndOfInputAtTheMenuEnds",
                 {"data"},
                 "a " + kBrown,
                 {"Client 1 added"},
                 "",
                 0,
                 {{"data", 176}}},
        MenuCase{"EndOfInputInTheDialogueEnds",
                 {"data"},
                 "a Brown 2",
                 {"Creating new client"},
                 "Error: an answer could not be read; client 1 was added with the answers read "
                 "so far\n",
                 1,
                 {{"data", 176}}},
        MenuCase{"BadAnswerInTheDialogueEnds",
                 {"data"},
                 "a Brown two swimming\ns\n",
                 {"Input his tariff per minute "},
                 "Error: an answer could not be read; client 1 was added with the answers read "
                 "so far\n",
                 1,
                 {{"data", 176}}},
        MenuCase{"BadAnswerInReplaceKeepsTheClient",
                 {"data"},
                 "a " + kBrown + "r 1 Green x\n",
                 {"Client 1 added", "Creating new client"},
                 "Error: an answer could not be read; client 1 is unchanged\n",
                 1,
                 {{"data", 176}}},
        MenuCase{"NoInputAtTheNamePrompt",
                 {},
                 "",
                 {"Enter name for new file"},
                 "club: no file name was read\n",
                 1,
                 {}},
        MenuCase{"TooManyArguments", {"a", "b"}, "q\n", {}, kUsage, 2, {}},
        MenuCase{"EmptyFileName", {""}, "q\n", {}, kUsage, 2, {}}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    CommandLine, ClubMenuTest,
    ::testing::Values(
        MenuCase{"Help", {"--help"}, "", {"Usage: club [OPTION]... [FILE]"}, "", 0, {}},
        MenuCase{"Version", {"--version"}, "", {"club 1.0.0"}, "", 0, {}},
        MenuCase{"UnknownOption",
                 {"--bogus", "data"},
                 "",
                 {},
                 "club: unrecognized option '--bogus'\n" + kUsage,
                 2,
                 {}},
        MenuCase{
            "UnknownShortOption", {"-x"}, "", {}, "club: invalid option -- 'x'\n" + kUsage, 2, {}},
        MenuCase{"DashDashEndsOptions",
                 {"--", "-x"},
                 "a " + kBrown + "q\n",
                 {"Client 1 added"},
                 "",
                 0,
                 {{"-x", 176}}},
        MenuCase{"ImportNeedsAFile",
                 {"--import"},
                 "",
                 {},
                 "club: --import needs a FILE\n" + kUsage,
                 2,
                 {}},
        MenuCase{"ImportOfAMissingFile",
                 {"--import", "data"},
                 "",
                 {},
                 "club: cannot import data: No such file or directory\n",
                 1,
                 {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ClubTest, UnwritableStandardOutputEndsWithStatusOne) {
  ChildOptions options;
  options.argv = {CLUB_BINARY, "data"};
  options.dir = dir_.path();
  options.input = "a " + kBrown + "q\n";
  options.stdout_to_dev_full = true;
  const auto run = RunChild(options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "club: standard output cannot be written\n");
  EXPECT_EQ(files(), Files{});
}

// Control bytes of a client's texts are escaped on the terminal; the data file keeps them.
TEST_F(ClubTest, TableEscapesControlBytes) {
  const auto run =
      club("a Br\x1b[2Jown 2 sw\x07im Lee 45 2021 11 5 2.5\ns\n1 Br\x1b[2Jown\nq\n", {"data"});
  const std::string row =
      "|  1 |     Br\\x1b[2Jown  |   2  |    sw\\x07im  |         Lee  |        45 |  5.11.2021 |"
      "   2.5  |";
  EXPECT_TRUE(has_lines_in_order(run.out, {row, "1 client selected", row})) << run.out;
  EXPECT_NE(ReadFile(dir_.path() / "data").find("Br\x1b[2Jown"), std::string::npos);
}

// A key that is a control byte or part of a multibyte character is echoed escaped, so that a
// stray ESC or CSI (0x9b) never reaches the terminal raw.
TEST_F(ClubTest, UnknownKeyIsEchoedEscaped) {
  const auto run = club("\x1b[2J\n\x9b\n\xc3\xa9\nz\nq\n", {"data"});
  EXPECT_TRUE(has_lines_in_order(
      run.out, {"Unknown key \\x1b", "Unknown key \\x9b", "Unknown key \\xc3", "Unknown key z"}))
      << run.out;
  EXPECT_EQ(run.out.find_first_of("\x1b\x9b\xc3"), std::string::npos) << run.out;
  EXPECT_EQ(run.exit_code, 0);
}

struct RefusedOutput {
  std::string name;
  std::string data_file;
  std::string link;    // a link made before the session ("" for none)
  std::string target;  // what it points to
  bool hard = false;
  std::string action;  // a query or report, with the rest of its line
  std::string message;
};

void PrintTo(const RefusedOutput& c, std::ostream* os) { *os << c.name; }

class RefusedOutputTest : public ClubTest, public ::testing::WithParamInterface<RefusedOutput> {};

// A report or result file that would overwrite the data file or the store, or cannot be made,
// is refused; the rest of its line is dropped and the menu goes on.
TEST_P(RefusedOutputTest, IsRefusedAndTheMenuGoesOn) {
  const RefusedOutput& c = GetParam();
  ASSERT_EQ(club("a " + kBrown + "q\n", {c.data_file}).exit_code, 0);
  if (!c.link.empty()) {
    if (c.hard) {
      std::filesystem::create_hard_link(dir_.path() / c.target, dir_.path() / c.link);
    } else {
      std::filesystem::create_symlink(c.target, dir_.path() / c.link);
    }
  }
  const auto before = RegularFiles(dir_.path());
  const auto run = club(c.action + " t\ns\nq\n", {c.data_file});
  EXPECT_TRUE(has_lines_in_order(run.out, {c.message, kBrownRow})) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(RegularFiles(dir_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RefusedOutputTest,
    ::testing::Values(
        RefusedOutput{"QueryOntoTheDataFile", "swimming.bin", "", "", false, "3 swimming",
                      "Refused: swimming.bin is the registry's data file"},
        RefusedOutput{"QueryOntoTheStoreThroughALink", "desk", "x.bin", "desk.db", false, "3 x",
                      "Refused: x.bin is the registry's store"},
        RefusedOutput{"QueryOntoAHardLinkOfTheStore", "desk", "Lee_clients.bin", "desk.db", true,
                      "2 Lee", "Refused: Lee_clients.bin is the registry's store"},
        RefusedOutput{"ReportOntoTheDataFileThroughALink", "desk", "desk_total.txt", "desk", false,
                      "t", "Refused: desk_total.txt is the registry's data file"},
        RefusedOutput{
            "NameTooLong", "desk", "", "", false, "1 " + std::string(300, 'n'),
            "Cannot create " + std::string(300, 'n') + "_by_surname.bin: File name too long"}),
    [](const auto& info) { return info.param.name; });

// The result files go to the working folder, which this user may not write; the data file and
// its store are in a folder of their own.
TEST_F(ClubTest, QueryInAnUnwritableFolderIsReported) {
  namespace fs = std::filesystem;
  fs::create_directory(dir_.path() / "sub");
  fs::permissions(dir_.path() / "sub", fs::perms::all);
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  std::vector<std::string> argv = {CLUB_BINARY, "sub/desk"};
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "needs setpriv to drop root";
    }
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  ChildOptions options;
  options.argv = argv;
  options.dir = dir_.path();
  options.input = "a " + kBrown + "2 Lee\ns\nq\n";
  const auto run = RunChild(options);
  EXPECT_TRUE(has_lines_in_order(
      run.out, {"Client 1 added", "Cannot create Lee_clients.bin: Permission denied", kBrownRow}))
      << run.out << run.err;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(RegularFiles(dir_.path() / "sub").count("desk"), 1U);
}

// The library would end the process on a report file that it cannot open, so club checks first.
TEST_F(ClubTest, UnwritableReportIsRefusedAndTheMenuGoesOn) {
  std::filesystem::create_directory(dir_.path() / "data_total.txt");
  const auto run = club("t\ns\n", {"data"});
  EXPECT_TRUE(has_lines_in_order(
      run.out, {"Cannot create data_total.txt: Is a directory", Lines(kTable)[2]}))
      << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
