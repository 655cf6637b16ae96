#ifndef CLUB_OPEN_H
#define CLUB_OPEN_H

// The one way to open a registry's store, for every front end: the SQLite store FILE.db or a
// PostgreSQL one; to write or to look only; with the checks of the data file, the store and the
// links on the way to them, then the restore, the import or a new store. It knows no stream and
// no program: it gives what it opened with the lines to say, or a refusal with its message.

#include <gymbrel/Gymbrel.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desk/Desk.h"
#include "desk/Store.h"

namespace club {

// What the stores' notices go to (Store::set_notices) from the moment they are opened.
using Notices = std::function<void(const std::string&)>;

struct OpenOptions {
  std::string file;        // FILE, the registry's data file
  bool import = false;     // take FILE's record images into a new store
  bool read_only = false;  // open the store to look only, writing nothing
  // The connection string of a PostgreSQL store; empty for the SQLite store FILE.db. With it,
  // FILE is this desk's own copy of the data file.
  std::string conninfo;
  // The command that opens and makes registries, as a refusal names it when it says what to run
  // ("club"): given by the front end, since the desk names no program.
  std::string opener;
  Notices notices;
  // Asked before a new registry is made (not before an import), with the question to put: "Make
  // a new registry membres? The registries here: members, team1."; false refuses, with nothing
  // made. None: a new registry is made without asking.
  std::function<bool(const std::string&)> confirm_new;
};

// A line that the opening has for its user.
struct Said {
  enum class Kind {
    kReport,   // as it is, on standard output: "Restored 2 clients from desk.db; data file desk"
    kNotice,   // on standard output after the program's name: "desk is a new registry (...)"
    kWarning,  // on standard error after the program's name: a data file not written
  };
  Kind kind;
  std::string text;
};

// Why a store was not opened: the whole message; for a registry that does not exist the one
// likely meant ("did you mean ...?"), when a front end is to say it; and what the opening said
// before it refused ("desk is a new registry ..." before the store could not be made).
struct NotOpened {
  NotOpened() = default;
  explicit NotOpened(std::string message_, std::optional<std::string> meant_ = std::nullopt)
      : message(std::move(message_)), meant(std::move(meant_)) {}

  std::string message;
  std::optional<std::string> meant;
  std::vector<Said> said;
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

// A registry and its store, holding the same clients. A store opened read-only (asked for, or
// one that may not be written) has no registry, since nothing may be written; its clients are
// in `view_only`.
struct Opened {
  std::unique_ptr<Store> store;
  std::optional<Gymbrel> registry;
  std::string folder;  // the store's folder, which its data file names are relative to
  std::map<int, Sportsman> view_only;
  std::int64_t revision = 0;  // the store's revision that the registry or view_only holds
  FolderLock folder_lock;     // held by a desk on a PostgreSQL store that writes
  std::vector<Said> said;     // what the opening has to say, in order
};

// Sets what every start needs of the process: files that a desk makes are private to their
// owner (umask 077), and a write past the file size limit fails with EFBIG rather than killing
// the process (SIGXFSZ ignored).
void prepare_process();

// Opens the registry of `options.file` (not empty): restores it from its store, imports FILE
// into a new store, makes a new registry, or opens the store to look only. A refusal has changed
// nothing on disk.
std::variant<Opened, NotOpened> open_registry(const OpenOptions& options);

// The desk over what open_registry() opened: one that writes, or one that only looks. The desk
// refers to `opened.store`, which must outlive it.
Desk desk_of(Opened& opened);

// Every client of the store of `file`, read for an export: the store opened read-only, and the
// registry's data file never written. `conninfo` names a PostgreSQL store, which must hold the
// registry `file`.
std::variant<std::map<int, Sportsman>, NotOpened> open_clients(const std::string& file,
                                                               const std::string& conninfo,
                                                               const Notices& notices = {});

// The store of registry `file` for its accounts only, without loading the clients: the SQLite
// store FILE.db, which must exist, or the PostgreSQL one of `conninfo`, which must hold a
// registry; `opener` as in OpenOptions.
std::variant<std::unique_ptr<Store>, NotOpened> open_accounts(const std::string& file,
                                                              const std::string& conninfo,
                                                              bool read_only,
                                                              const std::string& opener,
                                                              const Notices& notices = {});

// Returns why a desk refuses to follow a symbolic link on the way to `name` (a folder of it or
// `name` itself): one owned by neither the user running it nor root, who could point it at any
// file of this user's. nullopt when there is none.
std::optional<std::string> foreign_link(const std::string& name);

// The same for the SQLite store `store_name` and the files that SQLite keeps beside it: the
// first such link, or nullopt.
std::optional<std::string> foreign_store_link(const std::string& store_name);

}  // namespace club

#endif  // CLUB_OPEN_H
