// Helpers of the seqlab tests: the number text format and immutable files, beside the shared
// folders, files and fixtures.
#ifndef TESTS_SEQLAB_SEQLAB_SUPPORT_H
#define TESTS_SEQLAB_SEQLAB_SUPPORT_H

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/work_dir.h"

namespace seqlab_test {

using namespace test_support;
namespace fs = std::filesystem;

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

}  // namespace seqlab_test

#endif  // TESTS_SEQLAB_SEQLAB_SUPPORT_H
