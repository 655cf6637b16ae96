// The web desk at 10^5 clients: club-web started as its own process on a registry made for the
// run, loaded by wrk on the loopback. The list page and the searches are measured in
// alternation with the same server answering a body of the same size that no desk work makes
// (its floor route, enabled for the run), for requests per second and the 99th percentile of
// the latency. The memory rows read the server's resident size idle and under 100 and 1,000
// connections, beside what the console desk club holds once it has loaded the same registry.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desk/sqlite/SqliteStore.h"
#include "gymbrel/Gymbrel.h"
#include "support.h"

extern char** environ;

namespace bench {
namespace {

using benchmark::State;

constexpr int kClients = 100'000;
// wrk's load for the latency rows: as many connections as the server serves pages at once (its
// threads less those kept for event streams), each sending its next request as soon as the last
// is answered; and 1,000, most of them waiting their turn for a thread.
constexpr int kWrkThreads = 4;
constexpr int kWrkConnections = 48;
constexpr int kManyConnections = 1000;
constexpr const char* kWrkSeconds = "4s";
// Rounds of op and floor, alternating which goes first; the medians are reported.
constexpr int kRounds = 3;

// Clients 1..n: surnames of 4 to 12 letters, one in eight with a letter beyond ASCII, a few
// sports and coaches (some accented), as a club's registry has them.
std::map<int, Sportsman> make_clients(int n) {
  static const char* const kSports[] = {"swimming", "boxing", "yoga", "tennis", "climbing", "judo"};
  static const char* const kCoaches[] = {"Lee", "Kim", "Novák", "Petrov", "García", "Müller"};
  return random_clients(n, {.seed = 2031,
                            .sports = kSports,
                            .coaches = kCoaches,
                            .capitalised = true,
                            .accented = true});
}

// The registry of the run at `n` clients, made once: its data file and its store beside it.
const std::string& registry_file(int n = kClients) {
  static std::map<int, std::string> made;
  auto found = made.find(n);
  if (found == made.end()) {
    const std::string name =
        n == kClients ? "web_bench.dat" : "web_bench_" + std::to_string(n) + ".dat";
    std::filesystem::remove(name);
    std::filesystem::remove(name + ".db");
    const auto clients = make_clients(n);
    Gymbrel registry(clients, name, n + 1);
    club::SqliteStore::create(name + ".db", {clients, {name, 0, n + 1}, 0});
    found = made.emplace(n, name).first;
  }
  return found->second;
}

// The resident size of process `pid` in bytes (or another field of its status, such as its
// peak, VmHWM), from /proc; 0 when it cannot be read.
double rss_of(pid_t pid, const std::string& field = "VmRSS:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) {
      return std::stod(line.substr(field.size())) * 1024;
    }
  }
  return 0;
}

// A program of the run, its stdin and stdout as pipes.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot make pipes");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment(env);
    for (char** e = environ; *e != nullptr; ++e) {
      environment.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (const std::string& e : environment) {
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + args[0]);
    }
  }
  ~Process() {
    if (in_ >= 0) {
      ::close(in_);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Reads stdout until it holds `text`; what was read, or throws at the end of the output.
  std::string read_until(const std::string& text) {
    while (said_.find(text) == std::string::npos) {
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) {
        throw std::runtime_error("the program ended before saying '" + text + "'");
      }
      said_.append(buffer, static_cast<std::size_t>(n));
    }
    return said_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string said_;
};

// One GET on a connection of its own: the whole response.
std::string http_get(int port, const std::string& target, const std::string& cookie = "") {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(sock);
    throw std::runtime_error("cannot connect to club-web");
  }
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  if (!cookie.empty()) {
    request += "Cookie: " + cookie + "\r\n";
  }
  request += "\r\n";
  write_all(sock, request.data(), request.size());
  std::string response;
  char buffer[16384];
  for (ssize_t n; (n = ::read(sock, buffer, sizeof buffer)) > 0;) {
    response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(sock);
  return response;
}

std::size_t body_size(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? 0 : response.size() - end - 4;
}

// club-web on the run's registry, with its floor route, and the session cookie of a page
// opened on it (a desk's page sends it with every request).
class WebDesk {
 public:
  explicit WebDesk(const std::string& file)
      : process_({CLUB_WEB_PROGRAM, "--listen=127.0.0.1:0", file}, {"CLUB_WEB_BENCH_FLOOR=1"}) {
    const std::string said = process_.read_until("/\n");
    const std::size_t colon = said.rfind(':');
    port_ = std::stoi(said.substr(colon + 1));
    const std::string first = http_get(port_, "/");
    const std::size_t at = first.find("Set-Cookie: ");
    if (at == std::string::npos) {
      throw std::runtime_error("club-web gave no session cookie");
    }
    cookie_ = first.substr(at + 12, first.find_first_of(";\r", at) - at - 12);
    rss_at_start_ = rss_of(pid());
  }

  pid_t pid() const { return process_.pid(); }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  const std::string& cookie() const { return cookie_; }
  // The resident size once loaded and its first page served.
  double rss_at_start() const { return rss_at_start_; }
  // The size of the body that `target` answers.
  std::size_t size_of(const std::string& target) const {
    return body_size(http_get(port_, target, cookie_));
  }
  // The whole response to `target`.
  std::string get(const std::string& target) const { return http_get(port_, target, cookie_); }

 private:
  Process process_;
  int port_ = 0;
  std::string cookie_;
  double rss_at_start_ = 0;
};

// club-web on the registry of `n` clients, started once.
WebDesk& web_desk(int n = kClients) {
  static std::map<int, std::unique_ptr<WebDesk>> started;
  std::unique_ptr<WebDesk>& desk = started[n];
  if (!desk) {
    desk = std::make_unique<WebDesk>(registry_file(n));
  }
  return *desk;
}

// What one wrk run measured.
struct Load {
  double rps = 0;
  double p99_seconds = 0;
  double failures = 0;  // socket errors and statuses other than 2xx/3xx
};

// Seconds of a wrk latency such as "1.25ms".
double seconds_of_latency(const std::string& text) {
  const double value = std::stod(text);
  if (text.find("us") != std::string::npos) {
    return value / 1e6;
  }
  if (text.find("ms") != std::string::npos) {
    return value / 1e3;
  }
  if (text.find('m') != std::string::npos) {
    return value * 60;
  }
  return value;
}

// A wrk script that asks for the list with a new search of three letters every time.
const std::string& new_searches_script() {
  static const std::string name = [] {
    const std::string file = "web_bench_searches.lua";
    std::ofstream(file) << "math.randomseed(2031)\n"
                           "local letters = \"abcdefghijklmnopqrstuvwxyz\"\n"
                           "request = function()\n"
                           "  local q = \"\"\n"
                           "  for i = 1, 3 do\n"
                           "    local k = math.random(1, 26)\n"
                           "    q = q .. letters:sub(k, k)\n"
                           "  end\n"
                           "  return wrk.format(\"GET\", \"/list?q=\" .. q)\n"
                           "end\n";
    return file;
  }();
  return name;
}

// Runs wrk against `url` (with `script`, its requests) with the cookie of `desk`, or with none
// (each request a new visitor's).
Load run_wrk(const std::string& url, int connections, const char* duration = kWrkSeconds,
             const std::string& script = "", const WebDesk& desk = web_desk(),
             bool with_cookie = true) {
  const std::string cookie = with_cookie ? " -H 'Cookie: " + desk.cookie() + "'" : "";
  const std::string command = "wrk --latency --timeout 10s -t" +
                              std::to_string(std::min(kWrkThreads, connections)) + " -c" +
                              std::to_string(connections) + " -d" + duration + cookie + " " +
                              (script.empty() ? "" : "-s '" + script + "' ") + "'" + url + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) {
    throw std::runtime_error("cannot run wrk");
  }
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
    output.append(buffer, n);
  }
  Load load;
  std::istringstream lines(output);
  bool seen_p99 = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "Requests/sec:") {
      words >> load.rps;
    } else if (first == "99%") {
      std::string value;
      words >> value;
      load.p99_seconds = seconds_of_latency(value);
      seen_p99 = true;
    } else if (first == "Socket") {
      // "Socket errors: connect 0, read 0, write 0, timeout 0"
      for (std::string word; words >> word;) {
        if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) {
          load.failures += std::stod(word);
        }
      }
    } else if (first == "Non-2xx") {
      std::string word;
      while (words >> word) {
      }
      load.failures += std::stod(word);
    }
  }
  if (!seen_p99 || load.rps <= 0) {
    throw std::runtime_error("wrk said: " + output);
  }
  return load;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The desk's answer to `target` beside the floor route answering as many bytes, in rounds that
// alternate which goes first. The time of the benchmark is the op's p99, the paired floor's the
// floor's p99, so that the ratio table gives the ratio of the percentiles.
// A page's requests as wrk makes them.
struct Page {
  std::string target;       // what wrk asks for, unless the script makes the requests
  std::string script = "";  // a wrk script, or ""
  int connections = kWrkConnections;
  int rounds = kRounds;
};

// What each side of a pairing measured, a round each.
struct Samples {
  std::vector<double> rps, p99, base_rps, base_p99, failures;
};

// `rounds` runs of `op` and `base` in turns, alternating which goes first, so that neither always
// meets the server warmed (or tired) by the other; the iteration's time is op's median p99.
template <typename Op, typename Base>
void run_paired(State& state, Samples& samples, int rounds, Op op_load, Base base_load) {
  for (int round = 0; round < rounds; ++round) {
    Load op;
    Load base;
    if (round % 2 == 0) {
      op = op_load();
      base = base_load();
    } else {
      base = base_load();
      op = op_load();
    }
    samples.rps.push_back(op.rps);
    samples.p99.push_back(op.p99_seconds);
    samples.base_rps.push_back(base.rps);
    samples.base_p99.push_back(base.p99_seconds);
    samples.failures.push_back(op.failures + base.failures);
  }
  state.SetIterationTime(median(samples.p99));
}

double most(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end());
}

void bm_page(State& state, const Page& page) {
  try {
    WebDesk& desk = web_desk();
    const std::size_t size = desk.size_of(page.target);
    const std::string floor = "/bench-floor/" + std::to_string(size);
    Samples samples;
    for (auto _ : state) {
      run_paired(
          state, samples, page.rounds,
          [&] {
            return run_wrk(desk.url(page.target), page.connections, kWrkSeconds, page.script);
          },
          [&] { return run_wrk(desk.url(floor), page.connections); });
    }
    state.counters["bytes"] = static_cast<double>(size);
    state.counters["rps"] = median(samples.rps);
    state.counters["p99_us"] = median(samples.p99) * 1e6;
    state.counters["floor_rps"] = median(samples.base_rps);
    state.counters["floor_p99_us"] = median(samples.base_p99) * 1e6;
    state.counters["p99_pct_of_floor"] = 100 * median(samples.p99) / median(samples.base_p99);
    state.counters["failures"] = most(samples.failures);
    report_paired_floor(state, median(samples.base_p99));
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// The list page asked by visitors without a cookie, each request a new visitor's (an id and its
// signed token made for it, nothing kept), beside the same page asked with the desk's cookie,
// in rounds that alternate which goes first: a flood of visitors costs about what the desk's
// own requests cost, and breaks nothing pending. The paired floor is the page with the cookie.
void bm_visitors(State& state) {
  try {
    WebDesk& desk = web_desk();
    Samples samples;
    for (auto _ : state) {
      run_paired(
          state, samples, kRounds,
          [&] { return run_wrk(desk.url("/"), kWrkConnections, kWrkSeconds, "", desk, false); },
          [&] { return run_wrk(desk.url("/"), kWrkConnections); });
    }
    state.counters["rps"] = median(samples.rps);
    state.counters["visitors_per_round"] = median(samples.rps) * 4;  // kWrkSeconds
    state.counters["p99_us"] = median(samples.p99) * 1e6;
    state.counters["cookie_rps"] = median(samples.base_rps);
    state.counters["cookie_p99_us"] = median(samples.base_p99) * 1e6;
    state.counters["failures"] = most(samples.failures);
    report_paired_floor(state, median(samples.base_p99));
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// The floor of the latency rows, as its own row: the floor route answering a page's size.
void bm_floor(State& state) {
  try {
    WebDesk& desk = web_desk();
    const std::string floor = "/bench-floor/" + std::to_string(desk.size_of("/"));
    for (auto _ : state) {
      const Load load = run_wrk(desk.url(floor), kWrkConnections);
      state.SetIterationTime(load.p99_seconds);
      state.counters["rps"] = load.rps;
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// The most that club-web holds while wrk keeps `connections` open on the list page (0: idle,
// after the other rows, beside what it held once started). Its floor is club on the same
// registry, loaded and at its menu.
void bm_web_rss(State& state, int connections) {
  try {
    WebDesk& desk = web_desk();
    for (auto _ : state) {
      double most = rss_of(desk.pid());
      Load load;
      if (connections > 0) {
        std::atomic<bool> done{false};
        std::thread sampler([&] {
          while (!done.load()) {
            most = std::max(most, rss_of(desk.pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        });
        load = run_wrk(desk.url("/"), connections, "5s");
        done.store(true);
        sampler.join();
      }
      most = std::max(most, rss_of(desk.pid()));
      state.SetIterationTime(most / 1e9);  // the "time" column is the size: 1 ns per byte
      state.counters["rss_MiB"] = most / (1024 * 1024);
      if (connections == 0) {
        state.counters["rss_at_start_MiB"] = desk.rss_at_start() / (1024 * 1024);
      } else {
        state.counters["rps"] = load.rps;
        state.counters["failures"] = load.failures;
      }
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void bm_club_rss(State& state) {
  try {
    const std::string& file = registry_file();
    for (auto _ : state) {
      Process club({CLUB_PROGRAM, file});
      club.read_until("Choose an action");
      const double rss = rss_of(club.pid());
      state.SetIterationTime(rss / 1e9);
      state.counters["rss_MiB"] = rss / (1024 * 1024);
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// The sizes of the scale rows: a new search at 10^6 clients beside the same at 10^4, and the
// memory of club-web at 10^6 after many different searches beside the console desk's.
constexpr int kSmallRegistry = 10'000;
constexpr int kLargeRegistry = 1'000'000;
constexpr int kDifferentSearches = 10'000;
// The sizes that the scale rows chart.
const std::vector<std::int64_t> kScaleSizes = {1'000, kSmallRegistry, kClients, kLargeRegistry};

// New searches (three letters drawn for every request) on club-web at `n` clients, beside the
// floor route answering as much. With `against_small`, the paired floor is the same searches
// on club-web at kSmallRegistry clients instead, in rounds that alternate which goes first.
void bm_scale_search(State& state, bool against_small) {
  try {
    const int n = static_cast<int>(state.range(0));
    WebDesk& desk = web_desk(n);
    WebDesk& other = web_desk(kSmallRegistry);
    const std::string target = "/list?q=abc";
    const std::string floor = "/bench-floor/" + std::to_string(desk.size_of(target));
    Samples samples;
    for (auto _ : state) {
      run_paired(
          state, samples, kRounds,
          [&] {
            return run_wrk(desk.url(target), kWrkConnections, kWrkSeconds, new_searches_script(),
                           desk);
          },
          [&] {
            return against_small ? run_wrk(other.url(target), kWrkConnections, kWrkSeconds,
                                           new_searches_script(), other)
                                 : run_wrk(desk.url(floor), kWrkConnections, kWrkSeconds, "", desk);
          });
    }
    const double p99 = median(samples.p99);
    const double base_p99 = median(samples.base_p99);
    state.counters["rps"] = median(samples.rps);
    state.counters["p99_us"] = p99 * 1e6;
    state.counters[against_small ? "p99_at_10000_us" : "floor_p99_us"] = base_p99 * 1e6;
    state.counters["p99_within_20ms"] = p99 <= 0.020 ? 1 : 0;
    state.counters["failures"] = most(samples.failures);
    report_paired_floor(state, base_p99);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// The list query of different search number `i`: three letters of its own, and one of the
// list's columns and orders, so that every column's order is made and kept as well.
std::string different_search(int i) {
  static const char* const kSorts[] = {"id",    "surname",  "sport_code", "sport",
                                       "coach", "duration", "start",      "price"};
  std::string q;
  for (int k = i, letters = 0; letters < 3; ++letters, k /= 26) {
    q.push_back(static_cast<char>('a' + k % 26));
  }
  return "/list?q=" + q + "&sort=" + kSorts[i % std::size(kSorts)] +
         (i % 2 == 0 ? "&order=asc" : "&order=desc");
}

// What club-web at n clients holds after kDifferentSearches different searches, made by 8
// clients at once; its floor is club on the same registry at its menu.
void bm_scale_rss(State& state) {
  try {
    WebDesk& desk = web_desk(static_cast<int>(state.range(0)));
    for (auto _ : state) {
      std::atomic<int> next{0};
      std::atomic<int> failed{0};
      std::vector<std::thread> clients;
      for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&] {
          for (int i; (i = next.fetch_add(1)) < kDifferentSearches;) {
            if (desk.get(different_search(i)).rfind("HTTP/1.1 200", 0) != 0) {
              failed.fetch_add(1);
            }
          }
        });
      }
      for (std::thread& client : clients) {
        client.join();
      }
      const double rss = rss_of(desk.pid());
      state.SetIterationTime(rss / 1e9);  // the "time" column is the size: 1 ns per byte
      state.counters["rss_MiB"] = rss / (1024 * 1024);
      state.counters["peak_MiB"] = rss_of(desk.pid(), "VmHWM:") / (1024 * 1024);
      state.counters["rss_at_start_MiB"] = desk.rss_at_start() / (1024 * 1024);
      state.counters["failures"] = failed.load();
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void bm_scale_club_rss(State& state) {
  try {
    const std::string& file = registry_file(static_cast<int>(state.range(0)));
    for (auto _ : state) {
      Process club({CLUB_PROGRAM, file});
      club.read_until("Choose an action");
      const double rss = rss_of(club.pid());
      state.SetIterationTime(rss / 1e9);
      state.counters["rss_MiB"] = rss / (1024 * 1024);
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

}  // namespace

void register_web_benchmarks() {
  pair("web.list_page", "web.floor", 2, 0, true);
  pair("web.visitors.no_cookie", "web.list_page", 1.5, 0, true);
  pair("web.search.some", "web.floor", 2, 0, true);
  pair("web.search.none", "web.floor", 2, 0, true);
  pair("web.search.new_each_time", "web.floor", 0, 0, true);
  pair("web.list_page.1000_connections", "web.floor", 2, 0, true);
  pair("web.search.some.1000_connections", "web.floor", 2, 0, true);
  for (const char* row : {"web.rss.idle", "web.rss.100_connections", "web.rss.1000_connections"}) {
    pair(row, "web.rss.club", 2);
  }

  auto latency = [](const char* name, auto run) {
    benchmark::RegisterBenchmark(name, run)
        ->Arg(kClients)
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(1);
  };
  latency("web.floor", bm_floor);
  // The page as a browser first asks for it: the list's first page of 50 rows by id.
  latency("web.list_page", [](State& state) { bm_page(state, {"/"}); });
  // The same page from visitors without a cookie, beside it with the cookie.
  latency("web.visitors.no_cookie", bm_visitors);
  // The fragment that the page fetches as one types: a part of a surname that some have, and
  // one that no text has (every name looked at).
  latency("web.search.some", [](State& state) { bm_page(state, {"/list?q=ka"}); });
  latency("web.search.none", [](State& state) { bm_page(state, {"/list?q=xqzjw"}); });
  // Searches that were not asked for before (three letters drawn for every request), so that
  // each looks through every client's texts; the floor answers as much as one of them.
  latency("web.search.new_each_time", [](State& state) {
    bm_page(state, {"/list?q=abc", new_searches_script()});
  });
  latency("web.list_page.1000_connections", [](State& state) {
    bm_page(state, {"/", "", kManyConnections, 1});
  });
  latency("web.search.some.1000_connections", [](State& state) {
    bm_page(state, {"/list?q=ka", "", kManyConnections, 1});
  });

  benchmark::RegisterBenchmark("web.rss.club", bm_club_rss)
      ->Arg(kClients)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(1);
  for (const auto& [name, connections] : {std::pair<const char*, int>{"web.rss.idle", 0},
                                          {"web.rss.100_connections", 100},
                                          {"web.rss.1000_connections", 1000}}) {
    const int open = connections;
    benchmark::RegisterBenchmark(name, [open](State& state) { bm_web_rss(state, open); })
        ->Arg(kClients)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(1);
  }

  // The scale rows: club-web at 10^3 to 10^6 clients, each size a desk of its own but 10^5, the
  // desk of the rows above, which run first. The growth is at 10^6 against 10^4.
  pair("web.scale.new_search", "web.scale.floor", 0, 0, true);
  pair("web.scale.new_search.growth", "web.scale.new_search", 2, 0, true);
  // The bound holds at 10^6; a small registry's club-web holds mostly the server itself.
  pair("web.scale.rss.after_searches", "web.scale.rss.club", 1.5, kLargeRegistry);
  ChartStyle p99;
  p99.measure = "99th percentile of the latency";
  p99.limit = 20e6;
  chart("web.scale.new_search", "search-p99.svg",
        "A new search in club-web at 48 connections beside its floor route", p99);
  ChartStyle resident;
  resident.quantity = Quantity::kBytes;
  resident.measure = "resident size";
  chart("web.scale.rss.after_searches", "memory-after-searches.svg",
        "club-web after 10,000 different searches beside the console desk", resident);
  auto scale = [](const char* name, auto run, std::vector<std::int64_t> sizes,
                  benchmark::TimeUnit unit) {
    auto* b = benchmark::RegisterBenchmark(name, run);
    for (const std::int64_t n : sizes) {
      b->Arg(n);
    }
    b->Unit(unit)->UseManualTime()->Iterations(1)->Repetitions(1);
  };
  scale(
      "web.scale.floor",
      [](State& state) {
        try {
          WebDesk& desk = web_desk(static_cast<int>(state.range(0)));
          const std::string floor = "/bench-floor/" + std::to_string(desk.size_of("/list?q=abc"));
          for (auto _ : state) {
            state.SetIterationTime(
                run_wrk(desk.url(floor), kWrkConnections, kWrkSeconds, "", desk).p99_seconds);
          }
        } catch (const std::exception& error) {
          state.SkipWithError(error.what());
        }
      },
      kScaleSizes, benchmark::kMicrosecond);
  scale(
      "web.scale.new_search", [](State& state) { bm_scale_search(state, false); }, kScaleSizes,
      benchmark::kMicrosecond);
  // The time at 10^6 clients beside the same searches at 10^4 clients as its paired floor.
  scale(
      "web.scale.new_search.growth", [](State& state) { bm_scale_search(state, true); },
      {kLargeRegistry}, benchmark::kMicrosecond);
  scale("web.scale.rss.after_searches", bm_scale_rss, kScaleSizes, benchmark::kMillisecond);
  scale("web.scale.rss.club", bm_scale_club_rss, kScaleSizes, benchmark::kMillisecond);
}

}  // namespace bench
