// Runs every benchmark next to its floor in a fresh directory under the system's temporary
// directory, then prints the ratio of each operation to its floor.
#include <benchmark/benchmark.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "chart.h"
#include "support.h"

namespace {

struct Pair {
  std::string op;
  std::string floor;
  double bound;
  std::int64_t bound_from;
  bool paired;  // op is timed in alternation with this floor
};

std::vector<Pair>& pairs() {
  static std::vector<Pair> all;
  return all;
}

// A chart that the run draws of a pair's operation (see bench::chart()).
struct ChartOf {
  std::string op;
  std::string file;
  std::string title;
  bench::ChartStyle style;
};

std::vector<ChartOf>& charts() {
  static std::vector<ChartOf> all;
  return all;
}

std::vector<std::function<void()>>& ends() {
  static std::vector<std::function<void()>> all;
  return all;
}

// The floor that `op` is timed beside, if any.
std::string paired_floor(const std::string& op) {
  for (const Pair& p : pairs()) {
    if (p.op == op && p.paired) {
      return p.floor;
    }
  }
  return {};
}

// Median (or single) result of one benchmark at one size.
struct Result {
  double ns = 0;
  std::map<std::string, double> counters;  // the user counters that are not rates
  double paired_floor_ns = 0;   // the floor's time in the same iterations, when timed in pairs
  double items_per_second = 0;  // clients, records or numbers handled
};

std::string format_time(double ns) {
  char text[32];
  if (ns >= 1e9) {
    std::snprintf(text, sizeof text, "%.3f s", ns / 1e9);
  } else if (ns >= 1e6) {
    std::snprintf(text, sizeof text, "%.3f ms", ns / 1e6);
  } else if (ns >= 1e3) {
    std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1f ns", ns);
  }
  return text;
}

std::string format_count(double value) {
  char text[32];
  if (std::fabs(value) >= 1e6) {
    std::snprintf(text, sizeof text, "%.2fM", value / 1e6);
  } else if (std::fabs(value) >= 1e4) {
    std::snprintf(text, sizeof text, "%.1fk", value / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.0f", value);
  }
  return text;
}

// The console report, followed by a markdown table of op / floor ratios built from the medians
// of the repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a saved report stays plain text.
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (run.error_occurred || !(median || single)) {
        continue;
      }
      Result& r = results_[run.run_name.function_name][std::stoll(run.run_name.args)];
      r.ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      for (const auto& [name, counter] : run.counters) {
        if (name == "items_per_second") {
          r.items_per_second = counter.value;
        } else if (name == "paired_floor_ns") {
          r.paired_floor_ns = counter.value;
        } else if ((counter.flags & benchmark::Counter::kIsRate) == 0) {
          r.counters[name] = counter.value;
        }
      }
    }
  }

  // `charts_dir` is where the charts go; "" draws none.
  explicit RatioReporter(std::string charts_dir) : RatioReporter() {
    charts_dir_ = std::move(charts_dir);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    print_summary();
    print_details();
    draw_charts();
    std::fflush(stdout);
  }

  // Each chart whose operation has results in this run, over the sizes it ran at; a chart
  // whose operation did not run (a filtered run) is left as it was.
  void draw_charts() const {
    if (charts_dir_.empty()) {
      return;
    }
    for (const ChartOf& wanted : charts()) {
      const auto p = std::find_if(pairs().begin(), pairs().end(),
                                  [&](const Pair& pair) { return pair.op == wanted.op; });
      if (p == pairs().end()) {
        continue;
      }
      bench::Chart chart;
      chart.title = wanted.title;
      chart.op = p->op;
      chart.floor = p->floor;
      chart.bound = p->bound;
      chart.bound_from = static_cast<double>(p->bound_from);
      chart.style = wanted.style;
      for_each_size(*p, [&](std::int64_t n, const Result& r, const Result& f) {
        const auto other = r.counters.find(wanted.style.other_floor);
        chart.points.push_back(
            {static_cast<double>(n), r.ns, f.ns, other == r.counters.end() ? 0 : other->second});
      });
      if (chart.points.empty()) {
        continue;
      }
      const std::filesystem::path file = std::filesystem::path(charts_dir_) / wanted.file;
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << bench::svg_of(chart);
      out.close();
      std::printf("%s %s\n", out ? "chart written:" : "chart NOT written:", file.c_str());
    }
  }

  // One row per pair: the ratio at each of the three sizes (benchmarks run at other sizes show
  // theirs in the first column), the operation's time per item and the bound.
  void print_summary() const {
    static constexpr std::int64_t kColumns[] = {1'000, 100'000, 1'000'000};
    std::printf(
        "\n| operation | floor | ratio at 10^3 | at 10^5 | at 10^6 | "
        "op time per item at 10^3 / 10^5 / 10^6 | bound |\n");
    // A floor marked (paired) was timed call by call in alternation with the operation.
    std::printf("|---|---|--:|--:|--:|---|---|\n");
    for (const Pair& p : pairs()) {
      std::string cells[3];
      std::string per_item;
      std::string misses;
      std::string others;  // ratios at sizes without a column of their own
      bool any = false;
      bool bound_checked = false;
      for_each_size(p, [&](std::int64_t n, const Result& r, const Result& f) {
        const double ratio = r.ns / f.ns;
        const auto column = std::find(std::begin(kColumns), std::end(kColumns), n);
        if (column == std::end(kColumns)) {
          others += (others.empty() ? "" : ", ") + format_ratio(ratio) +
                    " (n = " + std::to_string(n) + ")";
        } else {
          cells[column - std::begin(kColumns)] = format_ratio(ratio);
        }
        per_item += (any ? " / " : "") + format_time(r.items_per_second > 0
                                                         ? 1e9 / r.items_per_second
                                                         : r.ns / static_cast<double>(n));
        any = true;
        if (p.bound > 0 && n >= p.bound_from) {
          bound_checked = true;
          if (ratio > p.bound) {
            misses +=
                (misses.empty() ? "" : ", ") + format_ratio(ratio) + " at n = " + std::to_string(n);
          }
        }
      });
      if (!any) {
        continue;
      }
      if (!others.empty()) {
        cells[0] += (cells[0].empty() ? "" : "; ") + others;
      }
      std::string bound = "-";
      if (bound_checked) {
        bound = "at most " + format_ratio(p.bound) + "x " +
                (p.bound_from == 0 ? "at every n" : "from n = " + std::to_string(p.bound_from)) +
                ": " + (misses.empty() ? "holds" : "**missed** (" + misses + ")");
      }
      const std::string floor = "`" + p.floor + "`" + (p.paired ? " (paired)" : "");
      std::printf("| `%s` | %s | %s | %s | %s | %s | %s |\n", p.op.c_str(), floor.c_str(),
                  cells[0].c_str(), cells[1].c_str(), cells[2].c_str(), per_item.c_str(),
                  bound.c_str());
    }
  }

  // One row per pair and size, with both times and the user counters.
  void print_details() const {
    std::printf(
        "\n| operation | floor | n | operation time | floor time | ratio | "
        "op counters | floor counters |\n");
    std::printf("|---|---|--:|--:|--:|--:|---|---|\n");
    for (const Pair& p : pairs()) {
      for_each_size(p, [&](std::int64_t n, const Result& r, const Result& f) {
        std::printf("| %s | %s | %lld | %s | %s | %s | %s | %s |\n", p.op.c_str(), p.floor.c_str(),
                    static_cast<long long>(n), format_time(r.ns).c_str(), format_time(f.ns).c_str(),
                    format_ratio(r.ns / f.ns).c_str(), counters(r).c_str(), counters(f).c_str());
      });
    }
  }

 private:
  // Calls visit(n, op, floor) for every size at which both benchmarks of `p` have a result.
  template <class Visit>
  void for_each_size(const Pair& p, Visit visit) const {
    const auto op = results_.find(p.op);
    const auto floor = results_.find(p.floor);
    if (op == results_.end() || floor == results_.end()) {
      return;
    }
    for (const auto& [n, r] : op->second) {
      const auto f = floor->second.find(n);
      if (f == floor->second.end() || f->second.ns <= 0) {
        continue;
      }
      if (r.paired_floor_ns > 0 && p.floor == paired_floor(p.op)) {
        // The floor timed call by call beside the operation gives the ratio.
        Result paired = f->second;
        paired.ns = r.paired_floor_ns;
        visit(n, r, paired);
      } else {
        visit(n, r, f->second);
      }
    }
  }

  static std::string format_ratio(double ratio) {
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", ratio);
    return text;
  }

  static std::string counters(const Result& r) {
    std::string text;
    for (const auto& [name, value] : r.counters) {
      text += (text.empty() ? "" : ", ") + name + "=" + format_count(value);
    }
    return text.empty() ? "-" : text;
  }

  std::map<std::string, std::map<std::int64_t, Result>> results_;
  std::string charts_dir_;
};

// A fresh directory for every file the benchmarks write, removed at the end. The library and
// the floors write into the same directory, so both meet the same file system.
class Workspace {
 public:
  Workspace() {
    std::string path = (std::filesystem::temp_directory_path() / "floor_bench.XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir_ = path;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    struct statfs fs {};
    if (::statfs(".", &fs) == 0) {
      char type[32];
      std::snprintf(type, sizeof type, "0x%lx", static_cast<unsigned long>(fs.f_type));
      benchmark::AddCustomContext("work_dir_fs_magic", type);
    }
  }
  ~Workspace() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

 private:
  std::filesystem::path dir_;
  std::filesystem::path old_;
};

}  // namespace

void bench::pair(const std::string& op, const std::string& floor, double bound,
                 std::int64_t bound_from, bool paired) {
  pairs().push_back({op, floor, bound, bound_from, paired});
}

void bench::chart(const std::string& op, const std::string& file, const std::string& title,
                  const ChartStyle& style) {
  charts().push_back({op, file, title, style});
}

void bench::at_end(std::function<void()> done) { ends().push_back(std::move(done)); }

int main(int argc, char** argv) {
  // Defaults come first so that the same flags on the command line override them. The medians
  // of five repetitions keep single slow fsyncs out of the ratios.
  std::vector<char*> args{argv[0]};
  // --charts=DIR sends the charts to DIR (an absolute path: the run works in a folder of its
  // own); --charts= draws none. The default is the source tree's docs folder.
  std::string charts_dir = BENCH_CHARTS_DIR;
  constexpr std::string_view kChartsFlag = "--charts=";
  static char repetitions[] = "--benchmark_repetitions=5";
  static char aggregates[] = "--benchmark_display_aggregates_only=true";
  args.push_back(repetitions);
  args.push_back(aggregates);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kChartsFlag)) {
      charts_dir = std::string(arg.substr(kChartsFlag.size()));
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
    return 1;
  }
  Workspace workspace;
  bench::register_registry_benchmarks();
  bench::register_seqlab_benchmarks();
  bench::register_store_benchmarks();
  bench::register_desk_benchmarks();
  bench::register_desks_benchmarks();
  bench::register_web_benchmarks();
  bench::register_copy_benchmarks();
  RatioReporter reporter(charts_dir);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // What the benchmarks keep for the whole run goes before the run's folder does.
  for (auto end = ends().rbegin(); end != ends().rend(); ++end) {
    (*end)();
  }
  benchmark::Shutdown();
  return 0;
}
