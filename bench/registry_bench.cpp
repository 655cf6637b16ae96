// The registry's operations at 10^3, 10^5 and 10^6 clients (the rewrite also at 10^2 and
// 10^4), each beside its floor: the same bytes written, or the same map scanned, with nothing
// but plain loops and system calls.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gymbrel/Gymbrel.h"
#include "support.h"

namespace bench {
namespace {

using ClientMap = std::map<int, Sportsman>;
using benchmark::State;

constexpr int kSizes[] = {1'000, 100'000, 1'000'000};
// The sizes that clubs have, for the rewrite alone, whose bound holds at every size.
constexpr int kClubSizes[] = {100, 10'000};

// Values no generated record holds (generated names have no capital after the first letter).
// A realistic registry carries them on kPlanted clients, a uniform one on every client, so the
// same query selects few clients in one and all clients in the other.
constexpr int kPlanted = 10;
const std::string kRareClient = "McQuist";
const std::string kRareCoach = "McArdle";
const std::string kRareSport = "curling";
constexpr int kRareYear = 2000;
constexpr int kRareMonth = 2;
constexpr int kRareDay = 29;
constexpr int kShortDuration = 1;      // below every generated duration
constexpr int kLongDuration = 99'999;  // above every generated duration
constexpr int kLessThan = 5;
constexpr int kMoreThan = 50'000;

enum class Kind { realistic, uniform };

// A registry and a copy of the clients it holds, which the floors scan.
struct Fixture {
  ClientMap clients;
  std::unique_ptr<Gymbrel> registry;
  std::string file;  // the registry's data file
};

std::string make_surname(std::mt19937& rng, int min_length, int max_length) {
  std::uniform_int_distribution<int> length(min_length, max_length);
  std::uniform_int_distribution<int> letter(0, 25);
  std::string name(static_cast<std::size_t>(length(rng)), 'a');
  for (char& c : name) {
    c = static_cast<char>('a' + letter(rng));
  }
  name.front() = static_cast<char>(name.front() - 'a' + 'A');
  return name;
}

// Clients 1..n with surnames of 4 to 12 letters (one in 50 of 16 to 20), twelve sports, forty
// coaches, durations of 10 to 5000 minutes, start dates from 2010 to 2026 and tariffs of 1 to 20.
ClientMap make_clients(int n, Kind kind) {
  static const char* const kSports[] = {"swimming", "boxing", "yoga",    "tennis",
                                        "climbing", "rowing", "judo",    "pilates",
                                        "crossfit", "squash", "fencing", "karate"};
  std::mt19937 rng(12345);
  std::vector<std::string> coaches;
  for (int i = 0; i < 40; ++i) {
    coaches.push_back(make_surname(rng, 4, 12));
  }
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> sport(0, 11);
  std::uniform_int_distribution<int> coach(0, 39);
  std::uniform_int_distribution<int> duration(10, 5000);
  std::uniform_int_distribution<int> year(2010, 2026);
  std::uniform_int_distribution<int> month(1, 12);
  std::uniform_int_distribution<int> day(1, 28);
  std::uniform_int_distribution<int> cents(100, 2000);
  const int step = std::max(1, n / kPlanted);
  ClientMap clients;
  for (int id = 1; id <= n; ++id) {
    const std::string surname =
        percent(rng) < 2 ? make_surname(rng, 16, 20) : make_surname(rng, 4, 12);
    const int code = sport(rng);
    std::tm start{};
    start.tm_year = year(rng);
    start.tm_mon = month(rng);
    start.tm_mday = day(rng);
    Sportsman s(surname, code + 1, kSports[code], coaches[static_cast<std::size_t>(coach(rng))],
                duration(rng), &start, 0, static_cast<float>(cents(rng)) / 100.0F);
    const bool planted = (id - 1) % step == 0;
    if (kind == Kind::uniform || planted) {
      s.client = kRareClient;
      s.coach = kRareCoach;
      s.sport = kRareSport;
      s.start.tm_year = kRareYear;
      s.start.tm_mon = kRareMonth;
      s.start.tm_mday = kRareDay;
    }
    if (kind == Kind::realistic && planted) {
      s.duration = kShortDuration;
    } else if (kind == Kind::realistic && (id - 2) % step == 0) {
      s.duration = kLongDuration;
    }
    clients.emplace_hint(clients.end(), id, std::move(s));
  }
  return clients;
}

// Builds each registry once, through the map constructor with its file name fed to std::cin.
Fixture& fixture(Kind kind, int n) {
  static std::map<std::pair<Kind, int>, std::unique_ptr<Fixture>> cache;
  std::unique_ptr<Fixture>& slot = cache[{kind, n}];
  if (!slot) {
    slot = std::make_unique<Fixture>();
    const ClientMap source = make_clients(n, kind);
    // The registry copies the map it is given; the floors scan a copy made the same way, so
    // both walk nodes laid out alike in memory.
    slot->clients = source;
    slot->file = (kind == Kind::realistic ? "realistic-" : "uniform-") + std::to_string(n) +
                 ".dat";  // no trailing digits: the name keeps no version
    std::istringstream answer(slot->file + "\n");
    RedirectStream in(std::cin, answer.rdbuf());
    SilenceCout quiet;
    slot->registry = std::make_unique<Gymbrel>(source);
  }
  return *slot;
}

int size_of(const State& state) { return static_cast<int>(state.range(0)); }

std::int64_t image_bytes(std::int64_t records) {
  return records * static_cast<std::int64_t>(record_image::kSize);
}

// Few iterations for the runs that move 10^6 records per call, time-based runs otherwise. A
// paired benchmark reports its own time, measured in alternation with its floor.
benchmark::internal::Benchmark* tune(benchmark::internal::Benchmark* b, int n,
                                     int heavy_iterations = 2, double min_time = 0.2,
                                     bool paired = false) {
  b->Arg(n)->Unit(benchmark::kMicrosecond);
  if (paired) {
    b->UseManualTime();
  } else {
    b->UseRealTime();
  }
  if (n >= 1'000'000 && heavy_iterations > 0) {
    b->Iterations(heavy_iterations);
  } else {
    b->MinTime(min_time);
  }
  return b;
}

benchmark::internal::Benchmark* tune_paired(benchmark::internal::Benchmark* b, int n,
                                            int heavy_iterations = 2) {
  return tune(b, n, heavy_iterations, 0.2, true);
}

// Full rewrites and appends wait on the device, whose speed drifts over seconds. So each of
// these operations is timed in alternation with its floor, call by call, in the same run: its
// own time is the benchmark's time and the floor's mean over the same iterations is reported
// as paired_floor_ns, from which the ratio table computes the ratio. The floors also run on
// their own for their throughput.

// The durable floor of a full rewrite: the same bytes, ready in one buffer, written to a
// temporary file, fsynced and renamed over the data file, then the directory fsynced (without
// `sync_dir`, not). A `piece` other than 0 writes the buffer that many bytes at a time instead
// of all at once.
class RewriteFloor {
 public:
  RewriteFloor(const Fixture& fx, bool sync_dir, std::size_t piece = 0)
      : target_(fx.file), sync_dir_(sync_dir), piece_(piece) {
    images_.resize(fx.clients.size() * record_image::kSize);
    std::size_t offset = 0;
    for (const auto& entry : fx.clients) {
      record_image::encode(entry.second, images_.data() + offset);
      offset += record_image::kSize;
    }
  }

  bool run() const {
    return replace_durably(
        target_,
        [this](int fd) {
          const std::size_t piece = piece_ == 0 ? images_.size() : piece_;
          bool ok = true;
          for (std::size_t at = 0; ok && at < images_.size(); at += piece) {
            ok = write_all(fd, images_.data() + at, std::min(piece, images_.size() - at));
          }
          return ok;
        },
        sync_dir_);
  }

  std::size_t bytes() const { return images_.size(); }

 private:
  std::vector<unsigned char> images_;
  std::string target_;
  bool sync_dir_;
  std::size_t piece_;
};

// The floor of an append: one 176-byte write and an fsync on a descriptor opened once.
class AppendFloor {
 public:
  explicit AppendFloor(const Fixture& fx)
      : file_(fx.file), fd_(::open(fx.file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) {
    record_image::encode(fx.clients.begin()->second, image_);
  }
  ~AppendFloor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  AppendFloor(const AppendFloor&) = delete;
  AppendFloor& operator=(const AppendFloor&) = delete;

  bool run() const { return append(fd_); }

  // The same append on a descriptor opened for it and closed after it, as the registry must.
  bool run_reopening() const {
    const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    const bool ok = fd >= 0 && append(fd);
    return fd >= 0 && ::close(fd) == 0 && ok;
  }

 private:
  bool append(int fd) const {
    return ::write(fd, image_, sizeof image_) == static_cast<ssize_t>(sizeof image_) &&
           ::fsync(fd) == 0;
  }

  std::string file_;
  int fd_;
  unsigned char image_[record_image::kSize];
};

// Times `op` against `floor`, alternating which of the two goes first. With `track_memory` the
// most memory that `op` held beyond what was allocated before it is recorded too.
template <class Op, class Floor>
void run_paired(State& state, Op op, const Floor& floor, bool track_memory) {
  ::sync();  // the writeback and discards left by earlier runs land before the timing
  double floor_seconds = 0;
  std::int64_t peak_extra = 0;
  std::int64_t allocations = 0;
  bool ok = true;
  std::int64_t i = 0;
  for (auto _ : state) {
    const bool floor_first = i++ % 2 == 1;
    if (floor_first) {
      floor_seconds += seconds_of([&] { ok = floor.run() && ok; });
    }
    const std::int64_t live = alloc::live_bytes();
    const std::int64_t count = alloc::count();
    alloc::reset_peak();
    state.SetIterationTime(seconds_of(op));
    peak_extra = std::max(peak_extra, alloc::peak_bytes() - live);
    allocations = alloc::count() - count;
    if (!floor_first) {
      floor_seconds += seconds_of([&] { ok = floor.run() && ok; });
    }
  }
  if (!ok) {
    state.SkipWithError("the floor's writes failed");
  }
  report_paired_floor(state, floor_seconds);
  if (track_memory) {
    state.counters["peak_extra_bytes"] = static_cast<double>(peak_extra);
    state.counters["allocs_per_call"] = static_cast<double>(allocations);
  }
}

template <class Rewrite>
void run_rewrite(State& state, Rewrite rewrite) {
  const int n = size_of(state);
  Fixture& fx = fixture(Kind::realistic, n);
  const RewriteFloor floor(fx, true);
  run_paired(
      state, [&] { rewrite(*fx.registry, fx.clients); }, floor, true);
  if (file_size(fx.file) != image_bytes(n)) {
    state.SkipWithError("the data file does not hold one image per client");
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * image_bytes(n));
}

void bm_replace(State& state) {
  const int key = size_of(state) / 2;
  run_rewrite(state, [key](Gymbrel& registry, const ClientMap& clients) {
    registry.replace(clients.at(key), key);
  });
}

void bm_delete_absent(State& state) {
  const int key = size_of(state) + 1;
  run_rewrite(state, [key](Gymbrel& registry, const ClientMap&) { registry.delete_client(key); });
}

void rewrite_floor(State& state, bool sync_dir, std::size_t piece = 0) {
  const int n = size_of(state);
  const RewriteFloor floor(fixture(Kind::realistic, n), sync_dir, piece);
  ::sync();
  for (auto _ : state) {
    if (!floor.run()) {
      state.SkipWithError("floor rewrite failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * image_bytes(n));
  state.counters["buffer_bytes"] = static_cast<double>(floor.bytes());
}

void bm_rewrite_floor(State& state) { rewrite_floor(state, true); }
void bm_rewrite_floor_no_dirsync(State& state) { rewrite_floor(state, false); }
// 372-image pieces (65472 bytes, the library's earlier buffer, not a whole number of 4 KiB
// pages), 256-image pieces (45056 bytes, exactly 11 pages) and 5888-image pieces (1036288 bytes,
// 253 pages, the library's buffer now).
void bm_rewrite_floor_65472(State& state) { rewrite_floor(state, true, 372 * 176); }
void bm_rewrite_floor_45056(State& state) { rewrite_floor(state, true, 256 * 176); }
void bm_rewrite_floor_1036288(State& state) { rewrite_floor(state, true, 5888 * 176); }

// The CPU part of a rewrite alone, to tell it from the device's part: the walk over the map,
// with the images encoded into a 64 KiB buffer when `encode` is set; no system call.
void walk(State& state, bool encode) {
  const int n = size_of(state);
  Fixture& fx = fixture(Kind::realistic, n);
  constexpr std::size_t kBuffer = 372 * record_image::kSize;
  std::vector<unsigned char> buffer(kBuffer);
  for (auto _ : state) {
    std::size_t used = 0;
    std::int64_t sum = 0;
    for (const auto& entry : fx.clients) {
      if (encode) {
        record_image::encode(entry.second, buffer.data() + used);
        used = used + record_image::kSize == kBuffer ? 0 : used + record_image::kSize;
      } else {
        sum += entry.second.duration;
      }
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * image_bytes(n));
}

void bm_walk(State& state) { walk(state, false); }
void bm_walk_encode(State& state) { walk(state, true); }

// Append.

void bm_add_created(State& state) {
  Fixture& fx = fixture(Kind::realistic, size_of(state));
  const Sportsman guest = fx.clients.begin()->second;
  const AppendFloor floor(fx);
  const std::int64_t before = file_size(fx.file);
  run_paired(
      state, [&] { fx.registry->add_created(guest); }, floor, false);
  // Each iteration appended one image through the registry and one through the floor.
  if (file_size(fx.file) != before + 2 * image_bytes(state.iterations())) {
    state.SkipWithError("add_created did not append one image per call");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(image_bytes(state.iterations()));
}

// Not an operation: the floor's append with an open and a close around it, against the floor,
// to show what opening the file anew for every append costs by itself.
void bm_append_reopening(State& state) {
  const AppendFloor floor(fixture(Kind::realistic, size_of(state)));
  bool ok = true;
  run_paired(
      state, [&] { ok = floor.run_reopening() && ok; }, floor, false);
  if (!ok) {
    state.SkipWithError("the reopening appends failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(image_bytes(state.iterations()));
}

void bm_append_floor(State& state) {
  const AppendFloor floor(fixture(Kind::realistic, size_of(state)));
  ::sync();
  for (auto _ : state) {
    if (!floor.run()) {
      state.SkipWithError("floor append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(image_bytes(state.iterations()));
}

// Queries.

// Times one query call; records how many clients it selected and how many allocations it made.
template <class Query>
void run_query(State& state, Kind kind, Query query, const std::string& result_file) {
  const int n = size_of(state);
  Fixture& fx = fixture(kind, n);
  SilenceCout quiet;
  std::size_t selected = 0;
  std::int64_t allocations = 0;
  for (auto _ : state) {
    const std::int64_t count = alloc::count();
    ClientMap result = query(*fx.registry);
    allocations = alloc::count() - count;
    selected = result.size();
    benchmark::DoNotOptimize(result);
  }
  if (file_size(result_file) != image_bytes(static_cast<std::int64_t>(selected))) {
    state.SkipWithError("the result file does not hold one image per selected client");
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * image_bytes(static_cast<std::int64_t>(selected)));
  state.counters["selected"] = static_cast<double>(selected);
  state.counters["allocs_per_call"] = static_cast<double>(allocations);
}

// A bare loop over the same map testing the same field; the matches are copied into a map
// and their 176 bytes written, a 64 KiB buffer at a time, to the same result file, which is
// replaced durably as the library replaces it.
template <class Pick>
void query_floor(State& state, Kind kind, Pick pick, const std::string& result_file) {
  const int n = size_of(state);
  Fixture& fx = fixture(kind, n);
  constexpr std::size_t kBuffer = 372 * record_image::kSize;
  std::vector<unsigned char> buffer(kBuffer);
  std::size_t selected = 0;
  std::int64_t allocations = 0;
  for (auto _ : state) {
    const std::int64_t count = alloc::count();
    ClientMap result;
    for (const auto& entry : fx.clients) {
      if (pick(entry.second)) {
        result.emplace_hint(result.end(), entry);
      }
    }
    const bool ok = replace_durably(result_file, [&](int fd) {
      bool written = true;
      std::size_t used = 0;
      for (const auto& entry : result) {
        if (used == kBuffer) {
          written = written && write_all(fd, buffer.data(), used);
          used = 0;
        }
        std::copy_n(reinterpret_cast<const unsigned char*>(&entry.second), record_image::kSize,
                    buffer.data() + used);
        used += record_image::kSize;
      }
      return written && write_all(fd, buffer.data(), used);
    });
    allocations = alloc::count() - count;
    selected = result.size();
    benchmark::DoNotOptimize(result);
    if (!ok) {
      state.SkipWithError("floor query failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * image_bytes(static_cast<std::int64_t>(selected)));
  state.counters["selected"] = static_cast<double>(selected);
  state.counters["allocs_per_call"] = static_cast<double>(allocations);
}

// Registers `name` (the query) and `name`.floor at size n and pairs them.
template <class Query, class Pick>
void add_query(const std::string& name, Kind kind, int n, Query query, Pick pick,
               const std::string& result_file, double bound, int heavy_iterations) {
  const std::string floor = name + ".floor";
  tune(benchmark::RegisterBenchmark(
           name.c_str(), [=](State& state) { run_query(state, kind, query, result_file); }),
       n, heavy_iterations, 0.05);
  tune(benchmark::RegisterBenchmark(
           floor.c_str(), [=](State& state) { query_floor(state, kind, pick, result_file); }),
       n, heavy_iterations, 0.05);
  if (n == kSizes[0]) {
    pair(name, floor, bound, 1'000'000);
  }
}

void add_queries(int n) {
  constexpr double kFewBound = 1.5;
  for (const Kind kind : {Kind::realistic, Kind::uniform}) {
    const bool few = kind == Kind::realistic;
    const std::string suffix = few ? ".few" : ".all";
    const double bound = few ? kFewBound : 0;
    const int iterations = few ? 3 : 1;  // at 10^6 clients
    add_query(
        "query.client_surname" + suffix, kind, n,
        [](Gymbrel& g) { return g.find_by_client_surname(kRareClient); },
        [](const Sportsman& s) { return s.client == kRareClient; }, kRareClient + "_by_surname.bin",
        bound, iterations);
    add_query(
        "query.coach_surname" + suffix, kind, n,
        [](Gymbrel& g) { return g.find_by_coach_surname(kRareCoach); },
        [](const Sportsman& s) { return s.coach == kRareCoach; }, kRareCoach + "_clients.bin",
        bound, iterations);
    add_query(
        "query.sport" + suffix, kind, n, [](Gymbrel& g) { return g.find_by_sport(kRareSport); },
        [](const Sportsman& s) { return s.sport == kRareSport; }, kRareSport + ".bin", bound,
        iterations);
    add_query(
        "query.date" + suffix, kind, n,
        [](Gymbrel& g) { return g.find_by_date(kRareYear, kRareMonth, kRareDay); },
        [](const Sportsman& s) {
          return s.start.tm_year == kRareYear && s.start.tm_mon == kRareMonth &&
                 s.start.tm_mday == kRareDay;
        },
        "started_on_" + std::to_string(kRareDay) + "." + std::to_string(kRareMonth) + "." +
            std::to_string(kRareYear) + ".bin",
        bound, iterations);
  }
  // The duration queries select few or all clients of the realistic registry by their bound.
  for (const bool few : {true, false}) {
    const std::string suffix = few ? ".few" : ".all";
    const double bound = few ? kFewBound : 0;
    const int iterations = few ? 3 : 1;  // at 10^6 clients
    const int less = few ? kLessThan : INT_MAX;
    const int more = few ? kMoreThan : INT_MIN;
    add_query(
        "query.experience_less" + suffix, Kind::realistic, n,
        [less](Gymbrel& g) { return g.find_by_experience_less(less); },
        [less](const Sportsman& s) { return s.duration < less; },
        "less_than_" + std::to_string(less) + "_years_of_visiting.bin", bound, iterations);
    add_query(
        "query.experience_more" + suffix, Kind::realistic, n,
        [more](Gymbrel& g) { return g.find_by_experience_more(more); },
        [more](const Sportsman& s) { return s.duration > more; },
        "more_than_" + std::to_string(more) + "_years_of_visiting.bin", bound, iterations);
  }
}

// Report.

std::string report_file(const Fixture& fx) { return fx.file + "_total.txt"; }

void bm_to_txt(State& state) {
  const int n = size_of(state);
  Fixture& fx = fixture(Kind::realistic, n);
  for (auto _ : state) {
    fx.registry->to_txt();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * file_size(report_file(fx)));
}

// txt_statement with std::cout sent to a file of its own, opened and closed on every call.
void bm_txt_statement(State& state) {
  const int n = size_of(state);
  Fixture& fx = fixture(Kind::realistic, n);
  const std::string name = fx.file + "_statement.txt";
  for (auto _ : state) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    RedirectStream to_file(std::cout, out.rdbuf());
    fx.registry->txt_statement();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * file_size(name));
}

// The same rows formatted with snprintf, each line written by a write of its own, to a file
// replaced durably as the library replaces it.
void bm_report_floor(State& state) {
  const int n = size_of(state);
  Fixture& fx = fixture(Kind::realistic, n);
  const std::string name = report_file(fx);
  char line[512];
  for (auto _ : state) {
    const bool ok = replace_durably(name, [&](int fd) {
      int length = std::snprintf(line, sizeof line, "%54s\n", " All clients ");
      bool written =
          write_all(fd, line, static_cast<std::size_t>(length)) && write_all(fd, "\n", 1);
      length = std::snprintf(line, sizeof line, "%s\n",
                             "| id |   Client's name   | code |   activity   |     coach     | "
                             "duration | started on | price |");
      written = written && write_all(fd, line, static_cast<std::size_t>(length));
      for (const auto& [id, s] : fx.clients) {
        length = std::snprintf(
            line, sizeof line, "|%3d |%17s  |%4d  |%12s  |%12s  |%10d |%3d.%d.%d |%6g  |\n", id,
            s.client.c_str(), s.sport_code, s.sport.c_str(), s.coach.c_str(), s.duration,
            s.start.tm_mday, s.start.tm_mon, s.start.tm_year, static_cast<double>(s.price));
        written = written && length > 0 && static_cast<std::size_t>(length) < sizeof line &&
                  write_all(fd, line, static_cast<std::size_t>(length));
      }
      return written;
    });
    if (!ok) {
      state.SkipWithError("floor report failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * file_size(name));
}

}  // namespace

void register_registry_benchmarks() {
  // The rewrite's bound is against its durable floor, at every size from 10^2 to 10^6.
  pair("rewrite.replace", "rewrite.floor", 1.2, 0, true);
  pair("rewrite.delete_absent", "rewrite.floor", 1.2, 0, true);
  // Not operations: how the floor's time changes without the directory fsync, when it writes in
  // the library's pieces or in page-aligned ones, and how much of it the walk and the encoding
  // alone would take.
  pair("rewrite.floor.no_dirsync", "rewrite.floor");
  pair("rewrite.floor.pieces65472", "rewrite.floor");
  pair("rewrite.floor.pieces45056", "rewrite.floor");
  pair("rewrite.floor.pieces1036288", "rewrite.floor");
  pair("rewrite.walk", "rewrite.floor");
  pair("rewrite.walk+encode", "rewrite.floor");
  pair("append.add_created", "append.floor", 1.1, 0, true);
  pair("append.floor+open", "append.floor", 0, 0, true);
  pair("report.to_txt", "report.floor", 2.0);
  pair("report.txt_statement", "report.floor", 2.0);
  // Each size runs as one block, the operations next to their floors.
  for (const int n : kSizes) {
    tune_paired(benchmark::RegisterBenchmark("rewrite.replace", bm_replace), n);
    tune_paired(benchmark::RegisterBenchmark("rewrite.delete_absent", bm_delete_absent), n);
    tune(benchmark::RegisterBenchmark("rewrite.floor", bm_rewrite_floor), n);
    tune(benchmark::RegisterBenchmark("rewrite.floor.no_dirsync", bm_rewrite_floor_no_dirsync), n);
    tune(benchmark::RegisterBenchmark("rewrite.floor.pieces65472", bm_rewrite_floor_65472), n);
    tune(benchmark::RegisterBenchmark("rewrite.floor.pieces45056", bm_rewrite_floor_45056), n);
    tune(benchmark::RegisterBenchmark("rewrite.floor.pieces1036288", bm_rewrite_floor_1036288), n);
    tune(benchmark::RegisterBenchmark("rewrite.walk", bm_walk), n, 0);
    tune(benchmark::RegisterBenchmark("rewrite.walk+encode", bm_walk_encode), n, 0);
    tune_paired(benchmark::RegisterBenchmark("append.add_created", bm_add_created), n, 0);
    tune_paired(benchmark::RegisterBenchmark("append.floor+open", bm_append_reopening), n, 0);
    tune(benchmark::RegisterBenchmark("append.floor", bm_append_floor), n, 0);
    add_queries(n);
    tune(benchmark::RegisterBenchmark("report.to_txt", bm_to_txt), n, 1);
    tune(benchmark::RegisterBenchmark("report.txt_statement", bm_txt_statement), n, 1);
    tune(benchmark::RegisterBenchmark("report.floor", bm_report_floor), n, 1);
  }
  for (const int n : kClubSizes) {
    tune_paired(benchmark::RegisterBenchmark("rewrite.replace", bm_replace), n);
    tune_paired(benchmark::RegisterBenchmark("rewrite.delete_absent", bm_delete_absent), n);
    tune(benchmark::RegisterBenchmark("rewrite.floor", bm_rewrite_floor), n);
  }
}

}  // namespace bench
