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

// Serves the images held in `bytes`, a whole number of them, in the order they are there, from
// the front and from the back.
class ByteImages {
 public:
  explicit ByteImages(Bytes bytes) : bytes_(std::move(bytes)) {
    images_.count = bytes_.size() / record_image::kSize;
    // The writer keeps the two ends apart; each side reads only its own place, as the two run at
    // once.
    images_.fill = [this](unsigned char* out, std::size_t room) {
      const std::size_t n = std::min(room, (bytes_.size() - at_) / record_image::kSize);
      std::memcpy(out, bytes_.data() + at_, n * record_image::kSize);
      at_ += n * record_image::kSize;
      return n;
    };
    images_.fill_back = [this](unsigned char* out, std::size_t room) {
      const std::size_t n = std::min(room, end_ / record_image::kSize);
      end_ -= n * record_image::kSize;
      std::memcpy(out, bytes_.data() + end_, n * record_image::kSize);
      return n;
    };
  }
  ByteImages(const ByteImages&) = delete;
  ByteImages& operator=(const ByteImages&) = delete;

  // The source, served whole again on every call.
  const durable_file::Images& images() {
    at_ = 0;
    end_ = bytes_.size();
    return images_;
  }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;   // the front's next byte
  std::size_t end_ = 0;  // one past the back's next byte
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
