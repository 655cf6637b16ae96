#include "club/Startup.h"

#include <fcntl.h>
#include <recordio/Decode.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termtext/Escape.h>
#include <termtext/FileKind.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <new>
#include <ostream>
#include <vector>

#include "desk/Fields.h"
#include "desk/Files.h"
#include "desk/pg/PgStore.h"
#include "club/Session.h"
#include "desk/sqlite/SqliteStore.h"

namespace club {

namespace {

using ClientMap = std::map<int, Sportsman>;

std::string shown(const std::string& name) { return termtext::escape(name); }

// The program that says the start's messages, StartOptions::program while start() runs.
std::string program_name = "club";
const std::string& said_by() { return program_name; }

// What a file that is neither regular nor a folder is, for messages.
const char* kind_of(mode_t mode) {
  const char* kind = termtext::special_file_kind(mode);
  return kind != nullptr ? kind : "of an unknown kind";
}

// A refusal of the start: its message on `err`, status 1.
class Refusal {
 public:
  explicit Refusal(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Why a write of `bytes` bytes failed with `error`, for the message that follows a failed write:
// the file size limit when it is what stopped it.
std::string write_failure(int error, std::uintmax_t bytes) {
  rlimit limit{};
  const bool over_limit = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
                          limit.rlim_cur != RLIM_INFINITY && bytes > limit.rlim_cur;
  return error == EFBIG || over_limit ? ": the file size limit (ulimit -f) stops it" : "";
}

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

// Whether the file opened as `fd` is a regular file; otherwise `why` says what it is.
bool regular(int fd, struct stat& st, std::string& why) {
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
std::string size_problem(std::uintmax_t size) {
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
bool each_image(int fd, std::size_t count,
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
std::string database_problem(const std::string& file) {
  if (!holds_a_database(file)) {
    return "";
  }
  std::string why = "is an SQLite database, not a data file";
  if (const auto registry = termtext::registry_of_store_name(file)) {
    why += "; a club store is opened by its registry's name: club " + shown(*registry);
  }
  return why;
}

// Takes the record images of `file` as clients 1 to n; refuses, with the image's number, any
// image that does not hold all of its record. The size is checked before anything is read.
ClientMap read_images(const std::string& file) {
  const std::string what = "cannot import " + shown(file) + ": ";
  const ReadFile input(file);
  if (input.fd() < 0) {
    throw Refusal(what + std::strerror(errno));
  }
  struct stat st;
  std::string why;
  if (!regular(input.fd(), st, why)) {
    throw Refusal(what + why);
  }
  why = database_problem(file);
  if (!why.empty()) {
    throw Refusal(what + "it " + why);
  }
  why = size_problem(static_cast<std::uintmax_t>(st.st_size));
  if (!why.empty()) {
    throw Refusal(what + why);
  }
  const std::size_t count = static_cast<std::size_t>(st.st_size) / record_image::kSize;
  ClientMap clients;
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
      throw Refusal(what + why);
    }
  } catch (const std::bad_alloc&) {
    throw Refusal(what + "its " + std::to_string(count) + " record images do not fit in memory");
  }
  if (!refused.empty()) {
    throw Refusal(refused);
  }
  return clients;
}

// Why the existing `file`, which has no store, is not a data file to import, or "" when it is a
// regular file of whole record images that a writer of the layout can have made. Reads it a
// buffer at a time, and never waits on a FIFO or reads a device.
std::string not_a_data_file(const std::string& file) {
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
  why = database_problem(file);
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
std::string stem_of(const std::string& name, int version) {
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
void refuse_later_version(const std::string& folder, const std::string& base, bool exact_only) {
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
      throw Refusal(shown(base) + " is the data file of the registry kept in " + shown(store_name) +
                    "; open it with: club " + shown(folder + other));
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
  const std::string now =
      fitting_data_file.empty() ? "" : " (its data file is now " + shown(fitting_data_file) + ")";
  struct stat st;
  if (::lstat((folder + base).c_str(), &st) == 0) {
    // A file of that name that is not the registry's data file: a leftover or another
    // program's.
    throw Refusal(shown(base) + " has a name in the versions of the registry kept in " +
                  shown(folder + fitting + ".db") + now +
                  ", but it is not that registry's data file; open the registry with: club " +
                  shown(folder + fitting));
  }
  throw Refusal(shown(base) + " fits the versions of the registry kept in " +
                shown(folder + fitting + ".db") + now + "; open it with: club " +
                shown(folder + fitting));
}

// Says once, as its store is made, that the registry's name is versioned.
void tell_versioned(const Gymbrel& registry, std::ostream& out) {
  if (registry.file_version() != 0) {
    out << said_by()
        << ": the name ends in a number, so the data file moves on at every replace and "
           "delete ("
        << shown(base_of(registry.file_name())) << ", " << shown(base_of(registry.next_file_name()))
        << ", ...)" << std::endl;
  }
}

// Reads the name asked for: a whole line, trimmed.
std::string ask_name(std::istream& in, std::ostream& out) {
  // The library's prompt, before any file is touched.
  out << "Enter name for new file" << std::endl;
  std::string line;
  if (!std::getline(in, line)) {
    throw Refusal("no file name was read");
  }
  constexpr const char* kBlank = " \t\r\f\v";
  const std::size_t first = line.find_first_not_of(kBlank);
  if (first == std::string::npos) {
    throw Refusal("no file name was read");
  }
  return line.substr(first, line.find_last_not_of(kBlank) - first + 1);
}

// Says that the data file which a restore or an import rewrote could not be written, and what
// stopped it when that is the file size limit.
void tell_failed_mirror(const Gymbrel& registry, int error, std::ostream& err) {
  if (registry.last_write_ok()) {
    return;
  }
  err << said_by() << ": the data file " << shown(registry.file_name()) << " could not be written"
      << write_failure(error, registry.client_map().size() * record_image::kSize)
      << "; the store keeps every client" << std::endl;
}

// Refuses a store whose contents are not this registry's to restore: it names another
// registry's data file, or its next id is a client's; and, when the data file is to be
// rewritten, a data file that is a link of another user's, the store itself or a database.
void check_restorable(const Contents& contents, const std::string& folder, const std::string& base,
                      const std::string& store_name, bool rewrites) {
  const Position& position = contents.position;
  if (!in_chain_of(base, position.data_file, position.version)) {
    throw Refusal("the store " + shown(store_name) + " names the data file " +
                  shown(position.data_file) + ", which is neither " + shown(base) +
                  " nor a later version of it: it is another registry's store");
  }
  // The next add must give an id that no client has.
  if (!contents.clients.empty() && position.next_id <= contents.clients.rbegin()->first) {
    throw Refusal("the store " + shown(store_name) + " is damaged: its next id " +
                  std::to_string(position.next_id) + " is not above the last client's id " +
                  std::to_string(contents.clients.rbegin()->first));
  }
  if (!rewrites) {
    return;
  }
  // The restore rewrites the data file, through a link if it is one.
  const std::string data_file = folder + position.data_file;
  if (auto why = foreign_link(data_file)) {
    throw Refusal(*why);
  }
  if (is_store_file(data_file, store_name)) {
    throw Refusal("the data file " + shown(data_file) + " is the store " + shown(store_name) +
                  " through a link; rewriting it would destroy the store");
  }
  if (holds_a_database(data_file)) {
    throw Refusal("the data file " + shown(data_file) +
                  " holds a SQLite database, not record images; rewriting it would destroy "
                  "that database");
  }
}

// Restores the registry from its open store `started.store` and rewrites its data file from it,
// under the store's write lock, so that no other desk changes the store or the data file
// meanwhile.
void restore_from(Started& started, const std::string& store_name, std::ostream& out,
                  std::ostream& err) {
  int error = 0;
  Contents contents = started.store->load([&](const Contents& loaded) {
    errno = 0;
    started.registry.emplace(loaded.clients, started.folder + loaded.position.data_file,
                             loaded.position.next_id);
    error = errno;
  });
  started.revision = contents.revision;
  const std::size_t count = contents.clients.size();
  out << "Restored " << count << (count == 1 ? " client" : " clients") << " from "
      << shown(store_name) << "; data file " << shown(started.registry->file_name()) << std::endl;
  tell_failed_mirror(*started.registry, error, err);
}

// Restores the registry from its store and rewrites its data file from it.
Started restore(const std::string& folder, const std::string& base, const std::string& store_name,
                bool read_only, std::ostream& out, std::ostream& err) {
  Started started;
  started.folder = folder;
  // A store that may not be written (a read-only file, folder or medium) can still be looked at.
  std::string why_read_only = read_only ? "as asked" : std::string();
  if (why_read_only.empty() && ::access(store_name.c_str(), W_OK) != 0) {
    why_read_only = std::string("it may not be written: ") + std::strerror(errno);
  }
  const std::string store_folder = folder.empty() ? std::string(".") : folder;
  if (why_read_only.empty() && ::access(store_folder.c_str(), W_OK | X_OK) != 0) {
    why_read_only = std::string("its folder may not be written: ") + std::strerror(errno);
  }
  // Checked before the store takes anything in, so that a refused store stays as it was.
  const auto accept = [&](const Contents& contents) {
    check_restorable(contents, folder, base, store_name, why_read_only.empty());
  };
  if (why_read_only.empty()) {
    started.store = SqliteStore::open(store_name, accept);
    restore_from(started, store_name, out, err);
    return started;
  }
  started.store = SqliteStore::open_read_only(store_name, accept);
  Contents contents = started.store->load();
  const std::size_t count = contents.clients.size();
  out << "Opened " << shown(store_name) << " read-only (" << why_read_only << "): " << count
      << (count == 1 ? " client" : " clients") << "; the data file "
      << shown(folder + contents.position.data_file) << " is not rewritten" << std::endl;
  started.view_only = std::move(contents.clients);
  started.revision = contents.revision;
  return started;
}

// The store that another club made at the same moment as this one, to be opened in its place.
std::unique_ptr<SqliteStore> create_or_join(const std::string& store_name, const Contents& contents,
                                            const std::string& folder, const std::string& base) {
  return SqliteStore::create(store_name, contents, [&](const Contents& theirs) {
    check_restorable(theirs, folder, base, store_name, true);
  });
}

// Takes the record images of `file` into a new store.
Started import(const std::string& file, const std::string& folder, const std::string& base,
               const std::string& store_name, std::ostream& out, std::ostream& err) {
  Started started;
  started.folder = folder;
  refuse_later_version(folder, base, true);
  ClientMap clients = read_images(file);
  const int next_id = static_cast<int>(clients.size()) + 1;
  std::unique_ptr<SqliteStore> store = create_or_join(
      store_name, Contents{clients, {base, version_of(file), next_id}}, folder, base);
  const bool joined = store->found_existing();
  started.store = std::move(store);
  if (joined) {
    // Another club imported the file at the same moment: its store is this registry's.
    restore_from(started, store_name, out, err);
    return started;
  }
  errno = 0;
  started.registry.emplace(clients, file, next_id);
  const int error = errno;
  out << "Imported " << clients.size() << (clients.size() == 1 ? " client" : " clients") << " from "
      << shown(file) << " into " << shown(store_name) << std::endl;
  tell_versioned(*started.registry, out);
  tell_failed_mirror(*started.registry, error, err);
  return started;
}

// Makes a new registry, or refuses a name that is not new: a file without a store, or a
// version of a registry kept in the folder.
Started make_new(const std::string& file, const std::string& folder, const std::string& base,
                 const std::string& store_name, bool file_exists, std::ostream& out,
                 std::ostream& err) {
  Started started;
  started.folder = folder;
  refuse_later_version(folder, base, false);
  if (file_exists) {
    const std::string why = not_a_data_file(file);
    if (!why.empty()) {
      throw Refusal(shown(file) + " " + why);
    }
    throw Refusal(shown(file) + " exists but has no store " + shown(store_name) +
                  "; club only uses a data file that it keeps in a store (club --import " +
                  shown(file) + " takes its records into a new store)");
  }
  std::string others;
  for (const std::string& name : registries_in(folder)) {
    others += (others.empty() ? "" : ", ") + shown(name);
  }
  out << said_by() << ": " << shown(base) << " is a new registry (its store " << shown(store_name)
      << " will be made " << (folder.empty() ? "here" : "in " + shown(folder)) << "); "
      << (others.empty() ? "no other registry is kept in this folder"
                         : "the registries in this folder: " + others)
      << std::endl;
  started.registry.emplace(file);
  std::unique_ptr<SqliteStore> store = create_or_join(
      store_name, Contents{{}, position_of(*started.registry, folder)}, folder, base);
  const bool joined = store->found_existing();
  started.store = std::move(store);
  if (joined) {
    // Another club made the registry at the same moment: this desk joins it.
    started.registry.reset();
    restore_from(started, store_name, out, err);
    return started;
  }
  tell_versioned(*started.registry, out);
  return started;
}

// The registry `file` on the PostgreSQL store `conninfo`: FILE is this desk's own mirror, and its
// folder the one that the store's data file names are relative to. No FILE.db is made or used.
Started start_on_server(const std::string& conninfo, const StartOptions& options,
                        const std::string& file, const std::string& folder, const std::string& base,
                        std::ostream& out, std::ostream& err) {
  if (auto why = foreign_link(file)) {
    throw Refusal(*why);
  }
  // A data file that a SQLite store keeps would get a second writer.
  refuse_later_version(folder, base, true);
  struct stat st;
  if (::stat((file + ".db").c_str(), &st) == 0) {
    throw Refusal(shown(file) + " is the data file of the registry kept in " + shown(file + ".db") +
                  "; a desk on a PostgreSQL store needs a data file of " +
                  "its own (another name, or another folder)");
  }
  Started started;
  started.folder = folder;
  const bool rewrites = !options.read_only;
  if (rewrites) {
    // Two desks that wrote one copy would each add the other's changes to it once more.
    const std::string where = folder.empty() ? "." : folder;
    const int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      throw Refusal("cannot use the folder " + shown(where) + ": " + std::strerror(errno));
    }
    started.folder_lock = FolderLock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      throw Refusal(errno == EWOULDBLOCK
                        ? "another desk on a PostgreSQL store keeps its copy of the data file in " +
                              shown(where) +
                              "; each such desk needs a folder of its own (--read-only only looks)"
                        : "cannot lock the folder " + shown(where) + ": " + std::strerror(errno));
    }
  }
  const auto accept = [&](const Contents& contents) {
    check_restorable(contents, folder, base, conninfo, rewrites);
  };
  std::unique_ptr<PgStore> store = PgStore::open(conninfo, base, accept);
  store->set_notices([&err, by = said_by()](const std::string& text) {
    err << by << ": " << text << std::endl;
  });
  const std::string name = shown(store->name());
  if (options.read_only) {
    if (store->empty()) {
      throw Refusal("the store " + name + " holds no registry yet; --read-only opens a store " +
                    "that holds one");
    }
    Contents contents = store->load();
    const std::size_t count = contents.clients.size();
    out << "Opened " << name << " read-only (as asked): " << count
        << (count == 1 ? " client" : " clients") << "; the data file "
        << shown(folder + contents.position.data_file) << " is not rewritten" << std::endl;
    started.store = std::move(store);
    started.view_only = std::move(contents.clients);
    started.revision = contents.revision;
    return started;
  }
  if (!store->empty()) {
    if (options.import) {
      throw Refusal("the store " + name + " already holds a registry; --import only fills an " +
                    "empty store");
    }
    started.store = std::move(store);
    restore_from(started, conninfo, out, err);
    return started;
  }
  const bool file_exists = ::lstat(file.c_str(), &st) == 0;
  bool made = false;
  if (options.import) {
    if (!file_exists) {
      throw Refusal("cannot import " + shown(file) + ": " + std::strerror(ENOENT));
    }
    ClientMap clients = read_images(file);
    const int next_id = static_cast<int>(clients.size()) + 1;
    made = store->create(Contents{clients, {base, version_of(file), next_id}}, accept);
    if (made) {
      errno = 0;
      started.registry.emplace(clients, file, next_id);
      const int error = errno;
      out << "Imported " << clients.size() << (clients.size() == 1 ? " client" : " clients")
          << " from " << shown(file) << " into " << name << std::endl;
      tell_versioned(*started.registry, out);
      tell_failed_mirror(*started.registry, error, err);
    }
  } else {
    if (file_exists) {
      const std::string why = not_a_data_file(file);
      if (!why.empty()) {
        throw Refusal(shown(file) + " " + why);
      }
      throw Refusal(shown(file) + " exists but the store " + name +
                    " holds no registry; club only uses a data file that it keeps in a store " +
                    "(club --store=... --import " + shown(file) +
                    " takes its records into the store)");
    }
    out << said_by() << ": " << shown(base) << " is a new registry (its store " << name
        << " on the PostgreSQL server is made now; the data file " << shown(file)
        << " is this desk's own copy)" << std::endl;
    started.registry.emplace(file);
    made = store->create(Contents{{}, position_of(*started.registry, folder)}, accept);
    if (made) {
      tell_versioned(*started.registry, out);
    } else {
      started.registry.reset();
    }
  }
  started.store = std::move(store);
  if (!made) {
    // Another desk made the registry at the same moment: this desk joins it.
    restore_from(started, conninfo, out, err);
  }
  return started;
}

Started run_start(const StartOptions& options, std::istream& in, std::ostream& out,
                  std::ostream& err) {
  const std::string file = options.file.empty() ? ask_name(in, out) : options.file;
  const std::string folder = folder_of(file);
  const std::string base = base_of(file);
  if (base.empty() || base == "." || base == "..") {
    throw Refusal(shown(file) + " names a folder, not a data file");
  }
  if (!options.store.empty()) {
    return start_on_server(options.store, options, file, folder, base, out, err);
  }
  const std::string store_name = file + ".db";
  for (const auto& why : {foreign_link(file), foreign_store_link(store_name)}) {
    if (why) {
      throw Refusal(*why);
    }
  }

  struct stat st;
  const bool store_exists = ::stat(store_name.c_str(), &st) == 0;
  if (!store_exists && errno != ENOENT) {
    throw Refusal("cannot use the store " + shown(store_name) + ": " + std::strerror(errno));
  }
  if (store_exists && S_ISDIR(st.st_mode)) {
    throw Refusal("the store " + shown(store_name) + " is a folder, not a store");
  }
  if (store_exists && !S_ISREG(st.st_mode)) {
    throw Refusal("the store " + shown(store_name) + " is " + kind_of(st.st_mode) +
                  ", not a store");
  }
  // SQLite would fail on a log that is not a file with a message about the store, or remove it.
  const std::string log_name = store_name + "-wal";
  struct stat log;
  if (store_exists && ::stat(log_name.c_str(), &log) == 0 && !S_ISREG(log.st_mode)) {
    throw Refusal("the store " + shown(store_name) + " cannot be used: its log " + shown(log_name) +
                  " is " + (S_ISDIR(log.st_mode) ? "a folder" : kind_of(log.st_mode)) +
                  ", not a file");
  }
  for (const std::string& beside : {log_name, store_name + "-journal", store_name + "-shm"}) {
    if (store_exists && ::lstat(beside.c_str(), &log) == 0 && S_ISLNK(log.st_mode) &&
        ::stat(beside.c_str(), &log) != 0) {
      throw Refusal("the store " + shown(store_name) + " cannot be used: " + shown(beside) +
                    " is a symbolic link to a file that does not exist");
    }
  }
  if (!store_exists && options.read_only) {
    throw Refusal("the store " + shown(store_name) + " does not exist; --read-only opens a store " +
                  "that does");
  }
  if (store_exists && options.import) {
    throw Refusal("the store " + shown(store_name) +
                  " already exists; --import only makes a new store");
  }
  const bool file_exists = ::lstat(file.c_str(), &st) == 0;
  if (store_exists) {
    return restore(folder, base, store_name, options.read_only, out, err);
  }
  if (options.import) {
    if (!file_exists) {
      throw Refusal("cannot import " + shown(file) + ": " + std::strerror(ENOENT));
    }
    return import(file, folder, base, store_name, out, err);
  }
  return make_new(file, folder, base, store_name, file_exists, out, err);
}

}  // namespace

FolderLock::~FolderLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void prepare_process() {
  ::umask(077);
  ::signal(SIGXFSZ, SIG_IGN);
}

std::optional<std::string> foreign_link(const std::string& name) {
  const uid_t me = ::geteuid();
  for (std::size_t slash = name.find('/', 1);; slash = name.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? name : name.substr(0, slash);
    struct stat st;
    if (!part.empty() && part.back() != '/' && ::lstat(part.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode) && st.st_uid != me && st.st_uid != 0) {
      return "refused to follow the symbolic link " + shown(part) + ", owned by user " +
             std::to_string(st.st_uid) +
             " (not you): in a shared folder another user could point it at any of your files";
    }
    if (slash == std::string::npos) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> foreign_store_link(const std::string& store_name) {
  for (const char* beside : {"", "-wal", "-journal", "-shm"}) {
    if (auto why = foreign_link(store_name + beside)) {
      return why;
    }
  }
  return std::nullopt;
}

std::variant<Started, int> start(const StartOptions& options, std::istream& in, std::ostream& out,
                                 std::ostream& err) {
  struct Speaker {
    explicit Speaker(const std::string& name) { program_name = name; }
    ~Speaker() { program_name = "club"; }
    Speaker(const Speaker&) = delete;
    Speaker& operator=(const Speaker&) = delete;
  } speaker(options.program);
  std::string refusal;
  try {
    return run_start(options, in, out, err);
  } catch (const Refusal& refused) {
    refusal = refused.message();
  } catch (const StoreError& error) {
    // SQLite keeps the errno of a failed write to itself; a finite limit is named as a cause.
    const int failure = errno;
    refusal = error.what();
    rlimit limit{};
    if (!options.store.empty()) {
      // A server's store writes no file of this desk's.
    } else if (failure == EFBIG) {
      refusal += " (the file size limit (ulimit -f) stops it)";
    } else if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      refusal += " (the file size limit (ulimit -f) of " + std::to_string(limit.rlim_cur) +
                 " bytes may stop it)";
    }
  } catch (const ChangeRefused& refused) {
    refusal = std::string(refused.what()) + "; try again";
  } catch (const std::bad_alloc&) {
    refusal = "not enough memory to start the registry";
  }
  err << said_by() << ": " << refusal << std::endl;
  return 1;
}

int export_store(const std::string& file, ExportFormat format, std::ostream& out, std::ostream& err,
                 const std::string& conninfo) {
  const std::string store_name = file + ".db";
  std::optional<std::string> meant;  // the registry that a missing one was likely meant to be
  try {
    if (!conninfo.empty()) {
      const auto accept = [&](const Contents& contents) {
        check_restorable(contents, folder_of(file), base_of(file), conninfo, false);
      };
      const std::unique_ptr<PgStore> store = PgStore::open(conninfo, base_of(file), accept);
      store->set_notices([&err](const std::string& text) { err << "club: " << text << std::endl; });
      if (store->empty()) {
        throw Refusal("cannot export " + shown(file) + ": the store " + shown(store->name()) +
                      " holds no registry");
      }
      write_export(store->load().clients, format, out);
      out.flush();
      if (!out) {
        throw Refusal("standard output cannot be written");
      }
      return 0;
    }
    if (auto why = foreign_store_link(store_name)) {
      throw Refusal(*why);
    }
    struct stat st;
    if (::stat(store_name.c_str(), &st) != 0) {
      const int error = errno;
      if (error == ENOENT) {
        meant = meant_registry(file);
      }
      throw Refusal("cannot export " + shown(file) + ": its store " + shown(store_name) + ": " +
                    std::strerror(error));
    }
    if (!S_ISREG(st.st_mode)) {
      throw Refusal("cannot export " + shown(file) + ": its store " + shown(store_name) +
                    " is not a file");
    }
    const auto accept = [&](const Contents& contents) {
      check_restorable(contents, folder_of(file), base_of(file), store_name, false);
    };
    const Contents contents = SqliteStore::open_read_only(store_name, accept)->load();
    write_export(contents.clients, format, out);
    out.flush();
    if (!out) {
      throw Refusal("standard output cannot be written");
    }
    return 0;
  } catch (const Refusal& refused) {
    err << "club: " << refused.message() << std::endl;
    if (meant) {
      err << "club: did you mean " << shown(*meant) << "?" << std::endl;
    }
  } catch (const StoreError& error) {
    err << "club: " << error.what() << std::endl;
  }
  return 1;
}

}  // namespace club
