// End-to-end runs of gymbrel-dump on files that the library wrote.

#include <gtest/gtest.h>
#include <gymbrel/Gymbrel.h>

#include <chrono>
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

// Runs the dump program as a child process and compares its whole stdout, stderr and exit status
// with literal text. SetUp fills the work directory before each test, and the child runs in that
// directory, so the cases use relative names. A table of cases goes through one parameterised
// body, while the query result has its own test because a search must first produce its input. The
// two row constants are shared by the expectations, so a change of column layout starts with them.
const std::string kBrownRow =
    "|  1 |            Brown  |   2  |    swimming  |         Lee  |        45 |  5.11.2021 |"
    "   2.5  |\n";
const std::string kLongRow =
    "|  2 |       <21 bytes>  |  -3  |  <16 bytes>  |         Kim  |       -10 | -7.-3.-20 |"
    " -0.25  |\n";

// A directory with "two", a data file of two records that the registry wrote, "empty", a data
// file of no record, "cut", the two images and 100 more bytes, "short", 100 bytes, and "dir".
class DumpTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    Gymbrel two((dir() / "two").string());
    // The second arguments, 4 and 9, do not show up in the expected rows, which number the records
    // 1 and 2. Dates are passed as year, month, day, so 2021, 11, 5 prints as 5.11.2021.
    two.replace(Client("Brown", 2, "swimming", "Lee", 45, 2021, 11, 5, 2.5F), 4);
    two.replace(
        Client("Longer-than-fifteen-1", -3, "sixteen-letters!", "Kim", -10, -20, -3, -7, -0.25F),
        9);
    Gymbrel empty((dir() / "empty").string());
    empty.delete_client(1);
    const std::string images = ReadFile(dir() / "two");
    // Two images of 176 bytes. The registry is still alive here, so its writes must have reached
    // the file before replace returned. A fatal failure in SetUp keeps the test body from running
    // on wrong files.
    ASSERT_EQ(images.size(), 352U);
    WriteFile(dir() / "cut", images + std::string(100, 'x'));
    WriteFile(dir() / "short", std::string(100, '\0'));
    std::filesystem::create_directory(dir() / "dir");
  }

  ChildResult dump(const std::vector<std::string>& args) {
    auto result = RunProgram(DUMP_BINARY, args, dir(), "", std::chrono::seconds(60));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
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

void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

class DumpFilesTest : public DumpTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(DumpFilesTest, ShowsEveryReadableFile) {
  const DumpCase& c = GetParam();
  const auto run = dump(c.args);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.exit_code, c.status);
}

// Status 1 means that some file failed while the rest were still shown, 2 that the command line
// was refused. A missing file gets no name line on stdout, but a directory or a short file does.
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
  // The search prints to this process's stdout; the capture keeps that out of the test log and its
  // text is dropped.
  testing::internal::CaptureStdout();
  registry.find_by_coach_surname("Lee");
  testing::internal::GetCapturedStdout();

  const auto run = dump({"Lee_clients.bin"});
  EXPECT_EQ(run.out,
            "Lee_clients.bin\n" + kBrownRow +
                "|  2 |            Green  |   2  |        judo  |         Lee  |         1 |"
                "  2.1.2000 |     3  |\n");
  EXPECT_EQ(run.exit_code, 0);
}

}  // namespace
