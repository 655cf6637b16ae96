#ifndef TESTS_CLUB_SPAWN_H
#define TESTS_CLUB_SPAWN_H

// Runs a built program as a child process for end-to-end tests: standard input from a string,
// standard output and error captured, killed when it outlives a timeout.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace spawn {

struct Result {
  int status = -1;         // exit status; 128 + signal when killed by a signal
  bool timed_out = false;  // killed after the timeout
  std::string out;
  std::string err;
};

// Runs `binary` with `args` in the directory `dir`, feeding it `input` on standard input.
Result run(const std::string& binary, const std::vector<std::string>& args,
           const std::filesystem::path& dir, std::string_view input,
           std::chrono::seconds timeout = std::chrono::seconds(60));

// A fresh directory under the system's temporary directory, removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The regular files directly in the directory, by name, with their sizes.
  std::map<std::string, std::uintmax_t> files() const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace spawn

#endif  // TESTS_CLUB_SPAWN_H
