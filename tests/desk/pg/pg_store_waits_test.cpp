// The PostgreSQL store while its server does not answer, as a front end's waiting sees it: a
// server out of reach waited for with growing pauses and given up, and a commit that a server
// holds for its synchronous standby given up without losing what the server made.
#include "pg_store_fixture.h"

namespace {

using namespace pg_store_test;
using club::Store;
using club::StoreAway;
using Kind = Store::Wait::Kind;

TEST_F(PgStoreTest, WaitsForAServerOutOfReachAsLongAsTheFrontEndSays) {
  Open(conninfo_, TwoClients());
  test_support::ScratchDir dir;
  test_support::PgProxy proxy(dir.path().string(), server_->socket_dir(), server_->port());
  std::unique_ptr<PgStore> store = PgStore::open(Through(dir, conninfo_), "team1");
  std::vector<Store::Wait> waits;
  bool wait_on = false;
  store->set_waiting([&](const Store::Wait& wait) {
    waits.push_back(wait);
    return wait_on && wait.waited < std::chrono::seconds(60);
  });
  FakeMirror mirror(0);
  proxy.refuse_connections(true);

  // Given up at once: nothing was sent, nothing is in doubt.
  try {
    store->add_client(record("Gamma"), mirror);
    ADD_FAILURE() << "not given up";
  } catch (const StoreAway& away) {
    EXPECT_FALSE(away.in_doubt());
    EXPECT_NE(std::string(away.what()).find("cannot be reached"), std::string::npos) << away.what();
  }
  ASSERT_EQ(waits.size(), 1U);
  EXPECT_EQ(waits[0].kind, Kind::kUnreachable);
  EXPECT_TRUE(mirror.writes.empty());

  // Waited for until the server is back, then made once.
  waits.clear();
  wait_on = true;
  test_support::Beside back([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    proxy.refuse_connections(false);
  });
  const Change made = store->add_client(record("Gamma"), mirror);
  back.join();
  EXPECT_EQ(made.id, 3);
  ASSERT_FALSE(waits.empty());
  EXPECT_GE(waits.back().waited, std::chrono::seconds(2));
  const Contents contents = PgStore::open(conninfo_, "team1")->load();
  EXPECT_EQ(contents.clients.size(), 3U);
  EXPECT_EQ(contents.revision, 1);
}

// A server told to wait for a standby that never comes holds each commit; the front end sees
// the wait with its reason and gives it up: the server has made the change, and says so.
TEST_F(PgStoreTest, ACommitThatTheServerHoldsCanBeGivenUp) {
  std::unique_ptr<PgStore> store = Open(conninfo_, TwoClients());
  // The setting is the whole server's: taken back however the test ends.
  struct Standby {
    test_support::PgServer& server;
    void set(const std::string& names) const {
      server.exec("postgres", names.empty()
                                  ? "ALTER SYSTEM RESET synchronous_standby_names"
                                  : "ALTER SYSTEM SET synchronous_standby_names = '" + names + "'");
      server.exec("postgres", "SELECT pg_reload_conf()");
    }
    ~Standby() { set(""); }
  } standby{*server_};
  standby.set("gone");
  // Each session takes the new setting when the server's signal reaches it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<Store::Wait> waits;
  store->set_waiting([&](const Store::Wait& wait) {
    waits.push_back(wait);
    return wait.kind != Kind::kUnanswered;
  });
  FakeMirror mirror(0);
  const Change made = store->add_client(record("Gamma"), mirror);

  ASSERT_EQ(waits.size(), 1U);
  EXPECT_EQ(waits[0].kind, Kind::kUnanswered);
  EXPECT_GE(waits[0].waited, std::chrono::seconds(3));
  EXPECT_NE(waits[0].reason.find("synchronous standby"), std::string::npos) << waits[0].reason;
  const std::vector<std::string> notices = store->take_notices();
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_NE(notices[0].find("may not have it yet"), std::string::npos) << notices[0];
  EXPECT_EQ(made.id, 3);
  ASSERT_EQ(mirror.writes.size(), 1U);
  EXPECT_EQ(PgStore::open(conninfo_, "team1")->load().clients.size(), 3U);
}

}  // namespace
