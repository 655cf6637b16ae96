// The data file's writer through the real system calls: links, the permission bits it takes,
// killed writers, and the temporary files that they leave, which the next rewrite removes
// unless a live writer holds them.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "DurableFileTest.h"
#include "support/work_dir.h"

namespace durable_file_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const Bytes kOld = Images(Many(3));
const Bytes kNew = Images(Many(5));

mode_t ModeOf(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Returns the names in `dir` other than `kept`.
std::vector<std::string> Others(const std::string& kept, const std::string& dir = ".") {
  std::vector<std::string> others;
  for (const auto& name : DirEntries(dir)) {
    if (name != kept) {
      others.push_back(name);
    }
  }
  return others;
}

using Writer = WorkDirTest;

TEST_F(Writer, ReplacesAppendsAndWritesEmptyFiles) {
  ASSERT_TRUE(Replace("data", kOld));
  EXPECT_EQ(ReadBytes("data"), kOld);
  ASSERT_TRUE(Replace("data", {}));
  EXPECT_EQ(fs::file_size("data"), 0U);
  const Bytes image = Image(Client("Guest", 1, "chess", "Tal", 1, 2020, 1, 1, 1.0F));
  ASSERT_TRUE(durable_file::append("data", image.data(), image.size()));
  ASSERT_TRUE(durable_file::append("data", image.data(), image.size()));
  EXPECT_EQ(fs::file_size("data"), 2 * record_image::kSize);
  EXPECT_THAT(DirEntries(), ElementsAre("data"));
}

// A name of up to NAME_MAX bytes is rewritten: the temporary name beside it is shortened where
// the name and the temporary suffix would not fit, and an orphan of such a name is still swept.
TEST_F(Writer, RewritesNamesUpToTheLongestAllowed) {
  for (const std::size_t length : {200U, 201U, 237U, 238U, 255U}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    ASSERT_TRUE(Replace(name, kOld));
    DieWhileReplacing(name, kNew);
    ASSERT_EQ(DirEntries().size(), 2U);
    ASSERT_TRUE(Replace(name, kNew));
    EXPECT_EQ(ReadBytes(name), kNew);
    EXPECT_THAT(DirEntries(), ElementsAre(name));
    fs::remove(name);
  }
}

// An append refuses anything but a regular file before it writes: a FIFO's reader gets nothing.
TEST_F(Writer, AppendToAFifoWritesNothing) {
  ASSERT_EQ(::mkfifo("data", 0644), 0);
  const int reader = ::open("data", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const Bytes image = Image(Client("Guest", 1, "chess", "Tal", 1, 2020, 1, 1, 1.0F));
  EXPECT_FALSE(durable_file::append("data", image.data(), image.size()));
  char got[record_image::kSize];
  EXPECT_EQ(::read(reader, got, sizeof got), 0);  // no writer left and nothing written
  ::close(reader);
}

TEST_F(Writer, ModeComesFromTheFileNamedOrElseTheOldFile) {
  ASSERT_TRUE(Replace("v1", kOld));
  ASSERT_EQ(::chmod("v1", 0604), 0);
  ASSERT_TRUE(Replace("v2", kNew, "v1"));
  EXPECT_EQ(ModeOf("v2"), 0604U);
  ASSERT_EQ(::chmod("v2", 0660), 0);
  ASSERT_TRUE(Replace("v2", kOld, "missing"));  // no such model: the old file's own bits
  EXPECT_EQ(ModeOf("v2"), 0660U);
  ASSERT_TRUE(Replace("v2", kOld, "v1"));  // the model wins over the file it replaces
  EXPECT_EQ(ModeOf("v2"), 0604U);
}

// Symbolic links stay links and their final target gets the data; a relative link is read
// against the folder that holds it.
struct LinkRow {
  const char* name;
  std::function<void()> make;
  const char* written;  // the name that replace gets
  const char* target;   // where the data must land
};

void PrintTo(const LinkRow& row, std::ostream* os) { *os << row.name; }

class Links : public WorkDirTest, public ::testing::WithParamInterface<LinkRow> {};

TEST_P(Links, LeadTheDataToTheirTarget) {
  const LinkRow& row = GetParam();
  fs::create_directories("d/e");
  fs::create_directory("f");
  row.make();
  ASSERT_TRUE(Replace(row.written, kOld));
  ASSERT_TRUE(Replace(row.written, kNew));
  EXPECT_TRUE(fs::is_symlink(row.written));
  EXPECT_EQ(ReadBytes(row.target), kNew);
  // Nothing else was made anywhere: no stray data file, no temporary file.
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    if (!entry.is_symlink() && entry.is_regular_file()) {
      files.push_back(fs::relative(entry.path(), ".").string());
    }
  }
  EXPECT_THAT(files, ElementsAre(fs::path(row.target).lexically_normal().string()));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Links,
    ::testing::Values(
        LinkRow{"InTheFolder", [] { fs::create_symlink("data", "link"); }, "link", "data"},
        LinkRow{"InASubfolder", [] { fs::create_symlink("data", "d/link"); }, "d/link", "d/data"},
        LinkRow{"IntoASubfolder", [] { fs::create_symlink("d/e/data", "link"); }, "link",
                "d/e/data"},
        LinkRow{"ChainAcrossFolders",
                [] {
                  fs::create_symlink("e/next", "d/link");
                  fs::create_symlink("../../f/data", "d/e/next");
                },
                "d/link", "f/data"},
        LinkRow{"Absolute", [] { fs::create_symlink(fs::absolute("f/data"), "d/link"); }, "d/link",
                "f/data"}),
    [](const auto& info) { return std::string(info.param.name); });

// Names that a sweep meets in the data file's folder, and whether the rewrite of "club" removes
// them. Only a regular file of club's own temporary pattern whose lock is free is an orphan.
struct SweepRow {
  const char* name;
  std::function<void()> make;
  const char* entry;  // the name made
  bool removed;
};

void PrintTo(const SweepRow& row, std::ostream* os) { *os << row.name; }

void Orphan(const char* name) { WriteFile(name, "left by a killed writer"); }

class Sweep : public WorkDirTest, public ::testing::WithParamInterface<SweepRow> {};

TEST_P(Sweep, RemovesOnlyUnlockedTemporariesOfThisFile) {
  const SweepRow& row = GetParam();
  ASSERT_TRUE(Replace("club", kOld));
  row.make();
  ASSERT_TRUE(fs::exists(fs::symlink_status(row.entry)));
  ASSERT_TRUE(Replace("club", kNew));
  EXPECT_EQ(ReadBytes("club"), kNew);
  EXPECT_EQ(fs::exists(fs::symlink_status(row.entry)), !row.removed);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Sweep,
    ::testing::Values(SweepRow{"Orphan", [] { Orphan(".club.0123456789abcdef"); },
                               ".club.0123456789abcdef", true},
                      SweepRow{"EmptyOrphan", [] { Orphan(".club.ffffffffffffffff"); },
                               ".club.ffffffffffffffff", true},
                      SweepRow{"WriteOnlyOrphan",
                               [] {
                                 Orphan(".club.00000000000000a0");
                                 ::chmod(".club.00000000000000a0", 0200);
                               },
                               ".club.00000000000000a0", true},
                      SweepRow{"UpperCaseDigits", [] { Orphan(".club.0123456789ABCDEF"); },
                               ".club.0123456789ABCDEF", false},
                      SweepRow{"FifteenDigits", [] { Orphan(".club.0123456789abcde"); },
                               ".club.0123456789abcde", false},
                      SweepRow{"SeventeenDigits", [] { Orphan(".club.0123456789abcdef0"); },
                               ".club.0123456789abcdef0", false},
                      SweepRow{"NotHex", [] { Orphan(".club.0123456789abcdeg"); },
                               ".club.0123456789abcdeg", false},
                      SweepRow{"NotHidden", [] { Orphan("club.0123456789abcdef"); },
                               "club.0123456789abcdef", false},
                      SweepRow{"AnotherFile", [] { Orphan(".clubs.0123456789abcdef"); },
                               ".clubs.0123456789abcdef", false},
                      SweepRow{"ThePrefixOfAnother", [] { Orphan(".clu.0123456789abcdef"); },
                               ".clu.0123456789abcdef", false},
                      SweepRow{"ADirectory", [] { fs::create_directory(".club.0123456789abcdef"); },
                               ".club.0123456789abcdef", false},
                      SweepRow{"ASymbolicLink",
                               [] {
                                 Orphan("kept");
                                 fs::create_symlink("kept", ".club.0123456789abcdef");
                               },
                               ".club.0123456789abcdef", false},
                      SweepRow{"AHardLink",
                               [] {
                                 Orphan("kept");
                                 fs::create_hard_link("kept", ".club.0123456789abcdef");
                               },
                               ".club.0123456789abcdef", false},
                      SweepRow{"AFifo", [] { ::mkfifo(".club.0123456789abcdef", 0644); },
                               ".club.0123456789abcdef", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A temporary file whose lock a second process holds belongs to a live writer and stays; once
// that process is gone the next rewrite removes it.
TEST_F(Sweep, LeavesAFileLockedByAnotherProcess) {
  ASSERT_TRUE(Replace("club", kOld));
  Orphan(".club.0123456789abcdef");
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = ::open(".club.0123456789abcdef", O_WRONLY);
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    [[maybe_unused]] ssize_t io = ::write(ready[1], &ok, 1);
    char go;
    io = ::read(release[0], &go, 1);
    ::_exit(0);
  }
  char ok = 'n';
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  ASSERT_TRUE(Replace("club", kNew));
  EXPECT_TRUE(fs::exists(".club.0123456789abcdef"));
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  for (const int fd : {ready[0], ready[1], release[0], release[1]}) {
    ::close(fd);
  }
  ASSERT_TRUE(Replace("club", kOld));
  EXPECT_THAT(DirEntries(), ElementsAre("club"));
}

// The orphans of a data file in another folder, of a longer name that shares the first 200
// bytes, or of the same name elsewhere, are not this file's.
TEST_F(Sweep, KeepsToItsOwnFolderAndName) {
  const std::string stem(200, 'n');
  fs::create_directory("d");
  DieWhileReplacing(stem + "a", kOld);
  DieWhileReplacing(stem + "b", kOld);
  DieWhileReplacing("d/club", kOld);
  DieWhileReplacing("club", kOld);
  ASSERT_EQ(DirEntries().size(), 4U);  // the three orphans here, and d
  ASSERT_EQ(DirEntries("d").size(), 1U);

  ASSERT_TRUE(Replace(stem + "a", kNew));
  ASSERT_EQ(DirEntries().size(), 4U);  // stem + "a" in place of its orphan
  for (const auto& name : DirEntries()) {
    EXPECT_LE(name.size(), 255U);
  }
  ASSERT_TRUE(Replace("club", kNew));
  EXPECT_EQ(DirEntries("d").size(), 1U);  // d's orphan is d/club's to remove
  ASSERT_TRUE(Replace("d/club", kNew));
  EXPECT_THAT(DirEntries("d"), ElementsAre("club"));
  ASSERT_TRUE(Replace(stem + "b", kNew));
  EXPECT_THAT(DirEntries(), ElementsAre("club", "d", stem + "a", stem + "b"));
}

// A live writer in a second process, stopped in the middle of its rewrite: another rewrite of the
// same file leaves its temporary file alone, and the stopped writer then completes.
TEST_F(Sweep, NeverTouchesALiveWritersFile) {
  const Bytes large = Images(Many(60000));
  ASSERT_TRUE(Replace("club", kOld));
  for (int attempt = 0; attempt < 20; ++attempt) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::_exit(Replace("club", large) ? 0 : 1);
    }
    // Waits for the writer's temporary file to be reserved, which follows the taking of its
    // lock, then stops the writer.
    std::vector<std::string> temps;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      temps = Others("club");
      std::error_code gone;
      if (!temps.empty() && fs::file_size(temps.front(), gone) > 0) {
        break;
      }
      temps.clear();
    }
    if (temps.empty()) {
      continue;  // it finished before it was seen
    }
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    if (!WIFSTOPPED(status) || Others("club").empty()) {
      ::kill(pid, SIGCONT);
      ::waitpid(pid, nullptr, 0);
      continue;  // it renamed its file before it stopped
    }
    ASSERT_TRUE(Replace("club", kNew));
    EXPECT_EQ(ReadBytes("club"), kNew);
    EXPECT_EQ(Others("club"), temps);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the live writer failed";
    EXPECT_EQ(ReadBytes("club"), large);
    EXPECT_THAT(DirEntries(), ElementsAre("club"));
    return;
  }
  GTEST_SKIP() << "never caught the writer in the middle of its rewrite";
}

// A child rewrites a file again and again and is killed at random moments: the file always holds
// one whole version, a killed rewrite leaves at most its own temporary file, and the next
// rewrite removes it. The large file is killed while both its ends are written.
struct KillRow {
  const char* name;
  int clients;
  useconds_t longest_wait;
  int kills;
};

void PrintTo(const KillRow& row, std::ostream* os) { *os << row.name; }

class KilledRewrite : public WorkDirTest, public ::testing::WithParamInterface<KillRow> {};

TEST_P(KilledRewrite, LeavesTheOldOrTheNewFileAndNoOrphanForLong) {
  const KillRow& row = GetParam();
  ClientMap clients = Many(row.clients);
  clients.insert_or_assign(0, Client("First", 1, "a", "b", 1, 1, 1, 1, 1.0F));
  const Bytes with_first = Images(clients);
  clients.insert_or_assign(0, Client("Second", 2, "c", "d", 2, 2, 2, 2, 2.0F));
  const Bytes with_second = Images(clients);
  ASSERT_NE(with_first, with_second);
  ASSERT_TRUE(Replace("club", with_first));

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  ByteImages first(with_first);
  ByteImages second(with_second);
  int interrupted = 0;
  for (int kill_no = 0; kill_no < row.kills; ++kill_no) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 100000; ++i) {
        durable_file::replace("club", i % 2 == 0 ? first.images() : second.images());
      }
      ::_exit(0);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(0, row.longest_wait)(random));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    const Bytes now = ReadBytes("club");
    ASSERT_TRUE(now == with_first || now == with_second)
        << "kill " << kill_no << " left " << now.size() << " bytes";
    // Each rewrite removed the orphan of the kill before, so only this kill's can be left.
    const auto others = Others("club");
    ASSERT_LE(others.size(), 1U) << "kill " << kill_no;
    interrupted += static_cast<int>(others.size());
  }
  EXPECT_GT(interrupted, 0) << "no kill landed inside a rewrite";
  ASSERT_TRUE(Replace("club", with_first));
  EXPECT_THAT(DirEntries(), ElementsAre("club"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, KilledRewrite,
                         ::testing::Values(KillRow{"Registry", 20000, 15000, 200},
                                           KillRow{"LargeRegistry", 60000, 60000, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace durable_file_test
