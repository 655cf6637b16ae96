// club: a console desk for the client registry. The registry lives in a SQLite store beside its
// data file and is restored from it on every start; a menu then runs the registry's operations
// until the user quits or standard input ends.
//
//   club [--import] [--] [FILE]   FILE's store is FILE.db; a name ending in a number is
//                                 versioned; without FILE the name is asked for

#include <fcntl.h>
#include <getopt.h>
#include <recordio/Decode.h>
#include <gymbrel/Gymbrel.h>
#include <ordered_data/version.h>
#include <sys/stat.h>
#include <termtext/Escape.h>
#include <termtext/FileKind.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Session.h"
#include "SqliteStore.h"

namespace {

constexpr const char* kUsage = "usage: club [--import] [--] [FILE]\n";
constexpr const char* kHelp =
    "Usage: club [OPTION]... [FILE]\n"
    "A console desk for a sports club's client registry. The registry is kept in the store\n"
    "FILE.db and mirrored in the data file FILE; a FILE that ends in a number is versioned, and\n"
    "every replace or delete moves the data file on to the next number. Without FILE, club asks\n"
    "for the name.\n"
    "\n"
    "  --import   take the record images of an existing FILE as clients 1 to n into a new store\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when the user quits or the input ends at the menu, 1 when club refuses a\n"
    "file or a store, an answer cannot be read, the store cannot be written or standard output\n"
    "fails, 2 for a wrong command line.\n";

using ClientMap = std::map<int, Sportsman>;

int usage_error() {
  std::cerr << kUsage << "Try 'club --help' for more information." << std::endl;
  return 2;
}

int refuse(const std::string& message) {
  std::cerr << "club: " << message << std::endl;
  return 1;
}

std::string shown(const std::string& name) { return termtext::escape(name); }

// What a file that is neither regular nor a folder is, for messages.
const char* kind_of(mode_t mode) {
  const char* kind = termtext::special_file_kind(mode);
  return kind != nullptr ? kind : "of an unknown kind";
}

// Reads the whole of `file` into `bytes`; false with the reason in `why` when it cannot be read.
bool read_whole(const std::string& file, std::vector<unsigned char>& bytes, std::string& why) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    why = std::strerror(EISDIR);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    why = std::string("it is ") + kind_of(st.st_mode) + ", not a regular file";
    return false;
  }
  unsigned char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      why = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) {
      break;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return true;
}

// Takes the record images of `file` as clients 1 to n; refuses, with the image's number, any
// image that does not hold all of its record.
std::optional<ClientMap> read_images(const std::string& file, std::string& why) {
  std::vector<unsigned char> bytes;
  if (!read_whole(file, bytes, why)) {
    why = "cannot import " + shown(file) + ": " + why;
    return std::nullopt;
  }
  if (bytes.size() % record_image::kSize != 0) {
    why = "cannot import " + shown(file) + ": its " + std::to_string(bytes.size()) +
          " bytes are not a whole number of " + std::to_string(record_image::kSize) +
          "-byte record images";
    return std::nullopt;
  }
  const std::size_t count = bytes.size() / record_image::kSize;
  if (count >= static_cast<std::size_t>(INT_MAX)) {
    why = "cannot import " + shown(file) + ": it holds more images than a registry has ids";
    return std::nullopt;
  }
  ClientMap clients;
  for (std::size_t i = 0; i < count; ++i) {
    const recordio::ImageBytes image(bytes.data() + i * record_image::kSize, record_image::kSize);
    const std::string where = "cannot import " + shown(file) + ": image " + std::to_string(i + 1);
    const std::string problem = recordio::problem(image);
    if (!problem.empty()) {
      why = where + " is not a record image (" + problem + ")";
      return std::nullopt;
    }
    const recordio::Fields fields = recordio::decode_fields(image);
    for (const auto& [text, field] :
         {std::pair{&fields.client, "surname"}, std::pair{&fields.sport, "sport"},
          std::pair{&fields.coach, "coach"}}) {
      if (!text->held()) {
        why = where + " does not hold its " + field + " (" + std::to_string(text->length) +
              " bytes; an image holds at most " + std::to_string(record_image::kStrInlineMax) + ")";
        return std::nullopt;
      }
    }
    std::tm start{};
    start.tm_year = fields.year;
    start.tm_mon = fields.month;
    start.tm_mday = fields.day;
    clients.emplace_hint(clients.end(), static_cast<int>(i + 1),
                         Sportsman(fields.client.bytes, fields.sport_code, fields.sport.bytes,
                                   fields.coach.bytes, fields.duration, &start, 0, fields.price));
  }
  return clients;
}

// Whether `file` begins like a SQLite database; no record image can, since the length of its
// first text would be more than any text.
bool holds_a_database(const std::string& file) {
  constexpr char kMagic[] = "SQLite format 3";  // and its NUL: the first 16 bytes
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return false;
  }
  struct stat st;
  char head[sizeof kMagic] = {};
  const bool is_database = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                           ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                           std::memcmp(head, kMagic, sizeof head) == 0;
  ::close(fd);
  return is_database;
}

// Whether the data file `data_file` at `version` is `base` or a later version of it; a store
// copied from another registry names another registry's data file.
bool in_chain_of(const std::string& base, const std::string& data_file, int version) {
  if (data_file == base) {
    return true;
  }
  const int first = club::version_of(base);
  if (first == 0) {
    return false;
  }
  const std::string stem = base.substr(0, base.size() - std::to_string(first).size());
  if (version == 0) {
    // A chain that ran past the largest int stops being versioned on the name after it.
    return data_file == stem + std::to_string(static_cast<long long>(INT_MAX) + 1);
  }
  return version >= first && data_file == stem + std::to_string(version);
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {{"import", no_argument, nullptr, 'i'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  // getopt's messages name the program as users call it.
  argv[0] = const_cast<char*>("club");
  bool import = false;
  int opt = 0;
  while ((opt = ::getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (opt) {
    case 'i':
      import = true;
      break;
    case 'h':
      std::cout << kHelp << std::flush;
      return std::cout ? 0 : 1;
    case 'V':
      std::cout << "club " ORDERED_DATA_VERSION << std::endl;
      return std::cout ? 0 : 1;
    default:
      return usage_error();
    }
  }
  const int names = argc - optind;
  if (names > 1 || (names == 1 && *argv[optind] == '\0')) {
    return usage_error();
  }
  if (import && names == 0) {
    std::cerr << "club: --import needs a FILE" << std::endl;
    return usage_error();
  }

  std::string file;
  if (names == 1) {
    file = argv[optind];
  } else {
    // The library's prompt, before any file is touched.
    std::cout << "Enter name for new file" << std::endl;
    if (!(std::cin >> file)) {
      return refuse("no file name was read");
    }
  }
  const std::string folder = club::folder_of(file);
  const std::string base = club::base_of(file);
  if (base.empty() || base == "." || base == "..") {
    return refuse(shown(file) + " names a folder, not a data file");
  }
  const std::string store_name = file + ".db";

  struct stat st;
  const bool store_exists = ::stat(store_name.c_str(), &st) == 0;
  if (!store_exists && errno != ENOENT) {
    return refuse("cannot use the store " + shown(store_name) + ": " + std::strerror(errno));
  }
  if (store_exists && S_ISDIR(st.st_mode)) {
    return refuse("the store " + shown(store_name) + " is a folder, not a store");
  }
  if (store_exists && !S_ISREG(st.st_mode)) {
    return refuse("the store " + shown(store_name) + " is " + kind_of(st.st_mode) +
                  ", not a store");
  }
  // SQLite would fail on a log that is not a file with a message about the store, or remove it.
  const std::string log_name = store_name + "-wal";
  struct stat log;
  if (store_exists && ::stat(log_name.c_str(), &log) == 0 && !S_ISREG(log.st_mode)) {
    return refuse("the store " + shown(store_name) + " cannot be used: its log " + shown(log_name) +
                  " is " + (S_ISDIR(log.st_mode) ? "a folder" : kind_of(log.st_mode)) +
                  ", not a file");
  }
  if (store_exists && import) {
    return refuse("the store " + shown(store_name) +
                  " already exists; --import only makes a new store");
  }
  const bool file_exists = ::lstat(file.c_str(), &st) == 0;

  std::unique_ptr<club::Store> store;
  std::optional<Gymbrel> registry;
  try {
    if (store_exists) {
      store = club::SqliteStore::open(store_name);
      club::Contents contents = store->load();
      if (!in_chain_of(base, contents.position.data_file, contents.position.version)) {
        return refuse("the store " + shown(store_name) + " names the data file " +
                      shown(contents.position.data_file) + ", which is neither " + shown(base) +
                      " nor a later version of it: it is another registry's store");
      }
      const std::size_t count = contents.clients.size();
      // The next add must give an id that no client has.
      if (!contents.clients.empty() &&
          contents.position.next_id <= contents.clients.rbegin()->first) {
        return refuse("the store " + shown(store_name) + " is damaged: its next id " +
                      std::to_string(contents.position.next_id) +
                      " is not above the last client's id " +
                      std::to_string(contents.clients.rbegin()->first));
      }
      const std::string data_file = folder + contents.position.data_file;
      // The restore rewrites the data file, through a link if it is one.
      if (club::is_store_file(data_file, store_name)) {
        return refuse("the data file " + shown(data_file) + " is the store " + shown(store_name) +
                      " through a link; rewriting it would destroy the store");
      }
      if (holds_a_database(data_file)) {
        return refuse("the data file " + shown(data_file) +
                      " holds a SQLite database, not record images; rewriting it would destroy "
                      "that database");
      }
      registry.emplace(contents.clients, data_file, contents.position.next_id);
      contents.clients.clear();
      std::cout << "Restored " << count << (count == 1 ? " client" : " clients") << " from "
                << shown(store_name) << "; data file " << shown(data_file) << std::endl;
    } else if (import) {
      if (!file_exists) {
        return refuse("cannot import " + shown(file) + ": " + std::strerror(ENOENT));
      }
      std::string why;
      const auto clients = read_images(file, why);
      if (!clients) {
        return refuse(why);
      }
      const int next_id = static_cast<int>(clients->size()) + 1;
      store = club::SqliteStore::create(
          store_name, club::Contents{*clients, {base, club::version_of(file), next_id}});
      registry.emplace(*clients, file, next_id);
      std::cout << "Imported " << clients->size() << (clients->size() == 1 ? " client" : " clients")
                << " from " << shown(file) << " into " << shown(store_name) << std::endl;
    } else if (file_exists) {
      return refuse(shown(file) + " exists but has no store " + shown(store_name) +
                    "; club only uses a data file that it keeps in a store (club --import " +
                    shown(file) + " takes its records into a new store)");
    } else {
      registry.emplace(file);
      store = club::SqliteStore::create(store_name,
                                        club::Contents{{}, club::position_of(*registry, folder)});
    }
  } catch (const club::StoreError& error) {
    return refuse(error.what());
  }
  if (!registry->last_write_ok()) {
    std::cerr << "club: the data file " << shown(registry->file_name())
              << " could not be written; the store keeps every client" << std::endl;
  }
  club::Session session(*registry, *store, folder);
  return session.run();
}
