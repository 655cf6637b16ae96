#ifndef TESTS_GYMBREL_DURABLEFILETEST_H
#define TESTS_GYMBREL_DURABLEFILETEST_H

// What the tests of the data file's writer share: image sources made of bytes, and children that
// write a file and end in the middle of it.

#include <gymbrel/DurableFile.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/files.h"
#include "support/records.h"

namespace durable_file_test {

using namespace test_support;

// Serves the images held in `bytes`, a whole number of them, in the order they are there.
class ByteImages {
 public:
  explicit ByteImages(Bytes bytes) : bytes_(std::move(bytes)) {
    images_.count = bytes_.size() / record_image::kSize;
    images_.fill = [this](unsigned char* out, std::size_t room) {
      const std::size_t left = (bytes_.size() - at_) / record_image::kSize;
      const std::size_t n = std::min(room, left);
      std::memcpy(out, bytes_.data() + at_, n * record_image::kSize);
      at_ += n * record_image::kSize;
      return n;
    };
  }
  ByteImages(const ByteImages&) = delete;
  ByteImages& operator=(const ByteImages&) = delete;

  // The source, served from the first image again on every call.
  const durable_file::Images& images() {
    at_ = 0;
    return images_;
  }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
  durable_file::Images images_;
};

// Replaces `name` with `bytes`; false on failure.
inline bool Replace(const std::string& name, const Bytes& bytes,
                    const std::string& mode_from = {}) {
  ByteImages source(bytes);
  return durable_file::replace(name, source.images(), mode_from);
}

// Replaces `name` with `bytes` in a child process under a file-size limit of 0 bytes, which
// SIGXFSZ ends as soon as the file grows: a writer killed with its temporary file in place.
inline void DieWhileReplacing(const std::string& name, const Bytes& bytes) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit limit{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Replace(name, bytes);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
}

}  // namespace durable_file_test

#endif  // TESTS_GYMBREL_DURABLEFILETEST_H
