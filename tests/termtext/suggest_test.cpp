#include <gtest/gtest.h>
#include <termtext/Suggest.h>

#include <optional>
#include <string>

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

}  // namespace
