// The registry's data file through the real system calls: targets that may not be written,
// links, permission bits and owners, and large rewrites. The writer's own faults are tested
// with it, in durable_file_test.cpp and durable_file_fault_test.cpp.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace gymbrel_test
