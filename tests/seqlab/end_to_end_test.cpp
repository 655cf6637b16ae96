// The built seqlab, run in a fresh folder with scripted standard input. The numbers are random,
// so the checks relate the printed lines and the files to each other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "seqlab_run.h"
#include "test_support.h"

namespace seqlab_test {
namespace {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::Ge;
using ::testing::Le;
using ::testing::SizeIs;

// Returns the values of the modification technique 1 to 4, computed independently.
std::vector<int> Modified(std::vector<int> values, int technique) {
  // Halving is integer division, so a largest value of 49 gives m = 24, and the division below
  // cuts towards zero: -50 becomes -2 and 23 becomes 0. A largest value of -1, 0 or 1 would make m
  // zero, so callers must not pass such values.
  const int m = *std::max_element(values.begin(), values.end()) / 2;
  long long sum = 0;
  for (int& value : values) {
    value /= m;
    sum += std::abs(value);
  }
  if (technique == 1) {
    // The count is taken before the insert, so the mean is over 100 values, not 104. A sum of 103
    // gives the tail 0 0 103 1. Techniques 2 to 4 add no tail and must all give the same numbers.
    const long long n = static_cast<long long>(values.size());
    values.insert(values.end(), {0, 0, static_cast<int>(sum), static_cast<int>(sum / n)});
  }
  return values;
}

// The largest value a number file may hold.
int HighestValue(const std::string& name) { return name == "1.txt" ? 50 : 49; }

// Expects `name` in `dir` to hold exactly 100 numbers of its generator's range.
void ExpectNumberFile(const fs::path& dir, const std::string& name) {
  const std::string text = ReadFile(dir / name);
  EXPECT_TRUE(IsNumberText(text)) << name << ": " << text;
  EXPECT_THAT(ParseNumbers(text), AllOf(SizeIs(100), Each(AllOf(Ge(-50), Le(HighestValue(name))))))
      << name;
}

// Gives each test a scratch folder of its own and runs seqlab in it. The number and result files
// must be there before the program starts, as it reports missing ones and does not create them, so
// setup makes them empty; a file that a run did not touch can then be told by being empty still.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeEmptyFiles(dir_.path()); }

  ChildResult Run(const std::string& input, bool stdout_to_dev_full = false) {
    ChildOptions options;
    options.argv = {SeqlabPath()};
    options.dir = dir_.path();
    options.input = input;
    options.stdout_to_dev_full = stdout_to_dev_full;
    ChildResult result = RunChild(options);
    EXPECT_FALSE(result.timed_out) << "seqlab hung on input \"" << input << "\"";
    return result;
  }
  // An empty name gives the folder itself, which is how ExpectNumberFile and the valgrind run get
  // it.
  fs::path File(const std::string& name) const { return dir_.path() / name; }

 private:
  ScratchDir dir_;
};

// ---------------------------------------------------------------------------------------------
// One whole pass for every data source, container kind and technique of each stage.

struct Combination {
  // The keys typed in turn: c or f for the number source, 1 to 3 for the container, f or i for
  // loading, 1 to 4 for the technique and f or i for the result file.
  char source;
  int kind;
  char load;
  int modify;
  char output;
};

void PrintTo(const Combination& c, std::ostream* os) {
  *os << c.source << ' ' << c.kind << ' ' << c.load << ' ' << c.modify << ' ' << c.output;
}

class WholePassTest : public EndToEndTest, public ::testing::WithParamInterface<Combination> {};

TEST_P(WholePassTest, RelatesTheLinesAndTheFiles) {
  const Combination c = GetParam();
  std::string input;
  input += c.source;
  // For c, 2, f, 3, i this types "c 2 f 3 i x". The x answers the second source prompt with a key
  // not on offer, which ends the program.
  input += ' ' + std::to_string(c.kind) + ' ' + c.load + ' ' + std::to_string(c.modify) + ' ' +
           c.output + " x\n";
  const ChildResult result = Run(input);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_TRUE(MatchesTranscript(
      lines, {kSourcePrompt, kKindPrompt, kLoadLine, kLoaded, kElements, kModifyLine,
              Header(c.kind), kElements, kOutputLine, kDone, kSourcePrompt}));
  EXPECT_EQ(result.out.back(), '\n');

  const std::string number_file = c.source == 'c' ? "2.txt" : "1.txt";
  const std::string other_number_file = c.source == 'c' ? "1.txt" : "2.txt";
  const std::string result_file = c.output == 'f' ? "3.txt" : "4.txt";
  const std::string other_result_file = c.output == 'f' ? "4.txt" : "3.txt";
  // The transcript has 11 lines in fixed places: 4 holds the loaded numbers and 7 the modified
  // ones. The assertion above stops the test before these indexes could run past a shorter output.
  const std::string& loaded = lines[4];
  const std::string& modified = lines[7];

  ExpectNumberFile(File(""), number_file);
  EXPECT_EQ(loaded, ReadFile(File(number_file)));
  EXPECT_EQ(modified, NumberText(Modified(ParseNumbers(loaded), c.modify)));
  EXPECT_EQ(ReadFile(File(result_file)), modified);
  EXPECT_EQ(ReadFile(File(other_number_file)), "");
  EXPECT_EQ(ReadFile(File(other_result_file)), "");
}

std::vector<Combination> AllCombinations() {
  std::vector<Combination> all;
  for (char source : {'c', 'f'}) {
    for (int kind = 1; kind <= 3; ++kind) {
      for (char load : {'f', 'i'}) {
        for (int modify = 1; modify <= 4; ++modify) {
          for (char output : {'f', 'i'}) {
            all.push_back({source, kind, load, modify, output});
          }
        }
      }
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Stages, WholePassTest, ::testing::ValuesIn(AllCombinations()),
                         [](const auto& info) {
                           const Combination& c = info.param;
                           return std::string(1, c.source) + std::to_string(c.kind) + c.load +
                                  std::to_string(c.modify) + c.output;
                         });

// ---------------------------------------------------------------------------------------------
// Keys outside the offered ones, typed-ahead answers, the end of input at every prompt, and
// missing, stale and unwritable files.

enum class Prep { kMissing, kStale, kDevFull };
// kAbsent is for files that were missing and must not be created; kLastModified wants the last
// modified line that was printed; kSymlink only checks that the link is still there, as reading
// /dev/full would never end.
enum class Expect { kEmpty, kNumbers, kAbsent, kLastModified, kSymlink };

struct Script {
  const char* name;
  std::string input;
  std::vector<std::string> transcript;
  std::string err;
  std::map<std::string, Prep> prepared;  // files not prepared are empty
  std::map<std::string, Expect> files;   // files not listed must still be empty
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

class ScriptTest : public EndToEndTest, public ::testing::WithParamInterface<Script> {};

TEST_P(ScriptTest, FollowsTheDialogue) {
  const Script& s = GetParam();
  for (const auto& [name, prep] : s.prepared) {
    // The fixture has made the file already, so it is removed first in each case. For kMissing
    // that is all there is to do.
    fs::remove(File(name));
    if (prep == Prep::kStale) {
      // Over 2000 bytes, while 100 numbers take at most 400: old text that is not cut away would
      // follow the new.
      WriteFile(File(name), std::string(2000, '7') + " 1 2 3 ");
    } else if (prep == Prep::kDevFull) {
      // Opening /dev/full works but writing to it fails for lack of space, which reaches the write
      // error rather than the open error.
      fs::create_symlink("/dev/full", File(name));
    }
  }
  const ChildResult result = Run(s.input);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, s.err);
  const std::vector<std::string> lines = Lines(result.out);
  ASSERT_TRUE(MatchesTranscript(lines, s.transcript));
  EXPECT_EQ(result.out.back(), '\n');

  // Every loaded line holds 100 values; an unmodified pass prints them again.
  std::string last_modified;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    // From the loaded line the numbers are at i + 1, the modification prompt at i + 2, a notice at
    // i + 3, the header at i + 4 and the modified numbers at i + 5. Without a notice i + 3 is the
    // header, and the comparison is skipped.
    if (lines[i] == kLoaded && i + 5 < lines.size()) {
      EXPECT_THAT(ParseNumbers(lines[i + 1]), SizeIs(100));
      if (lines[i + 3] == kNoModify || lines[i + 3] == kHalfZero) {
        EXPECT_EQ(lines[i + 5], lines[i + 1]);
      }
    }
    // rfind with position 0 tests for a prefix. Later passes overwrite the value, so it ends as
    // the line of the last pass.
    if (lines[i].rfind("modified ", 0) == 0) {
      last_modified = lines[i + 1];
    }
  }
  for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt"}) {
    SCOPED_TRACE(name);
    const auto it = s.files.find(name);
    switch (it == s.files.end() ? Expect::kEmpty : it->second) {
    case Expect::kEmpty:
      EXPECT_EQ(ReadFile(File(name)), "");
      break;
    case Expect::kNumbers:
      ExpectNumberFile(File(""), name);
      break;
    case Expect::kAbsent:
      EXPECT_FALSE(fs::exists(fs::symlink_status(File(name))));
      break;
    case Expect::kLastModified:
      EXPECT_EQ(ReadFile(File(name)), last_modified);
      break;
    case Expect::kSymlink:
      EXPECT_TRUE(fs::is_symlink(File(name)));
      break;
    }
  }
}

// Short names keep the script table readable. They must stay above kScripts, as these
// namespace-scope strings are initialised in the order they stand.
const std::string S = kSourcePrompt, K = kKindPrompt, L = kLoadLine, M = kModifyLine,
                  O = kOutputLine, E = kElements;

// The lines of a pass that loaded, from the loading prompt on, up to the output prompt.
std::vector<std::string> Loaded(int kind, const std::string& notice, const std::string& loaded = E,
                                const std::string& modified = E) {
  // The block has 7 lines, or 8 with a notice between the modification prompt and the header; an
  // empty notice adds no line.
  std::vector<std::string> lines{L, kLoaded, loaded, M};
  if (!notice.empty()) {
    lines.push_back(notice);
  }
  lines.insert(lines.end(), {Header(kind), modified, O});
  return lines;
}

// Joins pieces of a transcript.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// With its number file missing, a pass loaded through f gets 100 zeros. Half their maximum is 0,
// so nothing can be divided and the same line is expected twice.
const std::string kZeros = NumberText(std::vector<int>(100, 0));

const Script kScripts[] = {
    // The data-source prompt.
    {"EmptyInput", "", {S}, "", {}, {}},
    {"UpperCaseC", "C 1 f 1 f", {S}, "", {}, {}},
    {"UpperCaseF", "F", {S}, "", {}, {}},
    {"DigitAtSource", "1", {S}, "", {}, {}},
    {"BlanksOnly", " \n\t\n", {S}, "", {}, {}},
    // The container prompt: the pending numbers reach the file when the program ends.
    {"EndAtKindPrompt", "c", {S, K}, "", {}, {{"2.txt", Expect::kNumbers}}},
    {"KindZero", "f 0", {S, K}, "", {}, {{"1.txt", Expect::kNumbers}}},
    {"KindFour", "c 4 c 1", {S, K}, "", {}, {{"2.txt", Expect::kNumbers}}},
    {"KindMinusOne", "c -1", {S, K}, "", {}, {{"2.txt", Expect::kNumbers}}},
    {"KindTooLarge", "c 99999999999", {S, K}, "", {}, {{"2.txt", Expect::kNumbers}}},
    {"KindWord", "f vector", {S, K}, "", {}, {{"1.txt", Expect::kNumbers}}},
    // The loading prompt: nothing loaded ends the pass.
    {"EndAtLoadPrompt", "f 1", {S, K, L, S}, "", {}, {{"1.txt", Expect::kNumbers}}},
    {"LoadUpperCaseF", "c 2 F", {S, K, L, S}, "", {}, {{"2.txt", Expect::kNumbers}}},
    {"LoadUpperCaseI", "c 3 I", {S, K, L, S}, "", {}, {{"2.txt", Expect::kNumbers}}},
    {"LoadOtherKey", "c 1 x 2", {S, K, L, S}, "", {}, {{"2.txt", Expect::kNumbers}}},
    // The modification prompt.
    {"EndAtModifyPrompt",
     "c 1 f",
     Join({{S, K}, Loaded(1, kNoModify), {kNoOutput, S}}),
     "",
     {},
     {{"2.txt", Expect::kNumbers}}},
    {"ModifyZero",
     "c 2 i 0",
     Join({{S, K}, Loaded(2, kNoModify), {kNoOutput, S}}),
     "",
     {},
     {{"2.txt", Expect::kNumbers}}},
    {"ModifyFive",
     "f 3 f 5 f",
     Join({{S, K}, Loaded(3, kNoModify), {kDone, S}}),
     "",
     {},
     {{"1.txt", Expect::kNumbers}, {"3.txt", Expect::kLastModified}}},
    {"ModifyMinusOne",
     "c 1 i -1",
     Join({{S, K}, Loaded(1, kNoModify), {kNoOutput, S}}),
     "",
     {},
     {{"2.txt", Expect::kNumbers}}},
    {"ModifyLetterFailsTheInput",
     "c 3 f x f c 1",
     Join({{S, K}, Loaded(3, kNoModify), {kNoOutput, S}}),
     "",
     {},
     {{"2.txt", Expect::kNumbers}}},
    // The output prompt.
    {"EndAtOutputPrompt",
     "c 1 f 2",
     Join({{S, K}, Loaded(1, ""), {kNoOutput, S}}),
     "",
     {},
     {{"2.txt", Expect::kNumbers}}},
    {"OutputUpperCaseF",
     "f 1 f 2 F",
     Join({{S, K}, Loaded(1, ""), {kNoOutput, S}}),
     "",
     {},
     {{"1.txt", Expect::kNumbers}}},
    {"OutputUpperCaseIThenNextPass",
     "c 2 f 3 I f",
     Join({{S, K}, Loaded(2, ""), {kNoOutput, S, K}}),
     "",
     {},
     {{"1.txt", Expect::kNumbers}, {"2.txt", Expect::kNumbers}}},
    // Answers typed ahead.
    {"AllAnswersInOneWord",
     "c2f3i",
     Join({{S, K}, Loaded(2, ""), {kDone, S}}),
     "",
     {},
     {{"2.txt", Expect::kNumbers}, {"4.txt", Expect::kLastModified}}},
    {"TwoAnswersPerLine",
     "c 2\nf 4\ni x\n",
     Join({{S, K}, Loaded(2, ""), {kDone, S}}),
     "",
     {},
     {{"2.txt", Expect::kNumbers}, {"4.txt", Expect::kLastModified}}},
    {"LoaderKeysTogether",
     "c 1 fi",
     Join({{S, K}, Loaded(1, kNoModify), {kNoOutput, S}}),
     "",
     {},
     {{"2.txt", Expect::kNumbers}}},
    {"ModifyKeyThenLetter",
     "c 1 f 3x",
     Join({{S, K}, Loaded(1, ""), {kNoOutput, S}}),
     "",
     {},
     {{"2.txt", Expect::kNumbers}}},
    {"OutputKeyThenLetter",
     "c 3 i 4 ix",
     Join({{S, K}, Loaded(3, ""), {kDone, S}}),
     "",
     {},
     {{"2.txt", Expect::kNumbers}, {"4.txt", Expect::kLastModified}}},
    // Missing files are reported and never created.
    {"MissingNumberFileGivesZeros",
     "c 1 f 1 f",
     Join({{S, K}, Loaded(1, kHalfZero, kZeros, kZeros), {kDone, S}}),
     "Error: unable to open file 2.txt\n",
     {{"2.txt", Prep::kMissing}},
     {{"2.txt", Expect::kAbsent}, {"3.txt", Expect::kLastModified}}},
    {"MissingNumberFileGivesNothing",
     "f 2 i 1 f",
     {S, K, L, S},
     "Error: unable to open file 1.txt\n",
     {{"1.txt", Prep::kMissing}},
     {{"1.txt", Expect::kAbsent}}},
    {"MissingResultFileThree",
     "c 1 f 2 f",
     Join({{S, K}, Loaded(1, ""), {S}}),
     "Error: unable to open file 3.txt\n",
     {{"3.txt", Prep::kMissing}},
     {{"2.txt", Expect::kNumbers}, {"3.txt", Expect::kAbsent}}},
    {"MissingResultFileFour",
     "f 2 i 3 i",
     Join({{S, K}, Loaded(2, ""), {S}}),
     "Error: unable to open file 4.txt\n",
     {{"4.txt", Prep::kMissing}},
     {{"1.txt", Expect::kNumbers}, {"4.txt", Expect::kAbsent}}},
    {"FullDiskResultFile",
     "c 3 f 4 f",
     Join({{S, K}, Loaded(3, ""), {S}}),
     "Error: unable to write file 3.txt\n",
     {{"3.txt", Prep::kDevFull}},
     {{"2.txt", Expect::kNumbers}, {"3.txt", Expect::kSymlink}}},
    // Stale text is cut away.
    {"StaleNumberFile",
     "c 1 i 2 f",
     Join({{S, K}, Loaded(1, ""), {kDone, S}}),
     "",
     {{"2.txt", Prep::kStale}},
     {{"2.txt", Expect::kNumbers}, {"3.txt", Expect::kLastModified}}},
    {"StaleNumberFileNeverLoaded",
     "f 1 x",
     {S, K, L, S},
     "",
     {{"1.txt", Prep::kStale}},
     {{"1.txt", Expect::kNumbers}}},
    {"StaleResultFile",
     "f 3 f 1 i",
     Join({{S, K}, Loaded(3, ""), {kDone, S}}),
     "",
     {{"4.txt", Prep::kStale}},
     {{"1.txt", Expect::kNumbers}, {"4.txt", Expect::kLastModified}}},
};

INSTANTIATE_TEST_SUITE_P(Dialogue, ScriptTest, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

// A pass that loads nothing leaves its numbers pending on the file; the next pass on the same
// file must not get them behind its own.
TEST_F(EndToEndTest, SameFileAgainKeepsOnlyTheNewNumbers) {
  std::string input;
  for (int i = 0; i < 10; ++i) {
    // Each round has four passes: c with the unknown loading key x, c loaded through i, f with x,
    // and f loaded through i. The F at the output prompt is not on offer, so the loaded passes
    // write no result.
    input += "c 1 x c 1 i 2 F f 2 x f 3 i 3 F ";
  }
  const ChildResult result = Run(input);
  EXPECT_EQ(result.exit_code, 0);
  const std::vector<std::string> lines = Lines(result.out);
  std::map<std::string, std::string> last_loaded;  // by number file
  int loads = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == kLoaded) {
      EXPECT_THAT(ParseNumbers(lines[i + 1]), SizeIs(100)) << "pass " << loads;
      // Two loads a round alternate between c and f, so even counts belong to 2.txt and odd ones
      // to 1.txt; 10 rounds make 20 loads.
      last_loaded[loads % 2 == 0 ? "2.txt" : "1.txt"] = lines[i + 1];
      ++loads;
    }
  }
  EXPECT_EQ(loads, 20);
  for (const auto& [name, loaded] : last_loaded) {
    EXPECT_EQ(ReadFile(File(name)), loaded) << name;
  }
}

TEST_F(EndToEndTest, UnwritableStandardOutputFailsTheRun) {
  const ChildResult result = Run("c 1 f 1 f", /*stdout_to_dev_full=*/true);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Error: unable to write standard output\n");
  // The run fails only in its own output: the result file is complete, with 100 values and the
  // four that technique 1 adds.
  EXPECT_THAT(ParseNumbers(ReadFile(File("3.txt"))), SizeIs(104));
}

TEST_F(EndToEndTest, NoLeaksOrMemoryErrorsUnderValgrind) {
  const std::string valgrind = SEQLAB_VALGRIND;
  if (valgrind.empty()) {
    GTEST_SKIP() << "valgrind is not available for this build";
  }
  ChildOptions options;
  // -q keeps valgrind silent unless it finds something, so standard error can be compared exactly.
  // --error-exitcode=1 turns a finding into status 1, where seqlab itself would end with 0.
  options.argv = {valgrind, "-q", "--leak-check=full", "--error-exitcode=1", SeqlabPath()};
  options.dir = File("");
  // Seven passes cover the three containers, both loaders and all four techniques. The second and
  // fourth write through i to the removed 4.txt, which gives the two errors expected below; the
  // last x fails the modification number and so ends the input.
  options.input = "c 1 f 1 f f 2 i 2 i c 3 f 3 f f 1 i 4 i c 2 x f 3 f 0 f c 2 f x";
  options.timeout = std::chrono::minutes(5);
  fs::remove(File("4.txt"));
  const ChildResult result = RunChild(options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "Error: unable to open file 4.txt\nError: unable to open file 4.txt\n");
  EXPECT_THAT(Lines(result.out), Each(::testing::Not(::testing::IsEmpty())));
}

}  // namespace
}  // namespace seqlab_test
