// The registry's data file through the real system calls: targets that may not be written,
// links, permission bits and owners, and large rewrites. The writer's own faults are tested
// with it, in durable_file_test.cpp and durable_file_fault_test.cpp.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

INSTANTIATE_TEST_SUITE_P(Modes, KeptMode,
                         ::testing::Values(ModeRow{"InPlace0600", false, 0600, 022, 0600},
                                           ModeRow{"InPlace0640", false, 0640, 0, 0640},
                                           ModeRow{"InPlace0644", false, 0644, 077, 0644},
                                           // The set-group-ID bit is one of the bits kept.
                                           ModeRow{"InPlace02640", false, 02640, 022, 02640},
                                           ModeRow{"Version02640", true, 02640, 022, 02640},
                                           ModeRow{"Version0600", true, 0600, 022, 0600},
                                           ModeRow{"Version0640", true, 0640, 0, 0640},
                                           ModeRow{"Version0644", true, 0644, 077, 0644},
                                           ModeRow{"VersionAfterNoFileTakesTheUmask", true, 0, 027,
                                                   0640}),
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

// A registry of many buffers is written from both ends at once by two threads; the file still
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

// Makes this process's mounts its own, so that a test may mount file systems; false where it
// cannot (it needs root).
bool PrivateMounts() {
  return ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
         ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0;
}

int Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Unmounts `where` at the end of the test, whatever its outcome, so that the folder can go.
struct Unmount {
  std::string where;
  ~Unmount() { ::umount2(where.c_str(), MNT_DETACH); }
};

// The report and a query's result on a file system without room for them: each failure is
// reported, the previous files stay as they were, no temporary file is left, and nothing is
// confirmed.
TEST_F(DataFile, OutputsOnAFullFileSystemKeepThePreviousFiles) {
  if (!PrivateMounts()) {
    GTEST_SKIP() << "needs root and a mount namespace";
  }
  fs::create_directory("full");
  if (::mount("tmpfs", "full", "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs";
  }
  const Unmount unmount{(dir() / "full").string()};
  fs::current_path("full");
  Gymbrel registry(Many(500), "club", 500);
  ASSERT_TRUE(registry.last_write_ok());
  WriteFile("club_total.txt", "previous");
  WriteFile("coach_clients.bin", "previous");
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(".", &vfs), 0);
  const int filler = ::open("filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(filler, 0);
  ASSERT_EQ(::fallocate(filler, 0, 0, static_cast<off_t>(vfs.f_bavail * vfs.f_frsize) - 8192), 0);
  ::close(filler);
  const Bytes data = ReadBytes("club");
  TakeOutput();
  TakeErrors();

  registry.to_txt();
  EXPECT_FALSE(registry.last_output_ok());
  EXPECT_EQ(registry.find_by_coach_surname("coach").size(), 500U);
  EXPECT_FALSE(registry.last_output_ok());
  EXPECT_EQ(TakeErrors(),
            "Error: unable to write file club_total.txt\n"
            "Error: unable to write file coach_clients.bin\n");
  EXPECT_THAT(TakeOutput(), IsEmpty());
  EXPECT_EQ(ReadFile("club_total.txt"), "previous");
  EXPECT_EQ(ReadFile("coach_clients.bin"), "previous");
  EXPECT_EQ(ReadBytes("club"), data);
  EXPECT_THAT(DirEntries(), ElementsAre("club", "club_total.txt", "coach_clients.bin", "filler"));
  fs::current_path(dir());
}

// The shutdown ioctl of ext4 and xfs; flag 2 drops what is not yet on the device, as a power cut
// would.
constexpr unsigned long kShutdown = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t kNoLogFlush = 2;

// A power cut right after a replace and an append of a data file in a subfolder returned: both
// are on the device when the file system comes back, and no temporary file is left.
TEST_F(DataFile, PowerCutRightAfterAReplaceAndAnAppendKeepsBoth) {
  if (!PrivateMounts()) {
    GTEST_SKIP() << "needs root and a mount namespace";
  }
  const std::string image = (dir() / "disk.img").string();
  const std::string mnt = (dir() / "mnt").string();
  fs::create_directory(mnt);
  if (Shell("truncate -s 64M " + image) != 0 || Shell("mkfs.ext4 -q -F " + image) != 0 ||
      Shell("mount -o loop " + image + " " + mnt) != 0) {
    GTEST_SKIP() << "needs mkfs.ext4 and a loop device";
  }
  Unmount unmount{mnt};
  // Cuts the power and brings the file system back.
  const auto cut = [&] {
    const int fd = ::open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::uint32_t flags = kNoLogFlush;
    ASSERT_EQ(::ioctl(fd, kShutdown, &flags), 0);
    ::close(fd);
    ASSERT_EQ(Shell("umount " + mnt), 0);
    ASSERT_EQ(Shell("mount -o loop " + image + " " + mnt), 0);
  };
  fs::create_directory(mnt + "/d");
  ClientMap clients = Many(300);
  Gymbrel registry(clients, mnt + "/d/club", 300);
  ::sync();
  registry.replace(kGuest, 7);
  ASSERT_TRUE(registry.last_write_ok());
  cut();
  clients.insert_or_assign(7, kGuest);
  Bytes expected = Images(clients);
  EXPECT_EQ(ReadBytes(mnt + "/d/club"), expected);
  EXPECT_THAT(DirEntries(mnt + "/d"), ElementsAre("club"));

  registry.add_created(kGuest);
  ASSERT_TRUE(registry.last_write_ok());
  cut();
  const Bytes guest = Image(kGuest);
  expected.insert(expected.end(), guest.begin(), guest.end());
  EXPECT_EQ(ReadBytes(mnt + "/d/club"), expected);
  EXPECT_THAT(TakeErrors(), IsEmpty());
}

}  // namespace
}  // namespace gymbrel_test
