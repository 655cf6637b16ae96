// What the tests of the PostgreSQL store share: a server of the test's own with a database for
// each test, a desk's side of the store that records what the store gave it, and a session of
// the test's own beside the store's.
#ifndef TESTS_DESK_PG_PG_STORE_FIXTURE_H
#define TESTS_DESK_PG_PG_STORE_FIXTURE_H

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <bit>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desk/ChangeRules.h"
#include "desk/Changes.h"
#include "desk/pg/PgStore.h"
#include "support/PgProxy.h"
#include "support/PgTestServer.h"
#include "support/beside.h"
#include "support/work_dir.h"

namespace pg_store_test {

using club::Change;
using club::ChangeKind;
using club::ChangeRefused;
using club::Contents;
using club::PgStore;
using club::Position;
using club::StoreError;
using club::Update;

inline Sportsman record(const std::string& client, float price = 2.5F,
                        const std::string& sport = "swim") {
  std::tm start{};
  start.tm_mday = 24;
  start.tm_mon = 12;
  start.tm_year = 2026;
  return Sportsman(client, 7, sport, "Coach", 60, &start, 0, price);
}

// A desk's side as the tests see it: what the store gave it, in order.
class FakeMirror final : public club::Mirror {
 public:
  explicit FakeMirror(std::int64_t revision) : revision_(revision) {}
  std::int64_t revision() const override { return revision_; }
  void take_in(const Update& update) override {
    updates.push_back(update);
    revision_ = update.revision;
  }
  Position position_after(const Change& change, const Position& current) const override {
    Position next = current;
    if (change.kind == ChangeKind::kAdd) {
      next.next_id = std::max(current.next_id, change.id + 1);
    } else if (!keep_version) {
      ++next.version;
    }
    return next;
  }
  void write(const Change* change, const Position& position) override {
    writes.emplace_back(change != nullptr ? std::optional<Change>(*change) : std::nullopt,
                        position);
    if (change != nullptr) {
      revision_ = change->number;
    }
  }

  bool keep_version = false;  // a data file that no change moves on to a next version
  std::int64_t revision_;
  std::vector<Update> updates;
  std::vector<std::pair<std::optional<Change>, Position>> writes;
};

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test_support::test_pg_server();
    if (server_ == nullptr) {
      return;
    }
    conninfo_ = NewDatabase();
  }

  // A database of its own, for a test or a case of one.
  std::string NewDatabase() {
    static int count = 0;
    return server_->create_database("t" + std::to_string(::getpid()) + "_" +
                                    std::to_string(++count));
  }
  std::string DatabaseOf(const std::string& conninfo) const {
    return conninfo.substr(conninfo.rfind("dbname=") + 7);
  }
  // The connection string of `conninfo`'s database through a proxy whose socket is in `dir`.
  std::string Through(const test_support::ScratchDir& dir, const std::string& conninfo) const {
    return "host=" + dir.path().string() + " port=" + std::to_string(server_->port()) +
           " user=club dbname=" + DatabaseOf(conninfo);
  }

  // Opens the store at `conninfo`, making it with `contents` when the database is empty.
  static std::unique_ptr<PgStore> Open(const std::string& conninfo, const Contents& contents) {
    std::unique_ptr<PgStore> store = PgStore::open(conninfo, "team1");
    if (store->empty()) {
      store->create(contents);
    }
    return store;
  }
  static Contents TwoClients() {
    Contents contents;
    contents.clients = {{1, record("Alpha")}, {2, record("Beta")}};
    contents.position = {"team1", 1, 3};
    return contents;
  }

  test_support::PgServer* server_ = nullptr;
  std::string conninfo_;
};

inline bool same(const std::optional<Sportsman>& a, const std::optional<Sportsman>& b) {
  return a.has_value() == b.has_value() && (!a || club::same_record(*a, *b));
}

// A record's columns in the store's tables, with a prefix.
#define CLUB_TEST_RECORD_COLUMNS(p)                                                       \
  p "client, " p "sport_code, " p "sport, " p "coach, " p "duration, " p "start_year, " p \
    "start_month, " p "start_day, " p "price, " p "price_bits"

// A session of the test's own on a store's database, beside the store's: it takes locks,
// commits rows and ends other sessions.
class Session {
 public:
  explicit Session(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  ~Session() { PQfinish(conn_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs `sql` and returns the first field of its last statement's first row ("" for none).
  std::string run(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << sql << ": " << PQresultErrorMessage(result);
    const std::string first =
        status == PGRES_TUPLES_OK && PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    return first;
  }
  // Sends `sql` without waiting for its answer, which finish() reads.
  void send(const std::string& sql) { EXPECT_EQ(PQsendQuery(conn_, sql.c_str()), 1); }
  void finish() {
    while (PGresult* result = PQgetResult(conn_)) {
      PQclear(result);
    }
  }
  // Waits until another session of the database waits for a lock; returns its pid.
  std::string lock_waiter() {
    for (int i = 0; i < 1000; ++i) {
      const std::string pid =
          run("SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
              " AND wait_event_type = 'Lock' AND pid <> pg_backend_pid()");
      if (!pid.empty()) {
        return pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no session waits for a lock";
    return "";
  }

 private:
  PGconn* conn_;
};

}  // namespace pg_store_test

#endif  // TESTS_DESK_PG_PG_STORE_FIXTURE_H
