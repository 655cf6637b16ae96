// The desk's copy of the data file: an edit writes its client's one image in place, or into a
// clone of the previous version; a copy that does not hold what the store has is written whole;
// a power cut in the middle of an in-place edit or of a clone leaves a copy that the next start
// makes equal to the store. The binary is linked with --wrap=pwrite, so that the desk's
// positioned writes reach the wrapper below (the store's own, in SQLite's library, do not).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desk/Desk.h"
#include "desk/Open.h"
#include "support/files.h"
#include "support/records.h"
#include "support/work_dir.h"

extern "C" ssize_t __real_pwrite(int fd, const void* data, size_t size, off_t offset);

namespace {

namespace fs = std::filesystem;
using test_support::Client;
using test_support::ImageText;
using test_support::ReadFile;
using test_support::ScratchDir;

// Where a power cut armed for the desk's next write of one image falls.
enum class CutAt {
  kNone,
  kMidImage,    // half the image written and on the device, then the power goes
  kBeforeSync,  // the whole image written, the power goes before it is synced
};

// The shutdown ioctl of ext4 and xfs; flag 2 drops what is not yet on the device, as a power
// cut would.
constexpr unsigned long kShutdown = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t kNoLogFlush = 2;

int one_image_writes = 0;  // the desk's pwrites of exactly one image
CutAt armed = CutAt::kNone;
std::string cut_folder;  // a folder of the file system that the cut shuts down

void cut_power() {
  const int fd = ::open(cut_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::uint32_t flags = kNoLogFlush;
  if (fd < 0 || ::ioctl(fd, kShutdown, &flags) != 0) {
    ADD_FAILURE() << "the power cut failed: " << std::strerror(errno);
  }
  if (fd >= 0) {
    ::close(fd);
  }
}

}  // namespace

extern "C" ssize_t __wrap_pwrite(int fd, const void* data, size_t size, off_t offset) {
  if (size != record_image::kSize) {
    return __real_pwrite(fd, data, size, offset);
  }
  ++one_image_writes;
  switch (std::exchange(armed, CutAt::kNone)) {
  case CutAt::kNone:
    return __real_pwrite(fd, data, size, offset);
  case CutAt::kMidImage:
    if (__real_pwrite(fd, data, size / 2, offset) > 0) {
      ::fdatasync(fd);
    }
    cut_power();
    errno = EIO;
    return -1;
  case CutAt::kBeforeSync: {
    const ssize_t n = __real_pwrite(fd, data, size, offset);
    cut_power();
    return n;
  }
  }
  return -1;
}

namespace {

const Sportsman kBrown = Client("Brown", 2, "swimming", "Lee", 45, 2024, 4, 12, 2.5F);
const Sportsman kSmith = Client("Smith", 3, "judo", "Kim", 60, 2023, 1, 2, 1.5F);
const Sportsman kGreen = Client("Green", 4, "boxing", "Lee", 30, 2022, 9, 30, 3.0F);
const Sportsman kBlack = Client("Black", 5, "tennis", "Ode", 90, 2021, 5, 6, 4.0F);
const Sportsman kWhite = Client("White", 6, "rowing", "Kim", 15, 2020, 7, 8, 0.5F);
const Sportsman kMoved = Client("Moved", 9, "fencing", "Ivanova", 75, 2025, 2, 3, 9.5F);

// A desk on the registry `file`, started as a front end starts it: the store opened (made when
// new) and the data file written whole from it.
struct StartedDesk {
  explicit StartedDesk(const std::string& file) {
    club::OpenOptions options;
    options.file = file;
    options.opener = "club";
    auto result = club::open_registry(options);
    if (auto* refused = std::get_if<club::NotOpened>(&result)) {
      ADD_FAILURE() << refused->message;
      return;
    }
    opened.emplace(std::move(std::get<club::Opened>(result)));
    desk.emplace(club::desk_of(*opened));
  }
  std::optional<club::Opened> opened;
  std::optional<club::Desk> desk;
};

// The change that `result` says was done, its data file written; fails the test otherwise.
void expect_written(const club::Result& result) {
  const auto* done = std::get_if<club::Done>(&result);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->file_written);
}

ino_t inode_of(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

void overwrite_image(const fs::path& file, std::size_t index, const Sportsman& record) {
  const std::string image = ImageText({{0, record}});
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, image.data(), image.size(), static_cast<off_t>(index * image.size())),
            static_cast<ssize_t>(image.size()));
  ::close(fd);
}

// Five clients, ids 1 to 5, added through `desk`.
void add_five(club::Desk& desk) {
  for (const Sportsman& record : {kBrown, kSmith, kGreen, kBlack, kWhite}) {
    expect_written(desk.add(record));
  }
}

class CopyTest : public ::testing::Test {
 protected:
  std::string file(const std::string& base) const { return (dir_.path() / base).string(); }

  ScratchDir dir_;
};

// An edit of any client, and an undo of it, write that client's image over its old one in the
// same file: one positioned write of one image, and the copy equals the store.
TEST_F(CopyTest, EditWritesOneImageInPlace) {
  for (const int id : {1, 3, 5}) {
    SCOPED_TRACE("client " + std::to_string(id));
    const std::string data_file = file("team" + std::string(1, static_cast<char>('a' + id)));
    StartedDesk started(data_file);
    club::Desk& desk = *started.desk;
    add_five(desk);
    const ino_t before = inode_of(data_file);
    const Sportsman old = desk.clients().at(id);

    one_image_writes = 0;
    expect_written(desk.replace(id, old, kMoved));
    EXPECT_EQ(one_image_writes, 1);
    EXPECT_EQ(ReadFile(data_file), ImageText(desk.clients()));
    EXPECT_EQ(desk.clients().at(id).client, "Moved");

    const auto undo = desk.next_undo();
    ASSERT_TRUE(undo);
    expect_written(desk.undo(*undo));
    EXPECT_EQ(one_image_writes, 2);
    EXPECT_EQ(inode_of(data_file), before) << "the data file was written whole";
    EXPECT_EQ(ReadFile(data_file), ImageText(desk.clients()));
    EXPECT_EQ(desk.clients().at(id).client, old.client);
  }
}

// Two desks share one data file; A edits client 2 in place. Then the file is damaged as a desk
// killed after its commit, a torn write or a stray writer would leave it, and B makes a change:
// B finds that the copy does not hold what the store has and writes it whole; an intact copy
// takes B's change in place.
TEST_F(CopyTest, CopyThatDiffersFromTheStoreIsWrittenWhole) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> damage;
    bool add;  // B adds a client, else B edits client 4
    bool whole;
  };
  const std::vector<Row> rows = {
      {"intact", [](const fs::path&) {}, false, false},
      {"A's edit never written, B edits another client",
       [](const fs::path& f) { overwrite_image(f, 1, kSmith); }, false, true},
      {"A's edit never written, B adds", [](const fs::path& f) { overwrite_image(f, 1, kSmith); },
       true, true},
      {"B's client's image is not what the store had",
       [](const fs::path& f) { overwrite_image(f, 3, kWhite); }, false, true},
      {"the last image is missing", [](const fs::path& f) { fs::resize_file(f, 4 * 176); }, false,
       true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string data_file = file("desks" + std::string(1, static_cast<char>('a' + n++)));
    StartedDesk a(data_file);
    ASSERT_TRUE(a.desk);
    add_five(*a.desk);
    StartedDesk b(data_file);
    ASSERT_TRUE(b.desk);
    expect_written(a.desk->replace(2, kSmith, kMoved));
    row.damage(data_file);
    const ino_t before = inode_of(data_file);

    b.desk->refresh();
    if (row.add) {
      expect_written(b.desk->add(kBrown));
    } else {
      expect_written(b.desk->replace(4, kBlack, kBrown));
    }
    a.desk->refresh();
    EXPECT_EQ(ImageText(a.desk->clients()), ImageText(b.desk->clients()));
    EXPECT_EQ(ReadFile(data_file), ImageText(b.desk->clients()));
    EXPECT_EQ(inode_of(data_file) != before, row.whole);
  }
}

// A versioned name moves on at every edit: the next version holds the store's clients, and the
// previous version stays as it was (where the file system cannot clone, the edit writes the next
// version whole).
TEST_F(CopyTest, VersionedEditLeavesThePreviousVersionAsItWas) {
  StartedDesk started(file("team1"));
  club::Desk& desk = *started.desk;
  add_five(desk);
  const std::string previous = ReadFile(file("team1"));
  expect_written(desk.replace(3, kGreen, kMoved));
  EXPECT_EQ(ReadFile(file("team1")), previous);
  EXPECT_EQ(ReadFile(file("team2")), ImageText(desk.clients()));
}

// A file system of its own on a loop device, in this test process's own mount namespace, so
// that a test can cut its power. `why_not` says why there is none.
class LoopMount {
 public:
  LoopMount(const fs::path& dir, const std::string& type)
      : image_(dir / "disk.img"), at_(dir / "mnt") {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_not = "needs root and a mount namespace";
      return;
    }
    const std::string mkfs = type == "xfs" ? "mkfs.xfs -q -f -m reflink=1 " : "mkfs.ext4 -q -F ";
    if (shell("command -v mkfs." + type) != 0) {
      missing_tool = true;
      why_not = "needs mkfs." + type;
      return;
    }
    fs::create_directory(at_);
    // xfs needs at least 300 MiB; the image is sparse.
    if (shell("truncate -s " + std::string(type == "xfs" ? "320M " : "64M ") + image_.string()) !=
            0 ||
        shell(mkfs + image_.string()) != 0 || !mount()) {
      why_not = "cannot make and mount " + type + " on a loop device here";
    }
  }
  ~LoopMount() {
    if (mounted_) {
      shell("umount " + at_.string());
    }
  }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  // Unmounts and mounts again, as the file system comes back after a power cut.
  bool remount() {
    mounted_ = mounted_ && shell("umount " + at_.string()) != 0;
    return !mounted_ && mount();
  }
  const fs::path& path() const { return at_; }

  std::string why_not;
  bool missing_tool = false;

 private:
  static int shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
  }
  bool mount() {
    mounted_ = shell("mount -o loop " + image_.string() + " " + at_.string()) == 0;
    return mounted_;
  }

  fs::path image_;
  fs::path at_;
  bool mounted_ = false;
};

struct CutRow {
  const char* fs;
  const char* base;  // a name ending in a number is versioned: the edit writes into a clone
  CutAt at;
};

class PowerCutTest : public CopyTest, public ::testing::WithParamInterface<CutRow> {};

// The power goes in the middle of an edit's write of one image, after the store committed it.
// When the file system comes back, the next start finds the store with the edit and a copy
// equal to the store; a previous version is as it was. Without a cut, the clone itself is the
// store's copy, with the mode of the version before.
TEST_P(PowerCutTest, NextStartMakesTheCopyEqualToTheStore) {
  const CutRow& row = GetParam();
  LoopMount disk(dir_.path(), row.fs);
  if (!disk.why_not.empty()) {
    const char* ci = std::getenv("CI");
    if (disk.missing_tool && ci != nullptr && std::string(ci) == "true") {
      FAIL() << disk.why_not << "; CI installs it";
    }
    GTEST_SKIP() << disk.why_not;
  }
  const std::string data_file = (disk.path() / row.base).string();
  const bool versioned = std::string(row.base).back() == '1';
  std::string previous;
  {
    StartedDesk started(data_file);
    ASSERT_TRUE(started.desk);
    club::Desk& desk = *started.desk;
    add_five(desk);
    previous = ReadFile(data_file);
    ::sync();
    cut_folder = disk.path().string();
    one_image_writes = 0;
    armed = row.at;
    try {
      const club::Result result = desk.replace(3, kGreen, kMoved);
      ASSERT_TRUE(std::holds_alternative<club::Done>(result));
    } catch (const club::StoreError&) {
      // The store may fail after its commit, once the file system is gone.
    }
    EXPECT_EQ(one_image_writes, 1) << "the edit did not write one image";
    EXPECT_EQ(armed, CutAt::kNone);
    if (row.at == CutAt::kNone) {
      // Without a cut the clone or the image in place is the copy, before any start rewrites it.
      const fs::path copy = disk.path() / (versioned ? "team2" : row.base);
      EXPECT_EQ(ReadFile(copy), ImageText(desk.clients()));
      EXPECT_EQ(fs::status(copy).permissions(), fs::status(data_file).permissions());
    }
  }
  ASSERT_TRUE(disk.remount());

  StartedDesk restarted(data_file);
  ASSERT_TRUE(restarted.desk);
  const club::Desk& desk = *restarted.desk;
  EXPECT_EQ(desk.clients().at(3).client, "Moved") << "the store lost its commit";
  const std::string copy = versioned ? (disk.path() / "team2").string() : data_file;
  EXPECT_EQ(ReadFile(copy), ImageText(desk.clients()));
  if (versioned) {
    EXPECT_EQ(ReadFile(data_file), previous);
  }
}

// A cut's name: the file system, the kind of write and where the power goes.
std::string cut_name(const ::testing::TestParamInfo<CutRow>& info) {
  const char* at = info.param.at == CutAt::kNone       ? "_no_cut"
                   : info.param.at == CutAt::kMidImage ? "_mid_image"
                                                       : "_before_sync";
  return std::string(info.param.fs) +
         (std::string(info.param.base) == "team1" ? "_clone" : "_in_place") + at;
}

INSTANTIATE_TEST_SUITE_P(Cuts, PowerCutTest,
                         ::testing::Values(CutRow{"xfs", "team1", CutAt::kNone},
                                           CutRow{"ext4", "team", CutAt::kMidImage},
                                           CutRow{"ext4", "team", CutAt::kBeforeSync},
                                           CutRow{"xfs", "team", CutAt::kMidImage},
                                           CutRow{"xfs", "team1", CutAt::kMidImage},
                                           CutRow{"xfs", "team1", CutAt::kBeforeSync}),
                         cut_name);

}  // namespace
