#include "desk/OpenChecks.h"

#include <fcntl.h>
#include <recordio/Decode.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termtext/Escape.h>
#include <termtext/FileKind.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "desk/Fields.h"
#include "desk/Files.h"
#include "desk/Open.h"
#include "desk/sqlite/SqliteStore.h"

namespace club {

namespace {

// The open file of a data file or import, closed on destruction; opened without following a
// FIFO's wait, and never the controlling terminal.
class ReadFile {
 public:
  explicit ReadFile(const std::string& name)
      : fd_(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {}
  ~ReadFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// What a file that is neither regular nor a folder is, for messages.
}  // namespace

const char* kind_of(mode_t mode) {
  const char* kind = termtext::special_file_kind(mode);
  return kind != nullptr ? kind : "of an unknown kind";
}

// Why a write of `bytes` bytes failed with `error`, for the message that follows a failed write:
// the file size limit when it is what stopped it.
std::string write_failure(int error, std::uintmax_t bytes) {
  rlimit limit{};
  const bool over_limit = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
                          limit.rlim_cur != RLIM_INFINITY && bytes > limit.rlim_cur;
  return error == EFBIG || over_limit ? ": the file size limit (ulimit -f) stops it" : "";
}

// Whether the file opened as `fd` is a regular file; otherwise `why` says what it is.
static bool regular(int fd, struct stat& st, std::string& why) {
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    why = std::strerror(EISDIR);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = std::string("it is ") + kind_of(st.st_mode) + ", not a regular file";
    return false;
  }
  return true;
}

// Why a regular file of `size` bytes cannot be a whole number of images that ids can number,
// or "".
static std::string size_problem(std::uintmax_t size) {
  if (size % record_image::kSize != 0) {
    return "its " + std::to_string(size) + " bytes are not a whole number of " +
           std::to_string(record_image::kSize) + "-byte record images";
  }
  if (size / record_image::kSize >= static_cast<std::uintmax_t>(INT_MAX)) {
    return "it holds more images than a registry has ids";
  }
  return "";
}

// Hands each of the `count` images of `fd` to `take` with its number from 1, reading a bounded
// buffer at a time; stops at the first image that `take` refuses (returns false). False with
// the reason in `why` when the file cannot be read or ends early.
static bool each_image(int fd, std::size_t count,
                       const std::function<bool(std::size_t, recordio::ImageBytes)>& take,
                       std::string& why) {
  constexpr std::size_t kImages = 372;  // about 64 KiB
  std::vector<unsigned char> buffer(kImages * record_image::kSize);
  std::size_t held = 0;  // bytes in the buffer
  std::size_t number = 0;
  while (number < count) {
    const ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      why = std::strerror(errno);
      return false;
    }
    if (n == 0) {
      why = "it became shorter while it was read";
      return false;
    }
    held += static_cast<std::size_t>(n);
    std::size_t at = 0;
    for (; at + record_image::kSize <= held && number < count; at += record_image::kSize) {
      ++number;
      if (!take(number, recordio::ImageBytes(buffer.data() + at, record_image::kSize))) {
        return true;
      }
    }
    std::memmove(buffer.data(), buffer.data() + at, held - at);
    held -= at;
  }
  return true;
}

// Whether `file` begins like a SQLite database; no record image can, since the length of its
// first text would be more than any text.
bool holds_a_database(const std::string& file) {
  const ReadFile input(file);
  if (input.fd() < 0) {
    return false;
  }
  struct stat st;
  char head[termtext::kSqliteHeader.size()] = {};
  return ::fstat(input.fd(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::pread(input.fd(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
         std::string_view(head, sizeof head) == termtext::kSqliteHeader;
}

// Why `file` is no data file when it is an SQLite database, "" when it is not one: a store named
// in place of its registry is the likeliest, so the message says how to open one.
static std::string database_problem(const std::string& file, const std::string& opener) {
  if (!holds_a_database(file)) {
    return "";
  }
  std::string why = "is an SQLite database, not a data file";
  if (const auto registry = termtext::registry_of_store_name(file)) {
    why += "; a club store is opened by its registry's name: " + opener + " " +
           termtext::escape(*registry);
  }
  return why;
}

// Takes the record images of `file` as clients 1 to n; refuses, with the image's number, any
// image that does not hold all of its record. The size is checked before anything is read.
std::map<int, Sportsman> read_images(const std::string& file, const std::string& opener) {
  const std::string what = "cannot import " + termtext::escape(file) + ": ";
  const ReadFile input(file);
  if (input.fd() < 0) {
    throw NotOpened(what + std::strerror(errno));
  }
  struct stat st;
  std::string why;
  if (!regular(input.fd(), st, why)) {
    throw NotOpened(what + why);
  }
  why = database_problem(file, opener);
  if (!why.empty()) {
    throw NotOpened(what + "it " + why);
  }
  why = size_problem(static_cast<std::uintmax_t>(st.st_size));
  if (!why.empty()) {
    throw NotOpened(what + why);
  }
  const std::size_t count = static_cast<std::size_t>(st.st_size) / record_image::kSize;
  std::map<int, Sportsman> clients;
  std::string refused;
  const auto take = [&](std::size_t number, recordio::ImageBytes image) {
    const std::string where = what + "image " + std::to_string(number);
    const std::string problem = recordio::problem(image);
    if (!problem.empty()) {
      refused = where + " is not a record image (" + problem + ")";
      return false;
    }
    const recordio::Fields fields = recordio::decode_fields(image);
    for (const auto& [text, field] :
         {std::pair{&fields.client, "surname"}, std::pair{&fields.sport, "sport"},
          std::pair{&fields.coach, "coach"}}) {
      if (!text->held()) {
        refused = where + " does not hold its " + field + " (" + std::to_string(text->length) +
                  " bytes; an image holds at most " + std::to_string(record_image::kStrInlineMax) +
                  ")";
        return false;
      }
    }
    const std::tm start = tm_of(Date{fields.year, fields.month, fields.day});
    clients.emplace_hint(clients.end(), static_cast<int>(number),
                         Sportsman(fields.client.bytes, fields.sport_code, fields.sport.bytes,
                                   fields.coach.bytes, fields.duration, &start, 0, fields.price));
    return true;
  };
  try {
    if (!each_image(input.fd(), count, take, why)) {
      throw NotOpened(what + why);
    }
  } catch (const std::bad_alloc&) {
    throw NotOpened(what + "its " + std::to_string(count) + " record images do not fit in memory");
  }
  if (!refused.empty()) {
    throw NotOpened(refused);
  }
  return clients;
}

// Why the existing `file`, which has no store, is not a data file to import, or "" when it is a
// regular file of whole record images that a writer of the layout can have made. Reads it a
// buffer at a time, and never waits on a FIFO or reads a device.
std::string not_a_data_file(const std::string& file, const std::string& opener) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    return errno == ENOENT ? "is a symbolic link to a file that does not exist"
                           : std::string("cannot be examined: ") + std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return "is a folder, not a data file";
  }
  if (!S_ISREG(st.st_mode)) {
    return std::string("is ") + kind_of(st.st_mode) + ", not a data file";
  }
  const ReadFile input(file);
  std::string why;
  if (input.fd() < 0) {
    return std::string("exists but cannot be read: ") + std::strerror(errno);
  }
  if (!regular(input.fd(), st, why)) {
    return "is not a data file: " + why;
  }
  why = database_problem(file, opener);
  if (!why.empty()) {
    return why;
  }
  why = size_problem(static_cast<std::uintmax_t>(st.st_size));
  if (!why.empty()) {
    return "exists but is not a data file: " + why;
  }
  std::string problem;
  const auto check = [&](std::size_t number, recordio::ImageBytes image) {
    const std::string wrong = recordio::problem(image);
    if (!wrong.empty()) {
      problem = "image " + std::to_string(number) + " is not a record image (" + wrong + ")";
    }
    return wrong.empty();
  };
  if (!each_image(input.fd(), static_cast<std::size_t>(st.st_size) / record_image::kSize, check,
                  why)) {
    return "exists but cannot be read: " + why;
  }
  return problem.empty() ? "" : "exists but is not a data file: " + problem;
}

// The part of a versioned `name` before the number that makes its version.
static std::string stem_of(const std::string& name, int version) {
  return name.substr(0, name.size() - std::to_string(version).size());
}

// Whether the data file `data_file` at `version` is `base` or a later version of it; a store
// copied from another registry names another registry's data file.
bool in_chain_of(const std::string& base, const std::string& data_file, int version) {
  if (data_file == base) {
    return true;
  }
  const int first = version_of(base);
  if (first == 0) {
    return false;
  }
  const std::string stem = stem_of(base, first);
  if (version == 0) {
    // A chain that ran past the largest int stops being versioned on the name after it.
    return data_file == stem + std::to_string(static_cast<long long>(INT_MAX) + 1);
  }
  return version >= first && data_file == stem + std::to_string(version);
}

// Refuses a name that is a version of a registry kept in `folder` under an earlier name: the
// data file that its store names, or a name whose stem and number fit its chain. `exact_only`
// takes only the first.
void refuse_later_version(const std::string& folder, const std::string& base, bool exact_only,
                          const std::string& opener) {
  const int version = version_of(base);
  if (version == 0) {
    return;
  }
  const std::string stem = stem_of(base, version);
  std::string fitting;  // the closest earlier name whose stem fits
  int fitting_version = 0;
  std::string fitting_data_file;
  for (const std::string& other : registries_in(folder)) {
    const int first = version_of(other);
    if (first == 0 || first >= version || other != stem + std::to_string(first)) {
      continue;
    }
    const std::string store_name = folder + other + ".db";
    struct stat st;
    std::string data_file;
    // Only a store that is a file of its own, with no link beside it, is opened to look.
    if (::lstat(store_name.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        !foreign_link(store_name + "-wal") && !foreign_link(store_name + "-journal")) {
      try {
        // Looked at only: another registry's store is neither upgraded nor checkpointed.
        data_file = SqliteStore::open_read_only(store_name)->load().position.data_file;
      } catch (const StoreError&) {
        // In use or damaged: the name alone must tell.
      }
    }
    if (data_file == base) {
      throw NotOpened(termtext::escape(base) + " is the data file of the registry kept in " +
                      termtext::escape(store_name) + "; open it with: " + opener + " " +
                      termtext::escape(folder + other));
    }
    if (first > fitting_version) {
      fitting = other;
      fitting_version = first;
      fitting_data_file = data_file;
    }
  }
  if (exact_only || fitting.empty()) {
    return;
  }
  const std::string now = fitting_data_file.empty() ? ""
                                                    : " (its data file is now " +
                                                          termtext::escape(fitting_data_file) + ")";
  struct stat st;
  if (::lstat((folder + base).c_str(), &st) == 0) {
    // A file of that name that is not the registry's data file: a leftover or another
    // program's.
    throw NotOpened(termtext::escape(base) +
                    " has a name in the versions of the registry kept in " +
                    termtext::escape(folder + fitting + ".db") + now +
                    ", but it is not that registry's data file; open the registry with: " + opener +
                    " " + termtext::escape(folder + fitting));
  }
  throw NotOpened(termtext::escape(base) + " fits the versions of the registry kept in " +
                  termtext::escape(folder + fitting + ".db") + now + "; open it with: " + opener +
                  " " + termtext::escape(folder + fitting));
}

// Refuses a store whose contents are not this registry's to restore: it names another
// registry's data file, or its next id is a client's; and, when the data file is to be
// rewritten, a data file that is a link of another user's, the store itself or a database.
void check_restorable(const Contents& contents, const std::string& folder, const std::string& base,
                      const std::string& store_name, bool rewrites) {
  const Position& position = contents.position;
  if (!in_chain_of(base, position.data_file, position.version)) {
    throw NotOpened("the store " + termtext::escape(store_name) + " names the data file " +
                    termtext::escape(position.data_file) + ", which is neither " +
                    termtext::escape(base) +
                    " nor a later version of it: it is another registry's store");
  }
  // The next add must give an id that no client has.
  if (!contents.clients.empty() && position.next_id <= contents.clients.rbegin()->first) {
    throw NotOpened("the store " + termtext::escape(store_name) + " is damaged: its next id " +
                    std::to_string(position.next_id) + " is not above the last client's id " +
                    std::to_string(contents.clients.rbegin()->first));
  }
  if (!rewrites) {
    return;
  }
  // The restore rewrites the data file, through a link if it is one.
  const std::string data_file = folder + position.data_file;
  if (auto why = foreign_link(data_file)) {
    throw NotOpened(*why);
  }
  if (is_store_file(data_file, store_name)) {
    throw NotOpened("the data file " + termtext::escape(data_file) + " is the store " +
                    termtext::escape(store_name) +
                    " through a link; rewriting it would destroy the store");
  }
  if (holds_a_database(data_file)) {
    throw NotOpened("the data file " + termtext::escape(data_file) +
                    " holds a SQLite database, not record images; rewriting it would destroy "
                    "that database");
  }
}

std::optional<std::string> foreign_link(const std::string& name) {
  const uid_t me = ::geteuid();
  for (std::size_t slash = name.find('/', 1);; slash = name.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? name : name.substr(0, slash);
    struct stat st;
    if (!part.empty() && part.back() != '/' && ::lstat(part.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode) && st.st_uid != me && st.st_uid != 0) {
      return "refused to follow the symbolic link " + termtext::escape(part) + ", owned by user " +
             std::to_string(st.st_uid) +
             " (not you): in a shared folder another user could point it at any of your files";
    }
    if (slash == std::string::npos) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> foreign_store_link(const std::string& store_name) {
  for (const std::string& file : store_files(store_name)) {
    if (auto why = foreign_link(file)) {
      return why;
    }
  }
  return std::nullopt;
}

}  // namespace club
