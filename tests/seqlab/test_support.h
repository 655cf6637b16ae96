// Helpers shared by the seqlab tests: scratch folders, file contents, the number text format,
// and fixtures that run a test inside a fresh working folder with the console redirected.
#ifndef TESTS_SEQLAB_TEST_SUPPORT_H
#define TESTS_SEQLAB_TEST_SUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace seqlab_test {

namespace fs = std::filesystem;

// A fresh folder under the test temp folder, removed with everything in it on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "seqlab.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed for " << pattern;
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns the whole content of `path`, or "" when it cannot be read.
inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the content of `path` with `text`, creating the file if needed.
inline void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Returns true when `text` is in the number text format: plain decimal integers, each followed
// by exactly one space, nothing else (the empty text included).
inline bool IsNumberText(const std::string& text) {
  static const std::regex kFormat("(-?(0|[1-9][0-9]*) )*");
  return std::regex_match(text, kFormat);
}

// Returns the integers of a whitespace-separated text.
inline std::vector<int> ParseNumbers(const std::string& text) {
  std::istringstream in(text);
  return std::vector<int>(std::istream_iterator<int>(in), std::istream_iterator<int>());
}

// Returns `values` in the number text format.
template <typename Range>
std::string NumberText(const Range& values) {
  std::string text;
  for (int value : values) {
    text += std::to_string(value) + ' ';
  }
  return text;
}

// Marks a file immutable (which stops even root from opening it for writing) for the guard's
// lifetime. ok() is false where the file system or the privileges do not allow it.
class ImmutableFile {
 public:
  explicit ImmutableFile(const fs::path& path) : fd_(open(path.c_str(), O_RDONLY)) {
    int flags = 0;
    ok_ = fd_ >= 0 && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
          (flags |= FS_IMMUTABLE_FL, ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  ~ImmutableFile() {
    int flags = 0;
    if (ok_ && ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;

  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Runs each test in a fresh working folder, restoring the previous one afterwards.
class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(previous_); }

 private:
  ScratchDir dir_;
  fs::path previous_;
};

// Also redirects std::cin, std::cout and std::cerr to strings for the test's lifetime.
class ConsoleTest : public WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    cin_ = std::cin.rdbuf(in_.rdbuf());  // rdbuf() also clears the stream state
    cout_ = std::cout.rdbuf(out_.rdbuf());
    cerr_ = std::cerr.rdbuf(err_.rdbuf());
  }
  void TearDown() override {
    std::cin.rdbuf(cin_);
    std::cout.rdbuf(cout_);
    std::cerr.rdbuf(cerr_);
    WorkDirTest::TearDown();
  }

  // Sets what standard input holds from now on.
  void Input(const std::string& text) {
    in_.str(text);
    std::cin.clear();
  }
  // Returns what is left in standard input, up to its end.
  std::string RestOfInput() {
    std::cin.clear();
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::string Out() const { return out_.str(); }
  std::string Err() const { return err_.str(); }

 private:
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::streambuf* cin_ = nullptr;
  std::streambuf* cout_ = nullptr;
  std::streambuf* cerr_ = nullptr;
};

}  // namespace seqlab_test

#endif  // TESTS_SEQLAB_TEST_SUPPORT_H
