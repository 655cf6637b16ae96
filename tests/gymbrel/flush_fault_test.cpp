// A failed flush in the middle of a large rewrite. The test binary is linked with
// -Wl,--wrap=fdatasync, so the library's fdatasync calls reach the stub below, which fails them
// on demand with a real-looking EIO while every other system call stays real.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "WorkDir.h"

namespace {

std::atomic<bool> fail_flushes{false};
std::atomic<int> flushes{0};

}  // namespace

extern "C" int __real_fdatasync(int fd);

extern "C" int __wrap_fdatasync(int fd) {
  ++flushes;
  if (fail_flushes) {
    errno = EIO;
    return -1;
  }
  return __real_fdatasync(fd);
}

namespace gymbrel_test {
namespace {

using ::testing::ElementsAre;

using FlushFault = WorkDirTest;

// The kernel reports a write error to one flush only, so a failed intermediate flush must fail
// the rewrite even though the final fsync then succeeds.
TEST_F(FlushFault, FailedIntermediateFlushFailsTheRewriteAndKeepsTheOldFile) {
  Gymbrel registry = MakeRegistry(Many(kLargeRegistry));
  const Bytes before = ReadBytes("club");
  flushes = 0;
  fail_flushes = true;
  registry.replace(Client("Guest", 1, "chess", "Tal", 1, 2020, 1, 1, 1.0F), kLargeRegistry / 2);
  fail_flushes = false;
  ASSERT_GT(flushes, 0) << "the rewrite made no intermediate flush";
  EXPECT_EQ(TakeErrors(), "Error: unable to write file club\n");
  EXPECT_EQ(ReadBytes("club"), before);
  EXPECT_THAT(DirEntries(), ElementsAre("club"));
}

}  // namespace
}  // namespace gymbrel_test
