#include "Gymbrel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

namespace {

using ClientMap = std::map<int, Sportsman>;

// Images are encoded into a buffer of this size and written a buffer at a time. About 1 MiB, a
// whole number of pages: much smaller pieces make the final fsync of a large file slower.
constexpr std::size_t kChunkImages = 5888;
constexpr std::size_t kChunkBytes = kChunkImages * record_image::kSize;  // 1036288
static_assert(kChunkBytes % 4096 == 0);

// Writes all `size` bytes, retrying after EINTR and continuing after short writes.
bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// How a file of images is written: a data file about to be fsynced starts the writeback of each
// buffer as soon as it is written, so that the device works while the next one is encoded.
enum class Writeback { kDeferred, kStartEarly };

// A large data file is also flushed to the device every kFlushStep bytes while it is written. A
// device with a write cache takes time for a cache flush in proportion to the data written
// since the previous one; flushed as it grows, the file's flushes run beside the encoding
// instead of all in the final fsync.
constexpr off_t kFlushStep = 4 * static_cast<off_t>(kChunkBytes);
constexpr std::size_t kFlushFromBytes = 2 * static_cast<std::size_t>(kFlushStep);

// A thread that calls fdatasync on `fd` each time another kFlushStep bytes have been written.
// These flushes only move work forward: the caller's final fsync is still what makes the file
// durable, but a failed flush fails the write, since the kernel reports a write error only once.
class BackgroundFlusher {
 public:
  explicit BackgroundFlusher(int fd) : fd_(fd) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to spare: the final fsync does all the flushing.
    }
  }
  ~BackgroundFlusher() { stop(); }
  BackgroundFlusher(const BackgroundFlusher&) = delete;
  BackgroundFlusher& operator=(const BackgroundFlusher&) = delete;

  // Tells the thread that `total` bytes of the file are written.
  void written(off_t total) {
    {
      const std::lock_guard lock(mutex_);
      written_ = total;
    }
    wake_.notify_one();
  }

  // Ends the thread; false if one of its flushes failed.
  bool stop() {
    if (thread_.joinable()) {
      {
        const std::lock_guard lock(mutex_);
        done_ = true;
      }
      wake_.notify_one();
      thread_.join();
    }
    return !failed_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    off_t flushed = 0;
    for (;;) {
      wake_.wait(lock, [&] { return done_ || written_ - flushed >= kFlushStep; });
      if (done_) {
        return;
      }
      const off_t upto = written_;
      lock.unlock();
      const bool ok = ::fdatasync(fd_) == 0;
      lock.lock();
      failed_ = failed_ || !ok;
      flushed = upto;
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  off_t written_ = 0;
  bool done_ = false;
  bool failed_ = false;  // read after the join, written under the mutex
  std::thread thread_;
};

// Writes the images of `clients` in ascending id order, a fixed-size buffer at a time.
bool write_images(int fd, const ClientMap& clients, Writeback writeback) {
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kChunkBytes);
  const bool early = writeback == Writeback::kStartEarly;
  std::optional<BackgroundFlusher> flusher;
  if (early && clients.size() * record_image::kSize >= kFlushFromBytes) {
    flusher.emplace(fd);
  }
  std::size_t used = 0;
  off_t written = 0;
  for (const auto& entry : clients) {
    record_image::encode(entry.second, buffer.get() + used);
    used += record_image::kSize;
    if (used == kChunkBytes) {
      if (!write_all(fd, buffer.get(), used)) {
        return false;
      }
      if (early) {
        // Only a hint: the fsync that follows is what makes the data durable.
        ::sync_file_range(fd, written, static_cast<off_t>(used), SYNC_FILE_RANGE_WRITE);
      }
      written += static_cast<off_t>(used);
      used = 0;
      if (flusher) {
        flusher->written(written);
      }
    }
  }
  const bool ok = write_all(fd, buffer.get(), used);
  return (!flusher || flusher->stop()) && ok;
}

bool usable_name(const std::string& name) {
  return !name.empty() && name.find('\0') == std::string::npos;
}

// Follows `path` through symbolic links to the file that holds the data, which need not exist
// yet. Fails on a link loop or an unreadable link.
bool resolve_links(std::string& path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      return errno == ENOENT;
    }
    if (!S_ISLNK(st.st_mode)) {
      return true;
    }
    char link[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof link) {
      return false;
    }
    const std::string_view target(link, static_cast<std::size_t>(n));
    if (target.front() == '/') {
      path.assign(target);
    } else {
      // A relative link is resolved against the directory that holds the link.
      const std::size_t slash = path.rfind('/');
      path.erase(slash == std::string::npos ? 0 : slash + 1);
      path.append(target);
    }
  }
  errno = ELOOP;
  return false;
}

// Returns a fresh hidden name next to `base` in `dir`; uniqueness is enforced by O_EXCL.
std::string temp_name(const std::string& dir, const std::string& base) {
  static std::uint64_t counter = 0;
  std::uint64_t x =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 40) ^ (++counter << 20);
  // splitmix64 finaliser: spreads the bits so that names differ in every position.
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(x));
  // The base is shortened so that the temporary name stays within NAME_MAX.
  return dir + "/." + base.substr(0, 200) + "." + suffix;
}

// Replaces the data file `name` with the images of `clients`, atomically and durably: a
// temporary file in the same directory, fully written, fsynced and renamed over the target,
// then the directory fsynced. Before the rename every failure removes the temporary file and
// leaves the old file as it was. A symbolic link is kept and its target replaced; a hard link
// to the old file keeps the old content.
bool rewrite_file(const std::string& name, const ClientMap& clients) {
  if (!usable_name(name)) {
    return false;
  }
  std::string target = name;
  if (!resolve_links(target)) {
    return false;
  }
  const std::size_t slash = target.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    return false;
  }

  struct stat old;
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) {
    return false;
  }
  if (exists) {
    // The rename needs only the directory's permission, so the file's own is checked here.
    if (!S_ISREG(old.st_mode) || ::access(target.c_str(), W_OK) != 0) {
      return false;
    }
    const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (probe < 0) {
      return false;
    }
    ::close(probe);
  }

  int fd = -1;
  std::string temp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = temp_name(dir, base);
    // Mode 0666 lets the umask decide the bits of a brand-new file.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && errno != EEXIST) {
      return false;
    }
  }
  if (fd < 0) {
    return false;
  }

  bool ok = true;
  if (exists) {
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      // Best effort: only a privileged process can give the file away, so a failure is ignored.
      [[maybe_unused]] const int given = ::fchown(fd, old.st_uid, old.st_gid);
    }
    ok = ::fchmod(fd, old.st_mode & 07777) == 0;
  }
  // Reserving the whole file at once lets the file system lay it out in one piece, and a full
  // disk shows before anything is written. Where reserving is not supported, writing decides.
  const off_t size = static_cast<off_t>(clients.size() * record_image::kSize);
  if (ok && size > 0) {
    const int reserved = ::fallocate(fd, 0, 0, size);
    ok = reserved == 0 || errno == EOPNOTSUPP;
  }
  ok = ok && write_images(fd, clients, Writeback::kStartEarly) && ::fsync(fd) == 0;
  // close is not retried: Linux has released the descriptor even when it reports an error.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }

  // The rename is durable only once the directory entry is on disk. A failure here can only be
  // reported: the new file is already in place.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    return false;
  }
  const bool synced = ::fsync(dir_fd) == 0;
  ::close(dir_fd);
  return synced;
}

// Appends the image of `record` to the data file `name` in one write, then fsyncs. A short
// write is cut back so that no part of an image stays in the file.
bool append_image(const std::string& name, const Sportsman& record) {
  if (!usable_name(name)) {
    return false;
  }
  unsigned char image[record_image::kSize];
  record_image::encode(record, image);
  // O_NONBLOCK keeps a FIFO without a reader from hanging the open; it is refused below.
  const int fd =
      ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) {
    return false;
  }
  // Only the type and the size are asked for: a full fstat also reads the file's times, which
  // made every append measurably slower.
  struct statx st;
  constexpr unsigned kWanted = STATX_TYPE | STATX_SIZE;
  bool ok = ::statx(fd, "", AT_EMPTY_PATH, kWanted, &st) == 0 &&
            (st.stx_mask & kWanted) == kWanted && S_ISREG(st.stx_mode);
  if (ok) {
    ssize_t n;
    do {
      n = ::write(fd, image, sizeof image);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof image)) {
      ok = false;
      if (n > 0) {
        // Cuts the partial image back off; the failure is reported by the caller either way.
        [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(st.stx_size));
      }
    }
    ok = ok && ::fsync(fd) == 0;
  }
  ok = ::close(fd) == 0 && ok;
  return ok;
}

void report_write_error(const std::string& name) {
  std::cerr << "Error: unable to write file " << name << std::endl;
}

[[noreturn]] void fail_open() {
  std::cerr << "Error: unable to open file" << std::endl;
  std::exit(EXIT_FAILURE);
}

// Opens an output file of the report or a query, replacing an old one; exits on failure.
int open_output(const std::string& name) {
  if (!usable_name(name)) {
    fail_open();
  }
  const int fd =
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) {
    fail_open();
  }
  return fd;
}

// Returns the number that `name` ends with, or 0 when it ends with no digit or the number does
// not fit an int.
int trailing_number(const std::string& name) {
  std::size_t first = name.size();
  while (first > 0 && name[first - 1] >= '0' && name[first - 1] <= '9') {
    --first;
  }
  int value = 0;
  const auto [ptr, ec] = std::from_chars(name.data() + first, name.data() + name.size(), value);
  (void)ptr;
  return ec == std::errc() ? value : 0;
}

// The report's fixed lines.
constexpr std::string_view kTitle = "                                          All clients ";
constexpr std::string_view kHeading =
    "| id |   Client's name   | code |   activity   |     coach     | duration | started on |"
    " price |";
static_assert(kTitle.size() == 54 && kTitle.substr(41) == " All clients ");
static_assert(kHeading.size() == 96);

void append_right(std::string& line, std::string_view text, std::size_t width) {
  if (text.size() < width) {
    line.append(width - text.size(), ' ');
  }
  line.append(text);
}

void append_number(std::string& line, long long value, std::size_t width) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  append_right(line, std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)),
               width);
}

// Appends the report row of client `id`, line end included.
void append_row(std::string& line, long long id, const Sportsman& s) {
  line += '|';
  append_number(line, id, 3);
  line += " |";
  append_right(line, s.client, 17);
  line += "  |";
  append_number(line, s.sport_code, 4);
  line += "  |";
  append_right(line, s.sport, 12);
  line += "  |";
  append_right(line, s.coach, 12);
  line += "  |";
  append_number(line, s.duration, 10);
  line += " |";
  append_number(line, s.start.tm_mday, 3);
  line += '.';
  append_number(line, s.start.tm_mon, 0);
  line += '.';
  append_number(line, s.start.tm_year, 0);
  line += " |";
  // The stream's default floating-point form is %g with 6 significant digits.
  char price[32];
  const int n = std::snprintf(price, sizeof price, "%g", static_cast<double>(s.price));
  append_right(line, std::string_view(price, static_cast<std::size_t>(n)), 6);
  line += "  |\n";
}

// Writes `selection` to the result file `name`, prints the confirmation `what` + " are written
// to " + `name` and returns `selection`.
ClientMap save_selection(ClientMap selection, const std::string& name, const std::string& what) {
  const int fd = open_output(name);
  // Write errors after a successful open are not reported.
  write_images(fd, selection, Writeback::kDeferred);
  ::close(fd);
  std::cout << what << " are written to " << name << std::endl;
  return selection;
}

// A string argument becomes part of a file name in the current directory, so it may hold no
// directory separator and no NUL.
void check_name_part(const std::string& part) {
  if (part.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    fail_open();
  }
}

template <class Pick>
ClientMap pick_clients(const ClientMap& clients, Pick pick) {
  ClientMap selection;
  for (const auto& entry : clients) {
    if (pick(entry.second)) {
      selection.emplace_hint(selection.end(), entry);
    }
  }
  return selection;
}

// The queries on a string field: selects the clients whose `field` equals `value` and writes
// them to `value` + `suffix`, confirmed as `lead` + `value` + " are written to " + the name.
ClientMap select_by_text(const ClientMap& clients, std::string Sportsman::*field,
                         const std::string& value, std::string_view suffix, std::string_view lead) {
  check_name_part(value);
  return save_selection(
      pick_clients(clients, [&](const Sportsman& s) { return s.*field == value; }),
      value + std::string(suffix), std::string(lead) + value);
}

}  // namespace

void record_image::encode(const Sportsman& record, unsigned char* image) {
  std::memset(image, 0, kSize);
  encode_string(image + kClient, record.client);
  store<std::int32_t>(image + kSportCode, record.sport_code);
  encode_string(image + kSport, record.sport);
  encode_string(image + kCoach, record.coach);
  store<std::int32_t>(image + kDuration, record.duration);
  const std::tm& t = record.start;
  store<std::int32_t>(image + kTmSec, t.tm_sec);
  store<std::int32_t>(image + kTmMin, t.tm_min);
  store<std::int32_t>(image + kTmHour, t.tm_hour);
  store<std::int32_t>(image + kTmMday, t.tm_mday);
  store<std::int32_t>(image + kTmMon, t.tm_mon);
  store<std::int32_t>(image + kTmYear, t.tm_year);
  store<std::int32_t>(image + kTmWday, t.tm_wday);
  store<std::int32_t>(image + kTmYday, t.tm_yday);
  store<std::int32_t>(image + kTmIsdst, t.tm_isdst);
  store<std::int64_t>(image + kTmGmtoff, t.tm_gmtoff);
  store(image + kPrice, record.price);
}

Sportsman::Sportsman() {
  std::cout << "Creating new client" << std::endl;
  std::cout << "Input his surname: ";
  std::cin >> client;
  std::cout << std::endl << "Input code of his sport activity here: ";
  std::cin >> sport_code;
  std::cout << std::endl << "Input his sport activity here: ";
  std::cin >> sport;
  std::cout << std::endl << "Input his coach surname: ";
  std::cin >> coach;
  std::cout << std::endl << "Input his amount of minutes ";
  std::cin >> duration;
  // The three date answers pass through one work integer, so a failed read repeats the last
  // stored answer.
  int work = 0;
  std::cout << std::endl << "Input year he started ";
  std::cin >> work;
  start.tm_year = work;
  std::cout << std::endl << "Input month he started ";
  std::cin >> work;
  start.tm_mon = work;
  std::cout << std::endl << "Input day he started ";
  std::cin >> work;
  start.tm_mday = work;
  std::cout << std::endl << "Input his tariff per minute ";
  std::cin >> price;
}

Sportsman::Sportsman(const std::string& client, int sport_code, const std::string& sport,
                     const std::string& coach, int duration, const std::tm* start, int, float price)
    : client(client),
      sport_code(sport_code),
      sport(sport),
      coach(coach),
      duration(duration),
      start(start != nullptr ? *start : std::tm{}),
      price(price) {}

namespace {

// Returns the name and version that follow `name` at version `version` (not 0): the digits of
// `version` at the end of the name are replaced by those of `version` + 1. A next number that
// does not fit an int is still taken, and the name stops being versioned (version 0).
std::pair<std::string, int> next_version(const std::string& name, int version) {
  const std::string digits = std::to_string(version);
  std::string next = name.substr(0, name.size() > digits.size() ? name.size() - digits.size() : 0);
  if (version == INT_MAX) {
    return {next + std::to_string(static_cast<long long>(version) + 1), 0};
  }
  return {next + std::to_string(version + 1), version + 1};
}

}  // namespace

void Gymbrel::update_name() { std::tie(file, version) = next_version(file, version); }

std::string Gymbrel::next_file_name() const {
  return version != 0 ? next_version(file, version).first : file;
}

void Gymbrel::rewrite() {
  written = rewrite_file(file, clients);
  if (!written) {
    report_write_error(file);
  }
}

void Gymbrel::append(const Sportsman& record) {
  written = append_image(file, record);
  if (!written) {
    report_write_error(file);
  }
}

Gymbrel::Gymbrel(const std::string& name) : file(name), version(trailing_number(name)) {}

Gymbrel::Gymbrel(const std::map<int, Sportsman>& data) : clients(data) {
  std::cout << "Enter name for new file" << std::endl;
  std::cin >> file;
  rewrite();
}

Gymbrel::Gymbrel(const std::map<int, Sportsman>& data, const std::string& name, int next_id)
    : clients(data), file(name), version(trailing_number(name)), ind(next_id) {
  rewrite();
}

void Gymbrel::add_created(const Sportsman& guest) {
  append(guest);
}

void Gymbrel::delete_client(int key) {
  clients.erase(key);
  if (version != 0) {
    update_name();
  }
  rewrite();
}

void Gymbrel::replace(const Sportsman& guest, int key) {
  if (version != 0) {
    update_name();
  }
  clients.insert_or_assign(key, guest);
  rewrite();
}

void Gymbrel::add_creating() {
  Sportsman entered;
  // try_emplace leaves `entered` untouched when the id is taken. A stored record is appended
  // from the map, so the image matches what a full rewrite would write.
  const auto [it, stored] = clients.try_emplace(ind, std::move(entered));
  const Sportsman& record = stored ? it->second : entered;
  if (ind < INT_MAX) {
    ++ind;
  }
  append(record);
}

std::string table_row(long long id, const Sportsman& record) {
  std::string line;
  append_row(line, id, record);
  return line;
}

std::string table_head() {
  std::string head;
  head.append(kTitle).append("\n\n").append(kHeading).append("\n");
  return head;
}

void Gymbrel::txt_statement() {
  std::string line;
  std::cout << table_head();
  for (const auto& [id, record] : clients) {
    line.clear();
    append_row(line, id, record);
    std::cout << line;
  }
  std::cout.flush();
}

void Gymbrel::to_txt() {
  const int fd = open_output(file + "_total.txt");
  // Each line goes out in a write of its own; write errors after the open are not reported.
  std::string line;
  line.reserve(256);
  line.append(kTitle).append("\n");
  bool ok = write_all(fd, line.data(), line.size()) && write_all(fd, "\n", 1);
  line.assign(kHeading).append("\n");
  ok = ok && write_all(fd, line.data(), line.size());
  for (auto it = clients.begin(); ok && it != clients.end(); ++it) {
    line.clear();
    append_row(line, it->first, it->second);
    ok = write_all(fd, line.data(), line.size());
  }
  ::close(fd);
}

std::map<int, Sportsman> Gymbrel::find_by_client_surname(const std::string& surname) {
  return select_by_text(clients, &Sportsman::client, surname, "_by_surname.bin",
                        "All clients with surname ");
}

std::map<int, Sportsman> Gymbrel::find_by_coach_surname(const std::string& surname) {
  return select_by_text(clients, &Sportsman::coach, surname, "_clients.bin", "All clients of ");
}

std::map<int, Sportsman> Gymbrel::find_by_sport(const std::string& sport) {
  return select_by_text(clients, &Sportsman::sport, sport, ".bin", "All clients doing ");
}

std::map<int, Sportsman> Gymbrel::find_by_experience_less(int exp) {
  const std::string number = std::to_string(exp);
  return save_selection(pick_clients(clients, [&](const Sportsman& s) { return s.duration < exp; }),
                        "less_than_" + number + "_years_of_visiting.bin",
                        "All clients visiting less than " + number + " years");
}

std::map<int, Sportsman> Gymbrel::find_by_experience_more(int exp) {
  const std::string number = std::to_string(exp);
  return save_selection(pick_clients(clients, [&](const Sportsman& s) { return s.duration > exp; }),
                        "more_than_" + number + "_years_of_visiting.bin",
                        "All clients visiting more than " + number + " years");
}

std::map<int, Sportsman> Gymbrel::find_by_date(int year, int month, int day) {
  const std::string date =
      std::to_string(day) + "." + std::to_string(month) + "." + std::to_string(year);
  return save_selection(pick_clients(clients,
                                     [&](const Sportsman& s) {
                                       return s.start.tm_year == year && s.start.tm_mon == month &&
                                              s.start.tm_mday == day;
                                     }),
                        "started_on_" + date + ".bin", "All clients started on " + date);
}
