// Shared pieces of the benchmark binary: allocation counting, console silencing, raw file
// writes for the floors, generated registries and the pairing of each operation with its floor.
#ifndef BENCH_SUPPORT_H
#define BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <span>
#include <streambuf>
#include <string>

#include "chart.h"
#include "gymbrel/Gymbrel.h"

namespace bench {

// Counts of the global operator new replaced in alloc_count.cpp.
namespace alloc {
std::int64_t live_bytes();  // bytes currently allocated
std::int64_t peak_bytes();  // highest live_bytes() since the last reset_peak()
std::int64_t count();       // allocations made so far
void reset_peak();          // starts a new peak at the current live_bytes()
}  // namespace alloc

// A stream buffer that swallows everything written to it.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Points a stream at another buffer for the lifetime of the guard.
class RedirectStream {
 public:
  RedirectStream(std::ios& stream, std::streambuf* to) : stream_(stream), old_(stream.rdbuf(to)) {}
  ~RedirectStream() { stream_.rdbuf(old_); }
  RedirectStream(const RedirectStream&) = delete;
  RedirectStream& operator=(const RedirectStream&) = delete;

 private:
  std::ios& stream_;
  std::streambuf* old_;
};

// Sends std::cout to a NullBuffer while in scope: the queries print a line per call.
class SilenceCout {
 public:
  SilenceCout() : guard_(std::cout, &sink_) {}

 private:
  NullBuffer sink_;
  RedirectStream guard_;
};

// Wall-clock seconds taken by `call()`.
template <class Call>
double seconds_of(Call call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reports the floor's mean time per iteration, measured beside the operation, as the counter
// that the ratio table reads (see pair()).
inline void report_paired_floor(benchmark::State& state, double floor_seconds) {
  const double iterations = static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
  state.counters["paired_floor_ns"] = floor_seconds * 1e9 / iterations;
}

// Times `op` against `floor` call by call, alternating which of the two goes first; each is
// preceded, untimed, by its `reset`. The benchmark must use manual time.
template <class ResetOp, class Op, class ResetFloor, class Floor>
void time_paired(benchmark::State& state, ResetOp reset_op, Op op, ResetFloor reset_floor,
                 Floor floor) {
  double floor_seconds = 0;
  std::int64_t i = 0;
  for (auto _ : state) {
    const bool floor_first = i++ % 2 == 1;
    if (floor_first) {
      reset_floor();
      floor_seconds += seconds_of(floor);
    }
    reset_op();
    state.SetIterationTime(seconds_of(op));
    if (!floor_first) {
      reset_floor();
      floor_seconds += seconds_of(floor);
    }
  }
  report_paired_floor(state, floor_seconds);
}

// Writes all `size` bytes to `fd`, retrying after EINTR and short writes; false on error.
bool write_all(int fd, const void* data, std::size_t size);

// Replaces `target` durably, as the library replaces its files: `content` writes a temporary file
// beside it, which is fsynced and renamed over `target`, then the folder is fsynced (without
// `sync_dir`, not). False on any failure.
bool replace_durably(const std::string& target, const std::function<bool(int fd)>& content,
                     bool sync_dir = true);

// Size of the file `name` in bytes, or -1 when it cannot be read.
std::int64_t file_size(const std::string& name);

// A generated client named `surname`: a start date in 2010..2026, one of `sports` and one of
// `coaches`, a sport code, a duration and a price, each drawn with `pick` from `rng`.
Sportsman random_client(const std::string& surname, std::mt19937& rng,
                        std::uniform_int_distribution<int>& pick,
                        std::span<const char* const> sports, std::span<const char* const> coaches);

// What a generated registry is made of (see random_clients()).
struct RegistryShape {
  unsigned seed = 0;
  std::span<const char* const> sports;
  std::span<const char* const> coaches;
  bool capitalised = false;  // surnames start with a capital letter
  bool accented = false;     // one surname in eight holds a letter beyond ASCII
};

// Clients 1..n with surnames of 4 to 12 random letters, as random_client() makes them; the same
// `shape` always gives the same clients.
std::map<int, Sportsman> random_clients(int n, const RegistryShape& shape);

// Declares that benchmark `op` is measured against benchmark `floor` (both function names as
// registered, run at the same sizes). `bound` is the largest acceptable ratio op / floor, 0 for
// none; it is checked at sizes of at least `bound_from`. With `paired`, `op` also times the
// floor in alternation with itself and reports it as the counter paired_floor_ns, which then
// gives the ratio.
void pair(const std::string& op, const std::string& floor, double bound = 0,
          std::int64_t bound_from = 0, bool paired = false);

// Asks the run to draw benchmark `op` (the operation of a pair()) against its floor and its
// bound over the number of clients, as the SVG file `file` in the charts folder (see main.cpp),
// with the title `title`; `style` says what its values are (times unless it says otherwise).
void chart(const std::string& op, const std::string& file, const std::string& title,
           const ChartStyle& style = {});

// Runs `done` when the benchmarks have run, before the run's folder is removed; the latest
// registered runs first.
void at_end(std::function<void()> done);

void register_registry_benchmarks();
void register_seqlab_benchmarks();
void register_store_benchmarks();
void register_desk_benchmarks();
void register_desks_benchmarks();
void register_web_benchmarks();
void register_copy_benchmarks();

}  // namespace bench

#endif  // BENCH_SUPPORT_H
