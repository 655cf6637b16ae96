// club --store=CONNINFO end to end, against a PostgreSQL server of the test's own: desks in two
// folders on one store, each with its own copy of the data file; the import into an empty store,
// the export and the read-only look from it; and what the command line refuses.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "desk/pg/PgStore.h"
#include "desk_input.h"
#include "live_club.h"
#include "support/PgProxy.h"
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

  // The --store option of this test's database through a proxy whose socket is in `dir`.
  std::string through(const ScratchDir& dir) const {
    return "--store=host=" + dir.path().string() + " port=" + std::to_string(server_->port()) +
           " user=club dbname=" + conninfo_.substr(conninfo_.rfind("dbname=") + 7);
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

// Waits until `text` shows in what `read` gives; false after `limit`.
template <class Read>
bool Shows(Read read, const std::string& text, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (read().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The server away for half a minute under three desks: one at its menu, one inside a form, one
// whose commit the server got just before it went. None quits; the form's change and the cut-off
// commit are each made once, after the server is back; every copy of the data file follows.
TEST_F(PgDeskTest, DesksLiveThroughAServerAwayForHalfAMinute) {
  const desk::Row kGreen = desk::RowOf("Green", 3, "judo", "Kim", 60, 2022, 1, 9, 4.0F);
  ScratchDir proxy_dir, third;
  PgProxy proxy(proxy_dir.path(), server_->socket_dir(), server_->port());
  desk::LiveClub menu(first_.path(), {through(proxy_dir), "team1"});
  ASSERT_TRUE(menu.WaitFor("Choose an action")) << menu.Out() << menu.Err();
  desk::LiveClub form(second_.path(), {through(proxy_dir), "team1"});
  desk::LiveClub committing(third.path(), {through(proxy_dir), "team1"});
  ASSERT_TRUE(form.WaitFor("Choose an action")) << form.Err();
  ASSERT_TRUE(committing.WaitFor("Choose an action")) << committing.Err();
  const std::string answers = desk::Answers(kBrown);
  const std::size_t first_answer = answers.find('\n') + 1;
  form.Send("a\n" + answers.substr(0, first_answer));
  ASSERT_TRUE(form.WaitFor("Sport code")) << form.Out();

  // The commit reaches the server, its answer does not, and the server is gone from then on
  // (the form's last answer is sent after the cut is set: the look before the form commits too).
  const std::string green = desk::Add(kGreen);
  const std::size_t last_answer = green.rfind('\n', green.size() - 2) + 1;
  committing.Send(green.substr(0, last_answer));
  ASSERT_TRUE(committing.WaitFor("Price (per minute)")) << committing.Out();
  proxy.cut_next_commits(PgProxy::Cut::kAfterCommit, 1, true);
  committing.Send(green.substr(last_answer));
  ASSERT_TRUE(Shows([&] { return std::to_string(proxy.cuts()); }, "1"));
  proxy.refuse_connections(true);
  ASSERT_TRUE(Shows([&] { return menu.Err(); }, "cannot be reached")) << menu.Err();
  ASSERT_TRUE(Shows([&] { return committing.Err(); }, "the change is kept")) << committing.Err();
  // The form goes on from the desk's own copy, and its change waits for the server.
  form.Send(answers.substr(first_answer));
  ASSERT_TRUE(Shows([&] { return form.Err(); }, "the change is kept")) << form.Err();
  // A view at the menu works from the desk's copy and says that it may be behind.
  menu.Send("s\n");
  ASSERT_TRUE(Shows([&] { return menu.Out(); }, "which may be behind")) << menu.Out();
  std::this_thread::sleep_for(30s);
  EXPECT_EQ(stored().size(), 1U) << "only the commit that the server got is made while it is away";

  proxy.refuse_connections(false);
  EXPECT_TRUE(Shows([&] { return committing.Out(); }, "Client 1 added"))
      << committing.Out() << committing.Err();
  EXPECT_TRUE(Shows([&] { return committing.Err(); }, "committed before the connection was lost"))
      << committing.Err();
  EXPECT_TRUE(Shows([&] { return form.Out(); }, "Client 2 added")) << form.Out() << form.Err();
  EXPECT_TRUE(Shows([&] { return menu.Err(); }, "can be reached again")) << menu.Err();

  const std::vector<desk::Row> rows = stored();
  EXPECT_EQ(rows, (std::vector<desk::Row>{kGreen, kBrown}));
  for (desk::LiveClub* desk : {&menu, &form, &committing}) {
    desk->Send("s\n");
    EXPECT_EQ(desk->Finish(), 0) << desk->Err();
  }
  for (const fs::path& folder : {first_.path(), second_.path(), third.path()}) {
    EXPECT_EQ(desk::Mirrored(folder / "team1"), rows) << folder;
  }
}

// A desk waiting at its menu, or inside a form (with half an answer in its pipe), writes
// another desk's change into its copy of the data file without a key pressed.
TEST_F(PgDeskTest, IdleDeskWritesOtherDesksChangesIntoItsCopy) {
  desk::LiveClub idle(first_.path(), {store_option(), "team1"});
  ASSERT_TRUE(idle.WaitFor("Choose an action")) << idle.Out() << idle.Err();
  desk::LiveClub other(second_.path(), {store_option(), "team1"});
  ASSERT_TRUE(other.WaitFor("Choose an action")) << other.Err();
  const desk::Row kGreen = desk::RowOf("Green", 3, "judo", "Kim", 60, 2022, 1, 9, 4.0F);
  const desk::Row kGrey = desk::RowOf("Grey", 3, "judo", "Kim", 60, 2022, 1, 9, 4.0F);
  struct Case {
    const char* where;
    std::string keys;  // what the idle desk was sent before the other desk's add
    desk::Row added;
    std::size_t clients;
  };
  const std::vector<Case> cases = {{"at the menu", "", kBrown, 1},
                                   {"in a form", "a\nWhite\n", kGreen, 2},
                                   {"with half an answer sent", "3", kGrey, 3}};
  for (const Case& c : cases) {
    idle.Send(c.keys);
    if (!c.keys.empty()) {
      ASSERT_TRUE(idle.WaitFor("Sport code")) << idle.Out();
    }
    other.Send(desk::Add(c.added));
    ASSERT_TRUE(other.WaitFor("Client " + std::to_string(c.clients) + " added")) << other.Out();
    EXPECT_TRUE(
        Shows([&] { return std::to_string(desk::Mirrored(first_.path() / "team1").size()); },
              std::to_string(c.clients)))
        << c.where;
  }
  EXPECT_EQ(desk::Mirrored(first_.path() / "team1"), stored());
  EXPECT_EQ(other.Finish(), 0) << other.Err();
  idle.Kill();
}

}  // namespace
