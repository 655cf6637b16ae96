// club's store loader on damaged database files. The bytes become a store file in a private
// folder, which is first opened read-only and read whole, which must leave the folder as it was,
// and then opened and loaded, with its history and accounts, as club does at start for an existing
// store. Either the store is refused with a StoreError whose message names the file and is safe to
// show, and a refused open leaves the folder exactly as it was, or the loaded position is one the
// loader accepts (a data file name without '/' or NUL, a version of 0 or more, a next id of 1 or
// more) and a second start on the same file loads the same contents.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Check.h"
#include "desk/sqlite/SqliteStore.h"
#include "termtext/Escape.h"

namespace {

constexpr const char* kName = "registry.db";

// The process's own folder and the store's name in it: made once, and removed at exit with what
// is left in it.
struct Place {
  std::string folder;
  std::string store;

  Place() {
    const char* tmp = std::getenv("TMPDIR");
    folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/store_fuzz.XXXXXX";
    fuzz::require(::mkdtemp(folder.data()) != nullptr, "a private folder can be made");
    store = folder + "/" + kName;
  }
  ~Place() {
    remove_store();
    ::rmdir(folder.c_str());
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // Removes the store and the files that SQLite may make beside it.
  void remove_store() const {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      ::unlink((store + suffix).c_str());
    }
  }
};

const Place& place() {
  static const Place made;
  return made;
}

void write_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  fuzz::require(fd >= 0, "the store file can be made");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    fuzz::require(n > 0, "the store file can be written");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  fuzz::require(::close(fd) == 0, "the store file can be closed");
}

std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  fuzz::require(fd >= 0, "the store file is still there");
  std::string bytes;
  char buffer[1 << 14];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    fuzz::require(n >= 0, "the store file can be read back");
    if (n == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// The names in the folder other than "." and "..".
std::vector<std::string> folder_entries() {
  DIR* dir = ::opendir(place().folder.c_str());
  fuzz::require(dir != nullptr, "the folder can be listed");
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

// A refusal names the store as club shows it, and club prints it as it is.
void check_refusal(const club::StoreError& error) {
  const std::string_view message = error.what();
  if (!fuzz::clean_text(message)) {
    // Shown escaped, so that the report of the failure is readable.
    std::fprintf(stderr, "refusal: %s\n", termtext::escape(message).c_str());
  }
  fuzz::require(message.find("the store " + termtext::escape(place().store)) != message.npos,
                "a refusal names the store");
  fuzz::require(fuzz::clean_text(message), "a refusal is safe to show");
}

void check_position(const club::Position& position) {
  const std::string& name = position.data_file;
  fuzz::require(!name.empty() && name.find_first_of(std::string_view("/\0", 2)) == name.npos,
                "the data file is a name in the store's folder");
  fuzz::require(position.version >= 0, "the version is 0 or more");
  fuzz::require(position.next_id >= 1, "the next id is 1 or more");
}

bool same(const Sportsman& a, const Sportsman& b) {
  return a.client == b.client && a.sport_code == b.sport_code && a.sport == b.sport &&
         a.coach == b.coach && a.duration == b.duration && a.start.tm_year == b.start.tm_year &&
         a.start.tm_mon == b.start.tm_mon && a.start.tm_mday == b.start.tm_mday &&
         std::bit_cast<std::uint32_t>(a.price) == std::bit_cast<std::uint32_t>(b.price);
}

bool same(const club::Contents& a, const club::Contents& b) {
  if (a.position.data_file != b.position.data_file || a.position.version != b.position.version ||
      a.position.next_id != b.position.next_id || a.clients.size() != b.clients.size()) {
    return false;
  }
  for (auto i = a.clients.begin(), j = b.clients.begin(); i != a.clients.end(); ++i, ++j) {
    if (i->first != j->first || !same(i->second, j->second)) {
      return false;
    }
  }
  return true;
}

// Reads every account: each name listed has its hash.
void read_accounts(club::SqliteStore& store) {
  for (const std::string& name : store.account_names()) {
    fuzz::require(store.account_hash(name).has_value(), "a listed account has its hash");
  }
}

enum class Start { kRefusedOpen, kRefusedLoad, kLoaded };

// Opens and loads the store as club does at start, and closes it again.
Start start(club::Contents& contents) {
  std::unique_ptr<club::SqliteStore> store;
  try {
    store = club::SqliteStore::open(place().store);
  } catch (const club::StoreError& error) {
    check_refusal(error);
    return Start::kRefusedOpen;
  }
  try {
    contents = store->load();
    store->history(100);
    store->next_undo();
    read_accounts(*store);
  } catch (const club::StoreError& error) {
    check_refusal(error);
    return Start::kRefusedLoad;
  }
  return Start::kLoaded;
}

// Opens the store read-only and reads it all, which writes nothing whatever the bytes are.
void read_only_start() {
  try {
    auto store = club::SqliteStore::open_read_only(place().store);
    store->load();
    store->history(100);
    store->next_undo();
    read_accounts(*store);
  } catch (const club::StoreError& error) {
    check_refusal(error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  place().remove_store();
  write_file(place().store, bytes);

  read_only_start();
  fuzz::require(read_file(place().store) == bytes, "a read-only open leaves the file as it was");
  fuzz::require(folder_entries() == std::vector<std::string>{kName},
                "a read-only open leaves nothing beside the file");

  club::Contents first;
  const Start outcome = start(first);
  if (outcome == Start::kRefusedOpen) {
    fuzz::require(read_file(place().store) == bytes, "a refused open leaves the file as it was");
    fuzz::require(folder_entries() == std::vector<std::string>{kName},
                  "a refused open leaves nothing beside the file");
  } else if (outcome == Start::kLoaded) {
    check_position(first.position);
    // Opening, loading and closing changed nothing that a later start reads.
    club::Contents again;
    fuzz::require(start(again) == Start::kLoaded, "a store that loaded once loads again");
    fuzz::require(same(first, again), "a second start loads the same contents");
  }
  place().remove_store();
  return 0;
}
