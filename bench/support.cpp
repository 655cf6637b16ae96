/*
 * Writes files through raw POSIX calls and generates the random clients. The file functions report
 * failure by return value and throw nothing of their own. random_clients() seeds one generator and
 * lends it to random_client(), so surnames and the other fields come from a single sequence:
 * adding or removing a draw changes the clients that follow.
 */
#include "support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool bench::write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    // After a short write the loop goes on with the rest: if 6 of 10 bytes went out, p moves by 6
    // and 4 remain.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool bench::replace_durably(const std::string& target, const std::function<bool(int fd)>& content,
                            bool sync_dir) {
  const std::string temp = target + ".floor";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool ok = fd >= 0 && content(fd) && ::fsync(fd) == 0;
  // ok comes last so that the descriptor is closed even when content or fsync failed.
  ok = fd >= 0 && ::close(fd) == 0 && ok;
  // Renaming only after the fsync keeps target's old contents in place if any earlier step fails.
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (ok && sync_dir) {
    const std::size_t slash = target.rfind('/');
    // Keeping the slash makes "/a" give "/" rather than an empty name.
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dir >= 0 && ::fsync(dir) == 0;
    ok = dir >= 0 && ::close(dir) == 0 && ok;
  }
  return ok;
}

std::int64_t bench::file_size(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

Sportsman bench::random_client(const std::string& surname, std::mt19937& rng,
                               std::uniform_int_distribution<int>& pick,
                               std::span<const char* const> sports,
                               std::span<const char* const> coaches) {
  std::tm start{};
  start.tm_year = 2010 + pick(rng) % 17;
  start.tm_mon = 1 + pick(rng) % 12;
  // Stopping at 28 keeps the day valid in every month.
  start.tm_mday = 1 + pick(rng) % 28;
  return Sportsman(surname, pick(rng) % 12, sports[pick(rng) % sports.size()],
                   coaches[pick(rng) % coaches.size()], 10 + pick(rng) % 4990, &start, 0,
                   static_cast<float>(100 + pick(rng) % 1900) / 100.0F);
}

std::map<int, Sportsman> bench::random_clients(int n, const RegistryShape& shape) {
  static const char* const kAccented[] = {"é", "ü", "Ł", "ñ", "ø", "ç"};
  std::mt19937 rng(shape.seed);
  std::uniform_int_distribution<int> pick(0, 1'000'000);
  std::map<int, Sportsman> clients;
  for (int id = 1; id <= n; ++id) {
    std::string surname(static_cast<std::size_t>(4 + pick(rng) % 9), 'a');
    for (char& c : surname) {
      c = static_cast<char>('a' + pick(rng) % 26);
    }
    if (shape.capitalised) {
      surname[0] = static_cast<char>(surname[0] - 'a' + 'A');
    }
    if (shape.accented && pick(rng) % 8 == 0) {
      // The position is 1 to size - 1, so the first letter stays first: 4 letters give 1 to 3.
      surname.insert(1 + static_cast<std::size_t>(pick(rng)) % (surname.size() - 1),
                     kAccented[pick(rng) % 6]);
    }
    clients.emplace_hint(clients.end(), id,
                         random_client(surname, rng, pick, shape.sports, shape.coaches));
  }
  return clients;
}
