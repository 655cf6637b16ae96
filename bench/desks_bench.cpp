// Several desks on one registry: one add on the PostgreSQL store beside a plain committed
// INSERT, the time until another desk has taken a change in, four desks adding at once against
// one, and taking in one change at 10^5 clients beside reading one row. The PostgreSQL rows run
// on a server that the binary starts for itself (Unix socket only); without the server's
// programs they are skipped with a message.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desk/pg/PgStore.h"
#include "desk/sqlite/SqliteStore.h"
#include "gymbrel/Gymbrel.h"
#include "gymbrel/RecordImage.h"
#include "support.h"
#include "support/PgServer.h"

namespace bench {
namespace {

using ClientMap = std::map<int, Sportsman>;
using Clock = std::chrono::steady_clock;
using benchmark::State;

constexpr int kDeskSize = 1'000;      // clients of the registry for the adds and the waits
constexpr int kTakeInSize = 100'000;  // clients of the registry for taking in one change
constexpr int kSharedAdds = 96;       // adds per iteration of the desks adding at once
constexpr int kSeenIterations = 300;  // changes timed from one desk to the other

// Clients 1..n with surnames of 4 to 12 letters, a few sports and coaches.
ClientMap make_clients(int n) {
  static const char* const kSports[] = {"swimming", "boxing", "yoga", "tennis", "climbing"};
  static const char* const kCoaches[] = {"Lee", "Kim", "Novak", "Petrov", "Garcia"};
  return random_clients(n, {.seed = 2027, .sports = kSports, .coaches = kCoaches});
}

const ClientMap& clients_of(int n) {
  static std::map<int, ClientMap> cache;
  auto found = cache.find(n);
  if (found == cache.end()) {
    found = cache.emplace(n, make_clients(n)).first;
  }
  return found->second;
}

Sportsman guest() {
  std::tm start{};
  start.tm_year = 2021;
  start.tm_mon = 11;
  start.tm_mday = 5;
  return Sportsman("Brown", 2, "swimming", "Lee", 45, &start, 0, 2.5F);
}

// A desk's side of the store, as club's menu keeps it for adds: the registry's map and data
// file follow every change. With a shared data file (the SQLite store) the committing desk
// appends the image and the others only take the client into their map; with a desk's own data
// file (PostgreSQL) every desk appends every change to its own file. Without a data file the
// mirror follows the revision only.
class DeskMirror : public club::Mirror {
 public:
  DeskMirror(const club::Contents& contents, const std::string& data_file, bool shared)
      : shared_(shared), revision_(contents.revision) {
    if (!data_file.empty()) {
      registry_.emplace(contents.clients, data_file, contents.position.next_id);
      ok_ = registry_->last_write_ok();
    }
  }

  std::int64_t revision() const override { return revision_; }
  void take_in(const club::Update& update) override {
    for (const club::Change& change : update.changes) {
      if (change.kind != club::ChangeKind::kAdd || !change.after) {
        ok_ = false;  // the benchmarks make adds only
      } else if (registry_ && shared_) {
        registry_->set_client(change.id, *change.after);
      } else if (registry_) {
        append(change);
      }
    }
    if (registry_) {
      registry_->set_file(registry_->file_name(), update.position.next_id);
    }
    revision_ = update.revision;
  }
  club::Position position_after(const club::Change& change,
                                const club::Position& current) const override {
    return {current.data_file, current.version, change.id + 1};
  }
  void write(const club::Change* change, const club::Position& position) override {
    written_at_ = Clock::now();
    if (change == nullptr || !change->after) {
      ok_ = false;
      return;
    }
    revision_ = change->number;
    if (registry_) {
      append(*change);
      registry_->set_file(registry_->file_name(), position.next_id);
    }
  }

  bool ok() const { return ok_; }
  // When write() was last called: right after the commit on a store whose desks keep their own
  // data file.
  Clock::time_point written_at() const { return written_at_; }

 private:
  void append(const club::Change& change) {
    registry_->set_file(registry_->file_name(), change.id);
    registry_->add_record(*change.after);
    ok_ = ok_ && registry_->last_write_ok();
  }

  std::optional<Gymbrel> registry_;
  bool shared_;
  std::int64_t revision_;
  bool ok_ = true;
  Clock::time_point written_at_{};
};

using test_support::PgServer;

// The server of the PostgreSQL rows, or null after skipping the benchmark with the reason.
PgServer* server_or_skip(State& state) {
  test_support::PgServerOptions options;
  // In the default base, the system's temporary folder: beside the benchmarks' own folder, on the
  // same file system, but one that postgres may enter.
  options.prefix = "club-bench-pg";
  options.label = "the benchmarks' server";
  // Commits are durable as a desk's server has them by default: flushed before they return.
  options.settings =
      "max_connections = 30\nshared_buffers = 64MB\n"
      "fsync = on\nsynchronous_commit = on\n";
  const test_support::ProgramPgServer& started = test_support::program_pg_server(options);
  if (started.server == nullptr) {
    state.SkipWithError(("PostgreSQL rows skipped: " + started.why).c_str());
  }
  return started.server.get();
}

// The two stores behind one interface for the benchmarks: each makes its registry of `n`
// clients once per run under `tag` and opens connections to it.
struct SqliteKind {
  using Store = club::SqliteStore;
  static constexpr bool kShared = true;
  static std::unique_ptr<Store> open(State&, const std::string& tag, int n) {
    static std::set<std::string> made;
    const std::string data_file = tag + ".dat";
    if (made.insert(tag).second) {
      std::filesystem::remove(data_file + ".db");
      club::SqliteStore::create(data_file + ".db", {clients_of(n), {data_file, 0, n + 1}, 0});
    }
    return club::SqliteStore::open(data_file + ".db");
  }
  // The data file of desk `desk`: the one the store names, shared by every desk.
  static std::string data_file(const std::string& tag, int) { return tag + ".dat"; }
};

struct PgKind {
  using Store = club::PgStore;
  static constexpr bool kShared = false;
  static std::unique_ptr<Store> open(State& state, const std::string& tag, int n) {
    PgServer* server = server_or_skip(state);
    if (server == nullptr) {
      return nullptr;
    }
    static std::set<std::string> made;
    if (made.insert(tag).second) {
      server->create_database(tag);
    }
    auto store = club::PgStore::open(server->conninfo(tag), tag + ".dat");
    if (store->empty()) {
      store->create({clients_of(n), {tag + ".dat", 0, n + 1}, 0});
    }
    return store;
  }
  // Each desk keeps a data file of its own.
  static std::string data_file(const std::string& tag, int desk) {
    return tag + "-desk" + std::to_string(desk) + ".dat";
  }
};

// Parameters in PostgreSQL's binary format, kept until the call that sends them.
class BinaryParams {
 public:
  BinaryParams& int4(std::int32_t value) { return number(static_cast<std::uint32_t>(value), 4); }
  BinaryParams& int8(std::int64_t value) { return number(static_cast<std::uint64_t>(value), 8); }
  BinaryParams& float4(float value) { return number(std::bit_cast<std::uint32_t>(value), 4); }
  BinaryParams& bytes(const std::string& value) {
    data_.push_back(value);
    return *this;
  }
  PGresult* exec_prepared(PGconn* conn, const char* name) const {
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const std::string& value : data_) {
      values.push_back(value.data());
      lengths.push_back(static_cast<int>(value.size()));
    }
    const std::vector<int> formats(data_.size(), 1);
    return PQexecPrepared(conn, name, static_cast<int>(data_.size()), values.data(), lengths.data(),
                          formats.data(), 1);
  }

 private:
  BinaryParams& number(std::uint64_t value, int size) {
    std::string text(static_cast<std::size_t>(size), '\0');
    for (int i = size - 1; i >= 0; --i) {
      text[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
      value >>= 8;
    }
    data_.push_back(std::move(text));
    return *this;
  }

  std::vector<std::string> data_;
};

// A plain libpq connection with one prepared statement.
class PgFloor {
 public:
  PgFloor(const std::string& conninfo, const char* sql, int params) {
    conn_ = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) {
      throw std::runtime_error(std::string("the floor cannot connect: ") + PQerrorMessage(conn_));
    }
    PGresult* prepared = PQprepare(conn_, "floor", sql, params, nullptr);
    const bool ok = PQresultStatus(prepared) == PGRES_COMMAND_OK;
    PQclear(prepared);
    if (!ok) {
      throw std::runtime_error(std::string("the floor cannot prepare: ") + PQerrorMessage(conn_));
    }
  }
  ~PgFloor() { PQfinish(conn_); }
  PgFloor(const PgFloor&) = delete;
  PgFloor& operator=(const PgFloor&) = delete;

  // Runs the statement; true when it succeeded with `rows` rows.
  bool run(const BinaryParams& params, int rows) {
    PGresult* result = params.exec_prepared(conn_, "floor");
    const ExecStatusType status = PQresultStatus(result);
    bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    ok = ok && PQntuples(result) == rows;
    for (int column = 0; ok && rows > 0 && column < PQnfields(result); ++column) {
      benchmark::DoNotOptimize(PQgetvalue(result, 0, column));
    }
    PQclear(result);
    return ok;
  }

 private:
  PGconn* conn_ = nullptr;
};

BinaryParams client_params(int id, const Sportsman& s) {
  BinaryParams params;
  params.int4(id)
      .bytes(s.client)
      .int4(s.sport_code)
      .bytes(s.sport)
      .bytes(s.coach)
      .int4(s.duration)
      .int4(s.start.tm_year)
      .int4(s.start.tm_mon)
      .int4(s.start.tm_mday)
      .float4(s.price)
      .int8(std::bit_cast<std::uint32_t>(s.price));
  return params;
}

// The columns of club's client table, as the PostgreSQL store makes it.
constexpr const char* kFloorClients =
    "CREATE TABLE clients ("
    " id integer PRIMARY KEY CHECK (id >= 1), client bytea NOT NULL,"
    " sport_code integer NOT NULL, sport bytea NOT NULL, coach bytea NOT NULL,"
    " duration integer NOT NULL, start_year integer NOT NULL, start_month integer NOT NULL,"
    " start_day integer NOT NULL, price real,"
    " price_bits bigint NOT NULL CHECK (price_bits BETWEEN 0 AND 4294967295))";
constexpr const char* kFloorInsert =
    "INSERT INTO clients (id, client, sport_code, sport, coach, duration, start_year,"
    " start_month, start_day, price, price_bits)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";
constexpr const char* kReadRow =
    "SELECT id, client, sport_code, sport, coach, duration, start_year, start_month, start_day,"
    " price_bits FROM clients WHERE id = $1";

// The floor's database of the add, made once per run; each call returns its next free id.
int floor_table(PgServer& server) {
  static int next_id = 0;
  if (next_id == 0) {
    server.create_database("add_floor");
    server.exec("add_floor", kFloorClients);
    next_id = 1;
  }
  return next_id;
}

// One add on the PostgreSQL store of 10^3 clients over its Unix socket: the registry row locked,
// other desks' changes taken in, the client, the position and the history row with its token
// written, the notification sent and the commit flushed; then the library's append to the
// desk's own data file. Timed beside the floor: one INSERT of the same row by plain libpq
// (prepared, binary parameters, autocommit, so committed and flushed as well) plus the same
// library append.
void bm_pg_add(State& state) {
  PgServer* server = server_or_skip(state);
  if (server == nullptr) {
    return;
  }
  const int n = static_cast<int>(state.range(0));
  try {
    auto store = PgKind::open(state, "desk_add", n);
    DeskMirror mirror(store->load(), "pg-add.dat", false);
    static int floor_id = floor_table(*server);
    PgFloor insert(server->conninfo("add_floor"), kFloorInsert, 11);
    Gymbrel floor_registry(clients_of(n), "pg-add-floor.dat", n + 1);
    const Sportsman record = guest();
    bool ok = mirror.ok();
    const auto op = [&] { store->add_client(record, mirror); };
    const auto floor = [&] {
      ok = insert.run(client_params(floor_id++, record), 0) && ok;
      floor_registry.add_created(record);
      ok = ok && floor_registry.last_write_ok();
    };
    time_paired(
        state, [] {}, op, [] {}, floor);
    if (!ok || !mirror.ok()) {
      state.SkipWithError("an add or its floor failed");
    }
    state.SetLabel("PostgreSQL " + server->version());
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
  state.SetItemsProcessed(state.iterations());
}

void bm_pg_add_floor(State& state) {
  PgServer* server = server_or_skip(state);
  if (server == nullptr) {
    return;
  }
  const int n = static_cast<int>(state.range(0));
  try {
    static int floor_id = floor_table(*server) + 10'000'000;
    PgFloor insert(server->conninfo("add_floor"), kFloorInsert, 11);
    Gymbrel registry(clients_of(n), "pg-add-floor-alone.dat", n + 1);
    const Sportsman record = guest();
    for (auto _ : state) {
      state.SetIterationTime(seconds_of([&] {
        if (!insert.run(client_params(floor_id++, record), 0)) {
          state.SkipWithError("the insert failed");
        }
        registry.add_created(record);
      }));
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
  state.SetItemsProcessed(state.iterations());
}

// One round trip to the server on its Unix socket: a prepared statement that reads no table,
// to read the add's time against the statements it sends.
void bm_pg_round_trip(State& state) {
  PgServer* server = server_or_skip(state);
  if (server == nullptr) {
    return;
  }
  try {
    PgFloor select(server->conninfo("postgres"), "SELECT 1", 0);
    for (auto _ : state) {
      state.SetIterationTime(seconds_of([&] {
        if (!select.run(BinaryParams(), 1)) {
          state.SkipWithError("the statement failed");
        }
      }));
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) {
    return 0;
  }
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(
      std::max(0.0, std::ceil(fraction * static_cast<double>(samples.size())) - 1));
  return samples[std::min(rank, samples.size() - 1)];
}

// A change on one desk shown on another: desk B blocks in wait_for_change on a thread of its
// own, then reads changes_since and takes the update in; desk A adds one client after a pause
// of 0 to 10 ms. Each iteration's time runs from A's commit returning (for a desk-local data
// file, the moment the store calls the mirror after COMMIT; for the shared one, the return of
// the add, whose data file is written before COMMIT) to B having taken the change in.
template <class Kind>
void bm_seen(State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string tag = std::string(Kind::kShared ? "sqlite" : "pg") + "_seen";
  try {
    auto a = Kind::open(state, tag, n);
    auto b = a ? Kind::open(state, tag, n) : nullptr;
    if (!b) {
      return;
    }
    DeskMirror mirror_a(a->load(), Kind::data_file(tag, 0), Kind::kShared);
    DeskMirror mirror_b(b->load(), Kind::data_file(tag, 1), Kind::kShared);
    std::mutex mutex;
    std::condition_variable taken_in;
    std::int64_t taken = mirror_b.revision();
    Clock::time_point taken_at{};
    std::string failure;
    std::atomic<bool> stop{false};
    std::thread desk_b([&] {
      try {
        while (!stop.load()) {
          if (!b->wait_for_change(std::chrono::milliseconds(100))) {
            continue;
          }
          const club::Update update = b->changes_since(mirror_b.revision());
          if (update.revision == mirror_b.revision()) {
            continue;
          }
          mirror_b.take_in(update);
          const Clock::time_point now = Clock::now();
          const std::lock_guard<std::mutex> lock(mutex);
          taken = update.revision;
          taken_at = now;
          taken_in.notify_one();
        }
      } catch (const std::exception& error) {
        const std::lock_guard<std::mutex> lock(mutex);
        failure = error.what();
        taken_in.notify_one();
      }
    });
    const Sportsman record = guest();
    // A's commits come at random moments of B's polling, as a person's would.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pause_us(0, 10'000);
    std::vector<double> samples;
    for (auto _ : state) {
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
      const club::Change change = a->add_client(record, mirror_a);
      const Clock::time_point committed = Kind::kShared ? Clock::now() : mirror_a.written_at();
      std::unique_lock<std::mutex> lock(mutex);
      if (!taken_in.wait_for(lock, std::chrono::seconds(10),
                             [&] { return taken >= change.number || !failure.empty(); })) {
        failure = "the other desk did not take the change in within 10 s";
      }
      if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        break;
      }
      const double seconds =
          std::max(0.0, std::chrono::duration<double>(taken_at - committed).count());
      samples.push_back(seconds);
      state.SetIterationTime(seconds);
    }
    stop = true;
    desk_b.join();
    if (!mirror_a.ok() || !mirror_b.ok()) {
      state.SkipWithError("a desk's data file was not written");
    }
    state.counters["median_ms"] = percentile(samples, 0.5) * 1e3;
    state.counters["p99_ms"] = percentile(samples, 0.99) * 1e3;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// `desks` desks adding at once, each on a thread of its own with its own store connection and
// mirror, kSharedAdds adds in all per iteration: the time of the iteration is the wall time of
// all of them, so that its ratio to one desk's is the inverse of the throughputs' ratio.
template <class Kind>
void bm_adds(State& state, int desks) {
  const int n = static_cast<int>(state.range(0));
  const std::string tag =
      std::string(Kind::kShared ? "sqlite" : "pg") + "_adds" + std::to_string(desks);
  try {
    std::vector<std::unique_ptr<typename Kind::Store>> stores;
    std::vector<std::unique_ptr<DeskMirror>> mirrors;
    for (int desk = 0; desk < desks; ++desk) {
      stores.push_back(Kind::open(state, tag, n));
      if (!stores.back()) {
        return;
      }
      mirrors.push_back(std::make_unique<DeskMirror>(stores.back()->load(),
                                                     Kind::data_file(tag, desk), Kind::kShared));
    }
    const Sportsman record = guest();
    double adds = 0;
    double seconds = 0;
    for (auto _ : state) {
      std::atomic<bool> go{false};
      std::mutex mutex;
      std::string failure;
      std::vector<std::thread> threads;
      for (int desk = 0; desk < desks; ++desk) {
        threads.emplace_back([&, desk] {
          while (!go.load()) {
            std::this_thread::yield();
          }
          try {
            for (int i = 0; i < kSharedAdds / desks; ++i) {
              stores[static_cast<std::size_t>(desk)]->add_client(
                  record, *mirrors[static_cast<std::size_t>(desk)]);
            }
          } catch (const std::exception& error) {
            const std::lock_guard<std::mutex> lock(mutex);
            failure = error.what();
          }
        });
      }
      const Clock::time_point start = Clock::now();
      go = true;
      for (std::thread& thread : threads) {
        thread.join();
      }
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        break;
      }
      state.SetIterationTime(wall);
      adds += kSharedAdds;
      seconds += wall;
    }
    for (const auto& mirror : mirrors) {
      if (!mirror->ok()) {
        state.SkipWithError("a desk's data file was not written");
      }
    }
    state.counters["adds_per_s"] = seconds > 0 ? adds / seconds : 0;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
  state.SetItemsProcessed(state.iterations() * kSharedAdds);
}

// Reading one client row by its primary key with SQLite's own interface, in a read
// transaction of its own (autocommit), on a connection of its own.
class SqliteRowFloor {
 public:
  explicit SqliteRowFloor(const std::string& store) {
    const bool ok =
        sqlite3_open_v2(store.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db_,
                           "SELECT id, client, sport_code, sport, coach, duration, start_year,"
                           " start_month, start_day, price_bits FROM clients WHERE id = ?",
                           -1, &select_, nullptr) == SQLITE_OK;
    if (!ok) {
      throw std::runtime_error("the floor cannot read " + store);
    }
  }
  ~SqliteRowFloor() {
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }
  SqliteRowFloor(const SqliteRowFloor&) = delete;
  SqliteRowFloor& operator=(const SqliteRowFloor&) = delete;

  bool read(int id) {
    sqlite3_bind_int(select_, 1, id);
    bool ok = sqlite3_step(select_) == SQLITE_ROW;
    for (int column = 0; ok && column < 10; ++column) {
      benchmark::DoNotOptimize(sqlite3_column_blob(select_, column));
    }
    ok = ok && sqlite3_step(select_) == SQLITE_DONE;
    sqlite3_reset(select_);
    return ok;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

// The floors of taking in one change: one row read by its key with the store's own library.
struct SqliteRead {
  explicit SqliteRead(State&, const std::string& tag) : floor(tag + ".dat.db") {}
  bool read(int id) { return floor.read(id); }
  SqliteRowFloor floor;
};

struct PgRead {
  PgRead(State& state, const std::string& tag)
      : floor(server_or_skip(state)->conninfo(tag), kReadRow, 1) {}
  bool read(int id) { return floor.run(BinaryParams().int4(id), 1); }
  PgFloor floor;
};

// Taking in one change made by another desk on a registry of 10^5 clients: desk A adds a client
// (untimed); desk B's changes_since of its revision is timed, in alternation with the floor,
// reading one client row by its key. rows_per_take_in counts the rows that changes_since read.
template <class Kind, class Read>
void bm_take_in(State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string tag = std::string(Kind::kShared ? "sqlite" : "pg") + "_take_in";
  try {
    auto a = Kind::open(state, tag, n);
    auto b = a ? Kind::open(state, tag, n) : nullptr;
    if (!b) {
      return;
    }
    DeskMirror mirror_a(a->load(), "", Kind::kShared);
    DeskMirror mirror_b(b->load(), "", Kind::kShared);
    Read floor(state, tag);
    const Sportsman record = guest();
    std::mt19937 random(11);
    std::uniform_int_distribution<int> key(1, n);
    double floor_seconds = 0;
    std::uint64_t rows = 0;
    std::uint64_t changes = 0;
    bool ok = true;
    std::int64_t i = 0;
    for (auto _ : state) {
      const bool floor_first = i++ % 2 == 1;
      if (floor_first) {
        floor_seconds += seconds_of([&] { ok = floor.read(key(random)) && ok; });
      }
      a->add_client(record, mirror_a);
      const std::uint64_t before = static_cast<std::uint64_t>(b->rows_read());
      club::Update update;
      state.SetIterationTime(seconds_of([&] { update = b->changes_since(mirror_b.revision()); }));
      rows += static_cast<std::uint64_t>(b->rows_read()) - before;
      changes += update.changes.size();
      mirror_b.take_in(update);
      if (!floor_first) {
        floor_seconds += seconds_of([&] { ok = floor.read(key(random)) && ok; });
      }
    }
    report_paired_floor(state, floor_seconds);
    const double iterations =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["rows_per_take_in"] = static_cast<double>(rows) / iterations;
    state.counters["changes_per_take_in"] = static_cast<double>(changes) / iterations;
    if (!ok || !mirror_a.ok() || !mirror_b.ok()) {
      state.SkipWithError("a take-in or its floor failed");
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// The floor alone, for its own time.
template <class Kind, class Read>
void bm_read_row(State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string tag = std::string(Kind::kShared ? "sqlite" : "pg") + "_take_in";
  try {
    // A desk's connection stays open, as beside the take-in (SQLite then keeps its log).
    const auto desk = Kind::open(state, tag, n);
    if (!desk) {
      return;
    }
    Read floor(state, tag);
    std::mt19937 random(11);
    std::uniform_int_distribution<int> key(1, n);
    for (auto _ : state) {
      state.SetIterationTime(seconds_of([&] {
        if (!floor.read(key(random))) {
          state.SkipWithError("the read failed");
        }
      }));
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// A primary with a synchronous standby, and the failover to it. Each server is one of the run's
// own, as the other PostgreSQL rows' server is.
std::unique_ptr<PgServer> start_server(const std::string& prefix, const PgServer* standby_of,
                                       std::string& why) {
  test_support::PgServerOptions options;
  options.prefix = prefix;
  options.label = "a server of the standby benchmarks";
  options.settings =
      "max_connections = 30\nshared_buffers = 64MB\nfsync = on\nsynchronous_commit = on\n";
  options.standby_of = standby_of;
  return PgServer::start(why, options);
}

struct StandbyPair {
  std::unique_ptr<PgServer> primary;
  std::unique_ptr<PgServer> standby;
  // Both servers in libpq's order, the one that takes writes chosen.
  std::string conninfo(const std::string& database) const {
    return "host=" + primary->socket_dir() + "," + standby->socket_dir() +
           " port=" + std::to_string(primary->port()) + "," + std::to_string(standby->port()) +
           " user=" + PgServer::kUser + " dbname=" + database + " target_session_attrs=read-write";
  }
};

// A primary whose every commit waits for its standby's confirmation; null servers after
// skipping the benchmark with the reason.
StandbyPair standby_pair(State& state) {
  StandbyPair pair;
  std::string why;
  pair.primary = start_server("club-bench-primary", nullptr, why);
  if (pair.primary != nullptr) {
    pair.standby = start_server("club-bench-standby", pair.primary.get(), why);
  }
  if (pair.standby == nullptr) {
    state.SkipWithError(("the standby rows skipped: " + why).c_str());
    return {};
  }
  // Set after the standby's copy was made: the standby, once promoted, waits for none.
  pair.primary->exec("postgres", "ALTER SYSTEM SET synchronous_standby_names = '*'");
  pair.primary->exec("postgres", "SELECT pg_reload_conf()");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return pair;
}

// One add on a primary with a synchronous standby on the same machine (the commit returns once
// the standby has flushed it), beside the same add on a server with no standby.
void bm_pg_add_sync_standby(State& state) {
  PgServer* plain = server_or_skip(state);
  if (plain == nullptr) {
    return;
  }
  try {
    static StandbyPair pair = standby_pair(state);
    if (pair.standby == nullptr) {
      return;
    }
    const int n = static_cast<int>(state.range(0));
    static bool made = false;
    if (!made) {
      pair.primary->create_database("sync_add");
      made = true;
    }
    auto synced = club::PgStore::open(pair.conninfo("sync_add"), "sync-add.dat");
    if (synced->empty()) {
      synced->create({clients_of(n), {"sync-add.dat", 0, n + 1}, 0});
    }
    auto alone = PgKind::open(state, "sync_add_floor", n);
    DeskMirror synced_mirror(synced->load(), "sync-add.dat", false);
    DeskMirror alone_mirror(alone->load(), "sync-add-floor.dat", false);
    const Sportsman record = guest();
    time_paired(
        state, [] {}, [&] { synced->add_client(record, synced_mirror); }, [] {},
        [&] { alone->add_client(record, alone_mirror); });
    if (!synced_mirror.ok() || !alone_mirror.ok()) {
      state.SkipWithError("a data file was not written");
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
  state.SetItemsProcessed(state.iterations());
}

// The primary lost: from the SIGKILL of its every process to the first add committed on the
// standby, which is promoted at that moment (pg_ctl promote, timed beside it); the desk waits
// for a server that takes writes as club does. Each iteration makes both servers afresh.
void bm_pg_failover(State& state) {
  double promote_seconds = 0;
  try {
    for (auto _ : state) {
      state.PauseTiming();
      StandbyPair pair = standby_pair(state);
      if (pair.standby == nullptr) {
        return;
      }
      pair.primary->create_database("failover");
      auto store = club::PgStore::open(pair.conninfo("failover"), "failover.dat");
      const int n = static_cast<int>(state.range(0));
      store->create({clients_of(n), {"failover.dat", 0, n + 1}, 0});
      store->set_waiting([](const club::Store::Wait&) { return true; });
      DeskMirror mirror(store->load(), "failover.dat", false);
      const Sportsman record = guest();
      store->add_client(record, mirror);
      state.ResumeTiming();
      const Clock::time_point lost = Clock::now();
      pair.primary->kill();
      std::thread promote([&] { promote_seconds += seconds_of([&] { pair.standby->promote(); }); });
      store->add_client(record, mirror);
      const Clock::time_point added = Clock::now();
      promote.join();
      state.SetIterationTime(std::chrono::duration<double>(added - lost).count());
      if (!mirror.ok()) {
        state.SkipWithError("the data file was not written");
      }
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
  state.counters["promote_ms"] =
      promote_seconds * 1e3 / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}

// A console desk idle at its menu (club, a program of its own, its input an open pipe): the
// time from another desk's commit to the idle desk's copy of the data file written, without a
// key pressed.
void bm_idle_copy(State& state) {
  const int n = static_cast<int>(state.range(0));
  try {
    auto store = PgKind::open(state, "idle_copy", n);
    if (store == nullptr) {
      return;
    }
    PgServer* server = server_or_skip(state);
    DeskMirror mirror(store->load(), "idle-copy-a.dat", false);
    const std::filesystem::path folder = std::filesystem::absolute("idle-copy-desk");
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    int input[2];
    if (::pipe(input) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const std::string store_option = "--store=" + server->conninfo("idle_copy");
    const pid_t desk = ::fork();
    if (desk == 0) {
      ::dup2(input[0], 0);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(input[1]);
      if (::chdir(folder.c_str()) != 0) {
        ::_exit(126);
      }
      ::execl(CLUB_PROGRAM, "club", store_option.c_str(), "idle_copy.dat",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(input[0]);
    const std::filesystem::path copy = folder / "idle_copy.dat";
    const auto size_of = [&] {
      std::error_code error;
      const auto size = std::filesystem::file_size(copy, error);
      return error ? std::uintmax_t{0} : size;
    };
    const auto wait_for = [&](std::uintmax_t size) {
      const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
      while (size_of() < size) {
        if (Clock::now() > until) {
          return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      return true;
    };
    if (!wait_for(1)) {
      state.SkipWithError("the idle desk wrote no copy");
    }
    // The desk is at its menu once its copy is whole.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::uintmax_t size = size_of();
    const Sportsman record = guest();
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pause_us(0, 10'000);
    std::vector<double> samples;
    for (auto _ : state) {
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
      store->add_client(record, mirror);
      const Clock::time_point committed = mirror.written_at();
      size += record_image::kSize;
      if (!wait_for(size)) {
        state.SkipWithError("the idle desk's copy was not written within 10 s");
        break;
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - committed).count();
      samples.push_back(seconds);
      state.SetIterationTime(seconds);
    }
    ::close(input[1]);
    ::waitpid(desk, nullptr, 0);
    state.counters["median_ms"] = percentile(samples, 0.5) * 1e3;
    state.counters["p99_ms"] = percentile(samples, 0.99) * 1e3;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

}  // namespace

void register_desks_benchmarks() {
  pair("desks.pg.add", "desks.pg.add.floor", 1.3, 0, true);
  pair("desks.sqlite.adds.4_desks", "desks.sqlite.adds.1_desk");
  pair("desks.pg.adds.4_desks", "desks.pg.adds.1_desk");
  pair("desks.sqlite.take_in", "desks.sqlite.take_in.floor", 0, 0, true);
  pair("desks.pg.take_in", "desks.pg.take_in.floor", 0, 0, true);

  benchmark::RegisterBenchmark("desks.pg.add", bm_pg_add)
      ->Arg(kDeskSize)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->MinTime(0.3);
  benchmark::RegisterBenchmark("desks.pg.add.floor", bm_pg_add_floor)
      ->Arg(kDeskSize)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->MinTime(0.3);

  benchmark::RegisterBenchmark("desks.pg.round_trip", bm_pg_round_trip)
      ->Arg(kDeskSize)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->MinTime(0.1);

  // Many changes in one repetition, for the median and the 99th percentile over all of them.
  benchmark::RegisterBenchmark("desks.sqlite.seen", bm_seen<SqliteKind>)
      ->Arg(kDeskSize)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(kSeenIterations)
      ->Repetitions(1);
  benchmark::RegisterBenchmark("desks.pg.seen", bm_seen<PgKind>)
      ->Arg(kDeskSize)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(kSeenIterations)
      ->Repetitions(1);

  for (const auto& [name, desks] : {std::pair<const char*, int>{"1_desk", 1}, {"4_desks", 4}}) {
    const int count = desks;
    benchmark::RegisterBenchmark((std::string("desks.sqlite.adds.") + name).c_str(),
                                 [count](State& state) { bm_adds<SqliteKind>(state, count); })
        ->Arg(kDeskSize)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(2);
    benchmark::RegisterBenchmark((std::string("desks.pg.adds.") + name).c_str(),
                                 [count](State& state) { bm_adds<PgKind>(state, count); })
        ->Arg(kDeskSize)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(2);
  }

  benchmark::RegisterBenchmark("desks.sqlite.take_in", bm_take_in<SqliteKind, SqliteRead>)
      ->Arg(kTakeInSize)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->Iterations(200);
  benchmark::RegisterBenchmark("desks.sqlite.take_in.floor", bm_read_row<SqliteKind, SqliteRead>)
      ->Arg(kTakeInSize)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->MinTime(0.1);
  benchmark::RegisterBenchmark("desks.pg.take_in", bm_take_in<PgKind, PgRead>)
      ->Arg(kTakeInSize)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->Iterations(200);
  benchmark::RegisterBenchmark("desks.pg.take_in.floor", bm_read_row<PgKind, PgRead>)
      ->Arg(kTakeInSize)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->MinTime(0.1);

  // A synchronous standby's cost, the failover to it, and an idle console desk's copy.
  benchmark::RegisterBenchmark("desks.pg.add.sync_standby", bm_pg_add_sync_standby)
      ->Arg(kDeskSize)
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->MinTime(0.3);
  benchmark::RegisterBenchmark("desks.pg.failover", bm_pg_failover)
      ->Arg(kDeskSize)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark("desks.pg.idle_copy", bm_idle_copy)
      ->Arg(kDeskSize)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(kSeenIterations)
      ->Repetitions(1);
}

}  // namespace bench
