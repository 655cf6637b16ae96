// The load, modify and output stages, called directly for each container kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "seqlab/funcs.h"
#include "test_support.h"

namespace seqlab_test {
namespace {

using ::testing::ElementsAreArray;

using Kinds = ::testing::Types<std::vector<int>, std::list<int>, std::deque<int>>;

// Expected console text, each with its line end, because the tests compare captured output as one
// string instead of splitting it into lines.
const std::string kLoadPrompt =
    "press f to load data with file streams, i - to do it with stream iterators\n";
const std::string kModifyPrompt =
    "press 1 to modify data with template function (you will get sum and average at the end of "
    "container), press 2 to do it using iterators, press 3 to do it with for_each() or press 4 - "
    "with transform\n";
const std::string kNotModified = "modifying function wasn't chosen, so won't be any modifying\n";
const std::string kHalfIsZero = "half of the largest element is 0, so won't be any modifying\n";
const std::string kOutputPrompt =
    "press f to output result with file streams, i - to do it with stream iterators, otherwise "
    "result won't be outputted.\n";
const std::string kNotOutput = "Result hasn't been outputted.\n";

// `head` followed by zeros up to 100 values.
std::vector<int> PaddedTo100(std::vector<int> head) {
  // New places are filled with 0, so 5 given values are followed by 95 zeros. A longer list would
  // be cut to 100.
  head.resize(100);
  return head;
}

// Both ends are included: Iota(-20, 19) gives 40 values. The result is empty when `first` is
// greater than `last`.
std::vector<int> Iota(int first, int last) {
  std::vector<int> values;
  for (int i = first; i <= last; ++i) {
    values.push_back(i);
  }
  return values;
}

// Opens an existing file the way the data stream is opened.
std::fstream OpenData(const char* name) { return std::fstream(name, std::ios::in | std::ios::out); }

// ---------------------------------------------------------------------------------------------
// Loading stage.

template <typename C>
class LoadTest : public WorkDirTest {};
// Runs each LoadTest case once per container kind, with TypeParam as the container.
TYPED_TEST_SUITE(LoadTest, Kinds);

TYPED_TEST(LoadTest, ReadsCraftedFiles) {
  struct Row {
    const char* name;
    std::string text;
    // 100 values in every row: numbers past the hundredth are left out, and places that no number
    // fills are 0.
    std::vector<int> fixed_count;  // LoadData_1
    // As many values as could be read before the first failed extraction.
    std::vector<int> iterators;    // LoadData_2
  };
  // In "letter sixth" the read of `x` fails, so 7 and 8 are never reached: one loader gives 1 to 5
  // and 95 zeros, the other just 1 to 5. "any blanks" shows that line ends, tabs and a leading
  // plus sign are accepted.
  const Row rows[] = {
      {"103 numbers", NumberText(Iota(1, 103)), Iota(1, 100), Iota(1, 103)},
      {"40 numbers", NumberText(Iota(-20, 19)), PaddedTo100(Iota(-20, 19)), Iota(-20, 19)},
      {"letter sixth", "1 2 3 4 5 x 7 8 ", PaddedTo100({1, 2, 3, 4, 5}), {1, 2, 3, 4, 5}},
      {"any blanks", "  -3\n\t4   +5\n", PaddedTo100({-3, 4, 5}), {-3, 4, 5}},
      {"empty", "", PaddedTo100({}), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile("1.txt", row.text);
    std::fstream f1 = OpenData("1.txt");
    EXPECT_THAT(LoadData_1<TypeParam>(f1), ElementsAreArray(row.fixed_count));
    // A second stream, because the first may be at its end or failed by now, which would hide what
    // LoadData_2 does with the same file.
    std::fstream f2 = OpenData("1.txt");
    EXPECT_THAT(LoadData_2<TypeParam>(f2), ElementsAreArray(row.iterators));
    // Stream iterators stop only when an extraction fails, so the fail state is set even after a
    // file with nothing but numbers.
    EXPECT_TRUE(f2.fail());
  }
}

TYPED_TEST(LoadTest, FixedCountStopsRightAfterTheHundredthNumber) {
  WriteFile("1.txt", NumberText(Iota(1, 101)));
  std::fstream f = OpenData("1.txt");
  EXPECT_EQ(LoadData_1<TypeParam>(f).size(), 100u);
  EXPECT_TRUE(f.good());
  // The text of 1 to 100 takes 9 * 2 + 90 * 3 + 4 = 292 characters. Less the last space, that is
  // 291, the position right after "100". An attempt at a further number would have moved beyond
  // it.
  EXPECT_EQ(f.tellg(), static_cast<std::streamoff>(NumberText(Iota(1, 100)).size() - 1));
}

TYPED_TEST(LoadTest, FailedStreamGivesZerosOrNothing) {
  // Opening for both reading and writing without truncation does not create a file, so this stream
  // starts in the failed state.
  std::fstream f = OpenData("missing.txt");
  ASSERT_FALSE(f.is_open());
  EXPECT_THAT(LoadData_1<TypeParam>(f), ElementsAreArray(PaddedTo100({})));
  EXPECT_TRUE(LoadData_2<TypeParam>(f).empty());
  EXPECT_FALSE(fs::exists("missing.txt"));
}

TYPED_TEST(LoadTest, ReadsTextStillPendingInTheStream) {
  WriteFile("1.txt", "");
  std::fstream f = OpenData("1.txt");
  // The position is now behind the text and nothing is flushed or rewound here. The three numbers
  // can be found only if the loader itself goes back to the start.
  f << "7 -8 9 ";
  EXPECT_THAT(LoadData_2<TypeParam>(f), ElementsAreArray({7, -8, 9}));
}

template <typename C>
class MenuOneTest : public ConsoleTest {};
TYPED_TEST_SUITE(MenuOneTest, Kinds);

TYPED_TEST(MenuOneTest, LoadsByKey) {
  struct Row {
    std::string input;
    std::optional<std::vector<int>> loaded;  // nullopt: nothing loaded, stream untouched
    // What the menu leaves in the input. The key is one character after skipped blanks, so " \n
    // fi 3" gives `f` and leaves "i 3".
    std::string rest;
  };
  const Row rows[] = {
      {"f", PaddedTo100({7, -8, 9}), ""},
      {"i\n", std::vector<int>{7, -8, 9}, "\n"},
      {" \n  fi 3", PaddedTo100({7, -8, 9}), "i 3"},
      {"F", std::nullopt, ""},
      {"I i", std::nullopt, " i"},
      {"x", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("input \"" + row.input + "\"");
    WriteFile("2.txt", "");
    std::fstream outf = OpenData("2.txt");
    outf << "7 -8 9 ";  // pending, as the generators hand it over
    // The fixture's base depends on the template parameter, so its members are found only through
    // `this->`.
    this->Input(row.input);
    const TypeParam x = menu1<TypeParam>(outf);
    if (row.loaded) {
      EXPECT_THAT(x, ElementsAreArray(*row.loaded));
    } else {
      EXPECT_TRUE(x.empty());
      // The 7 pending characters are still in the stream's buffer while `outf` is open.
      // Repositioning would flush them and make the size 7.
      EXPECT_EQ(fs::file_size("2.txt"), 0u) << "the stream was repositioned";
    }
    EXPECT_EQ(this->RestOfInput(), row.rest);
  }
  // The output of all rows adds up, so the count here must match the number of rows above. The
  // prompt is expected even where the key loads nothing.
  EXPECT_EQ(this->Out(), [] {
    std::string all;
    for (int i = 0; i < 7; ++i) all += kLoadPrompt;
    return all;
  }());
}

TYPED_TEST(MenuOneTest, DoesNotActOnAFailedInput) {
  WriteFile("2.txt", "1 2 3 ");
  std::fstream outf = OpenData("2.txt");
  this->Input("f");
  // The text holds a valid key, but extraction from a failed stream reads nothing. The file has
  // numbers, so an empty result shows that no load took place.
  std::cin.setstate(std::ios::failbit);
  EXPECT_TRUE(menu1<TypeParam>(outf).empty());
  EXPECT_EQ(this->Out(), kLoadPrompt);
}

// ---------------------------------------------------------------------------------------------
// Modification stage.

// Applies technique 1 to 4 to `c`.
template <typename C>
void Modify(int technique, C& c) {
  // Technique 2 takes a pair of iterators, the others the container. Any number other than 1 to 3
  // runs modify4.
  switch (technique) {
  case 1:
    modify1(c);
    break;
  case 2:
    modify2(c.begin(), c.end());
    break;
  case 3:
    modify3(c);
    break;
  default:
    modify4(c);
    break;
  }
}

template <typename C>
class ModifyTest : public ::testing::Test {};
TYPED_TEST_SUITE(ModifyTest, Kinds);

struct ModifyRow {
  const char* name;
  std::vector<int> in;
  std::vector<int> divided;  // techniques 2 to 4
  // The divided values followed by 0, 0, the sum of their absolute values and that sum divided by
  // their count. There is no such tail when the divisor is 0 or the container is empty.
  std::vector<int> loop;     // technique 1
};

// The divisor is half the largest signed value, and divisions drop the fraction. For 3, -7, 2, 5
// it is 5 / 2 = 2, giving 1, -3, 1, 2. The absolute values add up to 7, and 7 / 4 = 1. In "INT_MIN
// by -1" the quotient does not fit an int and becomes INT_MAX. The sum, 2147483649, is also capped
// at INT_MAX, while the average comes from the uncapped sum: 2147483649 / 2 = 1073741824.
const ModifyRow kModifyRows[] = {
    {"worked example", {3, -7, 2, 5}, {1, -3, 1, 2}, {1, -3, 1, 2, 0, 0, 7, 1}},
    {"mixed signs", {6, -5, 4, -3}, {2, -1, 1, -1}, {2, -1, 1, -1, 0, 0, 5, 1}},
    {"all negative", {-10, -4, -6}, {5, 2, 3}, {5, 2, 3, 0, 0, 10, 3}},
    {"single element", {9}, {2}, {2, 0, 0, 2, 2}},
    {"divisor 1", {3, -8, 1}, {3, -8, 1}, {3, -8, 1, 0, 0, 12, 4}},
    {"divisor 0, largest 1", {1, -5, 0}, {1, -5, 0}, {1, -5, 0}},
    {"divisor 0, largest 0", {0, 0}, {0, 0}, {0, 0}},
    {"divisor 0, largest -1", {-1, -7}, {-1, -7}, {-1, -7}},
    {"INT_MIN by -1", {INT_MIN, -2}, {INT_MAX, 2}, {INT_MAX, 2, 0, 0, INT_MAX, 1073741824}},
    {"INT_MIN by 1", {INT_MIN, 3}, {INT_MIN, 3}, {INT_MIN, 3, 0, 0, INT_MAX, 1073741825}},
    {"extremes", {INT_MAX, INT_MIN}, {2, -2}, {2, -2, 0, 0, 4, 2}},
    {"empty", {}, {}, {}},
};

TYPED_TEST(ModifyTest, EachTechniqueDividesByHalfTheLargest) {
  for (const ModifyRow& row : kModifyRows) {
    for (int technique = 1; technique <= 4; ++technique) {
      SCOPED_TRACE(std::string(row.name) + ", technique " + std::to_string(technique));
      // A fresh container for each technique, since they change it in place.
      TypeParam c(row.in.begin(), row.in.end());
      Modify(technique, c);
      EXPECT_THAT(c, ElementsAreArray(technique == 1 ? row.loop : row.divided));
    }
  }
}

TYPED_TEST(ModifyTest, OnlyTheLoopGrowsTheContainer) {
  for (int technique = 1; technique <= 4; ++technique) {
    // Round brackets make 100 elements of value 40; braces would make the two elements 100 and 40.
    // Technique 1 then adds its four tail values, giving 104.
    TypeParam c(100, 40);
    Modify(technique, c);
    EXPECT_EQ(c.size(), technique == 1 ? 104u : 100u) << "technique " << technique;
  }
}

TYPED_TEST(ModifyTest, IteratorTechniqueChangesOnlyItsRange) {
  TypeParam c{100, 8, -6, 5};
  // The largest value in the range is 8, so the divisor is 4 and 8, -6, 5 become 2, -1, 1. If the
  // 100 outside the range counted, the divisor would be 50 and all three would become 0.
  modify2(std::next(c.begin()), c.end());
  EXPECT_THAT(c, ElementsAreArray({100, 2, -1, 1}));
}

template <typename C>
class MenuTwoTest : public ConsoleTest {};
TYPED_TEST_SUITE(MenuTwoTest, Kinds);

TYPED_TEST(MenuTwoTest, AppliesTheChosenTechnique) {
  // The largest value of `same` is 6, so the divisor is 3.
  const std::vector<int> divided{2, -1, 1, -1};
  const std::vector<int> looped{2, -1, 1, -1, 0, 0, 5, 1};
  const std::vector<int> same{6, -5, 4, -3};
  struct Row {
    std::string input;
    std::vector<int> after;
    std::string notice;
    std::string rest;
  };
  // The choice is read as an int, not as a character. "99999999999" does not fit, so the read
  // fails after using up the digits, while "x 1" fails at once and leaves its text in place. Both
  // count as no choice.
  const Row rows[] = {
      {"1", looped, "", ""},
      {"2\n", divided, "", "\n"},
      {" 3x", divided, "", "x"},
      {"4 f", divided, "", " f"},
      {"0", same, kNotModified, ""},
      {"5", same, kNotModified, ""},
      {"-1", same, kNotModified, ""},
      {"99999999999", same, kNotModified, ""},
      {"x 1", same, kNotModified, "x 1"},
      {"", same, kNotModified, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("input \"" + row.input + "\"");
    this->Input(row.input);
    // Captured output grows from row to row, so only the part added by this call is compared.
    const std::string before = this->Out();
    TypeParam x(same.begin(), same.end());
    menu2(x);
    EXPECT_THAT(x, ElementsAreArray(row.after));
    EXPECT_EQ(this->Out().substr(before.size()), kModifyPrompt + row.notice);
    EXPECT_EQ(this->RestOfInput(), row.rest);
  }
}

TYPED_TEST(MenuTwoTest, SaysSoWhenTheDivisorIsZero) {
  for (const char* input : {"1", "2", "3", "4"}) {
    SCOPED_TRACE(input);
    this->Input(input);
    const std::string before = this->Out();
    // The largest signed value is 1, and 1 / 2 is 0. Going by absolute value would give 40 / 2 =
    // 20 and change the container.
    TypeParam x{1, -40, 0};
    menu2(x);
    EXPECT_THAT(x, ElementsAreArray({1, -40, 0}));
    EXPECT_EQ(this->Out().substr(before.size()), kModifyPrompt + kHalfIsZero);
  }
}

TYPED_TEST(MenuTwoTest, DoesNotActOnAFailedInput) {
  this->Input("2");
  // With a working stream this key would divide the values, so unchanged values and the notice
  // show that the failed read was noticed.
  std::cin.setstate(std::ios::failbit);
  TypeParam x{6, -5, 4, -3};
  menu2(x);
  EXPECT_THAT(x, ElementsAreArray({6, -5, 4, -3}));
  EXPECT_EQ(this->Out(), kModifyPrompt + kNotModified);
}

// An empty container has no largest element, so every choice must cope without one. Which notice
// is printed is not checked here.
TYPED_TEST(MenuTwoTest, LeavesAnEmptyContainerAlone) {
  for (const char* input : {"1", "2", "3", "4", "7"}) {
    this->Input(input);
    TypeParam x;
    menu2(x);
    EXPECT_TRUE(x.empty()) << input;
  }
}

// ---------------------------------------------------------------------------------------------
// Output stage.

template <typename C>
class WriterTest : public WorkDirTest {};
TYPED_TEST_SUITE(WriterTest, Kinds);

// Calls writer 1 ("3.txt") or 2 ("4.txt").
template <typename C>
std::fstream Write(int writer, const C& c) {
  // The stream comes back still open, so the caller decides when to close it.
  return writer == 1 ? outputResult_1(c) : outputResult_2(c);
}

TYPED_TEST(WriterTest, WritesTheNumberTextOnClose) {
  const TypeParam c{2, -1, 1, -1};
  for (int writer = 1; writer <= 2; ++writer) {
    SCOPED_TRACE("writer " + std::to_string(writer));
    const char* name = writer == 1 ? "3.txt" : "4.txt";
    const char* other = writer == 1 ? "4.txt" : "3.txt";
    // The file must exist beforehand, because the writers do not create one. The other file gets
    // different text to show that it is left untouched.
    WriteFile(name, "");
    WriteFile(other, "5 ");
    std::fstream f = Write(writer, c);
    ASSERT_TRUE(f.is_open());
    EXPECT_EQ(ReadFile(name), "") << "a writer must not flush";
    f.close();
    // Closing writes out the buffered text and sets the fail state if that goes wrong, so this
    // covers the actual write.
    EXPECT_FALSE(f.fail());
    EXPECT_EQ(ReadFile(name), "2 -1 1 -1 ");
    EXPECT_EQ(ReadFile(other), "5 ");
  }
}

TYPED_TEST(WriterTest, ReplacesALongerTextAndKeepsLongOnes) {
  // 104 times "-17 " is 416 characters. Without truncation, 4584 of the 5000 nines would remain
  // behind them.
  TypeParam c(104, -17);
  for (int writer = 1; writer <= 2; ++writer) {
    const char* name = writer == 1 ? "3.txt" : "4.txt";
    WriteFile(name, std::string(5000, '9'));
    Write(writer, c).close();
    EXPECT_EQ(ReadFile(name), NumberText(c)) << name;
  }
}

TYPED_TEST(WriterTest, NeverCreatesAMissingFile) {
  const TypeParam c{1, 2};
  for (int writer = 1; writer <= 2; ++writer) {
    EXPECT_FALSE(Write(writer, c).is_open());
  }
  EXPECT_FALSE(fs::exists("3.txt"));
  EXPECT_FALSE(fs::exists("4.txt"));
}

template <typename C>
class MenuThreeTest : public ConsoleTest {};
TYPED_TEST_SUITE(MenuThreeTest, Kinds);

TYPED_TEST(MenuThreeTest, WritesByKeyAndReportsFailures) {
  // kOld leaves both files with the old text, and kLong makes the prepared one longer than the
  // result. kMissing removes it. kDevFull lets it open but fails the write, and kImmutable makes
  // opening it for writing fail.
  enum class Setup { kOld, kLong, kMissing, kDevFull, kImmutable };
  struct Row {
    std::string input;
    const char* file;  // the file that the row prepares
    Setup setup;
    std::string out;  // after the prompt
    std::string err;
    // For kDevFull rows the entry of the prepared file is not compared, since reading /dev/full
    // yields endless zero bytes.
    std::optional<std::string> three, four;  // file contents afterwards; nullopt: absent
    std::string rest;
  };
  const std::string text = "2 -1 1 -1 ";
  const std::string old = "8 ";
  const Row rows[] = {
      {"f", "3.txt", Setup::kOld, "Done\n", "", text, old, ""},
      {"i", "4.txt", Setup::kOld, "Done\n", "", old, text, ""},
      {" ix", "4.txt", Setup::kLong, "Done\n", "", old, text, "x"},
      {"f\n", "3.txt", Setup::kLong, "Done\n", "", text, old, "\n"},
      {"F", "3.txt", Setup::kOld, kNotOutput, "", old, old, ""},
      {"I", "4.txt", Setup::kOld, kNotOutput, "", old, old, ""},
      {"x f", "3.txt", Setup::kOld, kNotOutput, "", old, old, " f"},
      {"", "3.txt", Setup::kOld, kNotOutput, "", old, old, ""},
      {"f", "3.txt", Setup::kMissing, "", "Error: unable to open file 3.txt\n", std::nullopt, old,
       ""},
      {"i", "4.txt", Setup::kMissing, "", "Error: unable to open file 4.txt\n", old, std::nullopt,
       ""},
      {"f", "3.txt", Setup::kDevFull, "", "Error: unable to write file 3.txt\n", "", old, ""},
      {"i", "4.txt", Setup::kDevFull, "", "Error: unable to write file 4.txt\n", old, "", ""},
      {"f", "3.txt", Setup::kImmutable, "", "Error: unable to open file 3.txt\n", old, old, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("input \"" + row.input + "\", prepared " + row.file);
    WriteFile("3.txt", old);
    WriteFile("4.txt", old);
    // Declared outside the switch so that the guard is still in force when menu3 runs.
    std::optional<ImmutableFile> immutable;
    switch (row.setup) {
    case Setup::kOld:
      break;
    case Setup::kLong:
      WriteFile(row.file, std::string(3000, '7'));
      break;
    case Setup::kMissing:
      fs::remove(row.file);
      break;
    case Setup::kDevFull:
      // A symlink cannot be created over an existing name, so the regular file goes first.
      fs::remove(row.file);
      fs::create_symlink("/dev/full", row.file);
      break;
    case Setup::kImmutable:
      immutable.emplace(row.file);
      if (!immutable->ok()) {
        continue;  // no immutable attribute here
      }
      break;
    }
    this->Input(row.input);
    const std::string out_before = this->Out();
    const std::string err_before = this->Err();
    const TypeParam x{2, -1, 1, -1};
    TypeParam copy = x;
    menu3(copy);
    EXPECT_EQ(copy, x);
    EXPECT_EQ(this->Out().substr(out_before.size()), kOutputPrompt + row.out);
    EXPECT_EQ(this->Err().substr(err_before.size()), row.err);
    EXPECT_EQ(this->RestOfInput(), row.rest);
    // The attribute must be cleared before the cleanup below, since an immutable file cannot be
    // removed.
    immutable.reset();
    const std::pair<const char*, std::optional<std::string>> files[] = {{"3.txt", row.three},
                                                                        {"4.txt", row.four}};
    for (const auto& [name, expected] : files) {
      // Making a std::string compares the characters; two `const char*` would compare addresses.
      if (row.setup == Setup::kDevFull && name == std::string(row.file)) {
        EXPECT_TRUE(fs::is_symlink(name));
      } else if (expected) {
        EXPECT_EQ(ReadFile(name), *expected) << name;
      } else {
        EXPECT_FALSE(fs::exists(name)) << name;
      }
      // Removes the link itself, not /dev/full, and does nothing for a name that is absent. The
      // next row then starts with regular files.
      fs::remove(name);
    }
  }
}

TYPED_TEST(MenuThreeTest, DoesNotActOnAFailedInput) {
  // The old text would be replaced if the key were acted on.
  WriteFile("3.txt", "8 ");
  this->Input("f");
  std::cin.setstate(std::ios::failbit);
  TypeParam x{1};
  menu3(x);
  EXPECT_EQ(this->Out(), kOutputPrompt + kNotOutput);
  EXPECT_EQ(ReadFile("3.txt"), "8 ");
}

}  // namespace
}  // namespace seqlab_test
