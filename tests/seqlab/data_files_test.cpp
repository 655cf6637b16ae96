// The number-file generators and their hand-over to the loading stage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "seqlab/funcs.h"
#include "test_support.h"

namespace seqlab_test {
namespace {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAreArray;
using ::testing::Ge;
using ::testing::Le;
using ::testing::SizeIs;

// Checks the two generators that fill an existing file with 100 random numbers and return the
// stream still open. One table row describes each generator, and three tests loop over the rows.
// The text stays pending in the stream, so a test must close it before reading the file by name.
// The remaining tests look at how the numbers are drawn: CreateData_2 follows the sequence of
// std::rand, while CreateData_1 must give new numbers at each call.
struct Generator {
  const char* name;
  std::fstream (*create)();
  const char* file;
  int high;  // values lie in -50 to high
};

const Generator kGenerators[] = {
    {"CreateData_1", CreateData_1, "1.txt", 50},
    {"CreateData_2", CreateData_2, "2.txt", 49},
};

// Captures standard error for the fixture's lifetime.
class DataFileTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    cerr_ = std::cerr.rdbuf(err_.rdbuf());
  }
  void TearDown() override {
    // The stream gets its old buffer back before err_ is destroyed; otherwise std::cerr would
    // write into a dead object.
    std::cerr.rdbuf(cerr_);
    WorkDirTest::TearDown();
  }
  std::string Err() const { return err_.str(); }

 private:
  std::ostringstream err_;
  std::streambuf* cerr_ = nullptr;
};

TEST_F(DataFileTest, WritesHundredValuesOverAnyEarlierText) {
  for (const Generator& g : kGenerators) {
    // 3000 bytes are far more than the new text, so anything not cut away would show as a tail.
    for (const std::string& earlier : {std::string(), std::string(3000, '5')}) {
      SCOPED_TRACE(std::string(g.name) + " over " + std::to_string(earlier.size()) + " bytes");
      WriteFile(g.file, earlier);
      std::fstream f = g.create();
      ASSERT_TRUE(f.is_open());
      EXPECT_TRUE(f.good());
      EXPECT_EQ(fs::file_size(g.file), 0u) << "the text must still be pending";
      const std::streamoff position = f.tellp();
      f.close();
      const std::string text = ReadFile(g.file);
      EXPECT_TRUE(IsNumberText(text)) << text;
      EXPECT_EQ(static_cast<std::streamoff>(text.size()), position);
      // The longest value is -50 with its separator, 4 bytes, and 100 of them make 400.
      EXPECT_LE(text.size(), 400u);
      EXPECT_THAT(ParseNumbers(text), AllOf(SizeIs(100), Each(AllOf(Ge(-50), Le(g.high)))));
    }
  }
  EXPECT_EQ(Err(), "");
}

TEST_F(DataFileTest, HandsOverAStreamTheLoadersReadFromItsStart) {
  for (const Generator& g : kGenerators) {
    SCOPED_TRACE(g.name);
    WriteFile(g.file, std::string(3000, '5'));
    std::fstream f = g.create();
    const auto loaded = LoadData_2<std::vector<int>>(f);
    EXPECT_THAT(loaded, SizeIs(100));
    f.close();
    EXPECT_EQ(ReadFile(g.file), NumberText(loaded));
  }
}

TEST_F(DataFileTest, NeverCreatesAMissingFile) {
  for (const Generator& g : kGenerators) {
    SCOPED_TRACE(g.name);
    std::fstream f = g.create();
    EXPECT_FALSE(f.is_open());
    EXPECT_TRUE(f.fail());
    EXPECT_FALSE(fs::exists(g.file));
  }
  EXPECT_EQ(Err(),
            "Error: unable to open file 1.txt\n"
            "Error: unable to open file 2.txt\n");
}

TEST_F(DataFileTest, CopyGenerateContinuesOneSequenceOfTheCGenerator) {
  std::srand(7);
  CreateData_2();  // missing file: the values are drawn all the same
  WriteFile("2.txt", "");
  // The call on the missing file used up draws 0 to 99, so this file gets 100 to 199 and the next
  // one 200 to 299.
  CreateData_2().close();
  const std::vector<int> second = ParseNumbers(ReadFile("2.txt"));
  CreateData_2().close();
  const std::vector<int> third = ParseNumbers(ReadFile("2.txt"));

  std::srand(7);
  std::vector<int> expected(300);
  std::generate(expected.begin(), expected.end(), [] { return std::rand() % 100 - 50; });
  EXPECT_THAT(second, ElementsAreArray(expected.begin() + 100, expected.begin() + 200));
  EXPECT_THAT(third, ElementsAreArray(expected.begin() + 200, expected.end()));
}

TEST_F(DataFileTest, FileStreamGeneratorIsSeededAfreshAndReachesBothEnds) {
  WriteFile("1.txt", "");
  std::vector<int> all;
  std::vector<int> previous;
  for (int call = 0; call < 40; ++call) {
    CreateData_1().close();
    const std::vector<int> values = ParseNumbers(ReadFile("1.txt"));
    EXPECT_NE(values, previous);
    all.insert(all.end(), values.begin(), values.end());
    previous = values;
  }
  // With 101 possible values and 4000 draws, missing one end has a chance of about e^-40.
  EXPECT_EQ(*std::min_element(all.begin(), all.end()), -50);
  EXPECT_EQ(*std::max_element(all.begin(), all.end()), 50);
}

TEST(RandomNumber, StaysWithinMinusFiftyToFortyNine) {
  std::srand(1);
  std::vector<int> draws(20000);
  // The fixed seed makes the 20000 draws repeat from run to run with the same C library, so
  // reaching both ends is not a matter of luck.
  std::generate(draws.begin(), draws.end(), RandomNumber);
  EXPECT_EQ(*std::min_element(draws.begin(), draws.end()), -50);
  EXPECT_EQ(*std::max_element(draws.begin(), draws.end()), 49);
}

}  // namespace
}  // namespace seqlab_test
