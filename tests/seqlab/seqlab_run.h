// The console lines of seqlab and helpers to run the built program and read its transcript.
#ifndef TESTS_SEQLAB_SEQLAB_RUN_H
#define TESTS_SEQLAB_SEQLAB_RUN_H

#include <algorithm>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace seqlab_test {

inline const std::string kSourcePrompt =
    "press c to create data with copy & generate, press f to create data with file streams, or "
    "press any other to finish";
inline const std::string kKindPrompt =
    "press 1 to test vector, 2 to test list, 3 to test deque, press any other to exit.";
inline const std::string kLoadLine =
    "press f to load data with file streams, i - to do it with stream iterators";
inline const std::string kModifyLine =
    "press 1 to modify data with template function (you will get sum and average at the end of "
    "container), press 2 to do it using iterators, press 3 to do it with for_each() or press 4 - "
    "with transform";
inline const std::string kOutputLine =
    "press f to output result with file streams, i - to do it with stream iterators, otherwise "
    "result won't be outputted.";
inline const std::string kLoaded = "loaded data:";
inline const std::string kNoModify = "modifying function wasn't chosen, so won't be any modifying";
inline const std::string kHalfZero = "half of the largest element is 0, so won't be any modifying";
inline const std::string kNoOutput = "Result hasn't been outputted.";
inline const std::string kDone = "Done";
// Stands for any element line in an expected transcript.
inline const std::string kElements = "#";

// Returns the header printed before the modified values of container kind 1, 2 or 3.
inline std::string Header(int kind) {
  return kind == 1 ? "modified vector:" : kind == 2 ? "modified list:" : "modified deque:";
}

// Returns the path of the built seqlab.
inline std::string SeqlabPath() { return SEQLAB_EXE; }

// Makes 1.txt to 4.txt, empty, in `dir`.
inline void MakeEmptyFiles(const fs::path& dir) {
  for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt"}) {
    WriteFile(dir / name, "");
  }
}

// Splits standard output into its lines; a last line without a line end is kept as it is.
inline std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(out.substr(start));
      break;
    }
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Returns true for an element line: at least one number, each followed by one space.
inline bool IsElementLine(const std::string& line) { return !line.empty() && IsNumberText(line); }

// Checks `lines` against `expected`, where kElements matches any element line.
inline ::testing::AssertionResult MatchesTranscript(const std::vector<std::string>& lines,
                                                    const std::vector<std::string>& expected) {
  for (std::size_t i = 0; i < std::max(lines.size(), expected.size()); ++i) {
    const std::string got = i < lines.size() ? lines[i] : "<end of output>";
    const std::string want = i < expected.size() ? expected[i] : "<end of output>";
    const bool ok = i < lines.size() && i < expected.size() &&
                    (want == kElements ? IsElementLine(got) : got == want);
    if (!ok) {
      return ::testing::AssertionFailure()
             << "line " << i + 1 << ": got\n  " << got << "\nexpected\n  " << want;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace seqlab_test

#endif  // TESTS_SEQLAB_SEQLAB_RUN_H
