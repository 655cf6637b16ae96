// End-to-end runs of club's start: links owned by another user, the file size and address space
// limits, the modes of the files it makes, and what it says about names that may be mistyped.
// Stores and data files are made by imports and by the store itself, never through the menu.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "desk/sqlite/SqliteStore.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/records.h"

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

constexpr uid_t kOtherUser = 1001;
const std::string kPrecious = "not the registry's\n";

bool contains_line(const std::string& text, const std::string& line) {
  const auto lines = Lines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Returns line `n` of `text`, or "" when it has fewer lines.
std::string line_of(const std::string& text, std::size_t n = 0) {
  const auto lines = Lines(text);
  return n < lines.size() ? lines[n] : "";
}

std::string refused_link(const std::string& name) {
  return "club: refused to follow the symbolic link " + name + ", owned by user " +
         std::to_string(kOtherUser) +
         " (not you): in a shared folder another user could point it at any of your files\n";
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
  // Makes the store `name`.db whose data file is `data_file` at `version`, with one client.
  void make_store(const std::string& name, const std::string& data_file, int version) {
    // Ids start at 1.
    club::SqliteStore::create(path(name + ".db"),
                              club::Contents{{{1, Many(1).at(0)}}, {data_file, version, 5}});
  }
  static std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

  ScratchDir dir_;
};

// A link that the test made, given to another user as only root can.
void give_away(const fs::path& link) {
  ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0) << std::strerror(errno);
}

struct LinkCase {
  std::string name;
  std::string setup;              // which registry the folder holds
  std::string link;               // the link that another user owns
  std::vector<std::string> args;  // club's command line
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class ForeignLinkTest : public StartupTest, public ::testing::WithParamInterface<LinkCase> {};

// Each link on the way to a file that club reads or writes, owned by another user, is refused
// before anything is read or written through it; its target is left as it was.
TEST_P(ForeignLinkTest, IsRefusedAndItsTargetKept) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can make a link that another user owns";
  }
  const LinkCase& c = GetParam();
  WriteFile(path("victim"), kPrecious);
  fs::path target = "victim";
  if (c.setup == "desk") {
    make_registry("desk", 2);
  } else if (c.setup == "chain") {
    make_store("team1", "team2", 2);
  } else if (c.setup == "other") {
    make_registry("other", 2);
    target = "other.db";
  } else if (c.setup == "folder") {
    fs::create_directory(path("real"));
    target = "real";
  }
  fs::remove(path(c.link));
  fs::create_symlink(target, path(c.link));
  give_away(path(c.link));
  const std::string before = ReadFile(path(target));
  const auto entries = DirEntries(dir_.path());

  const auto run = club(c.args);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, refused_link(c.link));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ReadFile(path(target)), before);
  EXPECT_EQ(DirEntries(dir_.path()), entries);
  if (target == "real") {
    EXPECT_TRUE(fs::is_empty(path("real")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, ForeignLinkTest,
    ::testing::Values(LinkCase{"DataFile", "desk", "desk", {"desk"}},
                      LinkCase{"Store", "other", "desk.db", {"desk"}},
                      LinkCase{"Log", "desk", "desk.db-wal", {"desk"}},
                      LinkCase{"Journal", "desk", "desk.db-journal", {"desk"}},
                      LinkCase{"LaterVersionOfTheDataFile", "chain", "team2", {"team1"}},
                      LinkCase{"NewRegistrysDataFile", "", "desk", {"desk"}},
                      LinkCase{"ImportedFile", "", "found", {"--import", "found"}},
                      LinkCase{"Folder", "folder", "sub", {"sub/desk"}}),
    [](const auto& info) { return info.param.name; });

// A link that the user made to a file of their own keeps working: the restore writes its target.
TEST_F(StartupTest, OwnLinkIsFollowed) {
  make_registry("desk", 2);
  const std::string images = ReadFile(path("desk"));
  fs::remove(path("desk"));
  WriteFile(path("mine"), "");
  fs::create_symlink("mine", path("desk"));

  const auto run = club({"desk"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(line_of(run.out), "Restored 2 clients from desk.db; data file desk");
  EXPECT_TRUE(fs::is_symlink(path("desk")));
  EXPECT_EQ(ReadFile(path("mine")), images);
}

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

TEST_F(StartupTest, NewRegistryListsTheRegistriesOfItsFolder) {
  auto run = club({"desk"});
  EXPECT_TRUE(contains_line(run.out,
                            "club: desk is a new registry (its store desk.db will be made here); "
                            "no other registry is kept in this folder"))
      << run.out;
  make_registry("office", 1);
  make_store("team1", "team1", 1);
  fs::create_directory(path("folder.db"));  // not a store
  fs::create_directory(path("sub"));
  run = club({"tema1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(line_of(run.out, 0),
            "club: tema1 is a new registry (its store tema1.db will be made here); the "
            "registries in this folder: desk, office, team1");
  EXPECT_EQ(line_of(run.out, 1),
            "club: the name ends in a number, so the data file moves on at every replace and "
            "delete (tema1, tema2, ...)");
  run = club({"sub/x"});
  EXPECT_EQ(line_of(run.out, 0),
            "club: x is a new registry (its store sub/x.db will be made in sub/); no other "
            "registry is kept in this folder");
}

// The versioned notice is given once, as the store is made: by an import too, never on a restore
// nor for a name without a number.
TEST_F(StartupTest, VersionedNameIsToldWhenItsStoreIsMade) {
  const std::string notice =
      "club: the name ends in a number, so the data file moves on at every replace and delete "
      "(club7, club8, ...)";
  WriteFile(path("club7"), AsText(Images(Many(1))));
  auto run = club({"--import", "club7"});
  EXPECT_TRUE(contains_line(run.out, notice)) << run.out;
  run = club({"club7"});
  EXPECT_EQ(run.out.find("the name ends in a number"), std::string::npos) << run.out;
  run = club({"desk"});
  EXPECT_EQ(run.out.find("the name ends in a number"), std::string::npos) << run.out;
}

// A later version of a registry kept in this folder is named with the command that opens it.
TEST_F(StartupTest, LaterVersionSaysWhichCommandOpensIt) {
  make_store("team1", "team3", 3);
  WriteFile(path("team3"), AsText(Images(Many(1))));
  const std::string exact =
      "club: team3 is the data file of the registry kept in team1.db; open it with: club team1\n";
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"team3"}, exact},
           {{"--import", "team3"}, exact},
           {{"team2"},
            "club: team2 fits the versions of the registry kept in team1.db (its data file is now "
            "team3); open it with: club team1\n"},
           {{"team9"},
            "club: team9 fits the versions of the registry kept in team1.db (its data file is now "
            "team3); open it with: club team1\n"}}) {
    SCOPED_TRACE(args.back());
    const auto run = club(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, message);
    EXPECT_EQ(DirEntries(dir_.path()), (std::vector<std::string>{"team1.db", "team3"}));
  }
  // A file at such a name that is not the registry's data file is said to be so, and kept.
  WriteFile(path("team2"), "foreign\n");
  const auto foreign = club({"team2"});
  EXPECT_EQ(foreign.exit_code, 1);
  EXPECT_EQ(foreign.err,
            "club: team2 has a name in the versions of the registry kept in team1.db (its data "
            "file is now team3), but it is not that registry's data file; open the registry "
            "with: club team1\n");
  EXPECT_EQ(ReadFile(path("team2")), "foreign\n");
  fs::remove(path("team2"));
  // Another stem, or an earlier number, is a registry of its own.
  EXPECT_EQ(club({"tram2"}).exit_code, 0);
  EXPECT_EQ(club({"team0"}).exit_code, 0);
}

struct ExistingCase {
  std::string name;
  void (*make)(const fs::path& file);
  std::string message;  // what stderr begins with after "club: FILE "
  bool advice = false;  // whether it advises --import
};

void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.name; }

class ExistingFileTest : public StartupTest, public ::testing::WithParamInterface<ExistingCase> {};

// A FILE without a store is named for what it is; only whole record images get the advice to
// import them. Nothing is waited on, read from a device, or made.
TEST_P(ExistingFileTest, IsNamedForWhatItIs) {
  const ExistingCase& c = GetParam();
  c.make(path("found"));
  const auto run = club({"found"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("club: found " + c.message)) << run.err;
  EXPECT_EQ(run.err.find("--import") != std::string::npos, c.advice) << run.err;
  EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"found"});
}

INSTANTIATE_TEST_SUITE_P(
    Files, ExistingFileTest,
    ::testing::Values(
        ExistingCase{"WholeImages",
                     [](const fs::path& f) {
                       const Bytes images = Images(Many(3));
                       WriteFile(f, std::string(images.begin(), images.end()));
                     },
                     "exists but has no store found.db; club only uses a data file that it keeps "
                     "in a store (club --import found takes its records into a new store)\n",
                     true},
        ExistingCase{"Empty", [](const fs::path& f) { WriteFile(f, ""); },
                     "exists but has no store found.db", true},
        ExistingCase{"Folder", [](const fs::path& f) { fs::create_directory(f); },
                     "is a folder, not a data file\n"},
        ExistingCase{"Fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
                     "is a FIFO, not a data file\n"},
        ExistingCase{"Device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
                     "is a character device, not a data file\n"},
        ExistingCase{"Socket",
                     [](const fs::path& f) {
                       const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                       sockaddr_un address{};
                       address.sun_family = AF_UNIX;
                       ASSERT_LT(f.string().size(), sizeof address.sun_path);
                       std::strcpy(address.sun_path, f.c_str());
                       ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address),
                                 0);
                       ::close(fd);
                     },
                     "is a socket, not a data file\n"},
        ExistingCase{"DanglingLink", [](const fs::path& f) { fs::create_symlink("gone", f); },
                     "is a symbolic link to a file that does not exist\n"},
        ExistingCase{"OtherBytes", [](const fs::path& f) { WriteFile(f, "my notes\n"); },
                     "exists but is not a data file: its 9 bytes are not a whole number of "
                     "176-byte record images\n"},
        ExistingCase{"SqliteDatabase",
                     [](const fs::path& f) {
                       std::string database("SQLite format 3\0", 16);
                       database.resize(4096 * 11, '\0');  // a whole number of images too
                       WriteFile(f, database);
                     },
                     "is an SQLite database, not a data file\n"},
        ExistingCase{"ImagesOfOtherBytes",
                     [](const fs::path& f) {
                       const Bytes images = Images(Many(2));
                       WriteFile(f,
                                 std::string(images.begin(), images.end()) + std::string(176, 'x'));
                     },
                     "exists but is not a data file: image 3 is not a record image (surname"}),
    [](const auto& info) { return info.param.name; });

// A store named in place of its registry, to open or to import, is named for what it is, with
// the command that opens it, and nothing is made beside it.
TEST_F(StartupTest, StoreNamedForItsRegistrySaysHowToOpenIt) {
  make_registry("wa", 2);
  const Bytes store = ReadBytes(path("wa.db"));
  const auto entries = DirEntries(dir_.path());
  const std::string how = "a club store is opened by its registry's name: club wa\n";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"wa.db"}, "club: wa.db is an SQLite database, not a data file; " + how},
      {{"--import", "wa.db"},
       "club: cannot import wa.db: it is an SQLite database, not a data file; " + how},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto run = club(c.args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, c.message);
  }
  EXPECT_EQ(ReadBytes(path("wa.db")), store);
  EXPECT_EQ(DirEntries(dir_.path()), entries);
}

// A copy of another registry's store, with a log of changes not yet in it, is refused by the
// start and by --export, and neither the copy nor its log changes: the log is not merged.
TEST_F(StartupTest, CopiedStoreWithALogIsRefusedAndLeftAsItIs) {
  make_registry("wa", 2);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path("wa.db").c_str(), &db), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_autocheckpoint = 0; UPDATE clients SET duration = 7",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    for (const char* suffix : {".db", ".db-wal"}) {
      fs::copy_file(path(std::string("wa") + suffix), path(std::string("wy") + suffix));
    }
    sqlite3_close(db);
  }
  fs::copy_file(path("wa"), path("wy"));
  const Bytes store = ReadBytes(path("wy.db"));
  const Bytes log = ReadBytes(path("wy.db-wal"));
  ASSERT_GT(log.size(), 0U);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"wy"}, {"--read-only", "wy"}, {"--export=csv", "wy"}}) {
    SCOPED_TRACE(args.front());
    const auto run = club(args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("it is another registry's store"), std::string::npos) << run.err;
    EXPECT_EQ(ReadBytes(path("wy.db")), store);
    ASSERT_TRUE(fs::exists(path("wy.db-wal")));
    EXPECT_EQ(ReadBytes(path("wy.db-wal")), log);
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

}  // namespace
