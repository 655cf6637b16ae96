/*
 * Makes and removes scratch folders and moves the process into and out of them around each test.
 * The console fixture builds on the folder fixture: it redirects the streams after the folder is
 * set up and restores them before the folder goes. Working folder and stream buffers belong to the
 * whole process, so TearDown has to put back what SetUp saved.
 */
#include "support/work_dir.h"

#include <stdlib.h>

#include <iostream>
#include <iterator>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = ::testing::TempDir() + "scratch-XXXXXX";
  // mkdtemp() replaces the X's in the buffer itself, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void WorkDirTest::SetUp() {
  dir_.emplace();
  previous_ = fs::current_path();
  fs::current_path(dir_->path());
}

void WorkDirTest::TearDown() {
  if (!previous_.empty()) {
    fs::current_path(previous_);
  }
  dir_.reset();
}

void ConsoleTest::SetUp() {
  WorkDirTest::SetUp();
  // rdbuf() also clears the stream state.
  real_in_ = std::cin.rdbuf(in_.rdbuf());
  real_out_ = std::cout.rdbuf(out_.rdbuf());
  real_err_ = std::cerr.rdbuf(err_.rdbuf());
}

void ConsoleTest::TearDown() {
  // Null when SetUp() did not get as far as the redirection.
  if (real_in_ != nullptr) {
    std::cin.rdbuf(real_in_);
    std::cout.rdbuf(real_out_);
    std::cerr.rdbuf(real_err_);
  }
  WorkDirTest::TearDown();
}

void ConsoleTest::Input(const std::string& text) {
  in_.str(text);
  in_.clear();
  // Reading to the end leaves eofbit on std::cin, and the new text could not be read with it set.
  std::cin.clear();
}

std::string ConsoleTest::RestOfInput() {
  std::cin.clear();
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

std::string ConsoleTest::TakeOutput() {
  std::string text = out_.str();
  out_.str("");
  return text;
}

std::string ConsoleTest::TakeErrors() {
  std::string text = err_.str();
  err_.str("");
  return text;
}

void ConsoleTest::UseRealStderr() { std::cerr.rdbuf(real_err_); }

}  // namespace test_support
