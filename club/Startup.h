#ifndef CLUB_STARTUP_H
#define CLUB_STARTUP_H

// The start of club: the name of the registry, the checks of its data file and store and every
// refusal, then the restore, the import or a new store. What it says goes to the streams it is
// given, so that the menu takes over standard input where the start left it.

#include <gymbrel/Gymbrel.h>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "desk/Export.h"
#include "desk/Store.h"

namespace club {

struct StartOptions {
  std::string file;        // FILE; empty to ask for the name
  bool import = false;     // take FILE's record images into a new store
  bool read_only = false;  // open the store to look only, writing nothing
  // The connection string of a PostgreSQL store; empty for the SQLite store FILE.db. With it,
  // FILE is this desk's own copy of the data file.
  std::string store;
  // The program whose messages these are ("club: ..."), for the front ends that share the start.
  std::string program = "club";
};

// An exclusive lock on a folder (flock), held while it lives: a desk on a PostgreSQL store holds
// the folder of its own copy of the data file, which no other desk may write.
class FolderLock {
 public:
  FolderLock() = default;
  explicit FolderLock(int fd) : fd_(fd) {}
  FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderLock& operator=(FolderLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FolderLock();

 private:
  int fd_ = -1;
};

// A registry and its store, holding the same clients, ready for the menu. A store opened
// read-only (asked for, or one that may not be written) has no registry, since nothing may be
// written; its clients are in `view_only`.
struct Started {
  std::unique_ptr<Store> store;
  std::optional<Gymbrel> registry;
  std::string folder;  // the store's folder, which its data file names are relative to
  std::map<int, Sportsman> view_only;
  std::int64_t revision = 0;  // the store's revision that the registry or view_only holds
  FolderLock folder_lock;     // held by a desk on a PostgreSQL store that writes
};

// Sets what every start needs of the process: files that club makes are private to their owner
// (umask 077), and a write past the file size limit fails with EFBIG rather than killing club
// (SIGXFSZ ignored).
void prepare_process();

// Starts the registry of `options.file`, asking its name on `in` (a whole line) when it is
// empty. Says what it restored, imported or made on `out`, and why it refuses on `err`; a
// refusal gives the exit status (1), having changed nothing on disk.
std::variant<Started, int> start(const StartOptions& options, std::istream& in, std::ostream& out,
                                 std::ostream& err);

// club --export: writes every client of the store of `file` to `out` in `format`, opening the
// store read-only; the store is the PostgreSQL one of `conninfo` when it is given, which must
// hold the registry `file`. Returns the exit status: 0, or 1 with the reason on `err`.
int export_store(const std::string& file, ExportFormat format, std::ostream& out, std::ostream& err,
                 const std::string& conninfo = {});

// Returns why club refuses to follow a symbolic link on the way to `name` (a folder of it or
// `name` itself): one owned by neither the user running club nor root, who could point it at
// any file of this user's. nullopt when there is none.
std::optional<std::string> foreign_link(const std::string& name);

// The same for the SQLite store `store_name` and the files that SQLite keeps beside it (its log,
// journal and index): the first such link, or nullopt.
std::optional<std::string> foreign_store_link(const std::string& store_name);

}  // namespace club

#endif  // CLUB_STARTUP_H
