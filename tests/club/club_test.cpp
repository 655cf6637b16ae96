// End-to-end runs of club with scripted standard input in a fresh directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "desk_input.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/records.h"

namespace {

using desk::has_lines_in_order;

using namespace test_support;
using Files = std::map<std::string, std::uintmax_t>;

// Starts the club binary as a child process, feeds it typed lines and checks standard output,
// standard error, the exit status, and the files and stored clients it leaves behind. ClubTest
// gives the tests a scratch folder and two helpers: club() runs one session there, and files()
// lists what remains beside the store. Two parameterized fixtures build on it, one driven by
// MenuCase rows and one by RefusedOutput rows, so a new scenario is often just another row. Input
// is built from Row values by the desk helpers, and the same Rows serve as the expected clients,
// which keeps the typed answers and the checks in step. Sessions run in one test share the folder,
// so a later one finds what an earlier one stored.
const std::string kMenu =
    "a - add a client\n"
    "r - edit a client\n"
    "d - delete a client\n"
    "u - undo the latest change\n"
    "h - show the history of changes\n"
    "f - find clients by part of a surname, coach or sport\n"
    "s - show all clients\n"
    "c - count clients per sport, coach and start year\n"
    "t - write the report file\n"
    "1 - select by surname, into a result file\n"
    "2 - select by coach, into a result file\n"
    "3 - select by sport, into a result file\n"
    "4 - select by duration less than, into a result file\n"
    "5 - select by duration more than, into a result file\n"
    "6 - select by start date, into a result file\n"
    "m - move the data file past versions that other files hold\n"
    "? - show this menu\n"
    "q - quit\n";
// Printed each time the menu waits for a key, while kMenu appears at the start and again after an
// unknown key. The exact transcript below therefore holds kMenu once and kChoose three times, for
// the keys a, s and q.
const std::string kChoose = "Choose an action\n";
// Goes to standard error after the specific complaint when the command line itself is wrong, and
// the cases that expect it also expect status 2.
const std::string kUsage =
    "usage: club [--store=CONNINFO] [--import | --read-only] [--] [FILE]\n"
    "       club [--store=CONNINFO] --export=csv|json [--] FILE\n"
    "Try 'club --help' for more information.\n";
// The prompts of a client form, as plain input shows them: one a line.
const std::string kForm =
    "Surname\nSport code\nSport\nCoach\nDuration (minutes)\nStart date\nPrice (per minute)\n";
// Expected with exit status 1 whenever input runs out inside a form, for a new client and for an
// edit alike. Running out at the menu is a normal end with status 0.
const std::string kFormEnded =
    "club: the input ended before the form was complete; nothing was stored\n";

// The numbers after the coach are duration, year, month and day, then the price. The prices 2.5,
// 12.5 and 3 have exact float values, so a record read back from the store compares equal and
// prints without a long tail of digits.
const desk::Row kBrown = desk::RowOf("Brown", 2, "swimming", "Lee", 45, 2021, 11, 5, 2.5F);
const desk::Row kSmith = desk::RowOf("Smith", 1, "run", "Kim", 3, 2021, 3, 7, 12.5F);
const desk::Row kGreen = desk::RowOf("Green", 7, "judo", "Lee", 1, 2000, 1, 2, 3.0F);
// Built from kBrown at start-up, which works because constants in one source file are initialized
// from top to bottom. Keep the Rows above the inputs made from them, and kTwo below both.
const std::string kAddBrown = desk::Add(kBrown);
const std::string kAddSmith = desk::Add(kSmith);

// The card that a form shows of client 1 with the record kBrown.
const std::string kBrownCard =
    "Client 1\n"
    "  Surname     Brown\n"
    "  Sport code  2\n"
    "  Sport       swimming\n"
    "  Coach       Lee\n"
    "  Duration    45\n"
    "  Start date  2021-11-05\n"
    "  Price       2.5\n";

// The table of all clients when client 1 has the record kBrown.
const std::string kBrownTable =
    "Id  Surname  Sport code  Sport     Coach  Duration  Start date  Price\n"
    " 1  Brown             2  swimming  Lee          45  2021-11-05    2.5\n";

// Turns a Row back into the library's own record, so that the expected report can be made by the
// library's table_row and not by the desk's formatting.
Sportsman Record(const desk::Row& row) {
  const auto& [surname, code, sport, coach, duration, year, month, day, price] = row;
  return Client(surname, code, sport, coach, duration, year, month, day, price);
}

// The framework constructs a new fixture object for each test, so dir_ is never shared between
// tests, and file names such as data can be reused freely.
class ClubTest : public ::testing::Test {
 protected:
  // The binary runs with the scratch folder as its working directory, so relative names in args
  // and result files land there. A hang is cut off after 60 seconds and recorded with EXPECT,
  // since the ASSERT macros cannot be used in a function that returns a value; the caller still
  // gets the result and goes on to its own checks.
  ChildResult club(const std::string& input, const std::vector<std::string>& args = {}) {
    auto result = RunProgram(CLUB_BINARY, args, dir_.path(), input, std::chrono::seconds(60));
    EXPECT_FALSE(result.timed_out) << "club hung on input:\n" << input;
    return result;
  }
  // The files that the session left, but for the store (NAME.db and its log), whose size says
  // nothing here.
  Files files() const {
    // Maps file names to sizes in bytes. After one client is added to data, the folder also holds
    // data.db, but only the entry data with 176 is left once the store's names are erased.
    Files found = RegularFiles(dir_.path());
    std::erase_if(found, [](const auto& entry) {
      const std::string& name = entry.first;
      return name.ends_with(".db") || name.ends_with(".db-wal") || name.ends_with(".db-shm");
    });
    return found;
  }

  ScratchDir dir_;
};

// Compares the whole of standard output, so a changed prompt, an extra blank line or a different
// order fails here even where the line-by-line cases would still pass. No file argument is given,
// hence the first input line answers the name prompt.
TEST_F(ClubTest, SessionTranscriptIsExact) {
  const auto run = club("data\n" + kAddBrown + "s\nq\n");
  EXPECT_EQ(run.out,
            "Enter name for new file\n"
            "club: data is a new registry (its store data.db will be made here); no "
            "other registry is kept in this folder\n" +
                kMenu + kChoose + "New client 1\n" + kForm + kBrownCard + "Client 1 added\n" +
                kChoose + kBrownTable + kChoose);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  // One client takes an image of 176 bytes in the data file. The sizes expected elsewhere are
  // multiples of it: 352 for two clients, 0 once the last one is deleted.
  EXPECT_EQ(files(), (Files{{"data", 176}}));
}

// The report is the library's table, whatever the desk's views look like.
TEST_F(ClubTest, ReportFileHoldsTheLibrarysTable) {
  // The report is written twice on purpose. The file must then hold one heading and two rows,
  // which shows that the second t replaces the report and does not append to it.
  const auto run = club(kAddBrown + kAddSmith + "t\nt\nq\n", {"club"});
  EXPECT_TRUE(has_lines_in_order(
      run.out, {"Report written to club_total.txt", "Report written to club_total.txt"}))
      << run.out;
  EXPECT_EQ(ReadFile(dir_.path() / "club_total.txt"),
            table_head() + table_row(1, Record(kBrown)) + table_row(2, Record(kSmith)));
  EXPECT_EQ(run.exit_code, 0);
}

// The rows of a query's selection are those of the table of all clients, also for values as
// wide as a field takes.
TEST_F(ClubTest, SelectionRowsMatchTheTable) {
  // The query "5 0" selects durations above 0, which takes in all three clients, so its rows can
  // be compared with those of s. The second client has a 20-letter surname and five-digit numbers
  // to stretch the columns.
  const auto run = club(kAddBrown +
                            desk::Add(desk::RowOf("Abcdefghijklmnopqrst", 99999, "box", "Kim",
                                                  99999, 1999, 12, 31, 100000.0F)) +
                            kAddSmith + "s\n5 0\nq\n",
                        {"club"});
  const auto lines = Lines(run.out);
  // Finds the first line whose first word is Id, which is the heading printed by s because that
  // command runs before the query. The emptiness test must come first, as a blank line has no cell
  // 0.
  const auto heading = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return !desk::Cells(line).empty() && desk::Cells(line)[0] == "Id";
  });
  const auto count = std::find(lines.begin(), lines.end(), "3 clients selected");
  // Guards the iterator arithmetic below. The table needs 4 lines from its heading (heading plus
  // three rows), and the selection needs 5 because the count line comes before its heading. A line
  // that was not found gives a distance of 0 and stops the test here.
  ASSERT_GE(lines.end() - heading, 4) << run.out;
  ASSERT_GE(lines.end() - count, 5) << run.out;
  EXPECT_EQ(std::vector(heading, heading + 4), std::vector(count + 1, count + 5));
  // TableRow reads the last table in the output, so this checks the selection's row, while the
  // comparison above ties it to the table from s.
  EXPECT_EQ(desk::TableRow(run.out, 1), desk::CellsOf(1, kBrown));
  EXPECT_EQ(RegularFiles(dir_.path()).at("more_than_0_years_of_visiting.bin"), 3 * 176U);
}

// One scripted session and its expected results. The name becomes part of the test's name, so it
// must be unique within its suite and hold only letters, digits or underscores.
struct MenuCase {
  std::string name;
  std::vector<std::string> args;
  std::string input;
  std::vector<std::string> out_lines;  // lines that stdout shows in this order
  std::string err;
  int status;
  Files files;  // everything the session leaves in its directory, but for the store
  // Left out by cases that expect no client. When a store file does exist, the empty default is
  // still compared, so DeleteOfUnknownIdChangesNothing proves that its store ends up empty.
  std::map<int, desk::Row> stored = {};  // the clients of the store args[0].db, when it exists
};

// The framework finds this by argument-dependent lookup when it prints a parameter, so it must
// stay in the namespace of MenuCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const MenuCase& c, std::ostream* os) { *os << c.name; }

// ClubTest already derives from Test, so only the parameter interface is added. Both the Sessions
// and the CommandLine rows run through the single test body below.
class ClubMenuTest : public ClubTest, public ::testing::WithParamInterface<MenuCase> {};

// Standard output is matched loosely, as lines in order with others allowed between them, while
// standard error, the status and the file list must match exactly. An unexpected extra file
// therefore fails a case even if its output is right.
TEST_P(ClubMenuTest, LeavesOutputAndFiles) {
  const MenuCase& c = GetParam();
  const auto run = club(c.input, c.args);
  EXPECT_TRUE(has_lines_in_order(run.out, c.out_lines)) << run.out;
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.exit_code, c.status);
  EXPECT_EQ(files(), c.files);
  // The last argument names the store, so the arguments "--" and "-x" lead to -x.db. The name
  // stays that of the command line even when rewrites move the data file on from data1 to data3.
  const auto store = dir_.path() / (c.args.empty() ? std::string() : c.args.back() + ".db");
  // Sessions such as --help leave no store, and desk::Stored records a failure for a file it
  // cannot open, so the comparison runs only when the file is there.
  if (!c.args.empty() && std::filesystem::is_regular_file(store)) {
    EXPECT_EQ(desk::Stored(store), c.stored);
  }
}

// Adds Brown as client 1 and Smith as client 2. Their durations of 45 and 3 decide the sizes in
// the duration queries: less than 46 takes both (352 bytes), and more than 3 takes only Brown
// (176).
const std::string kTwo = kAddBrown + kAddSmith;

// Some rows rest on arithmetic. 4294967297 is 2^32 + 1, which would become client 1 if cut to 32
// bits, so the prompt must come back instead. With data1, the two adds fill 352 bytes in place,
// the edit writes data2 with 352, and the delete writes data3 with 176; the plain name data is
// rewritten under its own name. A query that matches nobody still makes its file, with 0 bytes,
// whereas a session that adds nobody makes no data file.
INSTANTIATE_TEST_SUITE_P(
    Sessions, ClubMenuTest,
    ::testing::Values(
        MenuCase{"NameFromArgumentWritesNothingAtStart", {"data"}, "q\n", {"q - quit"}, "", 0, {}},
        MenuCase{"AddAppendsImages",
                 {"data"},
                 kTwo + "q\n",
                 {"Client 1 added", "Client 2 added"},
                 "",
                 0,
                 {{"data", 352}},
                 {{1, kBrown}, {2, kSmith}}},
        MenuCase{"EditEntersNewRecord",
                 {"data"},
                 kTwo + "r 1\n" + desk::Answers(kGreen) + "q\n",
                 {"Id", "Client 1", "  Surname     Brown", "Surname [Brown]", "Client 1 edited"},
                 "",
                 0,
                 {{"data", 352}},
                 {{1, kGreen}, {2, kSmith}}},
        MenuCase{"EditOfUnknownIdAsksNothing",
                 {"data"},
                 kAddBrown + "r 2\nq\n",
                 {"No client with id 2", "Choose an action"},
                 "",
                 0,
                 {{"data", 176}},
                 {{1, kBrown}}},
        MenuCase{"DeleteRewritesTheFile",
                 {"data"},
                 kTwo + "d 1\ny\nq\n",
                 {"Delete client 1 (Brown)? [y/N]", "Deleted client 1 (Brown)"},
                 "",
                 0,
                 {{"data", 176}},
                 {{2, kSmith}}},
        MenuCase{"DeleteOfUnknownIdChangesNothing",
                 {"data"},
                 kAddBrown + "d 7\nd 1\ny\nd 1\nq\n",
                 {"No client with id 7", "Deleted client 1 (Brown)", "No client with id 1"},
                 "",
                 0,
                 {{"data", 0}}},
        MenuCase{"VersionedNameMovesOnWithEachRewrite",
                 {"data1"},
                 kTwo + "r 2\n" + desk::Answers(kGreen) + "d 1\ny\nq\n",
                 {"Client 2 edited", "Deleted client 1 (Brown)"},
                 "",
                 0,
                 {{"data1", 352}, {"data2", 352}, {"data3", 176}},
                 {{2, kGreen}}},
        MenuCase{"FindByClientSurname",
                 {"data"},
                 kTwo + "1\nSmith\n1 smith\nq\n",
                 {"Surname", "All clients with surname Smith are written to Smith_by_surname.bin",
                  "1 client selected", "0 clients selected"},
                 "",
                 0,
                 {{"data", 352}, {"Smith_by_surname.bin", 176}, {"smith_by_surname.bin", 0}},
                 {{1, kBrown}, {2, kSmith}}},
        MenuCase{
            "FindByCoachSurname",
            {"data"},
            kTwo + "2 Lee\nq\n",
            {"Coach", "All clients of Lee are written to Lee_clients.bin", "1 client selected"},
            "",
            0,
            {{"data", 352}, {"Lee_clients.bin", 176}},
            {{1, kBrown}, {2, kSmith}}},
        MenuCase{"FindBySport",
                 {"data"},
                 kTwo + "3 run\nq\n",
                 {"Sport", "All clients doing run are written to run.bin", "1 client selected"},
                 "",
                 0,
                 {{"data", 352}, {"run.bin", 176}},
                 {{1, kBrown}, {2, kSmith}}},
        MenuCase{"FindByDurationLess",
                 {"data"},
                 kTwo + "4 46\nq\n",
                 {"Duration",
                  "All clients visiting less than 46 years are written to "
                  "less_than_46_years_of_visiting.bin",
                  "2 clients selected"},
                 "",
                 0,
                 {{"data", 352}, {"less_than_46_years_of_visiting.bin", 352}},
                 {{1, kBrown}, {2, kSmith}}},
        MenuCase{"FindByDurationMoreIsStrict",
                 {"data"},
                 kTwo + "5 3\nq\n",
                 {"All clients visiting more than 3 years are written to "
                  "more_than_3_years_of_visiting.bin",
                  "1 client selected"},
                 "",
                 0,
                 {{"data", 352}, {"more_than_3_years_of_visiting.bin", 176}},
                 {{1, kBrown}, {2, kSmith}}},
        MenuCase{
            "FindByDateTakesEitherForm",
            {"data"},
            kTwo + "6 2021-03-07\n6\n5.11.2021\nq\n",
            {"Start date", "All clients started on 7.3.2021 are written to started_on_7.3.2021.bin",
             "1 client selected", "Start date",
             "All clients started on 5.11.2021 are written to started_on_5.11.2021.bin"},
            "",
            0,
            {{"data", 352}, {"started_on_7.3.2021.bin", 176}, {"started_on_5.11.2021.bin", 176}},
            {{1, kBrown}, {2, kSmith}}},
        MenuCase{"QueryWordWithSlashIsAskedAgain",
                 {"data"},
                 "3 a/b\nx\nq\n",
                 {"Sport", "a name for a result file may not contain '/'", "Sport",
                  "0 clients selected"},
                 "",
                 0,
                 {{"x.bin", 0}}},
        MenuCase{"UnknownKeyShowsTheMenuAgain",
                 {"data"},
                 "x\nQ\nq\n",
                 {"q - quit", "Unknown key x", "q - quit", "Unknown key Q", "q - quit"},
                 "",
                 0,
                 {}},
        MenuCase{"NonNumberIdIsAskedAgain",
                 {"data"},
                 "d one\n7\nq\n",
                 {"Id", "Id", "No client with id 7"},
                 "",
                 0,
                 {}},
        // A whole number that an int does not hold is not taken for another one.
        MenuCase{"IdBeyondAnIntIsAskedAgain",
                 {"data"},
                 kAddBrown + "d 99999999999\n4294967297\n1\nn\nq\n",
                 {"Client 1 added", "Id", "Id", "Id", "Client 1 is kept"},
                 "",
                 0,
                 {{"data", 176}},
                 {{1, kBrown}}},
        MenuCase{"EndOfInputAtTheMenuEnds",
                 {"data"},
                 kAddBrown,
                 {"Client 1 added"},
                 "",
                 0,
                 {{"data", 176}},
                 {{1, kBrown}}},
        MenuCase{"EndOfInputInTheFormStoresNothing",
                 {"data"},
                 "a\nBrown\n2",
                 {"New client 1", "Surname", "Sport code", "Sport"},
                 kFormEnded,
                 1,
                 {}},
        MenuCase{"BadAnswerAndEndOfInputInTheFormStoreNothing",
                 {"data"},
                 "a\nBrown\ntwo\n",
                 {"Sport code", "Sport code"},
                 kFormEnded,
                 1,
                 {}},
        MenuCase{"EndOfInputInAnEditKeepsTheClient",
                 {"data"},
                 kAddBrown + "r 1\nGreen\nx\n",
                 {"Client 1 added", "Surname [Brown]", "Sport code [2]", "Sport code [2]"},
                 kFormEnded,
                 1,
                 {{"data", 176}},
                 {{1, kBrown}}},
        MenuCase{"NoInputAtTheNamePrompt",
                 {},
                 "",
                 {"Enter name for new file"},
                 "club: no file name was read\n",
                 1,
                 {}},
        MenuCase{"TooManyArguments",
                 {"a", "b"},
                 "q\n",
                 {},
                 "club: one FILE at most, not 2\n" + kUsage,
                 2,
                 {}},
        MenuCase{
            "EmptyFileName", {""}, "q\n", {}, "club: the FILE name is empty\n" + kUsage, 2, {}}),
    [](const auto& info) { return info.param.name; });

// Options are judged before any session starts, so most rows need no input. A malformed command
// line gives status 2 with the usage text; a well-formed import of a missing file gives status 1
// and no usage text. After "--", the word -x is an ordinary file name, and the client added there
// lands in a data file called -x.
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
            "MistypedOption",
            {"--exprot=csv", "data"},
            "",
            {},
            "club: unrecognized option '--exprot=csv'\nclub: did you mean --export?\n" + kUsage,
            2,
            {}},
        MenuCase{
            "UnknownShortOption", {"-x"}, "", {}, "club: invalid option -- 'x'\n" + kUsage, 2, {}},
        MenuCase{"DashDashEndsOptions",
                 {"--", "-x"},
                 kAddBrown + "q\n",
                 {"Client 1 added"},
                 "",
                 0,
                 {{"-x", 176}},
                 {{1, kBrown}}},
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

// Calls RunChild directly because club() has no way to redirect output. The argument list must
// then begin with the program itself, which club() passes separately.
TEST_F(ClubTest, UnwritableStandardOutputEndsWithStatusOne) {
  ChildOptions options;
  options.argv = {CLUB_BINARY, "data"};
  options.dir = dir_.path();
  options.input = kAddBrown + "q\n";
  // Writes to /dev/full fail as if the disk had no space left, so the failure comes without
  // filling a real disk.
  options.stdout_to_dev_full = true;
  const auto run = RunChild(options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "club: standard output cannot be written\n");
  // Although the input asks for Brown to be added, no data file may appear. The store is not
  // covered by this check, because files() leaves it out.
  EXPECT_EQ(files(), Files{});
}

// Control bytes of a client's texts (which no form takes, but an imported data file may hold) are
// escaped on the terminal; the data file keeps them.
TEST_F(ClubTest, ViewsEscapeControlBytes) {
  // The length of 176 is given explicitly because an image is binary, and a view made from the
  // pointer alone would end at the first zero byte. The temporary image lives until the end of
  // this whole statement, so the pointer stays valid while the file is written.
  WriteFile(
      dir_.path() / "found",
      std::string_view(
          reinterpret_cast<const char*>(
              Image(Client("Br\x1b[2Jown", 2, "sw\x07im", "Lee", 45, 2021, 11, 5, 2.5F)).data()),
          176));
  // Passes the text through the table, the search and the edit form in one session. The seven
  // empty lines after "r 1" answer the seven prompts, and an empty answer keeps the present value,
  // hence "Client 1 is unchanged".
  const auto run = club("s\nf own\nr 1\n\n\n\n\n\n\n\nq\n", {"--import", "found"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The doubled backslashes stand for visible characters: the terminal shows a backslash, x, 1 and
  // b in place of the single ESC byte.
  const std::vector<std::string> row = {"1",  "Br\\x1b[2Jown", "2",  "sw\\x07im", "Lee",
                                        "45", "2021-11-05",    "2.5"};
  EXPECT_EQ(desk::TableRow(run.out, 1), row) << run.out;
  EXPECT_TRUE(has_lines_in_order(run.out, {"1 client found", "  Surname     Br\\x1b[2Jown",
                                           "Surname [Br\\x1b[2Jown]", "Client 1 is unchanged"}))
      << run.out;
  // Searches the whole output for a raw ESC or BEL, which also covers lines that the checks above
  // do not name.
  EXPECT_EQ(run.out.find_first_of("\x1b\x07"), std::string::npos) << run.out;
  EXPECT_NE(ReadFile(dir_.path() / "found").find("Br\x1b[2Jown"), std::string::npos);
}

// A menu line that is a control byte or not UTF-8 is echoed escaped, so that a stray ESC or CSI
// (0x9b) never reaches the terminal raw.
TEST_F(ClubTest, UnknownKeyIsEchoedEscaped) {
  // The five keys are an ESC sequence, a lone 0x9b, a UTF-8 lead byte with nothing after it, the
  // complete two-byte letter that starts with the same lead byte, and a plain z. Only the first
  // three are echoed escaped, so the pair with 0xc3 shows that validity decides and not the byte
  // value.
  const auto run = club("\x1b[2J\n\x9b\n\xc3\n\xc3\xa9\nz\nq\n", {"data"});
  EXPECT_TRUE(
      has_lines_in_order(run.out, {"Unknown key \\x1b[2J", "Unknown key \\x9b", "Unknown key \\xc3",
                                   "Unknown key \xc3\xa9", "Unknown key z"}))
      << run.out;
  EXPECT_EQ(run.out.find_first_of("\x1b\x9b"), std::string::npos) << run.out;
  EXPECT_EQ(run.exit_code, 0);
}

// A session whose output file must be refused. The link, when there is one, gives the file that
// the action would write a second name for the data file or the store.
struct RefusedOutput {
  std::string name;
  std::string data_file;
  std::string link;    // a link made before the session ("" for none)
  std::string target;  // what it points to
  bool hard = false;
  // Typed as one menu line. The file name follows from it: "3 x" writes x.bin, "2 Lee" writes
  // Lee_clients.bin, and t writes the data file's name with _total.txt added.
  std::string action;  // a query or report, with the rest of its line
  std::string message;
};

void PrintTo(const RefusedOutput& c, std::ostream* os) { *os << c.name; }

class RefusedOutputTest : public ClubTest, public ::testing::WithParamInterface<RefusedOutput> {};

// A report or result file that would overwrite the data file or the store, or cannot be made,
// is refused and the menu goes on.
TEST_P(RefusedOutputTest, IsRefusedAndTheMenuGoesOn) {
  const RefusedOutput& c = GetParam();
  // The first session creates the data file and the store with one client. It has to come before
  // the links, since a hard link can be made only to a file that exists, and the ASSERT stops the
  // test if this preparation fails.
  ASSERT_EQ(club(kAddBrown + "q\n", {c.data_file}).exit_code, 0);
  if (!c.link.empty()) {
    if (c.hard) {
      // Both paths need the scratch folder in front, because they are resolved against the working
      // directory of the test process and not that of club.
      std::filesystem::create_hard_link(dir_.path() / c.target, dir_.path() / c.link);
    } else {
      // The target stays a bare name, since a relative symbolic link is resolved from the folder
      // that holds the link.
      std::filesystem::create_symlink(c.target, dir_.path() / c.link);
    }
  }
  // Uses RegularFiles and not files(), so the store's size is compared as well. A refused action
  // followed by s must leave the same names and sizes as before.
  const auto before = RegularFiles(dir_.path());
  const auto run = club(c.action + "\ns\nq\n", {c.data_file});
  EXPECT_TRUE(has_lines_in_order(run.out, {c.message, "Choose an action"})) << run.out;
  EXPECT_EQ(desk::TableRow(run.out, 1), desk::CellsOf(1, kBrown)) << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(RegularFiles(dir_.path()), before);
}

// The rows reach a protected file by its own name, through symbolic links and through a hard link.
// A hard link has no target path to follow, so comparing names cannot reveal it; the two names
// merely share one file. In NameTooLong, 300 letters plus the 15 of "_by_surname.bin" make 315
// bytes, above the limit of 255.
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
        RefusedOutput{"NameTooLong", "desk", "", "", false, "1 " + std::string(300, 'n'),
                      "Cannot write " + std::string(300, 'n') +
                          "_by_surname.bin: the name is longer than 255 bytes"}),
    [](const auto& info) { return info.param.name; });

// The result files go to the working folder, which this user may not write; the data file and
// its store are in a folder of their own.
TEST_F(ClubTest, QueryInAnUnwritableFolderIsReported) {
  namespace fs = std::filesystem;
  fs::create_directory(dir_.path() / "sub");
  // Set explicitly because the process umask can take write permission away from a newly created
  // folder. The user that the session runs as must be able to create the data file and the store
  // in here.
  fs::permissions(dir_.path() / "sub", fs::perms::all);
  // Others may list and enter the working folder but not create files in it, so the result file
  // fails while sub/desk can still be reached.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  std::vector<std::string> argv = {CLUB_BINARY, "sub/desk"};
  // Root is not held back by permission bits, so the query would succeed. In that case club is
  // started through setpriv as user 65534, for whom only the permissions for others count; where
  // setpriv is not installed the test is skipped.
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "needs setpriv to drop root";
    }
    // Goes in front of the existing arguments, so setpriv becomes the program that is run and club
    // with its file name is the command it starts.
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  ChildOptions options;
  options.argv = argv;
  options.dir = dir_.path();
  options.input = kAddBrown + "2 Lee\ns\nq\n";
  const auto run = RunChild(options);
  EXPECT_TRUE(has_lines_in_order(
      run.out, {"Client 1 added", "Cannot write Lee_clients.bin: Permission denied"}))
      << run.out << run.err;
  EXPECT_EQ(desk::TableRow(run.out, 1), desk::CellsOf(1, kBrown)) << run.out;
  EXPECT_EQ(run.exit_code, 0);
  // Confirms that the data file was made in sub, and so that the refusal concerned only the result
  // file in the working folder.
  EXPECT_EQ(RegularFiles(dir_.path() / "sub").count("desk"), 1U);
}

// The library would end the process on a report file that it cannot open, so club checks first.
TEST_F(ClubTest, UnwritableReportIsRefusedAndTheMenuGoesOn) {
  // A directory under the report's name blocks the write whoever runs the test, root included, so
  // no change of user is needed here.
  std::filesystem::create_directory(dir_.path() / "data_total.txt");
  // The input has no q, so the session ends when the input does, still with status 0. The "No
  // clients yet" answer to s proves that the menu went on after the refusal.
  const auto run = club("t\ns\n", {"data"});
  EXPECT_TRUE(has_lines_in_order(
      run.out, {"Cannot write data_total.txt: it is not a regular file", "No clients yet"}))
      << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
