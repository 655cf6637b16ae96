// Hundreds of runs of the built seqlab on random answer sequences: every run must end, with
// status 0, and print nothing but its own lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "seqlab_run.h"
#include "test_support.h"

namespace seqlab_test {
namespace {

constexpr unsigned kSeed = 20240611;
constexpr int kRuns = 300;
constexpr int kParallel = 12;

// Returns a random answer sequence. Most answers are keys that the prompt in turn offers, so that
// runs get deep into the stages; the rest are near-keys, numbers, words and raw bytes.
std::string RandomInput(std::mt19937& gen) {
  static const std::vector<std::vector<std::string>> kKeys = {
      {"c", "f"}, {"1", "2", "3"}, {"f", "i"}, {"1", "2", "3", "4"}, {"f", "i"}};
  static const std::vector<std::string> kOthers = {
      "C",    "F",  "I", "0", "5", "-1", "x", "fi", "3x", "ix", "c2", "99999999999", "-99999999999",
      "word", "+2", "1", "f", "i"};
  static const std::vector<std::string> kBlanks = {" ", " ", "\n", "  ", "\t", ""};
  std::uniform_int_distribution<int> length(0, 30);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> byte(1, 255);
  const auto pick = [&gen](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(gen)];
  };
  std::string input;
  for (int n = length(gen), prompt = 0; n > 0; --n, prompt = (prompt + 1) % 5) {
    const int roll = percent(gen);
    if (roll < 80) {
      input += pick(kKeys[prompt]);
    } else if (roll < 95) {
      input += pick(kOthers);
    } else {
      input += static_cast<char>(byte(gen));
    }
    input += pick(kBlanks);
  }
  return input;
}

// The lines seqlab may print, besides element lines.
bool IsKnownLine(const std::string& line) {
  static const std::set<std::string> kKnown = {
      kSourcePrompt, kKindPrompt, kLoadLine, kModifyLine, kOutputLine, kLoaded,  kNoModify,
      kHalfZero,     kNoOutput,   kDone,     Header(1),   Header(2),   Header(3)};
  return kKnown.count(line) > 0 || IsElementLine(line);
}

struct Case {
  std::string input;
  std::set<std::string> missing;
  std::unique_ptr<ScratchDir> dir;
  std::unique_ptr<Child> child;
};

TEST(RandomRuns, AllEndWithStatusZero) {
  std::mt19937 gen(kSeed);
  int written = 0;  // runs that got as far as writing a result file
  for (int first = 0; first < kRuns; first += kParallel) {
    std::vector<Case> batch(std::min(kParallel, kRuns - first));
    for (Case& c : batch) {
      c.input = RandomInput(gen);
      c.dir = std::make_unique<ScratchDir>();
      MakeEmptyFiles(c.dir->path());
      for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt"}) {
        if (gen() % 8 == 0) {
          fs::remove(c.dir->path() / name);
          c.missing.insert(name);
        }
      }
      ChildOptions options;
      options.argv = {SeqlabPath()};
      options.dir = c.dir->path();
      options.input = c.input;
      options.timeout = std::chrono::seconds(60);
      c.child = std::make_unique<Child>(options);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Case& c = batch[i];
      const ChildResult result = c.child->Wait();
      SCOPED_TRACE("seed " + std::to_string(kSeed) + ", run " + std::to_string(first + i) +
                   ", input \"" + c.input + "\"");
      EXPECT_FALSE(result.timed_out);
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.signal, 0);
      EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
      for (const std::string& line : Lines(result.err)) {
        const bool reported = line.rfind("Error: unable to open file ", 0) == 0 &&
                              c.missing.count(line.substr(line.size() - 5)) > 0;
        EXPECT_TRUE(reported) << line;
      }
      const std::vector<std::string> lines = Lines(result.out);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front(), kSourcePrompt);
      EXPECT_EQ(result.out.back(), '\n');
      for (const std::string& line : lines) {
        EXPECT_TRUE(IsKnownLine(line)) << line;
      }
      written += std::count(lines.begin(), lines.end(), kDone) > 0;
      // Nothing missing was created.
      for (const std::string& name : c.missing) {
        EXPECT_FALSE(fs::exists(c.dir->path() / name)) << name;
      }
      if (HasFailure()) {
        return;  // one failing run is enough to go on
      }
    }
  }
  // The answers must reach the last stage often enough to exercise all of them.
  EXPECT_GT(written, kRuns / 10) << "seed " << kSeed;
}

}  // namespace
}  // namespace seqlab_test
