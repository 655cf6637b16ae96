// The seqlab stages over vector, list and deque of 10^3, 10^5 and 10^6 elements, each beside
// its floor: bare loops for the modification techniques, std::from_chars over the file's bytes
// for the loaders, std::to_chars into one buffer written at once for the writers.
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

// Modification.

// Runs `technique` on a fresh copy of the values each iteration; the copy is not timed.
template <class C, class Technique>
void run_modify(State& state, Technique technique) {
  const C source = make_values<C>(size_of(state));
  C c = source;
  for (auto _ : state) {
    technique(c);
    benchmark::ClobberMemory();
    state.PauseTiming();
    c.resize(source.size());  // modify1 appends four elements
    std::copy(source.begin(), source.end(), c.begin());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * size_of(state));
  state.SetBytesProcessed(state.iterations() * size_of(state) * static_cast<int>(sizeof(int)));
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

// One loop for the largest element, one dividing each element by its half.
template <class C>
void bm_divide_loop(State& state) {
  run_modify<C>(state, [](C& c) {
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
  });
}

// Loading.

// LoadData_1's real job: the 100 values of a number file, from the data stream.
template <class C>
void bm_load1(State& state) {
  const std::string name = number_file("1.txt", 100);
  std::fstream f(name, std::ios::in | std::ios::out);
  std::size_t loaded = 0;
  for (auto _ : state) {
    f.clear();
    C c = LoadData_1<C>(f);
    loaded = c.size();
    benchmark::DoNotOptimize(c);
  }
  if (loaded != 100 || !f) {
    state.SkipWithError("LoadData_1 did not read 100 values");
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.SetBytesProcessed(state.iterations() * file_size(name));
}

template <class C>
void bm_load2(State& state) {
  const int n = size_of(state);
  const std::string name = number_file(n);
  std::fstream f(name, std::ios::in | std::ios::out);
  std::size_t loaded = 0;
  for (auto _ : state) {
    f.clear();  // the previous call left end-of-file and failure set
    C c = LoadData_2<C>(f);
    loaded = c.size();
    benchmark::DoNotOptimize(c);
  }
  if (loaded != static_cast<std::size_t>(n)) {
    state.SkipWithError("LoadData_2 did not read every value");
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * file_size(name));
}

// The file's bytes read with one pread on an open descriptor and parsed with std::from_chars
// into a container of the same kind: into 100 made elements like LoadData_1 when `fixed`,
// appended like LoadData_2 otherwise.
template <class C, bool fixed>
void bm_parse_floor(State& state) {
  const int n = size_of(state);
  const std::string name = fixed ? number_file("1.txt", 100) : number_file(n);
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> bytes(static_cast<std::size_t>(file_size(name)));
  std::size_t loaded = 0;
  for (auto _ : state) {
    const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    const char* p = bytes.data();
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
    loaded = c.size();
    benchmark::DoNotOptimize(c);
  }
  ::close(fd);
  if (loaded != static_cast<std::size_t>(n)) {
    state.SkipWithError("the floor did not read every value");
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// Writing.

// One writer call; the returned stream is destroyed inside the timing, which writes out the
// text and closes the file.
template <class C, int technique>
void bm_output(State& state) {
  const int n = size_of(state);
  const char* const name = technique == 1 ? "3.txt" : "4.txt";
  touch(name);
  const C c = make_values<C>(n);
  for (auto _ : state) {
    std::fstream f = technique == 1 ? outputResult_1(c) : outputResult_2(c);
  }
  const std::int64_t size = file_size(name);
  if (size != file_size(number_file(n))) {
    state.SkipWithError("the writer did not leave the number text");
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * size);
}

// The same text made with std::to_chars in one buffer and written to "3.txt" with one write.
template <class C>
void bm_format_floor(State& state) {
  const int n = size_of(state);
  touch("3.txt");
  const C c = make_values<C>(n);
  std::vector<char> buffer(static_cast<std::size_t>(n) * 12);
  std::size_t length = 0;
  for (auto _ : state) {
    const int fd = ::open("3.txt", O_WRONLY | O_TRUNC | O_CLOEXEC);
    char* p = buffer.data();
    char* const end = p + buffer.size();
    for (const int v : c) {
      p = std::to_chars(p, end, v).ptr;
      *p++ = ' ';
    }
    length = static_cast<std::size_t>(p - buffer.data());
    bool ok = fd >= 0 && write_all(fd, buffer.data(), length);
    ok = fd >= 0 && ::close(fd) == 0 && ok;
    if (!ok) {
      state.SkipWithError("floor write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(length));
}

benchmark::internal::Benchmark* tune(benchmark::internal::Benchmark* b, int n) {
  return b->Arg(n)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.05);
}

// Registers every stage of one container kind, each size as one block.
template <class C>
void register_kind(const std::string& kind) {
  const auto name = [&kind](const char* stage) { return std::string(stage) + "<" + kind + ">"; };
  // The bound on the modification techniques is stated for vectors of 10^6 elements.
  const double modify_bound = kind == "vector" ? 1.2 : 0;
  for (const char* technique : {"seqlab.modify1", "seqlab.modify2", "seqlab.modify3",
                                "seqlab.modify4"}) {
    pair(name(technique), name("seqlab.divide_loop"), modify_bound, 1'000'000);
  }
  pair(name("seqlab.LoadData_1"), name("seqlab.from_chars_100"));
  pair(name("seqlab.LoadData_2"), name("seqlab.from_chars"));
  pair(name("seqlab.outputResult_1"), name("seqlab.to_chars"));
  pair(name("seqlab.outputResult_2"), name("seqlab.to_chars"));

  tune(benchmark::RegisterBenchmark(name("seqlab.LoadData_1").c_str(), bm_load1<C>), 100);
  tune(benchmark::RegisterBenchmark(name("seqlab.from_chars_100").c_str(),
                                    bm_parse_floor<C, true>),
       100);
  for (const int n : kSizes) {
    tune(benchmark::RegisterBenchmark(name("seqlab.modify1").c_str(), bm_modify1<C>), n);
    tune(benchmark::RegisterBenchmark(name("seqlab.modify2").c_str(), bm_modify2<C>), n);
    tune(benchmark::RegisterBenchmark(name("seqlab.modify3").c_str(), bm_modify3<C>), n);
    tune(benchmark::RegisterBenchmark(name("seqlab.modify4").c_str(), bm_modify4<C>), n);
    tune(benchmark::RegisterBenchmark(name("seqlab.divide_loop").c_str(), bm_divide_loop<C>), n);
    tune(benchmark::RegisterBenchmark(name("seqlab.LoadData_2").c_str(), bm_load2<C>), n);
    tune(benchmark::RegisterBenchmark(name("seqlab.from_chars").c_str(),
                                      bm_parse_floor<C, false>),
         n);
    tune(benchmark::RegisterBenchmark(name("seqlab.outputResult_1").c_str(), bm_output<C, 1>),
         n);
    tune(benchmark::RegisterBenchmark(name("seqlab.outputResult_2").c_str(), bm_output<C, 2>),
         n);
    tune(benchmark::RegisterBenchmark(name("seqlab.to_chars").c_str(), bm_format_floor<C>), n);
  }
}

}  // namespace

void register_seqlab_benchmarks() {
  register_kind<std::vector<int>>("vector");
  register_kind<std::list<int>>("list");
  register_kind<std::deque<int>>("deque");
}

}  // namespace bench
