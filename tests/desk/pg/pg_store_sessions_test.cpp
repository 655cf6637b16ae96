// The PostgreSQL store's sessions against a real server of the test's own: locks held by other
// sessions, deadlocks, one snapshot per read, notifications and the poll beside them, and lost
// connections (a crash restart, an ended session, a connection cut at COMMIT by a proxy).
#include "pg_store_fixture.h"

namespace {

using namespace pg_store_test;

TEST_F(PgStoreTest, RefusesAChangeWhileAnotherDeskHoldsTheWriteLockTooLong) {
  std::unique_ptr<PgStore> a = Open(conninfo_, TwoClients());
  PGconn* holder = PQconnectdb(conninfo_.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN; SELECT * FROM registry WHERE id = 1 FOR UPDATE"));
  FakeMirror mirror(0);
  try {
    a->add_client(record("Gamma"), mirror);
    ADD_FAILURE() << "not refused";
  } catch (const club::StoreBusy& refusal) {
    EXPECT_EQ(
        std::string(refusal.what()),
        "the store " + conninfo_ + " is busy: another desk has held it for more than 5 seconds");
  }
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
  EXPECT_TRUE(mirror.writes.empty());
  EXPECT_EQ(a->add_client(record("Gamma"), mirror).id, 3);
}

TEST_F(PgStoreTest, WaitsForAnotherDesksCommitOnly) {
  std::unique_ptr<PgStore> a = Open(conninfo_, TwoClients());
  std::unique_ptr<PgStore> b = PgStore::open(conninfo_, "team1");
  FakeMirror ma(0);
  b->load();
  EXPECT_FALSE(b->wait_for_change(std::chrono::milliseconds(100)));
  // Shorter than the fallback poll's interval: only the notification can end the wait.
  test_support::Beside other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    a->add_client(record("Gamma"), ma);
  });
  EXPECT_TRUE(b->wait_for_change(std::chrono::seconds(4)));
  other.join();
  EXPECT_FALSE(b->wait_for_change(std::chrono::milliseconds(100)));
  // A desk is not woken by its own commits.
  EXPECT_FALSE(a->wait_for_change(std::chrono::milliseconds(100)));
}

TEST_F(PgStoreTest, NoticesAChangeThatSentNoNotificationByPolling) {
  std::unique_ptr<PgStore> store = Open(conninfo_, TwoClients());
  store->load();
  // Another tool changes the position and notifies no one.
  server_->exec(DatabaseOf(conninfo_), "UPDATE registry SET version = 9");
  EXPECT_TRUE(store->wait_for_change(std::chrono::seconds(8)));
  EXPECT_EQ(store->changes_since(0).position.version, 9);
}

TEST(PgStoreConnection, RefusesAPasswordWithoutShowingIt) {
  const char* conninfos[] = {
      "postgresql://club:s3cr3t@localhost/clubs", "postgresql:///clubs?host=/tmp&password=s3cr3t",
      "host=/tmp dbname=clubs password=s3cr3t",   "password = 's3cr3t' dbname=clubs",
      "postgresql://club:s3cr3t@[::1/clubs",  // not valid: libpq would quote it
  };
  for (const char* conninfo : conninfos) {
    SCOPED_TRACE(conninfo);
    try {
      PgStore::open(conninfo, "team1");
      ADD_FAILURE() << "not refused";
    } catch (const StoreError& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.find("s3cr3t"), std::string::npos) << message;
      if (message.find("not valid") == std::string::npos) {
        for (const char* named : {"~/.pgpass", "PGPASSFILE", "pg_service.conf", "PGSERVICE"}) {
          EXPECT_NE(message.find(named), std::string::npos) << message;
        }
      }
    }
  }
}

TEST_F(PgStoreTest, TheTestServerTakesNoTcp) {
  const std::string tcp = "host=127.0.0.1 port=" + std::to_string(server_->port()) +
                          " user=club dbname=postgres connect_timeout=5";
  PGconn* conn = PQconnectdb(tcp.c_str());
  EXPECT_NE(PQstatus(conn), CONNECTION_OK);
  PQfinish(conn);
  conn = PQconnectdb(server_->conninfo("postgres").c_str());
  EXPECT_EQ(PQstatus(conn), CONNECTION_OK);
  PQfinish(conn);
}

TEST_F(PgStoreTest, ConnectsAgainAfterACrashRestart) {
  std::unique_ptr<PgStore> a = Open(conninfo_, TwoClients());
  std::unique_ptr<PgStore> b = PgStore::open(conninfo_, "team1");
  std::vector<std::string> told_a, told_b;
  a->set_notices([&](const std::string& text) { told_a.push_back(text); });
  b->set_notices([&](const std::string& text) { told_b.push_back(text); });
  FakeMirror ma(0);
  a->add_client(record("Gamma"), ma);
  EXPECT_TRUE(b->wait_for_change(std::chrono::seconds(4)));
  b->load();
  server_->restart_immediate();

  const Change change = a->add_client(record("Delta"), ma);
  EXPECT_EQ(change.number, 2);
  const std::string lost =
      "the connection to the server " + conninfo_ + " was lost; connected again";
  EXPECT_EQ(told_a, std::vector<std::string>{lost});
  EXPECT_EQ(ma.writes.size(), 2U);
  // A desk that was waiting looks for itself: notifications may have been missed.
  EXPECT_TRUE(b->wait_for_change(std::chrono::milliseconds(100)));
  EXPECT_EQ(told_b, std::vector<std::string>{lost});
  EXPECT_EQ(b->changes_since(0).changes.size(), 2U);
  EXPECT_EQ(b->load().clients.size(), 4U);
}

TEST_F(PgStoreTest, LearnsFromTheTokenHowACommitCutOffEnded) {
  using Cut = test_support::PgProxy::Cut;
  struct Case {
    Cut cut;
    int times;
    const char* told;  // "" when the change is refused
  };
  const Case cases[] = {
      {Cut::kAfterCommit, 1,
       "the change was committed before the connection was lost: added "
       "client 3 (Gamma)"},
      {Cut::kBeforeCommit, 1,
       "the change was not committed before the connection was lost; it is made again"},
      {Cut::kBeforeCommit, 2, ""},
      // The lost session still holds the write lock: it is ended, and the change made again.
      {Cut::kHalfOpen, 1,
       "the change was not committed before the connection was lost; it is made again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cut) * 10 + c.times);
    const std::string conninfo = NewDatabase();
    Open(conninfo, TwoClients());
    test_support::ScratchDir dir;
    test_support::PgProxy proxy(dir.path().string(), server_->socket_dir(), server_->port());
    const std::string through = Through(dir, conninfo);
    std::unique_ptr<PgStore> store = PgStore::open(through, "team1");
    std::vector<std::string> told;
    store->set_notices([&](const std::string& text) { told.push_back(text); });
    FakeMirror mirror(0);
    proxy.cut_next_commits(c.cut, c.times);
    const std::string lost =
        "the connection to the server " + through + " was lost; connected again";
    if (*c.told != '\0') {
      const Change change = store->add_client(record("Gamma"), mirror);
      EXPECT_EQ(change.number, 1);
      EXPECT_EQ(change.id, 3);
      EXPECT_EQ(told, (std::vector<std::string>{lost, c.told}));
      EXPECT_EQ(mirror.writes.size(), 1U);
    } else {
      try {
        store->add_client(record("Gamma"), mirror);
        ADD_FAILURE() << "not refused";
      } catch (const ChangeRefused& refusal) {
        EXPECT_EQ(std::string(refusal.what()),
                  "the change was not made: the connection to the server " + through +
                      " was lost twice while it was committed");
      }
      EXPECT_TRUE(mirror.writes.empty());
    }
    EXPECT_EQ(proxy.cuts(), c.times);
    const std::size_t made = *c.told != '\0' ? 1 : 0;
    EXPECT_EQ(store->history(10).size(), made);
    EXPECT_EQ(store->load().clients.size(), 2 + made);
  }
}

TEST_F(PgStoreTest, FailsWhenTheServerStaysOutOfReach) {
  Open(conninfo_, TwoClients());
  test_support::ScratchDir dir;
  test_support::PgProxy proxy(dir.path().string(), server_->socket_dir(), server_->port());
  const std::string through = Through(dir, conninfo_);
  std::unique_ptr<PgStore> store = PgStore::open(through, "team1");
  FakeMirror mirror(0);
  proxy.refuse_connections(true);
  try {
    store->add_client(record("Gamma"), mirror);
    ADD_FAILURE() << "no failure";
  } catch (const StoreError& error) {
    EXPECT_NE(std::string(error.what()).find("was lost and could not be made again"),
              std::string::npos)
        << error.what();
  }
  proxy.refuse_connections(false);
  EXPECT_EQ(PgStore::open(conninfo_, "team1")->load().clients.size(), 2U);
}

// Another session commits between the statements of a load (it holds the clients' table until
// the load waits for it): the load sees the store as one snapshot, at the revision it gives.
TEST_F(PgStoreTest, ALoadSeesOneSnapshotWhileAnotherSessionCommits) {
  std::unique_ptr<PgStore> store = Open(conninfo_, TwoClients());
  Session other(conninfo_), look(conninfo_);
  other.run("BEGIN; LOCK TABLE clients IN ACCESS EXCLUSIVE MODE");
  Contents loaded;
  std::string error;
  test_support::Beside loading([&] {
    try {
      loaded = store->load();
    } catch (const std::exception& failure) {
      error = failure.what();
    }
  });
  look.lock_waiter();
  // Another client 3 and its add, committed while the load waits.
  const std::string columns = CLUB_TEST_RECORD_COLUMNS("");
  const std::string after = CLUB_TEST_RECORD_COLUMNS("after_");
  other.run("INSERT INTO clients SELECT 3, " + columns + " FROM clients WHERE id = 1; " +
            "INSERT INTO history (number, time, kind, id, " + after + ")" +
            " SELECT 1, 0, 'add', 3, " + columns + " FROM clients WHERE id = 3; " +
            "UPDATE registry SET next_id = 4; COMMIT");
  loading.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(loaded.revision, 0);
  EXPECT_EQ(loaded.clients.size(), 2U);
  EXPECT_EQ(loaded.position, TwoClients().position);
  const Contents later = store->load();
  EXPECT_EQ(later.revision, 1);
  EXPECT_EQ(later.clients.size(), 3U);
}

// A desk whose connection was made again by a read may have missed what other desks announced
// meanwhile: its next wait says that a change may have happened.
TEST_F(PgStoreTest, AWaitAfterAReconnectSaysAChangeMayHaveHappened) {
  std::unique_ptr<PgStore> a = Open(conninfo_, TwoClients());
  std::unique_ptr<PgStore> b = PgStore::open(conninfo_, "team1");
  std::vector<std::string> told;
  b->set_notices([&](const std::string& text) { told.push_back(text); });
  b->load();
  server_->restart_immediate();
  FakeMirror ma(0);
  a->add_client(record("Gamma"), ma);
  EXPECT_EQ(b->history(10).size(), 1U);
  EXPECT_EQ(told, std::vector<std::string>{"the connection to the server " + conninfo_ +
                                           " was lost; connected again"});
  EXPECT_TRUE(b->wait_for_change(std::chrono::milliseconds(100)));
  EXPECT_EQ(b->changes_since(0).changes.size(), 1U);
  EXPECT_FALSE(b->wait_for_change(std::chrono::milliseconds(100)));
}

// A session that the server's administrator ends (pg_terminate_backend, SQLSTATE 57P01) is a
// lost connection, whether the store was idle or waiting for a lock: it connects again and the
// call goes on.
TEST_F(PgStoreTest, ConnectsAgainAfterItsSessionWasEnded) {
  using Step = std::function<void(PgStore&, FakeMirror&)>;
  const Step add = [](PgStore& s, FakeMirror& m) { s.add_client(record("Gamma"), m); };
  const Step load = [](PgStore& s, FakeMirror&) { EXPECT_EQ(s.load().clients.size(), 2U); };
  const Step history = [](PgStore& s, FakeMirror&) { EXPECT_TRUE(s.history(10).empty()); };
  struct Case {
    const char* name;
    const char* lock;  // what another session holds while the store waits, "" for none
    Step step;
  };
  const Case cases[] = {
      {"an add after an idle end", "", add},
      {"a read after an idle end", "", history},
      {"an add waiting for the registry row", "SELECT id FROM registry WHERE id = 1 FOR UPDATE",
       add},
      {"a load waiting for the clients' table", "LOCK TABLE clients IN ACCESS EXCLUSIVE MODE",
       load},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conninfo = NewDatabase();
    std::unique_ptr<PgStore> store = Open(conninfo, TwoClients());
    std::vector<std::string> told;
    store->set_notices([&](const std::string& text) { told.push_back(text); });
    FakeMirror mirror(0);
    Session look(conninfo);
    std::string error;
    const auto run = [&] {
      try {
        c.step(*store, mirror);
      } catch (const std::exception& failure) {
        error = failure.what();
      }
    };
    if (*c.lock == '\0') {
      look.run(
          "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity"
          " WHERE datname = current_database() AND pid <> pg_backend_pid()");
      run();
    } else {
      Session other(conninfo);
      other.run(std::string("BEGIN; ") + c.lock);
      test_support::Beside waiting(run);
      look.run("SELECT pg_terminate_backend(" + look.lock_waiter() + ", 5000)");
      other.run("ROLLBACK");
      waiting.join();
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(told, std::vector<std::string>{"the connection to the server " + conninfo +
                                             " was lost; connected again"});
  }
}

// Another session locks a client and then the registry row while a replace holds the row and
// waits for the client: the server ends the replace's transaction as a deadlock, and the store
// makes the replace again once the other session is done.
TEST_F(PgStoreTest, MakesAChangeAgainAfterADeadlockWithAnotherSession) {
  std::unique_ptr<PgStore> store = Open(conninfo_, TwoClients());
  Session other(conninfo_), look(conninfo_);
  // The other session leaves the deadlock's check to the store's.
  other.run("SET deadlock_timeout = '10s'; BEGIN; SELECT id FROM clients WHERE id = 1 FOR UPDATE");
  FakeMirror mirror(0);
  std::optional<Change> made;
  std::string error;
  test_support::Beside replacing([&] {
    try {
      made = store->replace_client(1, record("Alpha"), record("Alpha 2"), mirror);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
  });
  look.lock_waiter();
  other.send("SELECT id FROM registry WHERE id = 1 FOR UPDATE");
  other.finish();  // the row is the other session's once the replace's transaction ended
  other.run("ROLLBACK");
  replacing.join();
  EXPECT_EQ(error, "");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->number, 1);
  EXPECT_EQ(mirror.writes.size(), 1U);
  EXPECT_TRUE(same(store->load().clients.at(1), record("Alpha 2")));
}

}  // namespace
