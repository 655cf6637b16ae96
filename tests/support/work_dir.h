// Scratch folders, and fixtures that run each test in a fresh working folder, optionally with
// the console redirected to strings.
#ifndef TESTS_SUPPORT_WORK_DIR_H
#define TESTS_SUPPORT_WORK_DIR_H

#include <gtest/gtest.h>

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <sstream>
#include <string>

namespace test_support {

// A fresh folder under testing::TempDir(), removed with everything in it on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs each test in a fresh scratch folder; TearDown restores the previous working folder and
// removes the scratch folder.
class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The test's scratch folder, the working folder unless the test moved on.
  const std::filesystem::path& dir() const { return dir_->path(); }

 private:
  std::optional<ScratchDir> dir_;
  std::filesystem::path previous_;
};

// Also swaps the buffers of std::cin, std::cout and std::cerr for strings until TearDown.
class ConsoleTest : public WorkDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes `text` the rest of standard input.
  void Input(const std::string& text);
  // Returns what is left in standard input, up to its end.
  std::string RestOfInput();
  // Return what was written to std::cout and std::cerr so far.
  std::string Out() const { return out_.str(); }
  std::string Err() const { return err_.str(); }
  // Return and forget what was written to std::cout and std::cerr so far.
  std::string TakeOutput();
  std::string TakeErrors();
  // Sends std::cerr to the process's real standard error again (death tests match on it).
  void UseRealStderr();

 private:
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::streambuf* real_in_ = nullptr;
  std::streambuf* real_out_ = nullptr;
  std::streambuf* real_err_ = nullptr;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_WORK_DIR_H
