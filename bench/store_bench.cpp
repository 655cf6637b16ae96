// club's SQLite store beside its floors: restoring 10^5 clients with the rewrite of the data
// file, one add committed to the store with its history row and appended to the data file, and
// one undo of an add committed to the store with the rewrite of the data file; and a form's check
// of its client's changes since an old revision, by the history's index against a read of them.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "club/test_mirror.h"
#include "desk/sqlite/SqliteStore.h"
#include "gymbrel/Gymbrel.h"
#include "support.h"

namespace bench {
namespace {

using ClientMap = std::map<int, Sportsman>;
using benchmark::State;

constexpr int kRestoreSize = 100'000;
constexpr int kAddSize = 1'000;

// Clients 1..n with surnames of 4 to 12 letters (one in 50 of 16 to 20), a few sports and
// coaches, and tariffs of 1 to 20.
ClientMap make_members(int n) {
  static const char* const kSports[] = {"swimming", "boxing",   "yoga",
                                        "tennis",   "climbing", "cross-country-skiing"};
  static const char* const kCoaches[] = {"Lee", "Kim", "Novak", "Petrov", "Garcia"};
  std::mt19937 rng(2026);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> letter(0, 25);
  std::uniform_int_distribution<int> pick(0, 1'000'000);
  ClientMap clients;
  for (int id = 1; id <= n; ++id) {
    const int length = percent(rng) < 2 ? 16 + pick(rng) % 5 : 4 + pick(rng) % 9;
    std::string surname(static_cast<std::size_t>(length), 'a');
    for (char& c : surname) {
      c = static_cast<char>('a' + letter(rng));
    }
    clients.emplace_hint(clients.end(), id, random_client(surname, rng, pick, kSports, kCoaches));
  }
  return clients;
}

// The desk's side of the store's changes here: the library has made each change already (the
// timed operation includes it), so the mirror only follows the revision and the position.
class FollowingMirror : public club::Mirror {
 public:
  std::int64_t revision() const override { return revision_; }
  void take_in(const club::Update& update) override { revision_ = update.revision; }
  club::Position position_after(const club::Change& change,
                                const club::Position& current) const override {
    return test_support::next_position(change, current);
  }
  void write(const club::Change* change, const club::Position&) override {
    if (change != nullptr) {
      revision_ = change->number;
    }
  }

 private:
  std::int64_t revision_ = 0;
};

// A store of `n` clients named NAME.db, made once per run, and a copy of its clients.
struct StoreFixture {
  std::string name;  // the data file; the store is name + ".db"
  ClientMap clients;
};

const StoreFixture& store_fixture(int n, const std::string& tag) {
  static std::map<std::string, std::unique_ptr<StoreFixture>> cache;
  std::unique_ptr<StoreFixture>& slot = cache[tag + std::to_string(n)];
  if (!slot) {
    slot = std::make_unique<StoreFixture>();
    slot->name = tag + "-" + std::to_string(n) + ".dat";
    slot->clients = make_members(n);
    std::filesystem::remove(slot->name + ".db");
    club::SqliteStore::create(slot->name + ".db",
                              club::Contents{slot->clients, {slot->name, 0, n + 1}});
  }
  return *slot;
}

// The reading floor: the same rows and columns stepped through by a bare loop, nothing built.
bool step_rows(const std::string& store) {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  bool ok = sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db,
                               "SELECT id, client, sport_code, sport, coach, duration, start_year,"
                               " start_month, start_day, price_bits FROM clients ORDER BY id",
                               -1, &stmt, nullptr) == SQLITE_OK;
  std::int64_t sum = 0;
  int rc = SQLITE_DONE;
  while (ok && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (const int column : {1, 3, 4}) {
      benchmark::DoNotOptimize(sqlite3_column_blob(stmt, column));
      sum += sqlite3_column_bytes(stmt, column);
    }
    for (const int column : {0, 2, 5, 6, 7, 8, 9}) {
      sum += sqlite3_column_int64(stmt, column);
    }
  }
  benchmark::DoNotOptimize(sum);
  ok = ok && rc == SQLITE_DONE;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return ok;
}

// club's start on an existing store: open it (with its checks), load every client, and build
// the registry, which rewrites the data file; the loaded map is dropped once the registry
// holds its copy. Timed beside the floor: the bare step loop over the same rows plus the
// library's full rewrite through the same constructor from a map that is already built.
void bm_restore(State& state) {
  const int n = static_cast<int>(state.range(0));
  const StoreFixture& fx = store_fixture(n, "restore");
  std::int64_t peak_extra = 0;
  bool ok = true;
  const auto op = [&] {
    const std::int64_t live = alloc::live_bytes();
    alloc::reset_peak();
    {
      auto store = club::SqliteStore::open(fx.name + ".db");
      club::Contents contents = store->load();
      const Gymbrel registry(contents.clients, fx.name, contents.position.next_id);
      contents.clients.clear();
      ok = ok && registry.last_write_ok() && registry.client_map().size() == fx.clients.size();
    }
    peak_extra = std::max(peak_extra, alloc::peak_bytes() - live);
  };
  const auto floor = [&] {
    ok = step_rows(fx.name + ".db") && ok;
    const Gymbrel registry(fx.clients, fx.name + ".floor", n + 1);
    ok = ok && registry.last_write_ok();
  };
  time_paired(
      state, [] {}, op, [] {}, floor);
  if (!ok) {
    state.SkipWithError("a restore or its floor failed");
  }
  // What one map of these clients takes, to read the peak against.
  const std::int64_t before = alloc::live_bytes();
  std::int64_t map_bytes = 0;
  {
    const ClientMap copy = fx.clients;
    map_bytes = alloc::live_bytes() - before;
  }
  state.counters["peak_extra_bytes"] = static_cast<double>(peak_extra);
  state.counters["maps_at_peak"] =
      static_cast<double>(peak_extra) / static_cast<double>(std::max<std::int64_t>(map_bytes, 1));
  state.SetItemsProcessed(state.iterations() * n);
}

// The floor of reading alone, for its throughput.
void bm_restore_floor(State& state) {
  const int n = static_cast<int>(state.range(0));
  const StoreFixture& fx = store_fixture(n, "restore");
  for (auto _ : state) {
    const auto seconds = seconds_of([&] {
      if (!step_rows(fx.name + ".db")) {
        state.SkipWithError("the step loop failed");
      }
      const Gymbrel registry(fx.clients, fx.name + ".floor", n + 1);
    });
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// One INSERT committed with the store's durability (WAL, synchronous=FULL, the lock held),
// on a connection of its own, without the checks and the position row of the store.
class InsertFloor {
 public:
  explicit InsertFloor(const std::string& store) {
    const bool ok =
        sqlite3_open_v2(store.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db_,
                     "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = WAL;"
                     " PRAGMA synchronous = FULL",
                     nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db_,
                           "INSERT OR REPLACE INTO clients (id, client, sport_code, sport, coach,"
                           " duration, start_year, start_month, start_day, price, price_bits)"
                           " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &insert_, nullptr) == SQLITE_OK;
    if (!ok) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~InsertFloor() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  InsertFloor(const InsertFloor&) = delete;
  InsertFloor& operator=(const InsertFloor&) = delete;

  bool insert(int id, const Sportsman& s) {
    if (db_ == nullptr || sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != 0) {
      return false;
    }
    sqlite3_bind_int(insert_, 1, id);
    sqlite3_bind_blob64(insert_, 2, s.client.data(), s.client.size(), SQLITE_STATIC);
    sqlite3_bind_int(insert_, 3, s.sport_code);
    sqlite3_bind_blob64(insert_, 4, s.sport.data(), s.sport.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(insert_, 5, s.coach.data(), s.coach.size(), SQLITE_STATIC);
    sqlite3_bind_int(insert_, 6, s.duration);
    sqlite3_bind_int(insert_, 7, s.start.tm_year);
    sqlite3_bind_int(insert_, 8, s.start.tm_mon);
    sqlite3_bind_int(insert_, 9, s.start.tm_mday);
    sqlite3_bind_double(insert_, 10, static_cast<double>(s.price));
    sqlite3_bind_int64(insert_, 11, 0);
    const bool inserted = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK && inserted;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// club's add on a restored registry of 10^3 clients: the library's entry dialogue (answers fed
// to std::cin) and append, then the store's commit of the client, the position and the history
// row. Timed beside the floor: one INSERT committed with the same durability plus the library's
// append.
void bm_add(State& state) {
  const int n = static_cast<int>(state.range(0));
  const StoreFixture& fx = store_fixture(n, "add");
  const StoreFixture& floor_fx = store_fixture(n, "add-floor");
  auto store = club::SqliteStore::open(fx.name + ".db");
  // Each repetition adds after the clients that the ones before added.
  const club::Contents contents = store->load();
  Gymbrel registry(fx.clients, fx.name, contents.position.next_id);
  FollowingMirror mirror;
  mirror.take_in({{}, contents.position, contents.revision});
  InsertFloor insert(floor_fx.name + ".db");
  Gymbrel floor_registry(floor_fx.clients, floor_fx.name, n + 1);
  const Sportsman guest = fx.clients.begin()->second;
  static int floor_id = n + 1;
  bool ok = true;
  SilenceCout quiet;
  const auto op = [&] {
    std::istringstream answers("Brown 2 swimming Lee 45 2021 11 5 2.5\n");
    RedirectStream in(std::cin, answers.rdbuf());
    const int id = registry.next_id();
    registry.add_creating();
    ok = store->add_client(registry.client_map().at(id), mirror).id == id && ok;
    ok = ok && registry.last_write_ok();
  };
  const auto floor = [&] {
    ok = insert.insert(floor_id++, guest) && ok;
    floor_registry.add_created(guest);
    ok = ok && floor_registry.last_write_ok();
  };
  time_paired(
      state, [] {}, op, [] {}, floor);
  if (!ok) {
    state.SkipWithError("an add or its floor failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void bm_add_floor(State& state) {
  const int n = static_cast<int>(state.range(0));
  const StoreFixture& fx = store_fixture(n, "add-floor-alone");
  InsertFloor insert(fx.name + ".db");
  Gymbrel registry(fx.clients, fx.name, n + 1);
  const Sportsman guest = fx.clients.begin()->second;
  int id = n + 1;
  for (auto _ : state) {
    state.SetIterationTime(seconds_of([&] {
      if (!insert.insert(id++, guest)) {
        state.SkipWithError("the insert failed");
      }
      registry.add_created(guest);
    }));
  }
  state.SetItemsProcessed(state.iterations());
}

// club's undo of an add on a registry of 10^3 clients: the store finds the change to take back
// and commits the client's removal, the position and the undo's history row in one transaction,
// then the library rewrites the data file without the client. The add (untimed) comes before
// each. Timed beside the floor: one INSERT committed with the same durability plus the same
// rewrite by the library.
void bm_undo(State& state) {
  const int n = static_cast<int>(state.range(0));
  const StoreFixture& fx = store_fixture(n, "undo");
  const StoreFixture& floor_fx = store_fixture(n, "undo-floor");
  auto store = club::SqliteStore::open(fx.name + ".db");
  const club::Contents contents = store->load();
  Gymbrel registry(fx.clients, fx.name, n + 1);
  FollowingMirror mirror;
  mirror.take_in({{}, contents.position, contents.revision});
  InsertFloor insert(floor_fx.name + ".db");
  Gymbrel floor_registry(floor_fx.clients, floor_fx.name, n + 1);
  const Sportsman guest = fx.clients.begin()->second;
  int floor_id = 1'000'000;
  bool ok = true;
  SilenceCout quiet;
  const auto add = [&] {
    registry.add_created(guest);
    store->add_client(guest, mirror);
  };
  const auto op = [&] {
    const std::optional<club::Change> change = store->next_undo();
    ok = ok && change && change->kind == club::ChangeKind::kAdd;
    if (!change) {
      return;
    }
    store->undo(*change, mirror);
    registry.delete_client(change->id);
    ok = ok && registry.last_write_ok();
  };
  const auto floor_add = [&] { floor_registry.add_created(guest); };
  const auto floor = [&] {
    ok = insert.insert(floor_id++, guest) && ok;
    floor_registry.delete_client(floor_registry.next_id() - 1);
    ok = ok && floor_registry.last_write_ok();
  };
  time_paired(state, add, op, floor_add, floor);
  if (!ok) {
    state.SkipWithError("an undo or its floor failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void bm_undo_floor(State& state) {
  const int n = static_cast<int>(state.range(0));
  const StoreFixture& fx = store_fixture(n, "undo-floor-alone");
  InsertFloor insert(fx.name + ".db");
  Gymbrel registry(fx.clients, fx.name, n + 1);
  const Sportsman guest = fx.clients.begin()->second;
  int id = 1'000'000;
  for (auto _ : state) {
    registry.add_created(guest);
    state.SetIterationTime(seconds_of([&] {
      if (!insert.insert(id++, guest)) {
        state.SkipWithError("the insert failed");
      }
      registry.delete_client(registry.next_id() - 1);
    }));
  }
  state.SetItemsProcessed(state.iterations());
}

// A store of 10^3 clients with a history of `changes` adds, made by SQL in one transaction (the
// same rows as adds make, without their data file).
const StoreFixture& history_fixture(int changes) {
  const StoreFixture& fx = store_fixture(kAddSize, "history" + std::to_string(changes));
  static std::map<int, bool> filled;
  if (!filled[changes]) {
    sqlite3* db = nullptr;
    const std::string columns =
        "client, sport_code, sport, coach, duration, start_year, start_month, start_day, price, "
        "price_bits";
    std::string after;
    for (std::size_t at = 0, next = 0; next != std::string::npos; at = next + 2) {
      next = columns.find(", ", at);
      after += (after.empty() ? "after_" : ", after_") + columns.substr(at, next - at);
    }
    const std::string sql =
        "BEGIN; WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < " +
        std::to_string(changes) + ") INSERT INTO history (time, kind, id, " + after +
        ") SELECT 0, 'add', c.id, " + columns + " FROM g JOIN clients AS c ON c.id = 1 + g.n % " +
        std::to_string(kAddSize) + "; COMMIT";
    if (sqlite3_open((fx.name + ".db").c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "the history could not be made: %s\n", sqlite3_errmsg(db));
    }
    sqlite3_close(db);
    filled[changes] = true;
  }
  return fx;
}

// The check of a form that says it showed client 7 at revision 0 (a forged one) on a history
// of n changes: the newest change of that client after the revision, through the history's
// index by client, or (`read_since`) by reading every change since the revision and keeping
// the client's last, as the check did before the index.
void bm_latest_of_client(State& state, bool read_since) {
  const int n = static_cast<int>(state.range(0));
  auto store = club::SqliteStore::open(history_fixture(n).name + ".db");
  store->load();
  bool ok = true;
  for (auto _ : state) {
    std::optional<club::Change> latest;
    if (read_since) {
      for (club::Change& change : store->changes_since(0).changes) {
        if (change.id == 7) {
          latest = std::move(change);
        }
      }
    } else {
      latest = store->latest_change_after(7, 0);
    }
    ok = ok && latest && latest->id == 7;
    benchmark::DoNotOptimize(latest);
  }
  if (!ok) {
    state.SkipWithError("the client's latest change was not found");
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

void register_store_benchmarks() {
  pair("store.restore", "store.restore.floor", 1.5, kRestoreSize, true);
  pair("store.add", "store.add.floor", 1.3, 0, true);
  pair("store.undo", "store.undo.floor", 1.3, 0, true);
  benchmark::RegisterBenchmark("store.restore", bm_restore)
      ->Arg(kRestoreSize)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(8);
  benchmark::RegisterBenchmark("store.restore.floor", bm_restore_floor)
      ->Arg(kRestoreSize)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(8);
  benchmark::RegisterBenchmark("store.add", bm_add)
      ->Arg(kAddSize)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->MinTime(0.5);
  benchmark::RegisterBenchmark("store.add.floor", bm_add_floor)
      ->Arg(kAddSize)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->MinTime(0.5);
  benchmark::RegisterBenchmark("store.undo", bm_undo)
      ->Arg(kAddSize)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->MinTime(0.5);
  benchmark::RegisterBenchmark("store.undo.floor", bm_undo_floor)
      ->Arg(kAddSize)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->MinTime(0.5);
  benchmark::RegisterBenchmark("store.latest_of_client",
                               [](State& state) { bm_latest_of_client(state, false); })
      ->Arg(100'000)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("store.latest_of_client.read_since",
                               [](State& state) { bm_latest_of_client(state, true); })
      ->Arg(100'000)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace bench
