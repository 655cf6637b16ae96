// The seqlab stages over vector, list and deque of 10^3, 10^5 and 10^6 elements, each beside
// its floor: bare loops for the modification techniques, std::from_chars over the file's bytes
// for the loaders, std::to_chars into one buffer written at once for the writers. Each stage is
// timed call by call in alternation with its floor, so that a burst of other work on the
// machine weighs on both alike; the floors also run on their own for their throughput.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <charconv>
#include <deque>
#include <fstream>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "seqlab/funcs.h"
#include "support.h"

namespace bench {
namespace {

using benchmark::State;

constexpr int kSizes[] = {1'000, 100'000, 1'000'000};

// Values from -50 to 50, as the number files hold; the divisor is then 25.
template <class C>
C make_values(int n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::uniform_int_distribution<int> value(-50, 50);
  C c;
  for (int i = 0; i < n; ++i) {
    c.push_back(value(rng));
  }
  return c;
}

// Writes n values in the number text format to `name`, unless a previous benchmark did.
std::string number_file(const std::string& name, int n) {
  if (file_size(name) < 0) {
    std::ofstream out(name, std::ios::binary);
    for (int v : make_values<std::vector<int>>(n)) {
      out << v << ' ';
    }
  }
  return name;
}

std::string number_file(int n) { return number_file("numbers-" + std::to_string(n) + ".txt", n); }

// Makes the result file if needed: the writers only open existing files.
void touch(const char* name) { std::ofstream(name, std::ios::app); }

int size_of(const State& state) { return static_cast<int>(state.range(0)); }

void set_throughput(State& state, std::int64_t items, std::int64_t bytes) {
  state.SetItemsProcessed(state.iterations() * items);
  state.SetBytesProcessed(state.iterations() * bytes);
}

// Modification.

// A copy of `source` in `c`, sized as `source` again (modify1 appends four elements).
template <class C>
void restore(C& c, const C& source) {
  c.resize(source.size());
  std::copy(source.begin(), source.end(), c.begin());
  benchmark::ClobberMemory();
}

// The floor: one loop for the largest element, one dividing each element by its half.
template <class C>
void divide_loop(C& c) {
  auto it = c.begin();
  int m = *it;
  for (++it; it != c.end(); ++it) {
    if (*it > m) {
      m = *it;
    }
  }
  m /= 2;
  for (int& x : c) {
    x /= m;
  }
  benchmark::ClobberMemory();
}

// Times `technique` beside divide_loop, each on its own fresh copy of the values.
template <class C, class Technique>
void run_modify(State& state, Technique technique) {
  const C source = make_values<C>(size_of(state));
  C c = source;
  C floor = source;
  time_paired(
      state, [&] { restore(c, source); },
      [&] {
        technique(c);
        benchmark::ClobberMemory();
      },
      [&] { restore(floor, source); }, [&] { divide_loop(floor); });
  set_throughput(state, size_of(state), size_of(state) * static_cast<int>(sizeof(int)));
}

template <class C>
void bm_modify1(State& state) {
  run_modify<C>(state, [](C& c) { modify1(c); });
}
template <class C>
void bm_modify2(State& state) {
  run_modify<C>(state, [](C& c) { modify2(c.begin(), c.end()); });
}
template <class C>
void bm_modify3(State& state) {
  run_modify<C>(state, [](C& c) { modify3(c); });
}
template <class C>
void bm_modify4(State& state) {
  run_modify<C>(state, [](C& c) { modify4(c); });
}

template <class C>
void bm_divide_loop(State& state) {
  const C source = make_values<C>(size_of(state));
  C c = source;
  for (auto _ : state) {
    state.PauseTiming();
    restore(c, source);
    state.ResumeTiming();
    divide_loop(c);
  }
  set_throughput(state, size_of(state), size_of(state) * static_cast<int>(sizeof(int)));
}

// Loading.

// The floor: the file's bytes read with one pread on an open descriptor and parsed with
// std::from_chars into a container of the same kind: into 100 made elements like LoadData_1
// when `fixed`, appended like LoadData_2 otherwise.
template <class C, bool fixed>
class ParseFloor {
 public:
  explicit ParseFloor(const std::string& name)
      : fd_(::open(name.c_str(), O_RDONLY | O_CLOEXEC)),
        bytes_(static_cast<std::size_t>(file_size(name))) {}
  ~ParseFloor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ParseFloor(const ParseFloor&) = delete;
  ParseFloor& operator=(const ParseFloor&) = delete;

  C run() {
    const ssize_t got = ::pread(fd_, bytes_.data(), bytes_.size(), 0);
    const char* p = bytes_.data();
    const char* const end = p + (got > 0 ? got : 0);
    C c;
    if constexpr (fixed) {
      c.resize(100);
      for (int& element : c) {
        while (p != end && *p == ' ') {
          ++p;
        }
        p = std::from_chars(p, end, element).ptr;
      }
    } else {
      for (;;) {
        while (p != end && *p == ' ') {
          ++p;
        }
        int v = 0;
        const auto result = std::from_chars(p, end, v);
        if (result.ec != std::errc()) {
          break;
        }
        c.push_back(v);
        p = result.ptr;
      }
    }
    return c;
  }

  std::int64_t bytes() const { return static_cast<std::int64_t>(bytes_.size()); }

 private:
  int fd_;
  std::vector<char> bytes_;
};

// Times a loader on the data stream `name` beside its floor; both must load `expected` values.
template <class C, bool fixed, class Loader>
void run_load(State& state, const std::string& name, std::size_t expected, Loader loader) {
  std::fstream f(name, std::ios::in | std::ios::out);
  ParseFloor<C, fixed> floor(name);
  std::size_t loaded = 0;
  std::size_t parsed = 0;
  time_paired(
      state, [&] { f.clear(); },  // LoadData_2 leaves end-of-file and failure set
      [&] {
        C c = loader(f);
        loaded = c.size();
        benchmark::DoNotOptimize(c);
      },
      [] {},
      [&] {
        C c = floor.run();
        parsed = c.size();
        benchmark::DoNotOptimize(c);
      });
  if (loaded != expected || parsed != expected) {
    state.SkipWithError("a loader did not read every value");
  }
  set_throughput(state, static_cast<std::int64_t>(expected), floor.bytes());
}

// LoadData_1's real job: the 100 values of a number file, from the data stream.
template <class C>
void bm_load1(State& state) {
  run_load<C, true>(state, number_file("1.txt", 100), 100,
                    [](std::fstream& f) { return LoadData_1<C>(f); });
}

template <class C>
void bm_load2(State& state) {
  const int n = size_of(state);
  run_load<C, false>(state, number_file(n), static_cast<std::size_t>(n),
                     [](std::fstream& f) { return LoadData_2<C>(f); });
}

template <class C, bool fixed>
void bm_parse_floor(State& state) {
  const int n = size_of(state);
  ParseFloor<C, fixed> floor(fixed ? number_file("1.txt", 100) : number_file(n));
  std::size_t parsed = 0;
  for (auto _ : state) {
    C c = floor.run();
    parsed = c.size();
    benchmark::DoNotOptimize(c);
  }
  if (parsed != static_cast<std::size_t>(n)) {
    state.SkipWithError("the floor did not read every value");
  }
  set_throughput(state, n, floor.bytes());
}

// Writing.

// The floor: the same text made with std::to_chars in one buffer and written to "3.txt" with
// one write.
template <class C>
class FormatFloor {
 public:
  explicit FormatFloor(std::size_t n) : buffer_(n * 12) { touch("3.txt"); }

  bool run(const C& c) {
    const int fd = ::open("3.txt", O_WRONLY | O_TRUNC | O_CLOEXEC);
    char* p = buffer_.data();
    char* const end = p + buffer_.size();
    for (const int v : c) {
      p = std::to_chars(p, end, v).ptr;
      *p++ = ' ';
    }
    length_ = static_cast<std::size_t>(p - buffer_.data());
    const bool ok = fd >= 0 && write_all(fd, buffer_.data(), length_);
    return fd >= 0 && ::close(fd) == 0 && ok;
  }

  std::int64_t length() const { return static_cast<std::int64_t>(length_); }

 private:
  std::vector<char> buffer_;
  std::size_t length_ = 0;
};

// One writer call beside its floor; the returned stream is destroyed inside the timing, which
// writes out the text and closes the file.
template <class C, int technique>
void bm_output(State& state) {
  const int n = size_of(state);
  const char* const name = technique == 1 ? "3.txt" : "4.txt";
  touch(name);
  const C c = make_values<C>(n);
  FormatFloor<C> floor(c.size());
  bool ok = true;
  time_paired(
      state, [] {},
      [&] { std::fstream f = technique == 1 ? outputResult_1(c) : outputResult_2(c); }, [] {},
      [&] { ok = floor.run(c) && ok; });
  if (!ok || file_size(name) != file_size(number_file(n))) {
    state.SkipWithError("a writer did not leave the number text");
  }
  set_throughput(state, n, file_size(name));
}

template <class C>
void bm_format_floor(State& state) {
  const int n = size_of(state);
  const C c = make_values<C>(n);
  FormatFloor<C> floor(c.size());
  for (auto _ : state) {
    if (!floor.run(c)) {
      state.SkipWithError("floor write failed");
      break;
    }
  }
  set_throughput(state, n, floor.length());
}

benchmark::internal::Benchmark* tune(benchmark::internal::Benchmark* b, int n, bool paired) {
  b->Arg(n)->Unit(benchmark::kMicrosecond)->MinTime(0.03);
  return paired ? b->UseManualTime() : b->UseRealTime();
}

// Registers every stage of one container kind, each size as one block.
template <class C>
void register_kind(const std::string& kind) {
  const auto name = [&kind](const char* stage) { return std::string(stage) + "<" + kind + ">"; };
  const auto add = [&](const char* stage, void (*fn)(State&), int n, bool paired) {
    tune(benchmark::RegisterBenchmark(name(stage).c_str(), fn), n, paired);
  };
  // The bound on the modification techniques is stated for vectors of 10^6 elements.
  const double modify_bound = kind == "vector" ? 1.2 : 0;
  for (const char* technique : {"seqlab.modify1", "seqlab.modify2", "seqlab.modify3",
                                "seqlab.modify4"}) {
    pair(name(technique), name("seqlab.divide_loop"), modify_bound, 1'000'000, true);
  }
  pair(name("seqlab.LoadData_1"), name("seqlab.from_chars_100"), 0, 0, true);
  pair(name("seqlab.LoadData_2"), name("seqlab.from_chars"), 0, 0, true);
  pair(name("seqlab.outputResult_1"), name("seqlab.to_chars"), 0, 0, true);
  pair(name("seqlab.outputResult_2"), name("seqlab.to_chars"), 0, 0, true);

  add("seqlab.LoadData_1", bm_load1<C>, 100, true);
  add("seqlab.from_chars_100", bm_parse_floor<C, true>, 100, false);
  for (const int n : kSizes) {
    add("seqlab.modify1", bm_modify1<C>, n, true);
    add("seqlab.modify2", bm_modify2<C>, n, true);
    add("seqlab.modify3", bm_modify3<C>, n, true);
    add("seqlab.modify4", bm_modify4<C>, n, true);
    add("seqlab.divide_loop", bm_divide_loop<C>, n, false);
    add("seqlab.LoadData_2", bm_load2<C>, n, true);
    add("seqlab.from_chars", bm_parse_floor<C, false>, n, false);
    add("seqlab.outputResult_1", bm_output<C, 1>, n, true);
    add("seqlab.outputResult_2", bm_output<C, 2>, n, true);
    add("seqlab.to_chars", bm_format_floor<C>, n, false);
  }
}

}  // namespace

void register_seqlab_benchmarks() {
  register_kind<std::vector<int>>("vector");
  register_kind<std::list<int>>("list");
  register_kind<std::deque<int>>("deque");
}

}  // namespace bench
