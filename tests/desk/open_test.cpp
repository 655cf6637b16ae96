// The one way to open a registry's store (desk/Open): links owned by another user, what it says
// about a new, restored or imported registry, and what it refuses (later versions, files that are
// no data file, a store named in place of its registry, another registry's store), having changed
// nothing on disk. Each test runs in a scratch folder of its own, with names relative to it.

#include "desk/Open.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "desk/sqlite/SqliteStore.h"
#include "support/files.h"
#include "support/records.h"
#include "support/work_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using club::Said;

constexpr uid_t kOtherUser = 1001;
const std::string kPrecious = "not the registry's\n";

std::string refused_link(const std::string& name) {
  return "refused to follow the symbolic link " + name + ", owned by user " +
         std::to_string(kOtherUser) +
         " (not you): in a shared folder another user could point it at any of your files";
}

struct Args {
  std::string file;
  bool import = false;
  bool read_only = false;
};

class OpenTest : public WorkDirTest {
 protected:
  // Opens as club does; the store is closed again when the result goes.
  static std::variant<club::Opened, club::NotOpened> open(const Args& args) {
    club::OpenOptions options;
    options.opener = "club";
    options.file = args.file;
    options.import = args.import;
    options.read_only = args.read_only;
    return club::open_registry(options);
  }
  // The refusal of opening `args`; fails the test when it was opened.
  static std::string refusal(const Args& args) {
    auto result = open(args);
    const auto* refused = std::get_if<club::NotOpened>(&result);
    EXPECT_NE(refused, nullptr) << args.file << " was opened";
    return refused != nullptr ? refused->message : "";
  }
  // What opening `args` said; fails the test when it was refused.
  static std::vector<Said> said(const Args& args) {
    auto result = open(args);
    if (const auto* refused = std::get_if<club::NotOpened>(&result)) {
      ADD_FAILURE() << args.file << " was refused: " << refused->message;
      return {};
    }
    return std::get<club::Opened>(result).said;
  }
  // Makes the registry `name` of `count` clients by importing a data file of their images.
  static void make_registry(const std::string& name, int count) {
    WriteFile(name, ImageText(Many(count)));
    said({name, true});
  }
  // Makes the store `name`.db whose data file is `data_file` at `version`, with one client.
  static void make_store(const std::string& name, const std::string& data_file, int version) {
    club::SqliteStore::create(name + ".db",
                              club::Contents{{{1, Many(1).at(0)}}, {data_file, version, 5}});
  }
};

bool has(const std::vector<Said>& lines, Said::Kind kind, const std::string& text) {
  for (const Said& line : lines) {
    if (line.kind == kind && line.text == text) {
      return true;
    }
  }
  return false;
}

bool mentions(const std::vector<Said>& lines, const std::string& part) {
  for (const Said& line : lines) {
    if (line.text.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A link that the test made, given to another user as only root can.
void give_away(const fs::path& link) {
  ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0) << std::strerror(errno);
}

struct LinkCase {
  std::string name;
  std::string setup;  // which registry the folder holds
  std::string link;   // the link that another user owns
  Args args;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class ForeignLinkTest : public OpenTest, public ::testing::WithParamInterface<LinkCase> {};

// Each link on the way to a file that a desk reads or writes, owned by another user, is refused
// before anything is read or written through it; its target is left as it was.
TEST_P(ForeignLinkTest, IsRefusedAndItsTargetKept) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can make a link that another user owns";
  }
  const LinkCase& c = GetParam();
  WriteFile("victim", kPrecious);
  fs::path target = "victim";
  if (c.setup == "desk") {
    make_registry("desk", 2);
  } else if (c.setup == "chain") {
    make_store("team1", "team2", 2);
  } else if (c.setup == "other") {
    make_registry("other", 2);
    target = "other.db";
  } else if (c.setup == "folder") {
    fs::create_directory("real");
    target = "real";
  }
  fs::remove(c.link);
  fs::create_symlink(target, c.link);
  give_away(c.link);
  const std::string before = ReadFile(target);
  const auto entries = DirEntries();

  auto result = open(c.args);
  const auto* refused = std::get_if<club::NotOpened>(&result);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->message, refused_link(c.link));
  EXPECT_TRUE(refused->said.empty());
  EXPECT_EQ(ReadFile(target), before);
  EXPECT_EQ(DirEntries(), entries);
  if (target == "real") {
    EXPECT_TRUE(fs::is_empty("real"));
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
                      LinkCase{"ImportedFile", "", "found", {"found", true}},
                      LinkCase{"Folder", "folder", "sub", {"sub/desk"}}),
    [](const auto& info) { return info.param.name; });

// A link that the user made to a file of their own keeps working: the restore writes its target.
TEST_F(OpenTest, OwnLinkIsFollowed) {
  make_registry("desk", 2);
  const std::string images = ReadFile("desk");
  fs::remove("desk");
  WriteFile("mine", "");
  fs::create_symlink("mine", "desk");

  EXPECT_TRUE(
      has(said({"desk"}), Said::Kind::kReport, "Restored 2 clients from desk.db; data file desk"));
  EXPECT_TRUE(fs::is_symlink("desk"));
  EXPECT_EQ(ReadFile("mine"), images);
}

TEST_F(OpenTest, NewRegistryListsTheRegistriesOfItsFolder) {
  EXPECT_EQ(said({"desk"}).front().text,
            "desk is a new registry (its store desk.db will be made here); no other registry "
            "is kept in this folder");
  make_registry("office", 1);
  make_store("team1", "team1", 1);
  fs::create_directory("folder.db");  // not a store
  fs::create_directory("sub");
  const std::vector<Said> lines = said({"tema1"});
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].kind, Said::Kind::kNotice);
  EXPECT_EQ(lines[0].text,
            "tema1 is a new registry (its store tema1.db will be made here); the registries in "
            "this folder: desk, office, team1");
  EXPECT_EQ(lines[1].kind, Said::Kind::kNotice);
  EXPECT_EQ(lines[1].text,
            "the name ends in a number, so the data file moves on at every replace and delete "
            "(tema1, tema2, ...)");
  EXPECT_EQ(said({"sub/x"}).front().text,
            "x is a new registry (its store sub/x.db will be made in sub/); no other registry "
            "is kept in this folder");
}

// A front end that asks before a new registry is made puts the question with the folder's
// registries; a no makes nothing and names the registry likely meant. An import is not asked.
TEST_F(OpenTest, NewRegistryIsMadeOnlyAfterAYesWhenAsked) {
  make_registry("members", 1);
  make_store("team1", "team1", 1);
  std::vector<std::string> asked;
  const auto open_asking = [&](const std::string& file, bool yes, bool import = false) {
    club::OpenOptions options;
    options.opener = "club";
    options.file = file;
    options.import = import;
    options.confirm_new = [&asked, yes](const std::string& question) {
      asked.push_back(question);
      return yes;
    };
    return club::open_registry(options);
  };
  {
    const auto refused = open_asking("membres", false);
    ASSERT_TRUE(std::holds_alternative<club::NotOpened>(refused));
    EXPECT_EQ(std::get<club::NotOpened>(refused).message, "no new registry was made");
    EXPECT_EQ(std::get<club::NotOpened>(refused).meant, "members");
  }
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0], "Make a new registry membres? The registries here: members, team1.");
  EXPECT_FALSE(fs::exists("membres.db"));
  EXPECT_FALSE(fs::exists("membres"));
  fs::create_directory("sub");
  EXPECT_TRUE(std::holds_alternative<club::Opened>(open_asking("sub/x", true)));
  ASSERT_EQ(asked.size(), 2U);
  EXPECT_EQ(asked[1], "Make a new registry x? No other registry is kept in sub/.");
  EXPECT_TRUE(fs::exists("sub/x.db"));
  WriteFile("imported", "");
  EXPECT_TRUE(std::holds_alternative<club::Opened>(open_asking("imported", false, true)));
  EXPECT_EQ(asked.size(), 2U);
}

// The versioned notice is given once, as the store is made: by an import too, never on a restore
// nor for a name without a number.
TEST_F(OpenTest, VersionedNameIsToldWhenItsStoreIsMade) {
  const std::string notice =
      "the name ends in a number, so the data file moves on at every replace and delete "
      "(club7, club8, ...)";
  WriteFile("club7", ImageText(Many(1)));
  const std::vector<Said> imported = said({"club7", true});
  EXPECT_TRUE(has(imported, Said::Kind::kReport, "Imported 1 client from club7 into club7.db"));
  EXPECT_TRUE(has(imported, Said::Kind::kNotice, notice));
  EXPECT_FALSE(mentions(said({"club7"}), "the name ends in a number"));
  EXPECT_FALSE(mentions(said({"desk"}), "the name ends in a number"));
}

// A later version of a registry kept in this folder is named with the command that opens it.
TEST_F(OpenTest, LaterVersionSaysWhichCommandOpensIt) {
  make_store("team1", "team3", 3);
  WriteFile("team3", ImageText(Many(1)));
  const std::string exact =
      "team3 is the data file of the registry kept in team1.db; open it with: club team1";
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{"team3"}, exact},
      {{"team3", true}, exact},
      {{"team2"},
       "team2 fits the versions of the registry kept in team1.db (its data file is now team3); "
       "open it with: club team1"},
      {{"team9"},
       "team9 fits the versions of the registry kept in team1.db (its data file is now team3); "
       "open it with: club team1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.file);
    EXPECT_EQ(refusal(c.args), c.message);
    EXPECT_EQ(DirEntries(), (std::vector<std::string>{"team1.db", "team3"}));
  }
  // A file at such a name that is not the registry's data file is said to be so, and kept.
  WriteFile("team2", "foreign\n");
  EXPECT_EQ(refusal({"team2"}),
            "team2 has a name in the versions of the registry kept in team1.db (its data file "
            "is now team3), but it is not that registry's data file; open the registry with: "
            "club team1");
  EXPECT_EQ(ReadFile("team2"), "foreign\n");
  fs::remove("team2");
  // Another stem, or an earlier number, is a registry of its own.
  said({"tram2"});
  said({"team0"});
}

struct ExistingCase {
  std::string name;
  void (*make)(const fs::path& file);
  std::string message;  // what the refusal begins with after "found "
  bool advice = false;  // whether it advises --import
};

void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.name; }

class ExistingFileTest : public OpenTest, public ::testing::WithParamInterface<ExistingCase> {};

// A FILE without a store is named for what it is; only whole record images get the advice to
// import them. Nothing is waited on, read from a device, or made.
TEST_P(ExistingFileTest, IsNamedForWhatItIs) {
  const ExistingCase& c = GetParam();
  c.make("found");
  const std::string message = refusal({"found"});
  EXPECT_TRUE(message.starts_with("found " + c.message)) << message;
  EXPECT_EQ(message.find("--import") != std::string::npos, c.advice) << message;
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"found"});
}

INSTANTIATE_TEST_SUITE_P(
    Files, ExistingFileTest,
    ::testing::Values(
        ExistingCase{"WholeImages", [](const fs::path& f) { WriteFile(f, ImageText(Many(3))); },
                     "exists but has no store found.db; a data file is used only as a store keeps "
                     "it (club --import found takes its records into a new store)",
                     true},
        ExistingCase{"Empty", [](const fs::path& f) { WriteFile(f, ""); },
                     "exists but has no store found.db", true},
        ExistingCase{"Folder", [](const fs::path& f) { fs::create_directory(f); },
                     "is a folder, not a data file"},
        ExistingCase{"Fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
                     "is a FIFO, not a data file"},
        ExistingCase{"Device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
                     "is a character device, not a data file"},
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
                     "is a socket, not a data file"},
        ExistingCase{"DanglingLink", [](const fs::path& f) { fs::create_symlink("gone", f); },
                     "is a symbolic link to a file that does not exist"},
        ExistingCase{"OtherBytes", [](const fs::path& f) { WriteFile(f, "my notes\n"); },
                     "exists but is not a data file: its 9 bytes are not a whole number of "
                     "176-byte record images"},
        ExistingCase{"SqliteDatabase",
                     [](const fs::path& f) {
                       std::string database("SQLite format 3\0", 16);
                       database.resize(4096 * 11, '\0');  // a whole number of images too
                       WriteFile(f, database);
                     },
                     "is an SQLite database, not a data file"},
        ExistingCase{
            "ImagesOfOtherBytes",
            [](const fs::path& f) { WriteFile(f, ImageText(Many(2)) + std::string(176, 'x')); },
            "exists but is not a data file: image 3 is not a record image (surname"}),
    [](const auto& info) { return info.param.name; });

// A store named in place of its registry, to open or to import, is named for what it is, with
// the command that opens it, and nothing is made beside it.
TEST_F(OpenTest, StoreNamedForItsRegistrySaysHowToOpenIt) {
  make_registry("wa", 2);
  const Bytes store = ReadBytes("wa.db");
  const auto entries = DirEntries();
  const std::string how = "a club store is opened by its registry's name: club wa";
  EXPECT_EQ(refusal({"wa.db"}), "wa.db is an SQLite database, not a data file; " + how);
  EXPECT_EQ(refusal({"wa.db", true}),
            "cannot import wa.db: it is an SQLite database, not a data file; " + how);
  EXPECT_EQ(ReadBytes("wa.db"), store);
  EXPECT_EQ(DirEntries(), entries);
}

// A copy of another registry's store, with a log of changes not yet in it, is refused to open,
// to look at and to export, and neither the copy nor its log changes: the log is not merged.
TEST_F(OpenTest, CopiedStoreWithALogIsRefusedAndLeftAsItIs) {
  make_registry("wa", 2);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open("wa.db", &db), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_autocheckpoint = 0; UPDATE clients SET duration = 7",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    for (const char* suffix : {".db", ".db-wal"}) {
      fs::copy_file(std::string("wa") + suffix, std::string("wy") + suffix);
    }
    sqlite3_close(db);
  }
  fs::copy_file("wa", "wy");
  const Bytes store = ReadBytes("wy.db");
  const Bytes log = ReadBytes("wy.db-wal");
  ASSERT_GT(log.size(), 0U);
  const auto exported = club::open_clients("wy", "");
  const auto* export_refused = std::get_if<club::NotOpened>(&exported);
  ASSERT_NE(export_refused, nullptr);
  for (const std::string& message :
       {refusal({"wy"}), refusal({"wy", false, true}), export_refused->message}) {
    EXPECT_NE(message.find("it is another registry's store"), std::string::npos) << message;
    EXPECT_EQ(ReadBytes("wy.db"), store);
    ASSERT_TRUE(fs::exists("wy.db-wal"));
    EXPECT_EQ(ReadBytes("wy.db-wal"), log);
  }
}

}  // namespace
