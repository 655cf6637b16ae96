// End-to-end runs of gymbrel-dump on files that the library wrote.

#include <gtest/gtest.h>
#include <gymbrel/Gymbrel.h>
#include <ordered_data/version.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/records.h"
#include "support/work_dir.h"

namespace {

using namespace test_support;

// Checks the dump program from outside, as a child process: what it prints for good, damaged and
// unsuitable inputs, how it reads its options, and which exit status it returns. The fixture
// builds a small set of files before each test, and tests that need stranger input add their own
// to the same directory. Plain command lines are rows of DumpCase, run by one parameterised body
// that compares both streams in full. Tests that need a pipe, a shorter time limit or a failing
// stdout start the child themselves instead of through dump.
const std::string kBrownRow =
    "|  1 |            Brown  |   2  |    swimming  |         Lee  |        45 |  5.11.2021 |"
    "   2.5  |\n";
const std::string kLongRow =
    "|  2 |       <21 bytes>  |  -3  |  <16 bytes>  |         Kim  |       -10 | -7.-3.-20 |"
    " -0.25  |\n";

// A directory with "two", a data file of two records that the registry wrote, "empty", a data
// file of no record, "cut", the two images and 100 more bytes, "short", 100 bytes, "dir", and
// "-x", a copy of "two".
class DumpTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    Gymbrel two((dir() / "two").string());
    two.replace(Client("Brown", 2, "swimming", "Lee", 45, 2021, 11, 5, 2.5F), 4);
    // This client covers the awkward values: texts of 21 and 16 characters, which the table
    // replaces by byte counts, and negative numbers throughout, so year -20, month -3, day -7
    // prints as -7.-3.-20.
    two.replace(
        Client("Longer-than-fifteen-1", -3, "sixteen-letters!", "Kim", -10, -20, -3, -7, -0.25F),
        9);
    Gymbrel empty((dir() / "empty").string());
    empty.delete_client(1);
    const std::string images = ReadFile(dir() / "two");
    // The sizes in the expected messages rest on this: "cut" becomes 352 + 100 bytes, which is 2
    // whole images of 176 and 100 bytes over.
    ASSERT_EQ(images.size(), 352U);
    WriteFile(dir() / "cut", images + std::string(100, 'x'));
    WriteFile(dir() / "short", std::string(100, '\0'));
    std::filesystem::create_directory(dir() / "dir");
    // A real file whose name looks like an option: "-x" alone must be refused even though the file
    // exists, and must be shown once "--" has ended the options.
    std::filesystem::copy_file(dir() / "two", dir() / "-x");
  }

  ChildResult dump(const std::vector<std::string>& args, const std::string& input = "") {
    auto result = RunProgram(DUMP_BINARY, args, dir(), input, std::chrono::seconds(60));
    EXPECT_FALSE(result.timed_out);
    return result;
  }
};

struct DumpCase {
  std::string name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// googletest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the bytes of the struct.
void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter; TestWithParam would bring a second testing::Test
// base beside the one from the fixture.
class DumpFilesTest : public DumpTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(DumpFilesTest, ShowsEveryReadableFile) {
  const DumpCase& c = GetParam();
  const auto run = dump(c.args);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.exit_code, c.status);
}

// A hint follows a near miss in the same directory, as "tow" for "two", but not "sub/two", whose
// directory does not exist. The last argument turns each case's name into part of the test's name,
// so names must be unique within the suite and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Files, DumpFilesTest,
    ::testing::Values(
        DumpCase{"DataFile", {"two"}, "two\n" + kBrownRow + kLongRow, "", 0},
        DumpCase{"EmptyFileAndRepeats",
                 {"empty", "two", "empty", "two"},
                 "empty\ntwo\n" + kBrownRow + kLongRow + "empty\ntwo\n" + kBrownRow + kLongRow,
                 "",
                 0},
        DumpCase{"MissingFileBetweenOthers",
                 {"two", "missing", "empty"},
                 "two\n" + kBrownRow + kLongRow + "empty\n",
                 "gymbrel-dump: missing: cannot open: No such file or directory\n",
                 1},
        DumpCase{"MistypedNamesGetTheFileMeant",
                 {"tow", "emtpy", "sub/two"},
                 "",
                 "gymbrel-dump: tow: cannot open: No such file or directory\n"
                 "gymbrel-dump: did you mean two?\n"
                 "gymbrel-dump: emtpy: cannot open: No such file or directory\n"
                 "gymbrel-dump: did you mean empty?\n"
                 "gymbrel-dump: sub/two: cannot open: No such file or directory\n",
                 1},
        DumpCase{"CutFileShowsItsWholeImages",
                 {"cut", "empty"},
                 "cut\n" + kBrownRow + kLongRow + "empty\n",
                 "gymbrel-dump: cut: size is not a multiple of 176 bytes: 100 bytes after image "
                 "2\n",
                 1},
        DumpCase{"FileShorterThanAnImage",
                 {"short"},
                 "short\n",
                 "gymbrel-dump: short: size is not a multiple of 176 bytes: 100 bytes after image "
                 "0\n",
                 1},
        DumpCase{"Directory",
                 {"dir", "two"},
                 "dir\ntwo\n" + kBrownRow + kLongRow,
                 "gymbrel-dump: dir: cannot read: Is a directory\n",
                 1},
        DumpCase{"NoArguments",
                 {},
                 "",
                 "usage: gymbrel-dump [--format=table|csv|json] [--] FILE...\n",
                 2}),
    [](const auto& info) { return info.param.name; });

// A query's result file, written by the library in the current directory.
TEST_F(DumpTest, ReadsAQueryResultFile) {
  Gymbrel registry((dir() / "data").string());
  registry.replace(Client("Brown", 2, "swimming", "Lee", 45, 2021, 11, 5, 2.5F), 1);
  registry.replace(Client("Green", 2, "judo", "Lee", 1, 2000, 1, 2, 3.0F), 2);
  testing::internal::CaptureStdout();
  registry.find_by_coach_surname("Lee");
  testing::internal::GetCapturedStdout();

  // The library writes the result to this process's current directory and the child looks for it
  // in dir(), so both must be the same directory.
  const auto run = dump({"Lee_clients.bin"});
  EXPECT_EQ(run.out,
            "Lee_clients.bin\n" + kBrownRow +
                "|  2 |            Green  |   2  |        judo  |         Lee  |         1 |"
                "  2.1.2000 |     3  |\n");
  EXPECT_EQ(run.exit_code, 0);
}

// A csv field that begins with a double quote is quoted even with no comma in it: unquoted, a
// reader would take the quote as the start of a quoted field and the rest of the line with it.
TEST_F(DumpTest, CsvQuotesTextsThatBeginWithAQuote) {
  Gymbrel registry((dir() / "\"q").string());
  registry.replace(Client("\"Kim", 2, "\"judo\"", "Lee", 45, 2021, 11, 5, 2.5F), 1);
  const auto run = dump({"--format=csv", "\"q"});
  EXPECT_EQ(Lines(run.out).at(1),
            "\"\"\"q\",1,\"\"\"Kim\",4,2,\"\"\"judo\"\"\",6,Lee,3,45,5,11,2021,2.5\r");
  EXPECT_EQ(run.exit_code, 0);
}

// The NoArguments case above spells out the same line, so a change to the usage text has to be
// made in both places.
const std::string kUsage = "usage: gymbrel-dump [--format=table|csv|json] [--] FILE...\n";

// A refused command line leaves stdout empty even when it also names a readable file, as BadFormat
// does with "two". Options may follow file names, but after "--" even "--version" is a file name.
// ORDERED_DATA_VERSION must be a string literal, since it is joined to its neighbours at compile
// time.
INSTANTIATE_TEST_SUITE_P(
    Options, DumpFilesTest,
    ::testing::Values(
        DumpCase{"Version", {"--version"}, "gymbrel-dump " ORDERED_DATA_VERSION "\n", "", 0},
        DumpCase{"UnknownOption",
                 {"--x", "two"},
                 "",
                 "gymbrel-dump: unrecognized option '--x'\n" + kUsage,
                 2},
        DumpCase{
            "UnknownShortOption", {"-x"}, "", "gymbrel-dump: invalid option -- 'x'\n" + kUsage, 2},
        DumpCase{"BadFormat",
                 {"--format=xml", "two"},
                 "",
                 "gymbrel-dump: unknown format 'xml' (table, csv or json)\n" + kUsage,
                 2},
        DumpCase{"FormatWithoutValue",
                 {"two", "--format"},
                 "",
                 "gymbrel-dump: option '--format' requires an argument\n" + kUsage,
                 2},
        DumpCase{"OnlyOptions", {"--format=csv"}, "", kUsage, 2},
        DumpCase{"TableByNameAndOptionAfterFile",
                 {"two", "--format=table"},
                 "two\n" + kBrownRow + kLongRow,
                 "",
                 0},
        DumpCase{"DashesEndTheOptions",
                 {"--", "-x", "--version"},
                 "-x\n" + kBrownRow + kLongRow,
                 "gymbrel-dump: --version: cannot open: No such file or directory\n",
                 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(DumpTest, HelpGoesToStdout) {
  const auto run = dump({"--help"});
  // Only the first line is compared in full, so the option descriptions after it can be reworded.
  // Unlike the usage error, help leaves stderr empty and exits with 0.
  EXPECT_EQ(run.out.substr(0, kUsage.size()), kUsage);
  EXPECT_NE(run.out.find("--format=FORMAT"), std::string::npos);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
}

// Names and messages reach the terminal escaped, like the texts.
TEST_F(DumpTest, FileNamesAreEscaped) {
  // The bytes cover each case: ESC, a lone 0x9b and a newline are escaped, and so is c2 9b, which
  // is valid UTF-8 but encodes a control character. The last pair, c3 a9, is a printable letter
  // and passes unchanged.
  const std::string name = "a\x1b[2J\x9b\n\xc2\x9b\xc3\xa9";
  std::filesystem::copy_file(dir() / "two", dir() / name);
  const auto run = dump({name, "missing\x1b]0;x\x07"});
  EXPECT_EQ(run.out, "a\\x1b[2J\\x9b\\x0a\\xc2\\x9b\xc3\xa9\n" + kBrownRow + kLongRow);
  EXPECT_EQ(run.err,
            "gymbrel-dump: missing\\x1b]0;x\\x07: cannot open: No such file or directory\n");
  EXPECT_EQ(run.exit_code, 1);
}

// A FIFO without a writer, a socket and a device are named and skipped, never waited on; the
// files after them are still shown.
TEST_F(DumpTest, SpecialFilesAreSkipped) {
  ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0600), 0) << std::strerror(errno);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir() / "sock").string();
  // Strictly less, to leave room for the terminating NUL: copy writes none, and the
  // zero-initialised address supplies it.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);

  const auto run = RunProgram(DUMP_BINARY, {"fifo", "sock", "/dev/null", "two"}, dir(), "",
                              std::chrono::seconds(20));
  ::close(sock);
  // Opening a FIFO for reading normally blocks until a writer comes, so a hang would show here as
  // a timeout. The socket is closed first because a failed ASSERT returns from the test at once.
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, "two\n" + kBrownRow + kLongRow);
  EXPECT_EQ(run.err,
            "gymbrel-dump: fifo: a FIFO, skipped\n"
            "gymbrel-dump: sock: a socket, skipped\n"
            "gymbrel-dump: /dev/null: a character device, skipped\n");
  EXPECT_EQ(run.exit_code, 1);
}

// An SQLite database (a club store named by mistake) is named and skipped, not shown as rows of
// noise; under a store's name the message says how to see its clients.
TEST_F(DumpTest, SqliteDatabasesAreSkipped) {
  // The explicit length keeps the NUL that ends the 16-byte SQLite header. At 4096 bytes the file
  // is no multiple of 176 either, yet no size message is expected: the header decides first.
  std::string database("SQLite format 3\0", 16);
  database.resize(4096, '\x01');
  WriteFile(dir() / "members.db", database);
  WriteFile(dir() / "copy", database);
  const auto run = dump({"members.db", "copy", "two"});
  EXPECT_EQ(run.out, "two\n" + kBrownRow + kLongRow);
  EXPECT_EQ(run.err,
            "gymbrel-dump: members.db: an SQLite database, not record images, skipped (a club "
            "store: club --export=csv members shows its clients)\n"
            "gymbrel-dump: copy: an SQLite database, not record images, skipped\n");
  EXPECT_EQ(run.exit_code, 1);
}

TEST_F(DumpTest, DashReadsStandardInputFromAPipe) {
  // The single quotes keep a program path with spaces in one piece. A pipeline returns the status
  // of its last command, so exit_code is that of the dump.
  const auto run =
      RunProgram("/bin/sh", {"-c", std::string("cat two | '") + DUMP_BINARY + "' empty -"}, dir(),
                 "", std::chrono::seconds(60));
  EXPECT_EQ(run.out, "empty\n-\n" + kBrownRow + kLongRow);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_code, 0);
}

TEST_F(DumpTest, DashReadsStandardInputAsGiven) {
  // 352 + 3 bytes arrive on stdin, hence 3 bytes after image 2; the file after "-" is still shown.
  const auto run = dump({"-", "empty"}, ReadFile(dir() / "two") + "xyz");
  EXPECT_EQ(run.out, "-\n" + kBrownRow + kLongRow + "empty\n");
  EXPECT_EQ(run.err,
            "gymbrel-dump: -: size is not a multiple of 176 bytes: 3 bytes after image 2\n");
  EXPECT_EQ(run.exit_code, 1);
}

// An image that no writer of the layout can have made is shown, then named on stderr.
TEST_F(DumpTest, ImpossibleImagesAreReported) {
  std::string images = ReadFile(dir() / "two");
  std::string bad = images.substr(0, record_image::kSize);
  bad[record_image::kCoach + record_image::kStrInline + 3] = 'x';  // "Lee" has lost its NUL
  WriteFile(dir() / "bad", images + bad + std::string(record_image::kSize, '\xff'));
  const auto run = dump({"bad", "two"});
  // Image 3 is a copy of the first with one byte changed, and still prints "Lee" because its
  // length is intact. Image 4 is all 0xff: lengths read as 2^64 - 1, integers as -1 and the float
  // as a negative NaN. All three of its texts are bad, but only the first, the surname, is
  // reported.
  EXPECT_EQ(run.out, "bad\n" + kBrownRow + kLongRow +
                         "|  3 |            Brown  |   2  |    swimming  |         Lee  |"
                         "        45 |  5.11.2021 |   2.5  |\n"
                         "|  4 |<18446744073709551615 bytes>  |  -1  |"
                         "<18446744073709551615 bytes>  |<18446744073709551615 bytes>  |"
                         "        -1 | -1.-1.-1 |  -nan  |\n"
                         "two\n" +
                         kBrownRow + kLongRow);
  EXPECT_EQ(run.err,
            "gymbrel-dump: bad: image 3: coach: length 3 but no NUL after it\n"
            "gymbrel-dump: bad: image 4: surname: length 18446744073709551615 is more than any "
            "text\n");
  EXPECT_EQ(run.exit_code, 1);
}

TEST_F(DumpTest, FailedOutputIsReported) {
  ChildOptions options;
  options.argv = {DUMP_BINARY, "two"};
  options.dir = dir();
  // On Linux each write to /dev/full fails with "no space left", which stands in for a full disk.
  // The rows are lost, so only stderr and the status can be checked.
  options.stdout_to_dev_full = true;
  const auto run = RunChild(options);
  EXPECT_EQ(run.err, "gymbrel-dump: cannot write to standard output\n");
  EXPECT_EQ(run.exit_code, 1);
}

}  // namespace
