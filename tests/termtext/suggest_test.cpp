#include <gtest/gtest.h>
#include <termtext/Suggest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/work_dir.h"

namespace {

const option kOptions[] = {
    {"export", required_argument, nullptr, 'e'}, {"import", no_argument, nullptr, 'i'},
    {"read-only", no_argument, nullptr, 'r'},    {"store", required_argument, nullptr, 's'},
    {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};

TEST(ClosestOption, NamesTheOptionAFewEditsAway) {
  const struct {
    const char* word;
    std::optional<std::string> expected;
  } cases[] = {
      {"--exprot=csv", "--export"},   // two neighbours swapped
      {"--exports", "--export"},      // a letter added
      {"--readonly", "--read-only"},  // a letter dropped
      {"--stroe=x", "--store"},      {"--hlep", "--help"},
      {"--imprt", "--import"},       {"--xyz", std::nullopt},  // nothing close
      {"--hx", std::nullopt},      // one edit, but a third of "help" is less
      {"--export", std::nullopt},  // an option itself: getopt said what else is wrong
      {"--re", std::nullopt},      // the start of one
      {"-x", std::nullopt},        // no long option
      {"--", std::nullopt},          {"file", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(termtext::closest_option(c.word, kOptions), c.expected);
  }
}

TEST(ClosestName, NamesTheNameAFewEditsAwayUnlessTheWordIsOne) {
  const std::vector<std::string> names = {"members", "team1", "team2", "Łukasz"};
  const struct {
    const char* word;
    std::optional<std::string> expected;
  } cases[] = {
      {"membrs", "members"}, {"memebrs", "members"}, {"team3", "team1"},  // the first of two
      {"tema1", "team1"},    {"Łukas", "Łukasz"},    {"members", std::nullopt},
      {"xyz", std::nullopt}, {"", std::nullopt},     {"tm", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(termtext::closest_name(c.word, names), c.expected);
  }
  EXPECT_EQ(termtext::closest_name("x", {}), std::nullopt);
}

// The folder of a path is read for the name; the path's folder part is kept, and a suffix picks
// and leaves out the files it ends them.
TEST(ClosestFile, NamesAFileOfThePathsFolder) {
  const test_support::ScratchDir dir;
  for (const char* name : {"members", "members.db", "team1.db", "notes.txt"}) {
    test_support::WriteFile(dir.path() / name, "");
  }
  const std::string folder = dir.path().string() + "/";
  EXPECT_EQ(termtext::closest_file(folder + "membrs"), folder + "members");
  EXPECT_EQ(termtext::closest_file(folder + "tema1", ".db"), folder + "team1");
  EXPECT_EQ(termtext::closest_file(folder + "notes.tx", ".db"), std::nullopt);
  EXPECT_EQ(termtext::closest_file(folder + "members"), std::nullopt);  // it is there
  EXPECT_EQ(termtext::closest_file(folder + "missing/membrs"), std::nullopt);
  EXPECT_EQ(termtext::closest_file(folder), std::nullopt);
}

}  // namespace
