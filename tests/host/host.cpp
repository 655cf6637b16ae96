// A host program of the installed library: builds a client map, runs a registry by name and
// checks what it wrote. Returns non-zero on the first mismatch.

#include <gymbrel/Gymbrel.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

// Uses the installed library as an outside program would: it fills a registry in a folder of its
// own, appends, searches and reports, and checks sizes and counts along the way. A failed check
// prints its text and adds to this counter, and the run goes on; main turns a count above zero
// into exit status 1.
int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "host: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("gymbrel-host-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);

  std::tm start{};
  // Year and month are stored as plain numbers, 2021 and 3, as the search for 7.3.2021 below
  // expects, not in the usual offsets of std::tm.
  start.tm_year = 2021;
  start.tm_mon = 3;
  start.tm_mday = 7;
  const std::map<int, Sportsman> clients = {
      {1, Sportsman("Brown", 2, "swimming", "Lee", 45, &start, 0, 2.5F)},
      {2, Sportsman("Green", 3, "rowing", "Lee", 10, nullptr, 0, 1.0F)}};

  Gymbrel registry("host1");
  for (const auto& [id, client] : clients) {
    registry.replace(client, id);
  }
  // Each replace rewrites under the next name: host2 with one image, then host3 with both.
  check(fs::file_size("host3") == 2 * record_image::kSize, "host3 holds two images");
  registry.add_created(clients.at(1));
  check(fs::file_size("host3") == 3 * record_image::kSize, "append grows host3");

  check(registry.find_by_coach_surname("Lee").size() == 2, "both clients coached by Lee");
  check(registry.find_by_date(2021, 3, 7).size() == 1, "one client started on 7.3.2021");
  check(fs::file_size("started_on_7.3.2021.bin") == record_image::kSize, "date result file");
  registry.to_txt();
  std::ifstream report("host3_total.txt");
  int lines = 0;
  for (std::string line; std::getline(report, line);) {
    ++lines;
  }
  check(lines == 5, "report of title, empty line, heading and two rows");

  fs::current_path(dir.parent_path());
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
