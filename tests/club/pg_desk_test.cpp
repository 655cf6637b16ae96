// club --store=CONNINFO end to end, against a PostgreSQL server of the test's own: desks in two
// folders on one store, each with its own copy of the data file; the import into an empty store,
// the export and the read-only look from it; and what the command line refuses.

#include "desk/pg/PgStore.h"
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "desk_input.h"
#include "live_club.h"
#include "support/PgTestServer.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/records.h"

namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

const desk::Row kBrown = desk::RowOf("Brown", 2, "swimming", "Lee", 45, 2021, 11, 5, 2.5F);
const desk::Row kBrownLater = desk::RowOf("Brown", 2, "swimming", "Lee", 50, 2021, 11, 5, 3.0F);

class PgDeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test_pg_server();
    if (server_ == nullptr) {
      return;
    }
    static int count = 0;
    conninfo_ = server_->create_database("desk" + std::to_string(::getpid()) + "_" +
                                         std::to_string(++count));
  }

  ChildResult club(const fs::path& dir, const std::vector<std::string>& args,
                   const std::string& input = "q\n") {
    ChildOptions options;
    options.argv = {CLUB_BINARY};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.dir = dir;
    options.input = input;
    options.timeout = 60s;
    auto result = RunChild(options);
    EXPECT_FALSE(result.timed_out) << "club hung";
    return result;
  }
  std::string store_option() const { return "--store=" + conninfo_; }

  // The clients of the store as rows, in id order, and its position.
  std::vector<desk::Row> stored(club::Position* position = nullptr) const {
    const club::Contents contents = club::PgStore::open(conninfo_, "x")->load();
    std::vector<desk::Row> rows;
    for (const auto& [id, record] : contents.clients) {
      rows.push_back(desk::RowOf(record));
    }
    if (position != nullptr) {
      *position = contents.position;
    }
    return rows;
  }

  PgServer* server_ = nullptr;
  std::string conninfo_;
  ScratchDir first_;
  ScratchDir second_;
};

TEST_F(PgDeskTest, DesksInTwoFoldersFollowEachOtherAndMirrorTheStore) {
  desk::LiveClub a(first_.path(), {store_option(), "team1"});
  ASSERT_TRUE(a.WaitFor("Choose an action")) << a.Out() << a.Err();
  EXPECT_EQ(Lines(a.Out()).at(0), "club: team1 is a new registry (its store " + conninfo_ +
                                      " on the PostgreSQL server is made now; the data file "
                                      "team1 is this desk's own copy)");

  desk::LiveClub b(second_.path(), {"--store", conninfo_, "team1"});
  ASSERT_TRUE(b.WaitFor("Choose an action")) << b.Out() << b.Err();
  EXPECT_EQ(Lines(b.Out()).at(0), "Restored 0 clients from " + conninfo_ + "; data file team1");

  // A third desk in the first desk's folder would write the same copy of the data file.
  const auto third = club(first_.path(), {store_option(), "team1"});
  EXPECT_EQ(third.exit_code, 1);
  EXPECT_EQ(third.err,
            "club: another desk on a PostgreSQL store keeps its copy of the data file "
            "in .; each such desk needs a folder of its own (--read-only only looks)\n");

  a.Send(desk::Add(kBrown));
  ASSERT_TRUE(a.WaitFor("Client 1 added")) << a.Out() << a.Err();
  // The second desk's next view has the first desk's add, and its data file has it too.
  b.Send("s\n");
  ASSERT_TRUE(b.WaitFor("Choose an action", 2)) << b.Out() << b.Err();
  EXPECT_EQ(desk::TableRow(b.Out(), 1), desk::CellsOf(1, kBrown)) << b.Out();
  EXPECT_EQ(desk::Mirrored(second_.path() / "team1"), stored());

  // An edit on the second desk moves both desks' data files on to team2.
  b.Send("r 1\n\n\n\n\n50\n\n3\n");
  ASSERT_TRUE(b.WaitFor("Client 1 edited")) << b.Out() << b.Err();
  a.Send("s\n");
  ASSERT_TRUE(a.WaitFor("Choose an action", 3)) << a.Out() << a.Err();
  EXPECT_EQ(desk::TableRow(a.Out(), 1), desk::CellsOf(1, kBrownLater)) << a.Out();

  club::Position position;
  const std::vector<desk::Row> rows = stored(&position);
  EXPECT_EQ(rows, std::vector<desk::Row>{kBrownLater});
  EXPECT_EQ(position, (club::Position{"team2", 2, 2}));
  for (const fs::path& folder : {first_.path(), second_.path()}) {
    EXPECT_EQ(desk::Mirrored(folder / "team2"), rows) << folder;
    EXPECT_EQ(desk::Mirrored(folder / "team1"), std::vector<desk::Row>{kBrown}) << folder;
    // No SQLite store is made beside a desk on the server.
    EXPECT_FALSE(fs::exists(folder / "team1.db")) << folder;
  }
  EXPECT_EQ(a.Finish(), 0) << a.Err();
  EXPECT_EQ(b.Finish(), 0) << b.Err();
  EXPECT_EQ(a.Err(), "");
  EXPECT_EQ(b.Err(), "");
}

TEST_F(PgDeskTest, ImportFillsAnEmptyStoreOnlyAndTheStoreExportsAndLooks) {
  const ClientMap images = Many(3);
  const Bytes bytes = Images(images);
  WriteFile(first_.path() / "old", std::string(bytes.begin(), bytes.end()));

  // A local file with no registry in the store gets the advice to import it.
  const auto unimported = club(first_.path(), {store_option(), "old"});
  EXPECT_EQ(unimported.exit_code, 1);
  EXPECT_NE(unimported.err.find("exists but the store " + conninfo_ + " holds no registry"),
            std::string::npos)
      << unimported.err;

  const auto imported = club(first_.path(), {store_option(), "--import", "old"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(Lines(imported.out).at(0), "Imported 3 clients from old into " + conninfo_);
  std::vector<desk::Row> rows;
  for (const auto& [id, record] : images) {
    rows.push_back(desk::RowOf(record));
  }
  EXPECT_EQ(stored(), rows);

  const auto again = club(second_.path(), {store_option(), "--import", "old"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "club: the store " + conninfo_ +
                           " already holds a registry; --import only fills an empty store\n");

  const auto exported = club(second_.path(), {store_option(), "--export=csv", "old"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_EQ(Lines(exported.out).size(), 4U) << exported.out;
  EXPECT_EQ(Lines(exported.out).at(1), "1,C0,0,sport0,coach,0,1,1,2000,0\r") << exported.out;
  const auto other = club(second_.path(), {store_option(), "--export=json", "members"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_NE(other.err.find("another registry's store"), std::string::npos) << other.err;

  // A look only: changes refused, and no data file written in the folder.
  const auto looked = club(second_.path(), {store_option(), "--read-only", "old"}, "d 1\nq\n");
  EXPECT_EQ(looked.exit_code, 0) << looked.err;
  EXPECT_EQ(Lines(looked.out).at(0),
            "Opened " + conninfo_ +
                " read-only (as asked): 3 clients; the data file old is not "
                "rewritten");
  EXPECT_TRUE(desk::has_lines_in_order(
      looked.out, {"Refused: the store " + conninfo_ +
                   " is open read-only, so nothing can be changed or written"}))
      << looked.out;
  EXPECT_TRUE(DirEntries(second_.path()).empty());
  EXPECT_EQ(stored(), rows);
}

TEST_F(PgDeskTest, PasswordInTheConnectionStringIsRefusedAndNeverShown) {
  const std::string secret = "s3cr3t-word";
  for (const std::string& conninfo :
       {conninfo_ + " password=" + secret, "postgresql://club:" + secret + "@localhost/" +
                                               conninfo_.substr(conninfo_.rfind('=') + 1)}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--store=" + conninfo, "team1"},
          std::vector<std::string>{"--store=" + conninfo, "--export=json", "team1"}}) {
      const auto run = club(first_.path(), args);
      EXPECT_EQ(run.exit_code, 1) << conninfo;
      EXPECT_NE(run.err.find("holds a password"), std::string::npos) << run.err;
      EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
    }
  }
  EXPECT_TRUE(DirEntries(first_.path()).empty());
}

TEST_F(PgDeskTest, WrongCommandLinesGiveStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--store=", "team1"},
      {"--store"},
      {store_option(), store_option(), "team1"},
      {store_option(), "--import", "--read-only", "team1"},
      {store_option(), "--export=json"},
      {store_option(), "--export=xml", "team1"},
  };
  for (const auto& args : cases) {
    const auto run = club(first_.path(), args);
    EXPECT_EQ(run.exit_code, 2) << args.at(0) << " " << args.size();
    EXPECT_NE(run.err.find("Try 'club --help'"), std::string::npos) << run.err;
  }
  const auto help = club(first_.path(), {"--help"});
  EXPECT_NE(help.out.find("--store=CONNINFO"), std::string::npos);
  EXPECT_TRUE(DirEntries(first_.path()).empty());
}

}  // namespace
