// End-to-end runs of club's start, as a process: the file size and address space limits, the
// modes of the files it makes, and the dialogue that asks the registry's name. The opening's own
// decisions are tested in tests/desk/open_test.cpp. Stores and data files are made by imports.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/records.h"

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

bool contains_line(const std::string& text, const std::string& line) {
  const auto lines = Lines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Returns line `n` of `text`, or "" when it has fewer lines.
std::string line_of(const std::string& text, std::size_t n = 0) {
  const auto lines = Lines(text);
  return n < lines.size() ? lines[n] : "";
}

class StartupTest : public ::testing::Test {
 protected:
  ChildResult club(const std::vector<std::string>& args, const std::string& input = "q\n",
                   std::vector<std::pair<int, rlim_t>> limits = {}) {
    ChildOptions options;
    options.argv = {CLUB_BINARY};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.dir = dir_.path();
    options.input = input;
    options.timeout = 60s;
    options.limits = std::move(limits);
    auto result = RunChild(options);
    EXPECT_FALSE(result.timed_out) << "club hung";
    return result;
  }
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  // Makes the registry `name` of `count` clients by importing a data file of their images.
  void make_registry(const std::string& name, int count) {
    WriteFile(path(name), AsText(Images(Many(count))));
    const auto run = club({"--import", name});
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }
  static std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

  ScratchDir dir_;
};

// Under `ulimit -f` the data file cannot be rewritten: club is not killed, says why, and the
// registry still opens from its store; a start without the limit writes the mirror again.
TEST_F(StartupTest, SizeLimitedRestoreOpensTheRegistry) {
  // More images than 64 KiB hold; the log's index (-shm, 32 KiB) fits.
  make_registry("desk", 500);
  const std::string images = ReadFile(path("desk"));
  fs::remove(path("desk"));

  const auto run = club({"desk"}, "q\n", {{RLIMIT_FSIZE, 65536}});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(line_of(run.out), "Restored 500 clients from desk.db; data file desk");
  EXPECT_TRUE(contains_line(run.out, "q - quit")) << run.out;
  EXPECT_TRUE(contains_line(run.err,
                            "club: the data file desk could not be written: the file size limit "
                            "(ulimit -f) stops it; the store keeps every client"))
      << run.err;

  ASSERT_EQ(club({"desk"}).exit_code, 0);
  EXPECT_EQ(ReadFile(path("desk")), images);
}

// A store that cannot be made within the limit is a refusal with status 1, not a signal, and
// leaves nothing behind.
TEST_F(StartupTest, SizeLimitedNewStoreIsRefused) {
  const auto run = club({"desk"}, "q\n", {{RLIMIT_FSIZE, 512}});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("club: the store desk.db")) << run.err;
  EXPECT_TRUE(run.err.ends_with(" (the file size limit (ulimit -f) of 512 bytes may stop it)\n") ||
              run.err.ends_with(" (the file size limit (ulimit -f) stops it)\n"))
      << run.err;
  EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{});
}

// The size alone refuses a huge import, so the memory that club takes does not grow with it.
TEST_F(StartupTest, HugeSparseImportIsRefusedFromItsSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit in a limited address space";
#else
  struct Case {
    std::string name;
    off_t size;
    std::string message;
  };
  const off_t most = static_cast<off_t>(176) * 2147483647;
  for (const Case& c :
       std::vector<Case>{{"huge", off_t{10} << 30,
                          "its 10737418240 bytes are not a whole number of 176-byte record images"},
                         {"more", most, "it holds more images than a registry has ids"}}) {
    SCOPED_TRACE(c.name);
    const int fd = ::open(path(c.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const bool made = ::ftruncate(fd, c.size) == 0;
    ::close(fd);
    if (!made) {
      GTEST_SKIP() << "this file system cannot hold a sparse file of " << c.size << " bytes";
    }
    const auto run = club({"--import", c.name}, "q\n", {{RLIMIT_AS, rlim_t{3} << 30}});
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "club: cannot import " + c.name + ": " + c.message + "\n");
    EXPECT_FALSE(fs::exists(path(c.name + ".db")));
    fs::remove(path(c.name));
  }
#endif
}

// club makes its files private whatever the umask it was given.
TEST_F(StartupTest, FilesItMakesArePrivate) {
  const mode_t previous = ::umask(0);
  make_registry("desk", 2);
  fs::remove(path("desk"));
  const auto restored = club({"desk"});
  const auto made = club({"new"});
  ::umask(previous);
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  ASSERT_EQ(made.exit_code, 0) << made.err;
  for (const std::string name : {"desk", "desk.db", "new.db"}) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
  }
}

// The name asked for is the whole line, trimmed; an empty or missing one is refused.
TEST_F(StartupTest, AskedNameIsTheWholeLine) {
  auto run = club({}, "  Sports Club 2024 \nq\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(contains_line(run.out,
                            "club: Sports Club 2024 is a new registry (its store Sports Club "
                            "2024.db will be made here); no other registry is kept in this "
                            "folder"))
      << run.out;
  EXPECT_TRUE(fs::is_regular_file(path("Sports Club 2024.db")));
  for (const std::string input : {"\nq\n", " \t\nq\n", ""}) {
    run = club({}, input);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "club: no file name was read\n");
  }
}

// A library's message of several lines (libpq's, when nothing listens at the port) is shown as
// its lines, its hint indented, rather than with its line ends and tabs escaped.
TEST_F(StartupTest, LibraryMessageIsShownAsLines) {
  const auto run = club({"--store=postgresql://127.0.0.1:1/club?connect_timeout=5", "desk"});
  EXPECT_EQ(run.exit_code, 1);
  const auto lines = Lines(run.err);
  ASSERT_GE(lines.size(), 2U) << run.err;
  EXPECT_TRUE(lines[0].starts_with("club: ")) << run.err;
  EXPECT_NE(lines[0].find("Connection refused"), std::string::npos) << run.err;
  EXPECT_TRUE(lines[1].starts_with("  Is the server running")) << run.err;
  EXPECT_EQ(run.err.find("\\x0"), std::string::npos) << run.err;
}

}  // namespace
