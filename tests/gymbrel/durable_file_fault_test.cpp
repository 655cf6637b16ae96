// The writer's faults. The test binary is linked with -Wl,--wrap for fsync, fallocate, rename,
// write, pwrite, fchmod and fchown, so the library's calls reach the stubs below: they log the
// order of the calls (and the writes that come back short or fail, telling a write of the rest of
// a short one from any other), note what the calls saw, and fail them on demand with real-looking
// errors, while every other system call stays real.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "DurableFileTest.h"
#include "WorkDir.h"

namespace {

// What the stubs do: each call is logged, and fails with `errno` set to the value given here (0
// lets it through).
std::atomic<int> fail_file_fsync{0};
std::atomic<int> fail_dir_fsync{0};
std::atomic<int> fail_fallocate{0};
std::atomic<int> fail_write{0};
// A pwrite that reaches this offset or beyond fails with ENOSPC (-1: none does).
std::atomic<off_t> fail_writes_from{-1};
std::atomic<int> fail_fchmod{0};
std::atomic<int> fail_fchown{0};

// The folder that the last folder fsync reached (device and inode), and whether the temporary
// file was still locked against a sweep when the last rename began.
std::atomic<dev_t> synced_dir_dev{0};
std::atomic<ino_t> synced_dir_ino{0};
std::atomic<bool> locked_at_rename{false};

std::mutex log_mutex;
std::vector<std::string> call_log;  // the thread that writes from the back logs too

void Log(const std::string& call) {
  const std::lock_guard lock(log_mutex);
  call_log.push_back(call);
}

int Fail(int error) {
  errno = error;
  return -1;
}

// The part that the calling thread's last write left unwritten when it came back short.
struct Rest {
  int fd = -1;
  const void* data = nullptr;
  size_t size = 0;
  off_t offset = -1;  // -1: at the file's position
  bool operator==(const Rest&) const = default;
};
thread_local Rest short_rest;

// Logs a real write's outcome unless it was whole: "short write", or a failure as "rest refused"
// when the write was the rest of this thread's last short write, else "write refused".
void Logged(const Rest& call, ssize_t n) {
  const bool rest = call == short_rest;
  short_rest = Rest{};
  if (n < 0) {
    Log(rest ? "rest refused" : "write refused");
  } else if (static_cast<size_t>(n) < call.size) {
    Log("short write");
    short_rest = Rest{call.fd, static_cast<const unsigned char*>(call.data) + n,
                      call.size - static_cast<size_t>(n), call.offset < 0 ? -1 : call.offset + n};
  }
}

}  // namespace

extern "C" {
int __real_fsync(int fd);
int __real_fallocate(int fd, int mode, off_t offset, off_t len);
int __real_rename(const char* from, const char* to);
ssize_t __real_write(int fd, const void* data, size_t size);
ssize_t __real_pwrite(int fd, const void* data, size_t size, off_t offset);
int __real_fchmod(int fd, mode_t mode);
int __real_fchown(int fd, uid_t uid, gid_t gid);

int __wrap_fchmod(int fd, mode_t mode) {
  return fail_fchmod != 0 ? Fail(fail_fchmod) : __real_fchmod(fd, mode);
}

int __wrap_fchown(int fd, uid_t uid, gid_t gid) {
  return fail_fchown != 0 ? Fail(fail_fchown) : __real_fchown(fd, uid, gid);
}

int __wrap_fsync(int fd) {
  struct stat st;
  const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  Log(dir ? "fsync dir" : "fsync file");
  if (dir) {
    synced_dir_dev = st.st_dev;
    synced_dir_ino = st.st_ino;
  }
  const int error = dir ? fail_dir_fsync : fail_file_fsync;
  return error != 0 ? Fail(error) : __real_fsync(fd);
}

int __wrap_fallocate(int fd, int mode, off_t offset, off_t len) {
  Log("fallocate");
  return fail_fallocate != 0 ? Fail(fail_fallocate) : __real_fallocate(fd, mode, offset, len);
}

int __wrap_rename(const char* from, const char* to) {
  Log("rename");
  // A sweep of another writer takes a temporary file whose lock it can get: it must not get it.
  const int fd = ::open(from, O_RDONLY | O_CLOEXEC);
  locked_at_rename = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (fd >= 0) {
    ::close(fd);
  }
  return __real_rename(from, to);
}

ssize_t __wrap_write(int fd, const void* data, size_t size) {
  if (fail_write != 0) {
    return Fail(fail_write);
  }
  const ssize_t n = __real_write(fd, data, size);
  const int error = errno;
  Logged(Rest{fd, data, size, -1}, n);
  errno = error;
  return n;
}

ssize_t __wrap_pwrite(int fd, const void* data, size_t size, off_t offset) {
  if (fail_write != 0) {
    return Fail(fail_write);
  }
  if (fail_writes_from >= 0 && offset + static_cast<off_t>(size) > fail_writes_from) {
    return Fail(ENOSPC);
  }
  const ssize_t n = __real_pwrite(fd, data, size, offset);
  const int error = errno;
  Logged(Rest{fd, data, size, offset}, n);
  errno = error;
  return n;
}
}

namespace durable_file_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Bytes kOld = Images(Many(3));
const Bytes kNew = Images(Many(5));
const Bytes kImage = Image(Client("Guest", 1, "chess", "Tal", 1, 2020, 1, 1, 1.0F));
constexpr int kLarge = gymbrel_test::kLargeRegistry;

// Lets every call through and clears the log.
class Faults : public test_support::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    Reset();
  }
  void TearDown() override {
    Reset();
    WorkDirTest::TearDown();
  }
  static void Reset() {
    fail_file_fsync = fail_dir_fsync = fail_fallocate = 0;
    fail_writes_from = -1;
    fail_write = fail_fchmod = fail_fchown = 0;
    synced_dir_dev = 0;
    synced_dir_ino = 0;
    locked_at_rename = false;
    short_rest = Rest{};
    const std::lock_guard lock(log_mutex);
    call_log.clear();
  }
  static std::vector<std::string> Calls() {
    const std::lock_guard lock(log_mutex);
    return call_log;
  }
};

// The temporary file reaches the device before the rename puts it in place, and the rename
// itself once the folder is fsynced after it; an append is fsynced.
TEST_F(Faults, CallsComeInTheOrderThatMakesTheWritesDurable) {
  ASSERT_TRUE(Replace("club", kOld));
  EXPECT_THAT(Calls(), ElementsAre("fallocate", "fsync file", "rename", "fsync dir"));
  Reset();
  ASSERT_TRUE(durable_file::append("club", kImage.data(), kImage.size()));
  EXPECT_THAT(Calls(), ElementsAre("fsync file"));
  Reset();
  ASSERT_TRUE(Replace("club", {}));  // nothing to reserve
  EXPECT_THAT(Calls(), ElementsAre("fsync file", "rename", "fsync dir"));
}

// A large file, written from both ends by two threads, is whole and in order before its one
// fsync.
TEST_F(Faults, LargeFilesAreWholeBeforeTheirOneFsync) {
  const Bytes large = Images(Many(kLarge));
  ASSERT_TRUE(Replace("club", large));
  EXPECT_THAT(Calls(), ElementsAre("fallocate", "fsync file", "rename", "fsync dir"));
  EXPECT_EQ(ReadBytes("club"), large);
}

// A write that fails at the front, in the middle or at the back of a large file fails the
// rewrite, whichever of the two threads makes it.
TEST_F(Faults, AFailedWriteAtEitherEndFailsTheRewrite) {
  ASSERT_TRUE(Replace("club", kOld));
  constexpr off_t kImage = record_image::kSize;
  for (const off_t from : {off_t{0}, kLarge / 2 * kImage, (kLarge - 1) * kImage}) {
    SCOPED_TRACE(from);
    fail_writes_from = from;
    EXPECT_FALSE(Replace("club", Images(Many(kLarge))));
    fail_writes_from = -1;
    EXPECT_EQ(ReadBytes("club"), kOld);
    EXPECT_THAT(DirEntries(), ElementsAre("club"));
  }
}

// One call made to fail at a time. Before the rename a failure keeps the old file and leaves no
// temporary file; after it, the new file is in place and the failure is still reported.
struct FaultRow {
  const char* name;
  std::atomic<int>* fault;
  int error;
  int images;  // of the new file; 0 for an append of one image
  bool ok;
  bool new_content;
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class FailedCall : public Faults, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(FailedCall, FailsTheWriteAndKeepsWhatItMust) {
  const FaultRow& row = GetParam();
  ASSERT_TRUE(Replace("club", kOld));
  const Bytes wanted = row.images == 0 ? Bytes() : Images(Many(row.images));
  *row.fault = row.error;
  const bool ok = row.images == 0 ? durable_file::append("club", kImage.data(), kImage.size())
                                  : Replace("club", wanted);
  *row.fault = 0;
  EXPECT_EQ(ok, row.ok);
  Bytes expected = kOld;
  if (row.new_content) {
    expected = row.images == 0 ? kOld : wanted;
    if (row.images == 0) {
      expected.insert(expected.end(), kImage.begin(), kImage.end());
    }
  }
  EXPECT_EQ(ReadBytes("club"), expected);
  EXPECT_THAT(DirEntries(), ElementsAre("club"));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailedCall,
    ::testing::Values(FaultRow{"TempFileFsync", &fail_file_fsync, EIO, 5, false, false},
                      FaultRow{"FolderFsyncAfterTheRename", &fail_dir_fsync, EIO, 5, false, true},
                      FaultRow{"AppendFsync", &fail_file_fsync, EIO, 0, false, true},
                      FaultRow{"ReserveWithNoRoom", &fail_fallocate, ENOSPC, 5, false, false},
                      FaultRow{"ReserveNotSupported", &fail_fallocate, EOPNOTSUPP, 5, true, true},
                      FaultRow{"LargeWrite", &fail_write, ENOSPC, kLarge, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The registry reports each of these failures once, as a failed write of its data file.
TEST_F(Faults, TheRegistryReportsAFailedFolderFsyncAndAppendFsync) {
  std::streambuf* const real_err = std::cerr.rdbuf();
  std::ostringstream err;
  std::cerr.rdbuf(err.rdbuf());
  Gymbrel registry(Many(2), "club", 3);
  fail_dir_fsync = EIO;
  registry.replace(Client("Guest", 1, "chess", "Tal", 1, 2020, 1, 1, 1.0F), 1);
  fail_dir_fsync = 0;
  EXPECT_FALSE(registry.last_write_ok());
  fail_file_fsync = EIO;
  registry.add_created(Client("Guest", 1, "chess", "Tal", 1, 2020, 1, 1, 1.0F));
  fail_file_fsync = 0;
  EXPECT_FALSE(registry.last_write_ok());
  std::cerr.rdbuf(real_err);
  EXPECT_EQ(err.str(), "Error: unable to write file club\nError: unable to write file club\n");
}

// A file-size limit cuts a write short in a child process (SIGXFSZ ignored, so the write
// returns short and its rest then fails with EFBIG). Where the whole file is reserved first, the
// reservation meets the limit before anything is written; where the file system cannot reserve
// (fallocate refused with EOPNOTSUPP), the limit cuts the writes themselves, which must never
// take a short write for a whole one: the writer goes on with the rest of it, and an append cuts
// it back. Each row's calls are exact: the write that the limit cuts is one that no other write
// can forestall, as a failure of the other end of a file written from both ends would (that end
// stops at once, and whether it wrote before is up to the scheduler).
struct LimitRow {
  const char* name;
  int old_images;
  bool append;  // else a rewrite with one more image
  bool reserve;
  bool from_back;  // the rewrite's source serves from the back, so a large one is two-ended
  rlim_t limit;
  std::vector<std::string> calls;  // in the child
};

void PrintTo(const LimitRow& row, std::ostream* os) { *os << row.name; }

class FileSizeLimit : public Faults, public ::testing::WithParamInterface<LimitRow> {};

TEST_P(FileSizeLimit, FailsTheWriteAndLeavesTheOldFile) {
  const LimitRow& row = GetParam();
  const Bytes before = Images(Many(row.old_images));
  ASSERT_TRUE(Replace("club", before));
  ByteImages source(Images(Many(row.old_images + 1)));
  durable_file::Images after = source.images();
  if (!row.from_back) {
    after.fill_back = nullptr;
  }
  int calls_pipe[2];
  ASSERT_EQ(::pipe(calls_pipe), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(calls_pipe[0]);
    Reset();
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{row.limit, row.limit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    if (!row.reserve) {
      fail_fallocate = EOPNOTSUPP;
    }
    const bool ok = row.append ? durable_file::append("club", kImage.data(), kImage.size())
                               : durable_file::replace("club", after);
    std::string calls;
    for (const std::string& call : Calls()) {
      calls += call + '\n';
    }
    const bool sent = durable_file::write_all(calls_pipe[1], calls.data(), calls.size());
    ::_exit(ok ? 1 : (sent ? 0 : 2));
  }
  ::close(calls_pipe[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(calls_pipe[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(calls_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << (WEXITSTATUS(status) == 1 ? "the write succeeded" : "the calls did not reach the test");
  std::vector<std::string> calls;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    calls.push_back(line);
  }
  EXPECT_EQ(calls, row.calls);
  EXPECT_EQ(ReadBytes("club"), before);
  EXPECT_THAT(DirEntries(), ElementsAre("club"));
}

// What a failed rewrite calls: nothing is fsynced or renamed. A cut one: the reservation (refused
// by the stub), the write that comes back short and the rest of it, which the limit refuses.
const std::vector<std::string> kRefusedReservation{"fallocate"};
const std::vector<std::string> kCutRewrite{"fallocate", "short write", "rest refused"};

INSTANTIATE_TEST_SUITE_P(
    Limits, FileSizeLimit,
    ::testing::Values(
        LimitRow{"ReservingBeyondTheLimitIsRefused", 10, false, true, true, 10 * 176 + 96,
                 kRefusedReservation},
        LimitRow{"ReservingWithNoRoomIsRefused", 10, false, true, true, 0, kRefusedReservation},
        LimitRow{"RewriteCutInTheOnlyBuffer", 400, false, false, true, 150 * 176 + 50, kCutRewrite},
        // Written a buffer at a time from the front: a writer that took the cut for whole would
        // go on with the next buffer, a write refused that is not the rest of the short one.
        LimitRow{"RewriteCutInFirstOfTwoBuffers", 6000, false, false, false, 150 * 176 + 50,
                 kCutRewrite},
        LimitRow{"RewriteCutInLastImage", 10, false, false, true, 10 * 176 + 96, kCutRewrite},
        LimitRow{"RewriteCutInTheLastBuffer", 6000, false, false, false, 5950 * 176 + 10,
                 kCutRewrite},
        LimitRow{"RewriteWithNoRoom", 10, false, false, true, 0, {"fallocate", "write refused"}},
        // Written from both ends: the limit lies in the last buffer of the file, which the back
        // writes first (or the front last, if the back has not yet begun), and every other write
        // lies below it, so nothing fails before the cut.
        LimitRow{"TwoEndedRewriteCutInTheBacksFirstBuffer", 6000, false, false, true,
                 5950 * 176 + 10, kCutRewrite},
        LimitRow{"LargeRewriteCutInTheBacksFirstBuffer", kLarge, false, false, true,
                 (kLarge - 100) * 176 + 50, kCutRewrite},
        // One write, whose short part is cut back off.
        LimitRow{"AppendCutMidImage", 10, true, true, true, 10 * 176 + 96, {"short write"}},
        LimitRow{"AppendAtTheLimit", 10, true, true, true, 10 * 176, {"write refused"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Another writer's sweep removes every temporary file of this data file whose lock it can take,
// so the lock must be held until the rename has put the file in place.
TEST_F(Faults, TheTemporaryFileStaysLockedUntilItsRename) {
  ASSERT_TRUE(Replace("club", kOld));
  EXPECT_TRUE(locked_at_rename);
}

// The rename is made durable by an fsync of the folder that holds the target, which is not the
// working folder, even when a link leads there.
TEST_F(Faults, TheFolderFsyncReachesTheTargetsFolder) {
  fs::create_directory("d");
  fs::create_symlink("d/club", "alias");
  struct stat d;
  ASSERT_EQ(::stat("d", &d), 0);
  for (const char* name : {"d/club", "alias"}) {
    SCOPED_TRACE(name);
    synced_dir_ino = 0;
    ASSERT_TRUE(Replace(name, kOld));
    EXPECT_EQ(synced_dir_dev, d.st_dev);
    EXPECT_EQ(synced_dir_ino, d.st_ino);
  }
  EXPECT_EQ(ReadBytes("d/club"), kOld);
}

// A file system without permission bits (or owners) refuses to set them: the write goes on and
// the file has what the file system gives. Any other failure to set the bits fails the write.
struct BitsRow {
  const char* name;
  std::atomic<int>* fault;
  int error;
  bool ok;
};

void PrintTo(const BitsRow& row, std::ostream* os) { *os << row.name; }

class RefusedBits : public Faults, public ::testing::WithParamInterface<BitsRow> {};

TEST_P(RefusedBits, FailOnlyWhatTheFileSystemCouldDo) {
  const BitsRow& row = GetParam();
  ASSERT_TRUE(Replace("club", kOld));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown("club", 65534, 65534), 0);  // so that the writer gives the file away too
  }
  *row.fault = row.error;
  const bool ok = Replace("club", kNew);
  *row.fault = 0;
  EXPECT_EQ(ok, row.ok);
  EXPECT_EQ(ReadBytes("club"), row.ok ? kNew : kOld);
  EXPECT_THAT(DirEntries(), ElementsAre("club"));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, RefusedBits,
    ::testing::Values(BitsRow{"ModeNotImplemented", &fail_fchmod, ENOSYS, true},
                      BitsRow{"ModeNotPermitted", &fail_fchmod, EPERM, true},
                      BitsRow{"ModeNotSupported", &fail_fchmod, EOPNOTSUPP, true},
                      BitsRow{"ModeInputOutputError", &fail_fchmod, EIO, false},
                      BitsRow{"OwnerNotPermitted", &fail_fchown, EPERM, true},
                      BitsRow{"OwnerNotImplemented", &fail_fchown, ENOSYS, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The report and the query results are written as the data file is: a failed write leaves the
// previous file, prints the error line in place of the confirmation and is not taken for
// success.
struct OutputRow {
  const char* name;
  std::function<void(Gymbrel&)> run;
  std::string file;
  std::string confirmation;  // on success
};

void PrintTo(const OutputRow& row, std::ostream* os) { *os << row.name; }

const OutputRow kOutputs[] = {
    {"Report", [](Gymbrel& g) { g.to_txt(); }, "club_total.txt", ""},
    {"ClientSurname", [](Gymbrel& g) { g.find_by_client_surname("C1"); }, "C1_by_surname.bin",
     "All clients with surname C1 are written to C1_by_surname.bin\n"},
    {"CoachSurname", [](Gymbrel& g) { g.find_by_coach_surname("coach"); }, "coach_clients.bin",
     "All clients of coach are written to coach_clients.bin\n"},
    {"Sport", [](Gymbrel& g) { g.find_by_sport("sport1"); }, "sport1.bin",
     "All clients doing sport1 are written to sport1.bin\n"},
    {"ExperienceLess", [](Gymbrel& g) { g.find_by_experience_less(50); },
     "less_than_50_years_of_visiting.bin",
     "All clients visiting less than 50 years are written to less_than_50_years_of_visiting.bin\n"},
    {"ExperienceMore", [](Gymbrel& g) { g.find_by_experience_more(5); },
     "more_than_5_years_of_visiting.bin",
     "All clients visiting more than 5 years are written to more_than_5_years_of_visiting.bin\n"},
    {"Date", [](Gymbrel& g) { g.find_by_date(2001, 2, 2); }, "started_on_2.2.2001.bin",
     "All clients started on 2.2.2001 are written to started_on_2.2.2001.bin\n"},
};

struct OutputFault {
  const char* name;
  std::atomic<int>* fault;
  int error;
};

void PrintTo(const OutputFault& fault, std::ostream* os) { *os << fault.name; }

class FailedOutput : public Faults,
                     public ::testing::WithParamInterface<std::tuple<OutputRow, OutputFault>> {};

TEST_P(FailedOutput, KeepsThePreviousFileAndSaysSo) {
  const auto& [row, fault] = GetParam();
  std::streambuf* const real_out = std::cout.rdbuf();
  std::streambuf* const real_err = std::cerr.rdbuf();
  std::ostringstream out;
  std::ostringstream err;
  std::cout.rdbuf(out.rdbuf());
  std::cerr.rdbuf(err.rdbuf());
  Gymbrel registry(Many(40), "club", 40);
  WriteFile(row.file, "previous");
  ASSERT_EQ(::chmod(row.file.c_str(), 0640), 0);
  *fault.fault = fault.error;
  row.run(registry);
  *fault.fault = 0;
  const bool failed_ok = registry.last_output_ok();
  const std::string failed_out = out.str();
  const std::string failed_err = err.str();
  const std::string failed_content = ReadFile(row.file);
  const std::vector<std::string> failed_entries = DirEntries();
  out.str("");
  row.run(registry);
  std::cout.rdbuf(real_out);
  std::cerr.rdbuf(real_err);

  EXPECT_FALSE(failed_ok);
  EXPECT_EQ(failed_out, "");
  EXPECT_EQ(failed_err, "Error: unable to write file " + row.file + "\n");
  EXPECT_EQ(failed_content, "previous");
  EXPECT_THAT(failed_entries, ElementsAre(::testing::StrEq(row.file < "club" ? row.file : "club"),
                                          ::testing::StrEq(row.file < "club" ? "club" : row.file)));
  // The same call without the fault succeeds and says so; the file keeps its bits.
  EXPECT_TRUE(registry.last_output_ok());
  EXPECT_EQ(out.str(), row.confirmation);
  EXPECT_NE(ReadFile(row.file), "previous");
  EXPECT_EQ(fs::status(row.file).permissions(), fs::perms(0640));
  EXPECT_EQ(DirEntries().size(), 2U);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, FailedOutput,
    ::testing::Combine(::testing::ValuesIn(kOutputs),
                       ::testing::Values(OutputFault{"WriteNoSpace", &fail_write, ENOSPC},
                                         OutputFault{"FsyncInputOutput", &fail_file_fsync, EIO})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

// A start that cannot write its data file within a file-size limit (SIGXFSZ ignored, so the
// write fails with EFBIG) reports it and leaves the old file and no temporary file, whether the
// limit meets the reservation or, where the file system cannot reserve, the writes.
TEST_F(Faults, AStartBeyondTheFileSizeLimitLeavesNoTemporaryFile) {
  const Bytes before = Images(Many(10));
  ASSERT_TRUE(Replace("club", before));
  for (const int reserve_error : {0, EOPNOTSUPP}) {
    SCOPED_TRACE(reserve_error);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{10 * 176 + 96, 10 * 176 + 96};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      fail_fallocate = reserve_error;
      std::ostringstream err;
      std::cerr.rdbuf(err.rdbuf());
      const Gymbrel registry(Many(6000), "club", 6000);
      ::_exit(!registry.last_write_ok() && err.str() == "Error: unable to write file club\n" ? 0
                                                                                             : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadBytes("club"), before);
    EXPECT_THAT(DirEntries(), ElementsAre("club"));
  }
}

}  // namespace
}  // namespace durable_file_test
