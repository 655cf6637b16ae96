// The PostgreSQL store against a real server of the test's own (tests/support/PgServer): the
// schema and its checks, the accounts, exact records, several desks at once and the rules of
// their changes.
#include "club/account_steps.h"
#include "desk/StoreSchema.h"
#include "desk/pg/Statements.h"
#include "pg_store_fixture.h"

namespace {

using namespace pg_store_test;
using test_support::AccountStep;
using test_support::run_account_steps;

TEST_F(PgStoreTest, TwoDesksOnAnEmptyDatabaseMakeTheStoreOnce) {
  std::unique_ptr<PgStore> a = PgStore::open(conninfo_, "team1");
  std::unique_ptr<PgStore> b = PgStore::open(conninfo_, "team1");
  ASSERT_TRUE(a->empty());
  ASSERT_TRUE(b->empty());
  Contents first = TwoClients();
  first.position.data_file.clear();  // the registry's name is given
  Contents second;
  second.position = {"other", 0, 1};
  std::atomic<int> made{0};
  Contents accepted_a, accepted_b;
  test_support::Beside other(
      [&] { made += b->create(second, [&](const Contents& c) { accepted_b = c; }); });
  made += a->create(first, [&](const Contents& c) { accepted_a = c; });
  other.join();
  EXPECT_EQ(made, 1);
  EXPECT_FALSE(a->empty());
  EXPECT_FALSE(b->empty());
  for (PgStore* store : {a.get(), b.get()}) {
    const Contents loaded = store->load();
    EXPECT_EQ(loaded.position,
              loaded.clients.empty() ? second.position : Position({"team1", 1, 3}));
    EXPECT_EQ(loaded.revision, 0);
  }
  // The desk that came second saw what the first made.
  const Contents& seen = accepted_a.position.data_file.empty() ? accepted_b : accepted_a;
  EXPECT_FALSE(seen.position.data_file.empty());

  std::unique_ptr<PgStore> again = PgStore::open(conninfo_, "team1");
  EXPECT_FALSE(again->empty());
  EXPECT_THROW(again->create(first), StoreError);
}

TEST_F(PgStoreTest, RefusesADatabaseThatHoldsAnythingElse) {
  struct Case {
    bool store;  // whether a store is made first
    std::string sql;
    std::string refusal;
  };
  const Case cases[] = {
      {false, "CREATE TABLE other (x integer)",
       "holds the table other, which a club store does not have"},
      {true, "CREATE VIEW recent AS SELECT 1 AS one",
       "holds the view recent, which a club store does not have"},
      {true, "UPDATE club_store SET schema_version = 99",
       "has schema version 99, newer than the " + std::to_string(club::kSchemaVersion) +
           " that this version reads; use a newer version"},
      {true, "UPDATE club_store SET schema_version = 2",
       "has schema version 2, which no club store has on PostgreSQL"},
      {true, "DROP TABLE accounts",
       "does not have the tables of a club store: it has no table accounts"},
      // Schema 3 has no accounts: a table of that name is not club's there.
      {true, "UPDATE club_store SET schema_version = 3",
       "holds the table accounts, which a club store does not have"},
      {true, "ALTER TABLE accounts ALTER COLUMN hash TYPE bytea USING hash::bytea",
       "does not have the tables of a club store: its table accounts has the column hash bytea "
       "where a club store has hash text NOT NULL"},
      {true, "UPDATE club_store SET application_id = 7",
       "is not a club store: its table club_store is another program's"},
      {true, "ALTER TABLE clients ADD COLUMN extra integer",
       "does not have the tables of a club store: its table clients has the column extra, which "
       "a club store does not have"},
      {true, "ALTER TABLE history ALTER COLUMN token TYPE text",
       "does not have the tables of a club store: its table history has the column token text "
       "where a club store has token bytea"},
      {true, "ALTER TABLE registry ALTER COLUMN next_id DROP NOT NULL",
       "does not have the tables of a club store: its table registry has the column next_id "
       "integer where a club store has next_id integer "
       "NOT NULL"},
      {true, "DROP INDEX history_undoes",
       "does not have the tables of a club store: it has no index history_undoes"},
      {true, "DROP INDEX history_token; CREATE INDEX history_token ON history (token)",
       "does not have the tables of a club store: its index history_token is not a club "
       "store's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string conninfo = NewDatabase();
    if (c.store) {
      Open(conninfo, TwoClients());
    }
    server_->exec(DatabaseOf(conninfo), c.sql);
    try {
      PgStore::open(conninfo, "team1");
      ADD_FAILURE() << "not refused";
    } catch (const StoreError& error) {
      EXPECT_EQ(std::string(error.what()), "the store " + conninfo + " " + c.refusal);
    }
  }
}

// The schema version in the identity row of the database `conninfo`.
std::string SchemaVersion(const std::string& conninfo) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  PGresult* result = PQexec(conn, "SELECT schema_version FROM club_store");
  const std::string version = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1
                                  ? PQgetvalue(result, 0, 0)
                                  : "";
  PQclear(result);
  PQfinish(conn);
  return version;
}

// A store of schema 3 gets its table of accounts from the first desks that open it, once, even
// two at once, and keeps what it held.
// A client's latest change after a revision is found through the history's index by client,
// in a long history: a forged form's revision 0 reads no more of it than a recent one.
TEST_F(PgStoreTest, TheLatestChangeOfAClientIsFoundByItsIndex) {
  Open(conninfo_, TwoClients());
  const std::string columns = CLUB_TEST_RECORD_COLUMNS("");
  server_->exec(DatabaseOf(conninfo_),
                "INSERT INTO history (number, time, kind, id, " +
                    std::string(CLUB_TEST_RECORD_COLUMNS("after_")) + ") SELECT g, 0, 'add', g, " +
                    columns +
                    " FROM clients, generate_series(1, 20000) AS g WHERE id = 1; ANALYZE history");
  std::string query = club::pg::kLatestOf;
  query.replace(query.find("$1"), 2, "7");
  query.replace(query.find("$2"), 2, "0");
  const std::string plan = Session(conninfo_).run("EXPLAIN (FORMAT JSON) " + query);
  EXPECT_NE(plan.find("\"Index Name\": \"history_client\""), std::string::npos) << plan;
}

TEST_F(PgStoreTest, StoreOfSchemaThreeGetsAccounts) {
  {
    std::unique_ptr<PgStore> made = Open(conninfo_, TwoClients());
    FakeMirror mirror(0);
    made->add_client(record("Gamma"), mirror);
  }
  server_->exec(DatabaseOf(conninfo_),
                "DROP INDEX history_client; DROP TABLE accounts, web_secret, web_sessions, "
                "login_counts; ALTER TABLE history "
                "DROP COLUMN author_kind, DROP COLUMN author, DROP COLUMN author_host; UPDATE "
                "club_store SET schema_version = 3");
  std::unique_ptr<PgStore> b;
  test_support::Beside other([&] { b = PgStore::open(conninfo_, "team1"); });
  std::unique_ptr<PgStore> a = PgStore::open(conninfo_, "team1");
  other.join();
  ASSERT_TRUE(b);
  EXPECT_EQ(SchemaVersion(conninfo_), std::to_string(club::kSchemaVersion));
  const Contents loaded = b->load();
  EXPECT_EQ(loaded.clients.size(), 3U);
  EXPECT_EQ(loaded.position, Position({"team1", 1, 4}));
  EXPECT_EQ(loaded.revision, 1);
  ASSERT_EQ(a->history(10).size(), 1U);
  EXPECT_TRUE(a->account_names().empty());
  EXPECT_TRUE(a->set_account("lee", "hash"));
  EXPECT_EQ(b->account_hash("lee"), "hash");
  EXPECT_EQ(PgStore::open(conninfo_, "team1")->account_names(), std::vector<std::string>{"lee"});
}

// The web desk's accounts, made, given a new hash and removed, names and hashes byte for byte
// and the names sorted by their bytes; a name that a PostgreSQL text cannot hold is no account's
// and cannot be made one. They are no change of the registry.
TEST_F(PgStoreTest, KeepsAccountsApartFromTheRegistry) {
  std::unique_ptr<PgStore> store = Open(conninfo_, TwoClients());
  const AccountStep steps[] = {
      {true, "lee", "$argon2id$v=19$m=65536,t=2,p=1$one", true},
      {true, "lee", "$argon2id$v=19$m=65536,t=2,p=1$two", false},
      {true, "adam", "h", true},
      {true, "Zed", "'); DROP TABLE accounts; --", true},
      {true, "Мельник", "", true},
      {true, "", "empty name", true},
      {false, "LEE", "", false},
      {false, "lee", "", true},
      {false, "lee", "", false},
      {true, "lee", "three", true},
  };
  run_account_steps(*store, steps, {"LEE"});
  EXPECT_EQ(store->account_names(),
            (std::vector<std::string>{"", "Zed", "adam", "lee", "Мельник"}));
  for (const std::string& name : {std::string("a\0b", 3), std::string("\xff")}) {
    SCOPED_TRACE(name.size());
    EXPECT_FALSE(store->account_hash(name));
    EXPECT_FALSE(store->remove_account(name));
    try {
      store->set_account(name, "hash");
      ADD_FAILURE() << "made an account that the database cannot hold";
    } catch (const StoreError& error) {
      EXPECT_NE(std::string(error.what()).find("could not change the account "), std::string::npos)
          << error.what();
    }
  }
  const Contents loaded = store->load();
  EXPECT_EQ(loaded.clients.size(), 2U);
  EXPECT_EQ(loaded.position, TwoClients().position);
  EXPECT_EQ(loaded.revision, 0);
  EXPECT_TRUE(store->history(10).empty());

  // A store not made yet has no accounts and makes none.
  std::unique_ptr<PgStore> empty = PgStore::open(NewDatabase(), "team1");
  EXPECT_TRUE(empty->account_names().empty());
  EXPECT_FALSE(empty->account_hash("lee"));
  EXPECT_THROW(empty->set_account("lee", "hash"), StoreError);
}

// Another desk reads the accounts as the last commit left them. An account change waits for no
// desk that holds the registry's write lock.
TEST_F(PgStoreTest, AccountsAreSeenByAnotherDeskAtItsNextCall) {
  std::unique_ptr<PgStore> a = Open(conninfo_, TwoClients());
  std::unique_ptr<PgStore> b = PgStore::open(conninfo_, "team1");
  EXPECT_TRUE(b->account_names().empty());
  EXPECT_TRUE(a->set_account("lee", "one"));
  EXPECT_EQ(b->account_hash("lee"), "one");
  EXPECT_FALSE(b->set_account("lee", "two"));
  EXPECT_EQ(a->account_hash("lee"), "two");
  PGconn* holder = PQconnectdb(conninfo_.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN; SELECT * FROM registry WHERE id = 1 FOR UPDATE"));
  EXPECT_TRUE(b->set_account("kim", "three"));
  EXPECT_TRUE(a->remove_account("lee"));
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
  EXPECT_EQ(b->account_names(), std::vector<std::string>{"kim"});
  EXPECT_FALSE(b->account_hash("lee"));
}

TEST_F(PgStoreTest, KeepsTheStoreInTheSchemaThatTheSearchPathNames) {
  server_->exec(DatabaseOf(conninfo_), "CREATE TABLE other (x integer); CREATE SCHEMA desk");
  const std::string in_desk = conninfo_ + " options=-csearch_path=desk";
  std::unique_ptr<PgStore> store = PgStore::open(in_desk, "team1");
  ASSERT_TRUE(store->empty());
  ASSERT_TRUE(store->create(TwoClients()));
  EXPECT_EQ(PgStore::open(in_desk, "team1")->load().clients.size(), 2U);
  EXPECT_THROW(PgStore::open(conninfo_, "team1"), StoreError);  // public holds "other"
  try {
    PgStore::open(conninfo_ + " options=-csearch_path=nowhere", "team1");
    ADD_FAILURE() << "not refused";
  } catch (const StoreError& error) {
    EXPECT_NE(std::string(error.what()).find("has no schema to keep the store in"),
              std::string::npos)
        << error.what();
  }
}

TEST_F(PgStoreTest, KeepsEveryByteAndTheFloatBits) {
  std::string bytes;
  for (int i = 0; i < 4096; ++i) {
    bytes += static_cast<char>(i % 256);
  }
  const Sportsman records[] = {
      record("Quiet NaN", std::bit_cast<float>(0x7fc01234U)),
      record("Signalling NaN", std::bit_cast<float>(0x7f800001U)),
      record("Minus zero", -0.0F),
      record("Tiny", std::bit_cast<float>(0x00000001U)),
      record(bytes, 1e38F, std::string("\xff\xfe\0x", 4)),
      record("", -std::numeric_limits<float>::infinity(), ""),
  };
  std::unique_ptr<PgStore> a = Open(conninfo_, Contents{{}, {"team1", 1, 1}, 0});
  FakeMirror mirror(0);
  for (const Sportsman& r : records) {
    a->add_client(r, mirror);
  }
  std::unique_ptr<PgStore> b = PgStore::open(conninfo_, "team1");
  const Contents loaded = b->load();
  ASSERT_EQ(loaded.clients.size(), std::size(records));
  const Update update = b->changes_since(0);
  ASSERT_EQ(update.changes.size(), std::size(records));
  for (std::size_t i = 0; i < std::size(records); ++i) {
    const int id = static_cast<int>(i) + 1;
    EXPECT_TRUE(club::same_record(loaded.clients.at(id), records[i])) << id;
    EXPECT_TRUE(same(update.changes[i].after, records[i])) << id;
  }
  Sportsman too_long = record(bytes + "x");
  EXPECT_THROW(a->add_client(too_long, mirror), StoreError);
}

TEST_F(PgStoreTest, AnotherDeskReadsOnlyTheChangesSinceItLooked) {
  std::unique_ptr<PgStore> a = Open(conninfo_, TwoClients());
  std::unique_ptr<PgStore> b = PgStore::open(conninfo_, "team1");
  FakeMirror mine(a->load().revision);
  const std::int64_t looked = b->load().revision;
  std::vector<Change> made;
  made.push_back(a->add_client(record("Gamma"), mine));
  made.push_back(a->replace_client(1, record("Alpha"), record("Alpha 2"), mine));
  made.push_back(a->delete_client(2, record("Beta"), mine));
  made.push_back(a->undo(made.back(), mine));

  const std::int64_t before = b->rows_read();
  const Update update = b->changes_since(looked);
  EXPECT_EQ(b->rows_read() - before, 1 + static_cast<std::int64_t>(made.size()));
  ASSERT_EQ(update.changes.size(), made.size());
  for (std::size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(update.changes[i].number, made[i].number);
    EXPECT_EQ(update.changes[i].kind, made[i].kind);
    EXPECT_EQ(update.changes[i].id, made[i].id);
    EXPECT_EQ(update.changes[i].undoes, made[i].undoes);
    EXPECT_TRUE(same(update.changes[i].before, made[i].before));
    EXPECT_TRUE(same(update.changes[i].after, made[i].after));
  }
  EXPECT_EQ(update.revision, made.back().number);
  EXPECT_EQ(update.position, mine.writes.back().second);

  const std::int64_t again = b->rows_read();
  EXPECT_TRUE(b->changes_since(update.revision).changes.empty());
  EXPECT_EQ(b->rows_read() - again, 1);
}

TEST_F(PgStoreTest, MovesTheDataFileUnlessAnotherDeskMovedIt) {
  std::unique_ptr<PgStore> a = Open(conninfo_, TwoClients());
  std::unique_ptr<PgStore> b = PgStore::open(conninfo_, "team1");
  FakeMirror ma(0), mb(0);
  b->load();
  a->move_data_file({"team1", 1, 3}, {"renamed", 0, 3}, ma);
  ASSERT_EQ(ma.writes.size(), 1U);
  EXPECT_FALSE(ma.writes[0].first.has_value());
  EXPECT_EQ(ma.writes[0].second, Position({"renamed", 0, 3}));
  EXPECT_TRUE(b->wait_for_change(std::chrono::seconds(4)));
  try {
    b->move_data_file({"team1", 1, 3}, {"mine", 0, 3}, mb);
    ADD_FAILURE() << "not refused";
  } catch (const ChangeRefused& refusal) {
    EXPECT_EQ(std::string(refusal.what()), "another desk moved the data file to renamed meanwhile");
  }
  EXPECT_TRUE(mb.writes.empty());
  EXPECT_EQ(mb.updates.back().position, Position({"renamed", 0, 3}));
  EXPECT_EQ(b->load().position, Position({"renamed", 0, 3}));
}

TEST_F(PgStoreTest, DesksAddingInTurnGetDistinctIds) {
  std::unique_ptr<PgStore> a = Open(conninfo_, TwoClients());
  std::unique_ptr<PgStore> b = PgStore::open(conninfo_, "team1");
  FakeMirror ma(0), mb(0);
  std::vector<int> ids;
  for (int i = 0; i < 6; ++i) {
    PgStore& store = i % 2 == 0 ? *a : *b;
    FakeMirror& mirror = i % 2 == 0 ? ma : mb;
    const Change change = store.add_client(record("Client " + std::to_string(i)), mirror);
    // The desk took in the other desk's add before making its own.
    EXPECT_EQ(change.number, i + 1);
    EXPECT_EQ(mirror.revision(), change.number);
    ids.push_back(change.id);
  }
  EXPECT_EQ(ids, (std::vector<int>{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(a->load().clients.size(), 8U);
  EXPECT_EQ(mb.updates.back().changes.size(), 1U);
  EXPECT_EQ(mb.updates.back().changes[0].id, 7);
}

TEST_F(PgStoreTest, AnAddAfterAnotherDesksChangeIsMadeOnWhatTheStoreHolds) {
  using Step = std::function<void(PgStore&, FakeMirror&)>;
  struct Case {
    const char* name;
    Step other;
    Position after;  // the position after the other desk's change and the add
  };
  const Case cases[] = {
      {"an add",
       [](PgStore& s, FakeMirror& m) { s.add_client(record("Gamma"), m); },
       {"team1", 1, 6}},
      {"a move of the data file",
       [](PgStore& s, FakeMirror& m) {
         s.move_data_file({"team1", 1, 3}, {"moved", 0, 3}, m);
       },
       {"moved", 0, 5}},
      // Another desk's change that leaves the position as it was.
      {"a replace that keeps the position",
       [](PgStore& s, FakeMirror& m) {
         m.keep_version = true;
         s.replace_client(1, record("Alpha"), record("Alpha 2"), m);
       },
       {"team1", 1, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conninfo = NewDatabase();
    std::unique_ptr<PgStore> a = Open(conninfo, TwoClients());
    std::unique_ptr<PgStore> b = PgStore::open(conninfo, "team1");
    FakeMirror ma(0), mb(0);
    a->add_client(record("Mine"), ma);  // the store is as desk A last saw it
    b->changes_since(0);
    mb.revision_ = 1;
    c.other(*b, mb);
    const std::int64_t theirs = b->history(1).at(0).number;
    const Change change = a->add_client(record("Mine again"), ma);
    EXPECT_EQ(change.number, theirs + 1);
    EXPECT_EQ(change.id, c.after.next_id - 1);
    EXPECT_EQ(ma.writes.back().second, c.after);
    EXPECT_EQ(ma.updates.back().revision, theirs);  // what the other desk did is taken in
    const Contents loaded = a->load();
    EXPECT_EQ(loaded.position, c.after);
    EXPECT_EQ(loaded.revision, theirs + 1);
    EXPECT_TRUE(same(loaded.clients.at(change.id), record("Mine again")));
  }
}

TEST_F(PgStoreTest, DesksAddingAtOnceGetDistinctIdsAndNumbers) {
  Open(conninfo_, TwoClients());
  constexpr int kEach = 15;
  std::vector<Change> made[2];
  std::vector<std::string> failures;
  std::mutex failing;
  std::jthread desks[2];
  for (int d = 0; d < 2; ++d) {
    desks[d] = std::jthread([&, d] {
      try {
        std::unique_ptr<PgStore> store = PgStore::open(conninfo_, "team1");
        FakeMirror mirror(0);
        for (int i = 0; i < kEach; ++i) {
          made[d].push_back(store->add_client(record("Desk " + std::to_string(d)), mirror));
        }
      } catch (const std::exception& error) {
        const std::lock_guard<std::mutex> lock(failing);
        failures.push_back(error.what());
      }
    });
  }
  for (std::jthread& desk : desks) {
    desk.join();
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
  std::set<int> ids;
  std::set<std::int64_t> numbers;
  for (const std::vector<Change>& changes : made) {
    for (const Change& change : changes) {
      ids.insert(change.id);
      numbers.insert(change.number);
    }
  }
  EXPECT_EQ(ids.size(), 2U * kEach);
  EXPECT_EQ(numbers.size(), 2U * kEach);
  EXPECT_EQ(*numbers.rbegin(), 2 * kEach);
  EXPECT_EQ(PgStore::open(conninfo_, "team1")->load().clients.size(), 2U + 2 * kEach);
}

TEST_F(PgStoreTest, RefusesAChangeOverAnotherDesksChange) {
  using Step = std::function<Change(PgStore&, FakeMirror&)>;
  const Step replace = [](PgStore& s, FakeMirror& m) {
    return s.replace_client(1, record("Alpha"), record("Alpha by one"), m);
  };
  const Step replace_again = [](PgStore& s, FakeMirror& m) {
    return s.replace_client(1, record("Alpha"), record("Alpha by two"), m);
  };
  const Step remove = [](PgStore& s, FakeMirror& m) {
    return s.delete_client(1, record("Alpha"), m);
  };
  struct Case {
    const char* name;
    Step other;
    Step mine;
  };
  const Case cases[] = {
      {"a replace after a replace", replace, replace_again},
      {"a delete after a replace", replace, remove},
      {"an edit of a deleted client", remove, replace},
      {"a delete of a deleted client", remove, remove},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conninfo = NewDatabase();
    std::unique_ptr<PgStore> a = Open(conninfo, TwoClients());
    std::unique_ptr<PgStore> b = PgStore::open(conninfo, "team1");
    FakeMirror ma(0), mb(0);
    const Change theirs = c.other(*b, mb);
    try {
      c.mine(*a, ma);
      ADD_FAILURE() << "not refused";
    } catch (const ChangeRefused& refusal) {
      EXPECT_EQ(std::string(refusal.what()), club::changed_elsewhere(theirs));
    }
    EXPECT_EQ(ma.revision(), theirs.number);  // what the other desk did is taken in
    EXPECT_TRUE(ma.writes.empty());
    EXPECT_EQ(a->history(10).size(), 1U);
  }
}

TEST_F(PgStoreTest, RefusesAnUndoThatIsNoLongerTheLatest) {
  std::unique_ptr<PgStore> a = Open(conninfo_, TwoClients());
  std::unique_ptr<PgStore> b = PgStore::open(conninfo_, "team1");
  FakeMirror ma(0), mb(0);
  const Change added = a->add_client(record("Gamma"), ma);
  // Another desk's later change of the same client; one of another client would not stop it.
  mb.take_in(b->changes_since(mb.revision()));
  const Change theirs = b->replace_client(3, record("Gamma"), record("Gamma 2"), mb);
  try {
    a->undo(added, ma);
    ADD_FAILURE() << "not refused";
  } catch (const ChangeRefused& refusal) {
    EXPECT_EQ(std::string(refusal.what()), "change 1 is no longer the latest change to undo: " +
                                               club::changed_elsewhere(theirs));
  }
  EXPECT_EQ(a->next_undo()->number, theirs.number);
  EXPECT_EQ(a->load().clients.size(), 3U);
}

// A form shown before another desk's change and sent after the desk took that change in: the
// desk's revision is past the change, so only the record that the form showed tells of it.
TEST_F(PgStoreTest, RefusesAnOldFormOnceTheDeskTookInWhatItMissed) {
  using Step = std::function<Change(PgStore&, FakeMirror&)>;
  const Step replace = [](PgStore& s, FakeMirror& m) {
    return s.replace_client(1, record("Alpha"), record("Alpha by one"), m);
  };
  const Step remove = [](PgStore& s, FakeMirror& m) {
    return s.delete_client(1, record("Alpha"), m);
  };
  const Step unchanged = [](PgStore& s, FakeMirror& m) {
    return s.replace_client(1, record("Alpha"), record("Alpha"), m);
  };
  struct Case {
    const char* name;
    Step other;
    Step form;
  };
  const Case cases[] = {
      {"a replace over a replace", replace, replace},
      {"a delete over a replace", replace, remove},
      {"a replace of a deleted client", remove, replace},
      {"an unchanged form over a replace", replace, unchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string conninfo = NewDatabase();
    std::unique_ptr<PgStore> a = Open(conninfo, TwoClients());
    std::unique_ptr<PgStore> b = PgStore::open(conninfo, "team1");
    FakeMirror ma(0), mb(0);
    const Change theirs = c.other(*b, mb);
    ma.revision_ = theirs.number;  // the desk took it in; its form did not
    try {
      c.form(*a, ma);
      ADD_FAILURE() << "not refused";
    } catch (const ChangeRefused& refusal) {
      EXPECT_EQ(std::string(refusal.what()), club::changed_elsewhere(theirs));
    }
    EXPECT_TRUE(ma.writes.empty());
    EXPECT_EQ(a->history(10).size(), 1U);
  }
}

// A replace by the record that the store holds writes nothing: no row, no history, no new
// revision, no notification and no data file; it returns a change with no number.
TEST_F(PgStoreTest, AReplaceThatChangesNothingWritesNothing) {
  std::unique_ptr<PgStore> a = Open(conninfo_, TwoClients());
  std::unique_ptr<PgStore> b = PgStore::open(conninfo_, "team1");
  b->load();
  FakeMirror mirror(0);
  const Change change = a->replace_client(1, record("Alpha"), record("Alpha"), mirror);
  EXPECT_EQ(change.kind, ChangeKind::kReplace);
  EXPECT_EQ(change.number, 0);
  EXPECT_EQ(change.id, 1);
  EXPECT_TRUE(same(change.before, record("Alpha")));
  EXPECT_TRUE(same(change.after, record("Alpha")));
  EXPECT_TRUE(mirror.writes.empty());
  EXPECT_FALSE(b->wait_for_change(std::chrono::milliseconds(300)));
  const Contents loaded = b->load();
  EXPECT_EQ(loaded.revision, 0);
  EXPECT_EQ(loaded.position, TwoClients().position);
  EXPECT_TRUE(a->history(10).empty());
  // The price bit for bit: another NaN is a change.
  const Change other_nan = a->replace_client(
      1, record("Alpha"), record("Alpha", std::bit_cast<float>(0x7fc00001U)), mirror);
  EXPECT_EQ(other_nan.number, 1);
  EXPECT_EQ(mirror.writes.size(), 1U);
}

// The ids end at rules::kIdMax: the add that would give the next one is refused, and nothing
// is written.
TEST_F(PgStoreTest, GivesNoIdPastTheLast) {
  const struct {
    int next_id;
    bool given;
  } cases[] = {{club::rules::kIdMax, true}, {club::rules::kIdMax + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next_id);
    Contents contents = TwoClients();
    contents.position.next_id = c.next_id;
    std::unique_ptr<PgStore> store = Open(NewDatabase(), contents);
    FakeMirror mirror(0);
    if (c.given) {
      EXPECT_EQ(store->add_client(record("Last"), mirror).id, c.next_id);
      continue;
    }
    try {
      store->add_client(record("None left"), mirror);
      ADD_FAILURE() << "not refused";
    } catch (const ChangeRefused& refusal) {
      EXPECT_EQ(std::string(refusal.what()), *club::rules::no_id_left(c.next_id));
    }
    EXPECT_TRUE(mirror.writes.empty());
    EXPECT_EQ(store->load().clients.size(), 2U);
  }
}

}  // namespace
