// An add at the edges: no id left, and a store that cannot commit. Neither may leave the data
// file or the store different from what club reports.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <climits>
#include <filesystem>
#include <string>

#include "desk/sqlite/SqliteStore.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/records.h"

namespace {

using namespace test_support;
namespace fs = std::filesystem;

// The answers of one add, one a line.
std::string add(const std::string& surname) {
  return "a\n" + surname + "\n2\nswimming\nLee\n45\n2021-11-05\n2.5\n";
}

class AddLimitsTest : public ::testing::Test {
 protected:
  ChildResult club(const std::string& input, rlim_t file_size_limit = RLIM_INFINITY) {
    ChildOptions options;
    options.argv = {CLUB_BINARY, "desk"};
    options.dir = dir_.path();
    options.input = input;
    if (file_size_limit != RLIM_INFINITY) {
      options.limits.emplace_back(RLIMIT_FSIZE, file_size_limit);
    }
    return RunChild(options);
  }
  fs::path path(const std::string& name) const { return dir_.path() / name; }

  ScratchDir dir_;
};

// The largest int is never handed out: the id after it would not fit, and the store would then
// hold a client at its own next id.
TEST_F(AddLimitsTest, NoIdLeftRefusesTheAddBeforeAnythingIsWritten) {
  ClientMap one{{7, Many(1).at(0)}};
  club::SqliteStore::create(path("desk.db").string(), club::Contents{one, {"desk", 0, INT_MAX}});
  ASSERT_EQ(club("q\n").exit_code, 0);  // writes the data file from the store
  const Bytes data = ReadBytes(path("desk"));

  const auto run = club(add("Brown") + "q\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("Refused: no id is left for a new client"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("added"), std::string::npos) << run.out;
  EXPECT_EQ(ReadBytes(path("desk")), data);

  // The store is still whole: the next start restores the one client.
  const auto again = club("q\n");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("Restored 1 client from desk.db"), std::string::npos) << again.out;
}

// The store commits before the data file is appended to, so an add that the store could not
// take leaves the data file as it was, not only after the next start.
TEST_F(AddLimitsTest, FailedCommitLeavesTheDataFileAsItWas) {
  ASSERT_EQ(club(add("Brown") + "q\n").exit_code, 0);
  const Bytes data = ReadBytes(path("desk"));
  ASSERT_EQ(data.size(), 176U);

  // Three texts near the largest that a store takes do not fit in the log under 32 KiB, which
  // the log's index (-shm) fills.
  const std::string wide(4000, 'z');
  const auto run =
      club("a\n" + wide + "\n2\n" + wide + "\n" + wide + "\n45\n2021-11-05\n2.5\nq\n", 32768);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("; client 2 was not added"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("Client 2 added"), std::string::npos) << run.out;
  EXPECT_EQ(ReadBytes(path("desk")), data);

  const auto again = club("s\nq\n");
  EXPECT_NE(again.out.find("Restored 1 client from desk.db"), std::string::npos) << again.out;
  EXPECT_EQ(ReadBytes(path("desk")), data);
}

}  // namespace
