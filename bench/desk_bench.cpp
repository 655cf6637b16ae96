// club's views and search beside their floors: a search over 10^5 clients, and the client table
// of 10^5 clients written through a FILE*.
#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "club/View.h"
#include "desk/Search.h"
#include "desk/SearchIndex.h"
#include "gymbrel/Gymbrel.h"
#include "support.h"

namespace bench {
namespace {

using ClientMap = std::map<int, Sportsman>;
using benchmark::State;

constexpr int kClients = 100'000;

// Surnames as a club meets them: common ones, and about one in five with accents or in another
// script; one in ten double-barrelled.
const char* const kAsciiSurnames[] = {
    "Smith",  "Johnson", "Brown",  "Taylor",  "Wilson",   "Kowalski", "Novak",  "Petrov",
    "Garcia", "Rossi",   "Muller", "Schmidt", "Fischer",  "OBrien",   "Murphy", "Kim",
    "Lee",    "Chen",    "Wang",   "Tanaka",  "Andersen", "Jensen",   "Silva",  "Santos",
    "Martin", "Bernard", "Dubois", "Moreau",  "Lambert",  "Hansen",   "Olsen",  "Larsen"};
const char* const kAccentedSurnames[] = {
    "M\u00fcller",      "\u0141ukasiewicz",  "\u017b\u00f3\u0142kiewski",
    "Nguy\u1ec5n",      "Garc\u00eda",       "S\u00f8ndergaard",
    "Dvo\u0159\u00e1k", "Jos\u00e9",         "Bj\u00f6rk",
    "\u00c5str\u00f6m", "\u015awi\u0105tek", "\u5c71\u7530",
    "Fran\u00e7ois",    "Gonz\u00e1lez",     "\u0160koda",
    "\u00d6zt\u00fcrk"};
const char* const kSports[] = {"swimming", "boxing",   "yoga",
                               "tennis",   "climbing", "cross-country-skiing"};
const char* const kCoaches[] = {"Lee", "Kim", "Novak", "Petrov", "Garcia", "Lambert"};

// Clients 1..n; with `accented`, about one surname in five from the accented list.
ClientMap make_clients(int n, bool accented) {
  std::mt19937 rng(2026);
  std::uniform_int_distribution<int> pick(0, 1'000'000);
  ClientMap clients;
  const auto surname = [&] {
    if (accented && pick(rng) % 5 == 0) {
      return std::string(kAccentedSurnames[pick(rng) % std::size(kAccentedSurnames)]);
    }
    return std::string(kAsciiSurnames[pick(rng) % std::size(kAsciiSurnames)]);
  };
  for (int id = 1; id <= n; ++id) {
    std::string name = surname();
    if (pick(rng) % 10 == 0) {
      name.push_back('-');
      name += surname();
    }
    std::tm start{};
    start.tm_year = 2010 + pick(rng) % 17;
    start.tm_mon = 1 + pick(rng) % 12;
    start.tm_mday = 1 + pick(rng) % 28;
    clients.emplace_hint(clients.end(), id,
                         Sportsman(name, pick(rng) % 12, kSports[pick(rng) % std::size(kSports)],
                                   kCoaches[pick(rng) % std::size(kCoaches)], 10 + pick(rng) % 4990,
                                   &start, 0, static_cast<float>(100 + pick(rng) % 1900) / 100.0F));
  }
  return clients;
}

const ClientMap& clients(bool accented) {
  static const ClientMap plain = make_clients(kClients, false);
  static const ClientMap mixed = make_clients(kClients, true);
  return accented ? mixed : plain;
}

// The floor of a search: the same texts folded beforehand (as the desk folds them when they are
// loaded), and a bare loop over them looking for the folded query with `find`.
class BareFolded {
 public:
  explicit BareFolded(const ClientMap& clients) {
    for (const auto& [id, record] : clients) {
      ids_.push_back(id);
      texts_.push_back(
          {club::fold(record.client), club::fold(record.coach), club::fold(record.sport)});
    }
  }

  std::vector<int> find(std::string_view folded_query) const {
    std::vector<int> found;
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      for (const std::string& text : texts_[i]) {
        if (std::string_view(text).find(folded_query) != std::string_view::npos) {
          found.push_back(ids_[i]);
          break;
        }
      }
    }
    return found;
  }

 private:
  std::vector<int> ids_;
  std::vector<std::array<std::string, 3>> texts_;
};

const BareFolded& bare_folded() {
  static const BareFolded folded(clients(true));
  return folded;
}

const club::SearchIndex& search_index() {
  static const club::SearchIndex index(clients(true));
  return index;
}

// club's search over 10^5 clients of which one in five has an accented surname, for `query`
// (written with an accent and in capitals, or a single letter that most texts hold): the
// desk's index of the folded texts, timed beside the bare loop over the same folded texts.
void search_row(State& state, const char* query, const char* folded_query) {
  const club::SearchIndex& index = search_index();
  const BareFolded& bare = bare_folded();
  std::size_t found = 0;
  std::size_t floor_found = 0;
  const auto op = [&] { found = index.find(club::Search(query)).size(); };
  const auto floor = [&] { floor_found = bare.find(folded_query).size(); };
  time_paired(
      state, [] {}, op, [] {}, floor);
  if (found != floor_found || found == 0) {
    state.SkipWithError("the search and its floor found different clients");
  }
  state.counters["found"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations() * kClients);
}

void bm_search(State& state) { search_row(state, "M\u00dcLL", "mull"); }
void bm_search_short(State& state) { search_row(state, "E", "e"); }

void bm_search_floor(State& state) {
  const BareFolded& bare = bare_folded();
  for (auto _ : state) {
    state.SetIterationTime(seconds_of([&] { benchmark::DoNotOptimize(bare.find("mull")); }));
  }
  state.SetItemsProcessed(state.iterations() * kClients);
}

// A FILE* that discards what it is given, as a pipe to a fast reader would.
FILE* sink() {
  static FILE* const file = std::fopen("/dev/null", "w");
  return file;
}

// The floor of the table: the same rows formatted by snprintf at the table's column widths
// (texts cut by the precision, without a mark) and written line by line.
void snprintf_rows(const ClientMap& all, const std::size_t (&w)[8], FILE* out) {
  const auto i = [](std::size_t width) { return static_cast<int>(width); };
  char line[1024];
  int n = std::snprintf(line, sizeof line, "%*s  %-*s  %*s  %-*s  %-*s  %*s  %-*s  %*s\n", i(w[0]),
                        "Id", i(w[1]), "Surname", i(w[2]), "Sport code", i(w[3]), "Sport", i(w[4]),
                        "Coach", i(w[5]), "Duration", i(w[6]), "Start date", i(w[7]), "Price");
  std::fwrite(line, 1, static_cast<std::size_t>(n), out);
  for (const auto& [id, r] : all) {
    char price[32];
    *std::to_chars(price, price + sizeof price - 1, r.price).ptr = '\0';
    n = std::snprintf(line, sizeof line,
                      "%*d  %-*.*s  %*d  %-*.*s  %-*.*s  %*d  %04d-%02d-%02d  %*s\n", i(w[0]), id,
                      i(w[1]), i(w[1]), r.client.c_str(), i(w[2]), r.sport_code, i(w[3]), i(w[3]),
                      r.sport.c_str(), i(w[4]), i(w[4]), r.coach.c_str(), i(w[5]), r.duration,
                      r.start.tm_year, r.start.tm_mon, r.start.tm_mday, i(w[7]), price);
    std::fwrite(line, 1, static_cast<std::size_t>(n), out);
  }
}

// club's list of 10^5 clients on an 80-column screen: the table measured and laid out, every
// line built into one text (as the pager is given it) and written through a FILE*. Timed beside
// the snprintf loop over the same rows.
void table(State& state, bool accented) {
  const ClientMap& all = clients(accented);
  const club::Screen screen{80, 24, true};
  std::size_t widths[8];
  {
    const club::ClientTable sample(all, screen);
    for (std::size_t c = 0; c < 8; ++c) {
      widths[c] = sample.width(c);
    }
  }
  FILE* out = sink();
  bool ok = out != nullptr;
  const auto op = [&] {
    const club::ClientTable table(all, screen);
    const std::string text = table.all();
    ok = std::fwrite(text.data(), 1, text.size(), out) == text.size() && ok;
    std::fflush(out);
  };
  const auto floor = [&] {
    snprintf_rows(all, widths, out);
    std::fflush(out);
  };
  time_paired(
      state, [] {}, op, [] {}, floor);
  if (!ok) {
    state.SkipWithError("the table could not be written");
  }
  state.SetItemsProcessed(state.iterations() * kClients);
}

void table_floor(State& state, bool accented) {
  const ClientMap& all = clients(accented);
  const club::ClientTable sample(all, club::Screen{80, 24, true});
  std::size_t widths[8];
  for (std::size_t c = 0; c < 8; ++c) {
    widths[c] = sample.width(c);
  }
  for (auto _ : state) {
    state.SetIterationTime(seconds_of([&] {
      snprintf_rows(all, widths, sink());
      std::fflush(sink());
    }));
  }
  state.SetItemsProcessed(state.iterations() * kClients);
}

void bm_table(State& state) { table(state, false); }
void bm_table_floor(State& state) { table_floor(state, false); }
void bm_table_mixed(State& state) { table(state, true); }
void bm_table_mixed_floor(State& state) { table_floor(state, true); }

}  // namespace

void register_desk_benchmarks() {
  pair("desk.search", "desk.search.floor", 1.5, 0, true);
  pair("desk.search.one_letter", "desk.search.floor", 1.5, 0, true);
  pair("desk.table", "desk.table.floor", 2.0, 0, true);
  pair("desk.table_mixed", "desk.table_mixed.floor", 0, 0, true);
  const auto add = [](const char* name, void (*run)(State&)) {
    benchmark::RegisterBenchmark(name, run)
        ->Arg(kClients)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(20);
  };
  add("desk.search", bm_search);
  add("desk.search.one_letter", bm_search_short);
  add("desk.search.floor", bm_search_floor);
  add("desk.table", bm_table);
  add("desk.table.floor", bm_table_floor);
  add("desk.table_mixed", bm_table_mixed);
  add("desk.table_mixed.floor", bm_table_mixed_floor);
}

}  // namespace bench
