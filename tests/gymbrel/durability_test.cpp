// Crash and fault safety of the data file, through the real system calls: killed rewrites,
// file-size limits, targets that may not be written, links and permission bits.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "WorkDir.h"

namespace gymbrel_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Sportsman kGuest = Client("Guest", 1, "chess", "Tal", 1, 2020, 1, 1, 1.0F);
const std::string kErrorLine = "Error: unable to write file club\n";

mode_t ModeOf(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

using DataFile = WorkDirTest;

TEST_F(DataFile, RewriteKeepsThePermissionBitsAndLeavesNoTemporaryFile) {
  Gymbrel registry = MakeRegistry(Many(3));
  for (mode_t mode : {0600, 0640, 0606, 0751, 0700}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod("club", mode), 0);
    registry.replace(kGuest, 1);
    EXPECT_EQ(ModeOf("club"), mode);
    EXPECT_THAT(DirEntries(), ElementsAre("club"));
  }
  EXPECT_THAT(TakeErrors(), IsEmpty());
}

// A rewrite in place and a new version (club1 -> club2 -> club3) both keep the permission bits
// and the owner of the file they follow, whatever the umask; a version that follows no file
// takes the umask.
struct ModeRow {
  const char* name;
  bool versioned;
  mode_t mode;  // given to the first file; 0 when there is no first file
  mode_t umask;
  mode_t expected;
};

void PrintTo(const ModeRow& row, std::ostream* os) { *os << row.name; }

class KeptMode : public WorkDirTest, public ::testing::WithParamInterface<ModeRow> {};

TEST_P(KeptMode, FollowsTheFileBefore) {
  const ModeRow& row = GetParam();
  const std::string first = row.versioned ? "club1" : "club";
  const bool as_root = ::geteuid() == 0;
  if (row.mode != 0) {
    Gymbrel(Many(3), first, 4);
    ASSERT_EQ(::chmod(first.c_str(), row.mode), 0);
    if (as_root) {
      ASSERT_EQ(::chown(first.c_str(), 65534, 65534), 0);  // nobody's file
    }
  }
  const mode_t saved = ::umask(row.umask);
  Gymbrel registry(first);
  registry.replace(kGuest, 1);
  registry.delete_client(2);
  ::umask(saved);
  EXPECT_THAT(TakeErrors(), IsEmpty());
  const std::string last = row.versioned ? "club3" : "club";
  EXPECT_EQ(registry.file_name(), last);
  EXPECT_EQ(ModeOf(last), row.expected);
  if (row.versioned) {
    EXPECT_EQ(ModeOf("club2"), row.expected);
  }
  struct stat st;
  ASSERT_EQ(::stat(last.c_str(), &st), 0);
  if (as_root && row.mode != 0) {
    EXPECT_EQ(st.st_uid, 65534U);
    EXPECT_EQ(st.st_gid, 65534U);
  } else {
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  EXPECT_EQ(DirEntries().size(), row.versioned ? (row.mode != 0 ? 3U : 2U) : 1U);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KeptMode,
    ::testing::Values(ModeRow{"InPlace0600", false, 0600, 022, 0600},
                      ModeRow{"InPlace0640", false, 0640, 0, 0640},
                      ModeRow{"InPlace0644", false, 0644, 077, 0644},
                      ModeRow{"Version0600", true, 0600, 022, 0600},
                      ModeRow{"Version0640", true, 0640, 0, 0640},
                      ModeRow{"Version0644", true, 0644, 077, 0644},
                      ModeRow{"VersionAfterNoFileTakesTheUmask", true, 0, 027, 0640}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataFile, NewFileTakesTheUmask) {
  const mode_t saved = ::umask(027);
  MakeRegistry(Many(1));
  ::umask(saved);
  EXPECT_EQ(ModeOf("club"), 0640U);
}

TEST_F(DataFile, SymbolicLinksKeepPointingAtTheData) {
  fs::create_directory("real");
  fs::create_symlink("real/data", "club");  // dangling until the first write
  fs::create_symlink("club", "alias");
  MakeRegistry(Many(2), "alias");
  EXPECT_EQ(ReadBytes("real/data"), Images(Many(2)));

  Gymbrel registry("alias");
  registry.replace(kGuest, 5);
  registry.add_created(kGuest);
  EXPECT_TRUE(fs::is_symlink("alias"));
  EXPECT_EQ(fs::read_symlink("club"), "real/data");
  Bytes expected = Images({{5, kGuest}});
  const Bytes image = Image(kGuest);
  expected.insert(expected.end(), image.begin(), image.end());
  EXPECT_EQ(ReadBytes("real/data"), expected);
  fs::current_path("real");
  EXPECT_THAT(DirEntries(), ElementsAre("data"));  // the temporary file went next to the target
  EXPECT_THAT(TakeErrors(), IsEmpty());
}

TEST_F(DataFile, AppendAfterRewriteReachesTheNewFile) {
  Gymbrel registry = MakeRegistry(Many(2));
  registry.add_created(kGuest);
  registry.replace(kGuest, 7);
  registry.add_created(kGuest);
  EXPECT_EQ(fs::file_size("club"), 4 * 176U);
}

// Runs `chattr FLAGS name`; returns false where attributes are not supported.
bool Chattr(const std::string& flags, const std::string& name) {
  return std::system(("chattr " + flags + " " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Clears the attributes that the test set, so that the directory can be removed.
struct AttrGuard {
  ~AttrGuard() { Chattr("-i -a", "club"); }
};

struct TargetRow {
  const char* name;
  std::function<bool()> make;  // makes "club"; false skips the row
  bool append_works;
};

void PrintTo(const TargetRow& row, std::ostream* os) { *os << row.name; }

// Returns what the directory holds: names, kinds, link targets and regular files' bytes.
std::string Snapshot() {
  std::string all;
  for (const auto& name : DirEntries()) {
    all += name + ":";
    if (fs::is_symlink(name)) {
      all += "link:" + fs::read_symlink(name).string();
    } else if (fs::is_regular_file(name)) {
      all += ReadFile(name);
    } else {
      all += "other";
    }
    all += "\n";
  }
  return all;
}

class UnwritableTarget : public WorkDirTest, public ::testing::WithParamInterface<TargetRow> {};

TEST_P(UnwritableTarget, IsLeftUntouchedAndReportedOnce) {
  const TargetRow& row = GetParam();
  AttrGuard guard;
  MakeRegistry(Many(3));
  fs::remove("club");
  if (!row.make()) {
    GTEST_SKIP() << "cannot set up " << row.name << " here";
  }
  const std::string before = Snapshot();
  Gymbrel registry("club");
  registry.replace(kGuest, 9);
  EXPECT_EQ(TakeErrors(), kErrorLine);
  EXPECT_EQ(Snapshot(), before);
  registry.delete_client(9);
  EXPECT_EQ(TakeErrors(), kErrorLine);
  EXPECT_EQ(Snapshot(), before);

  registry.add_created(kGuest);
  if (row.append_works) {
    EXPECT_THAT(TakeErrors(), IsEmpty());
    EXPECT_EQ(fs::file_size("club"), 4 * 176U);
  } else {
    EXPECT_EQ(TakeErrors(), kErrorLine);
    EXPECT_EQ(Snapshot(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, UnwritableTarget,
    ::testing::Values(TargetRow{"Directory", [] { return fs::create_directory("club"); }, false},
                      TargetRow{"LinkToDevice", [] { return ::symlink("/dev/full", "club") == 0; },
                                false},
                      TargetRow{"Fifo", [] { return ::mkfifo("club", 0644) == 0; }, false},
                      TargetRow{"LinkLoop", [] { return ::symlink("club", "club") == 0; }, false},
                      TargetRow{"LinkIntoMissingDirectory",
                                [] { return ::symlink("nowhere/data", "club") == 0; }, false},
                      TargetRow{"Immutable",
                                [] {
                                  WriteFile("club", std::string(3 * 176, 'o'));
                                  return Chattr("+i", "club");
                                },
                                false},
                      TargetRow{"AppendOnly",
                                [] {
                                  WriteFile("club", std::string(3 * 176, 'o'));
                                  return Chattr("+a", "club");
                                },
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

// A registry above 8 MiB is flushed to the device in steps while it is written; the file still
// holds every image in id order.
TEST_F(DataFile, LargeRewriteHoldsEveryImageInIdOrder) {
  ClientMap clients = Many(kLargeRegistry);
  Gymbrel registry = MakeRegistry(clients);
  registry.replace(kGuest, kLargeRegistry / 2);
  clients.insert_or_assign(kLargeRegistry / 2, kGuest);
  EXPECT_EQ(ReadBytes("club"), Images(clients));
  EXPECT_THAT(DirEntries(), ElementsAre("club"));
  EXPECT_THAT(TakeErrors(), IsEmpty());
}

// A file-size limit cuts a write short in a child process (SIGXFSZ ignored, so the write
// returns short and then fails with EFBIG).
struct LimitRow {
  const char* name;
  int old_images;
  bool append;  // else a rewrite with one more client
  rlim_t limit;
};

void PrintTo(const LimitRow& row, std::ostream* os) { *os << row.name; }

class FileSizeLimit : public WorkDirTest, public ::testing::WithParamInterface<LimitRow> {};

TEST_P(FileSizeLimit, LeavesTheOldFileAndOneErrorLine) {
  const LimitRow& row = GetParam();
  Gymbrel registry = MakeRegistry(Many(row.old_images));
  const Bytes before = ReadBytes("club");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::dup2(pipe_fds[1], 2);
    UseRealStderr();
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{row.limit, row.limit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    if (row.append) {
      registry.add_created(kGuest);
    } else {
      registry.replace(kGuest, row.old_images);
    }
    std::cerr.flush();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string errors;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    errors.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(errors, kErrorLine);
  EXPECT_EQ(ReadBytes("club"), before);
  EXPECT_EQ(fs::file_size("club") % 176, 0U);
  EXPECT_THAT(DirEntries(), ElementsAre("club"));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FileSizeLimit,
    ::testing::Values(LimitRow{"RewriteCutInFirstBuffer", 400, false, 150 * 176 + 50},
                      LimitRow{"RewriteCutInLastImage", 10, false, 10 * 176 + 96},
                      LimitRow{"LargeRewriteCutWhileFlushing", kLargeRegistry, false, 6 << 20},
                      LimitRow{"RewriteWithNoRoom", 10, false, 0},
                      LimitRow{"AppendCutMidImage", 10, true, 10 * 176 + 96},
                      LimitRow{"AppendAtTheLimit", 10, true, 10 * 176}),
    [](const auto& info) { return std::string(info.param.name); });

// A child rewrites a registry again and again and is killed at random moments; the data file
// always holds one whole version. The large registry is killed while its flushes run.
struct KillRow {
  const char* name;
  int clients;
  useconds_t longest_wait;
  int kills;
};

void PrintTo(const KillRow& row, std::ostream* os) { *os << row.name; }

class KilledRewrite : public WorkDirTest, public ::testing::WithParamInterface<KillRow> {};

TEST_P(KilledRewrite, LeavesTheOldOrTheNewFile) {
  const KillRow& row = GetParam();
  Gymbrel registry = MakeRegistry(Many(row.clients));
  const Sportsman first = Client("First", 1, "a", "b", 1, 1, 1, 1, 1.0F);
  const Sportsman second = Client("Second", 2, "c", "d", 2, 2, 2, 2, 2.0F);
  registry.replace(first, 0);
  const Bytes with_first = ReadBytes("club");
  registry.replace(second, 0);
  const Bytes with_second = ReadBytes("club");
  ASSERT_NE(with_first, with_second);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  int interrupted = 0;
  for (int kill_no = 0; kill_no < row.kills; ++kill_no) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 100000; ++i) {
        registry.replace(i % 2 == 0 ? first : second, 0);
      }
      ::_exit(0);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(0, row.longest_wait)(random));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    const Bytes now = ReadBytes("club");
    ASSERT_TRUE(now == with_first || now == with_second)
        << "kill " << kill_no << " left " << now.size() << " bytes";
    // A killed rewrite may leave its temporary file; it is removed before the next round.
    for (const auto& name : DirEntries()) {
      if (name != "club") {
        ++interrupted;
        fs::remove(name);
      }
    }
  }
  EXPECT_GT(interrupted, 0) << "no kill landed inside a rewrite";
}

INSTANTIATE_TEST_SUITE_P(Sizes, KilledRewrite,
                         ::testing::Values(KillRow{"Registry", 20000, 15000, 200},
                                           KillRow{"LargeRegistry", kLargeRegistry, 60000, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gymbrel_test
