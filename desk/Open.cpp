#include "desk/Open.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termtext/Escape.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "desk/Files.h"
#include "desk/OpenChecks.h"
#include "desk/pg/PgStore.h"
#include "desk/sqlite/SqliteStore.h"

namespace club {

namespace {

using ClientMap = std::map<int, Sportsman>;

std::string clients_word(std::size_t count) { return count == 1 ? " client" : " clients"; }

void say(Opened& opened, Said::Kind kind, std::string text) {
  opened.said.push_back(Said{kind, std::move(text)});
}

// Says once, as its store is made, that the registry's name is versioned.
void tell_versioned(Opened& opened) {
  const Gymbrel& registry = *opened.registry;
  if (registry.file_version() != 0) {
    say(opened, Said::Kind::kNotice,
        "the name ends in a number, so the data file moves on at every replace and delete (" +
            termtext::escape(base_of(registry.file_name())) + ", " +
            termtext::escape(base_of(registry.next_file_name())) + ", ...)");
  }
}

// Says that the data file which a restore or an import rewrote could not be written, and what
// stopped it when that is the file size limit.
void tell_failed_mirror(Opened& opened, int error) {
  const Gymbrel& registry = *opened.registry;
  if (registry.last_write_ok()) {
    return;
  }
  say(opened, Said::Kind::kWarning,
      "the data file " + termtext::escape(registry.file_name()) + " could not be written" +
          write_failure(error, registry.client_map().size() * record_image::kSize) +
          "; the store keeps every client");
}

// Says what was opened read-only, and why.
void tell_read_only(Opened& opened, const std::string& store_name, const std::string& why,
                    std::size_t count, const std::string& data_file) {
  say(opened, Said::Kind::kReport,
      "Opened " + store_name + " read-only (" + why + "): " + std::to_string(count) +
          clients_word(count) + "; the data file " + termtext::escape(data_file) +
          " is not rewritten");
}

// Says what was imported.
void tell_imported(Opened& opened, const std::string& file, std::size_t count,
                   const std::string& store_name) {
  say(opened, Said::Kind::kReport,
      "Imported " + std::to_string(count) + clients_word(count) + " from " +
          termtext::escape(file) + " into " + store_name);
}

// Puts "Make a new registry `what`" to the front end's confirm_new, when it has one; throws the
// refusal when the answer is no.
void confirm_new(const OpenOptions& options, const std::string& what) {
  if (options.confirm_new && !options.confirm_new("Make a new registry " + what)) {
    throw NotOpened("no new registry was made", meant_registry(options.file));
  }
}

// Restores the registry from its open store `opened.store` and rewrites its data file from it,
// under the store's write lock, so that no other desk changes the store or the data file
// meanwhile.
void restore_from(Opened& opened, const std::string& store_name) {
  int error = 0;
  Contents contents = opened.store->load([&](const Contents& loaded) {
    errno = 0;
    opened.registry.emplace(loaded.clients, opened.folder + loaded.position.data_file,
                            loaded.position.next_id);
    error = errno;
  });
  opened.revision = contents.revision;
  const std::size_t count = contents.clients.size();
  say(opened, Said::Kind::kReport,
      "Restored " + std::to_string(count) + clients_word(count) + " from " +
          termtext::escape(store_name) + "; data file " +
          termtext::escape(opened.registry->file_name()));
  tell_failed_mirror(opened, error);
}

// The opening of a registry whose store is the SQLite file FILE.db beside its data file.
class SqliteOpening {
 public:
  SqliteOpening(const OpenOptions& options, std::string folder, std::string base, Opened& opened)
      : opened_(opened),
        options_(options),
        folder_(std::move(folder)),
        base_(std::move(base)),
        store_name_(store_of(options.file)) {
    opened_.folder = folder_;
  }

  void run();

 private:
  Opened& opened_;  // what is opened, and what is said on the way
  // Why the existing store may not be opened: a folder or a special file, or SQLite's files
  // beside it that it would fail on or remove.
  void check_store_kind(const struct stat& st) const;
  void restore();
  void import();
  void make_new(bool file_exists);
  // The store that another desk made at the same moment as this one, to be opened in its place.
  std::unique_ptr<SqliteStore> create_or_join(const Contents& contents);
  void take(std::unique_ptr<SqliteStore> store) {
    store->set_notices(options_.notices);
    opened_.store = std::move(store);
  }
  SqliteStore::Accept accept(bool rewrites) const {
    return [this, rewrites](const Contents& contents) {
      check_restorable(contents, folder_, base_, store_name_, rewrites);
    };
  }

  const OpenOptions& options_;
  const std::string folder_;
  const std::string base_;
  const std::string store_name_;
};

void SqliteOpening::run() {
  const std::string& file = options_.file;
  for (const auto& why : {foreign_link(file), foreign_store_link(store_name_)}) {
    if (why) {
      throw NotOpened(*why);
    }
  }
  // The data file is looked at before the store: a desk that makes a new registry makes its
  // store before any data file, so a data file seen before a missing store has none.
  struct stat st;
  const bool file_exists = ::lstat(file.c_str(), &st) == 0;
  const bool store_exists = ::stat(store_name_.c_str(), &st) == 0;
  if (!store_exists && errno != ENOENT) {
    throw NotOpened("cannot use the store " + termtext::escape(store_name_) + ": " +
                    std::strerror(errno));
  }
  if (store_exists) {
    check_store_kind(st);
  }
  if (!store_exists && options_.read_only) {
    throw NotOpened("the store " + termtext::escape(store_name_) +
                    " does not exist; --read-only opens a store that does");
  }
  if (store_exists && options_.import) {
    throw NotOpened("the store " + termtext::escape(store_name_) +
                    " already exists; --import only makes a new store");
  }
  if (store_exists) {
    restore();
  } else if (options_.import) {
    if (!file_exists) {
      throw NotOpened("cannot import " + termtext::escape(file) + ": " + std::strerror(ENOENT));
    }
    import();
  } else {
    make_new(file_exists);
  }
}

void SqliteOpening::check_store_kind(const struct stat& st) const {
  if (S_ISDIR(st.st_mode)) {
    throw NotOpened("the store " + termtext::escape(store_name_) + " is a folder, not a store");
  }
  if (!S_ISREG(st.st_mode)) {
    throw NotOpened("the store " + termtext::escape(store_name_) + " is " + kind_of(st.st_mode) +
                    ", not a store");
  }
  // SQLite would fail on a log that is not a file with a message about the store, or remove it.
  const std::string log_name = log_of(store_name_);
  struct stat log;
  if (::stat(log_name.c_str(), &log) == 0 && !S_ISREG(log.st_mode)) {
    throw NotOpened("the store " + termtext::escape(store_name_) + " cannot be used: its log " +
                    termtext::escape(log_name) + " is " +
                    (S_ISDIR(log.st_mode) ? "a folder" : kind_of(log.st_mode)) + ", not a file");
  }
  for (const std::string_view suffix : kBesideStore) {
    const std::string beside = store_name_ + std::string(suffix);
    if (::lstat(beside.c_str(), &log) == 0 && S_ISLNK(log.st_mode) &&
        ::stat(beside.c_str(), &log) != 0) {
      throw NotOpened("the store " + termtext::escape(store_name_) +
                      " cannot be used: " + termtext::escape(beside) +
                      " is a symbolic link to a file that does not exist");
    }
  }
}

// Restores the registry from its store and rewrites its data file from it; a store that may not
// be written (a read-only file, folder or medium) can still be looked at.
void SqliteOpening::restore() {
  std::string why_read_only = options_.read_only ? "as asked" : std::string();
  if (why_read_only.empty() && ::access(store_name_.c_str(), W_OK) != 0) {
    why_read_only = std::string("it may not be written: ") + std::strerror(errno);
  }
  const std::string store_folder = folder_.empty() ? std::string(".") : folder_;
  if (why_read_only.empty() && ::access(store_folder.c_str(), W_OK | X_OK) != 0) {
    why_read_only = std::string("its folder may not be written: ") + std::strerror(errno);
  }
  // Checked before the store takes anything in, so that a refused store stays as it was.
  if (why_read_only.empty()) {
    take(SqliteStore::open(store_name_, accept(true)));
    restore_from(opened_, store_name_);
    return;
  }
  take(SqliteStore::open_read_only(store_name_, accept(false)));
  Contents contents = opened_.store->load();
  tell_read_only(opened_, termtext::escape(store_name_), why_read_only, contents.clients.size(),
                 folder_ + contents.position.data_file);
  opened_.view_only = std::move(contents.clients);
  opened_.revision = contents.revision;
  return;
}

std::unique_ptr<SqliteStore> SqliteOpening::create_or_join(const Contents& contents) {
  return SqliteStore::create(store_name_, contents, accept(true));
}

// Takes the record images of FILE into a new store.
void SqliteOpening::import() {
  const std::string& file = options_.file;
  refuse_later_version(folder_, base_, true, options_.opener);
  ClientMap clients = read_images(file, options_.opener);
  const int next_id = static_cast<int>(clients.size()) + 1;
  std::unique_ptr<SqliteStore> store =
      create_or_join(Contents{clients, {base_, version_of(file), next_id}});
  const bool joined = store->found_existing();
  take(std::move(store));
  if (joined) {
    // Another desk imported the file at the same moment: its store is this registry's.
    restore_from(opened_, store_name_);
    return;
  }
  errno = 0;
  opened_.registry.emplace(clients, file, next_id);
  const int error = errno;
  tell_imported(opened_, file, clients.size(), termtext::escape(store_name_));
  tell_versioned(opened_);
  tell_failed_mirror(opened_, error);
  return;
}

// Makes a new registry, or refuses a name that is not new: a file without a store, or a
// version of a registry kept in the folder.
void SqliteOpening::make_new(bool file_exists) {
  const std::string& file = options_.file;
  refuse_later_version(folder_, base_, false, options_.opener);
  if (file_exists) {
    const std::string why = not_a_data_file(file, options_.opener);
    if (!why.empty()) {
      throw NotOpened(termtext::escape(file) + " " + why);
    }
    throw NotOpened(termtext::escape(file) + " exists but has no store " +
                    termtext::escape(store_name_) +
                    "; a data file is used only as a store keeps it (" + options_.opener +
                    " --import " + termtext::escape(file) + " takes its records into a new store)");
  }
  std::string others;
  for (const std::string& name : registries_in(folder_)) {
    others += (others.empty() ? "" : ", ") + termtext::escape(name);
  }
  const std::string where = folder_.empty() ? "here" : "in " + termtext::escape(folder_);
  confirm_new(options_, termtext::escape(base_) + "? " +
                            (others.empty() ? "No other registry is kept " + where + "."
                                            : "The registries " + where + ": " + others + "."));
  say(opened_, Said::Kind::kNotice,
      termtext::escape(base_) + " is a new registry (its store " + termtext::escape(store_name_) +
          " will be made " + (folder_.empty() ? "here" : "in " + termtext::escape(folder_)) +
          "); " +
          (others.empty() ? "no other registry is kept in this folder"
                          : "the registries in this folder: " + others));
  opened_.registry.emplace(file);
  std::unique_ptr<SqliteStore> store =
      create_or_join(Contents{{}, position_of(*opened_.registry, folder_)});
  const bool joined = store->found_existing();
  take(std::move(store));
  if (joined) {
    // Another desk made the registry at the same moment: this desk joins it.
    opened_.registry.reset();
    restore_from(opened_, store_name_);
    return;
  }
  tell_versioned(opened_);
  return;
}

// The registry FILE on the PostgreSQL store of `options.conninfo`: FILE is this desk's own
// mirror, and its folder the one that the store's data file names are relative to. No FILE.db is
// made or used.
class ServerOpening {
 public:
  ServerOpening(const OpenOptions& options, std::string folder, std::string base, Opened& opened)
      : opened_(opened), options_(options), folder_(std::move(folder)), base_(std::move(base)) {
    opened_.folder = folder_;
  }

  void run();

 private:
  Opened& opened_;  // what is opened, and what is said on the way
  // Locks the folder of this desk's copy of the data file, which no other desk may write.
  void lock_folder();
  // Loads the clients of a store that holds a registry, to look only.
  void look(PgStore& store);
  // Fills the empty store: FILE's images, or a new registry; false when another desk filled it
  // at the same moment.
  bool fill(PgStore& store);
  PgStore::Accept accept() const {
    return [this](const Contents& contents) {
      check_restorable(contents, folder_, base_, options_.conninfo, !options_.read_only);
    };
  }

  const OpenOptions& options_;
  const std::string folder_;
  const std::string base_;
};

void ServerOpening::run() {
  const std::string& file = options_.file;
  if (auto why = foreign_link(file)) {
    throw NotOpened(*why);
  }
  // A data file that a SQLite store keeps would get a second writer.
  refuse_later_version(folder_, base_, true, options_.opener);
  struct stat st;
  if (::stat(store_of(file).c_str(), &st) == 0) {
    throw NotOpened(termtext::escape(file) + " is the data file of the registry kept in " +
                    termtext::escape(store_of(file)) +
                    "; a desk on a PostgreSQL store needs a data file of " +
                    "its own (another name, or another folder)");
  }
  if (!options_.read_only) {
    lock_folder();
  }
  std::unique_ptr<PgStore> store = PgStore::open(options_.conninfo, base_, accept());
  store->set_notices(options_.notices);
  if (options_.read_only) {
    look(*store);
    opened_.store = std::move(store);
    return;
  }
  if (!store->empty()) {
    if (options_.import) {
      throw NotOpened("the store " + termtext::escape(store->name()) +
                      " already holds a registry; --import only fills an empty store");
    }
    opened_.store = std::move(store);
    restore_from(opened_, options_.conninfo);
    return;
  }
  const bool made = fill(*store);
  opened_.store = std::move(store);
  if (!made) {
    // Another desk made the registry at the same moment: this desk joins it.
    restore_from(opened_, options_.conninfo);
  }
  return;
}

void ServerOpening::lock_folder() {
  // Two desks that wrote one copy would each add the other's changes to it once more.
  const std::string where = folder_.empty() ? "." : folder_;
  const int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    throw NotOpened("cannot use the folder " + termtext::escape(where) + ": " +
                    std::strerror(errno));
  }
  opened_.folder_lock = FolderLock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    throw NotOpened(errno == EWOULDBLOCK
                        ? "another desk on a PostgreSQL store keeps its copy of the data file in " +
                              termtext::escape(where) +
                              "; each such desk needs a folder of its own (--read-only only looks)"
                        : "cannot lock the folder " + termtext::escape(where) + ": " +
                              std::strerror(errno));
  }
}

void ServerOpening::look(PgStore& store) {
  if (store.empty()) {
    throw NotOpened("the store " + termtext::escape(store.name()) +
                    " holds no registry yet; --read-only opens a store that holds one");
  }
  Contents contents = store.load();
  tell_read_only(opened_, termtext::escape(store.name()), "as asked", contents.clients.size(),
                 folder_ + contents.position.data_file);
  opened_.view_only = std::move(contents.clients);
  opened_.revision = contents.revision;
}

bool ServerOpening::fill(PgStore& store) {
  const std::string& file = options_.file;
  const std::string name = termtext::escape(store.name());
  struct stat st;
  const bool file_exists = ::lstat(file.c_str(), &st) == 0;
  if (options_.import) {
    if (!file_exists) {
      throw NotOpened("cannot import " + termtext::escape(file) + ": " + std::strerror(ENOENT));
    }
    ClientMap clients = read_images(file, options_.opener);
    const int next_id = static_cast<int>(clients.size()) + 1;
    if (!store.create(Contents{clients, {base_, version_of(file), next_id}}, accept())) {
      return false;
    }
    errno = 0;
    opened_.registry.emplace(clients, file, next_id);
    const int error = errno;
    tell_imported(opened_, file, clients.size(), name);
    tell_versioned(opened_);
    tell_failed_mirror(opened_, error);
    return true;
  }
  if (file_exists) {
    const std::string why = not_a_data_file(file, options_.opener);
    if (!why.empty()) {
      throw NotOpened(termtext::escape(file) + " " + why);
    }
    throw NotOpened(termtext::escape(file) + " exists but the store " + name +
                    " holds no registry; a data file is used only as a store keeps it (" +
                    options_.opener + " --store=... --import " + termtext::escape(file) +
                    " takes its records into the store)");
  }
  confirm_new(options_, termtext::escape(base_) + " in the store " + name + "?");
  say(opened_, Said::Kind::kNotice,
      termtext::escape(base_) + " is a new registry (its store " + name +
          " on the PostgreSQL server is made now; the data file " + termtext::escape(file) +
          " is this desk's own copy)");
  opened_.registry.emplace(file);
  if (!store.create(Contents{{}, position_of(*opened_.registry, folder_)}, accept())) {
    opened_.registry.reset();
    return false;
  }
  tell_versioned(opened_);
  return true;
}

// Opens the registry into `opened`, throwing NotOpened, StoreError or ChangeRefused.
void open_or_throw(const OpenOptions& options, Opened& opened) {
  const std::string& file = options.file;
  const std::string folder = folder_of(file);
  const std::string base = base_of(file);
  if (base.empty() || base == "." || base == "..") {
    throw NotOpened(termtext::escape(file) + " names a folder, not a data file");
  }
  if (!options.conninfo.empty()) {
    ServerOpening(options, folder, base, opened).run();
  } else {
    SqliteOpening(options, folder, base, opened).run();
  }
}

// The refusal that a failure of the store while it was opened gives. SQLite keeps the errno of
// a failed write to itself; a finite file size limit is named as a cause.
NotOpened store_failure(const StoreError& error, bool on_server) {
  const int failure = errno;
  NotOpened refusal{error.what()};
  rlimit limit{};
  if (on_server) {
    // A server's store writes no file of this desk's.
  } else if (failure == EFBIG) {
    refusal.message += " (the file size limit (ulimit -f) stops it)";
  } else if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    refusal.message += " (the file size limit (ulimit -f) of " + std::to_string(limit.rlim_cur) +
                       " bytes may stop it)";
  }
  return refusal;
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

std::variant<Opened, NotOpened> open_registry(const OpenOptions& options) {
  Opened opened;
  NotOpened refusal;
  try {
    open_or_throw(options, opened);
    return opened;
  } catch (const NotOpened& refused) {
    refusal = refused;
  } catch (const StoreError& error) {
    refusal = store_failure(error, !options.conninfo.empty());
  } catch (const ChangeRefused& refused) {
    refusal.message = std::string(refused.what()) + "; try again";
  } catch (const std::bad_alloc&) {
    refusal.message = "not enough memory to start the registry";
  }
  refusal.said = std::move(opened.said);
  return refusal;
}

Desk desk_of(Opened& opened) {
  if (opened.registry) {
    return Desk(std::move(*opened.registry), *opened.store, opened.folder, opened.revision);
  }
  return Desk(std::move(opened.view_only), *opened.store, opened.revision);
}

std::variant<std::map<int, Sportsman>, NotOpened> open_clients(const std::string& file,
                                                               const std::string& conninfo,
                                                               const Notices& notices) {
  const std::string folder = folder_of(file);
  const std::string base = base_of(file);
  try {
    if (!conninfo.empty()) {
      const auto accept = [&](const Contents& contents) {
        check_restorable(contents, folder, base, conninfo, false);
      };
      const std::unique_ptr<PgStore> store = PgStore::open(conninfo, base, accept);
      store->set_notices(notices);
      if (store->empty()) {
        throw NotOpened("cannot export " + termtext::escape(file) + ": the store " +
                        termtext::escape(store->name()) + " holds no registry");
      }
      return store->load().clients;
    }
    const std::string store_name = store_of(file);
    if (auto why = foreign_store_link(store_name)) {
      throw NotOpened(*why);
    }
    struct stat st;
    if (::stat(store_name.c_str(), &st) != 0) {
      const int error = errno;
      NotOpened refusal{"cannot export " + termtext::escape(file) + ": its store " +
                        termtext::escape(store_name) + ": " + std::strerror(error)};
      if (error == ENOENT) {
        refusal.meant = meant_registry(file);
      }
      throw refusal;
    }
    if (!S_ISREG(st.st_mode)) {
      throw NotOpened("cannot export " + termtext::escape(file) + ": its store " +
                      termtext::escape(store_name) + " is not a file");
    }
    const auto accept = [&](const Contents& contents) {
      check_restorable(contents, folder, base, store_name, false);
    };
    return SqliteStore::open_read_only(store_name, accept)->load().clients;
  } catch (const NotOpened& refused) {
    return refused;
  } catch (const StoreError& error) {
    return NotOpened{error.what()};
  }
}

std::variant<std::unique_ptr<Store>, NotOpened> open_accounts(const std::string& file,
                                                              const std::string& conninfo,
                                                              bool read_only,
                                                              const std::string& opener,
                                                              const Notices& notices) {
  try {
    if (!conninfo.empty()) {
      std::unique_ptr<PgStore> store = PgStore::open(conninfo, base_of(file));
      store->set_notices(notices);
      if (store->empty()) {
        return NotOpened{"the store " + termtext::escape(store->name()) +
                         " holds no registry yet; make one with " + opener + " --store=CONNINFO " +
                         termtext::escape(file)};
      }
      return store;
    }
    const std::string name = store_of(file);
    if (auto why = foreign_store_link(name)) {
      return NotOpened{*why};
    }
    struct stat st;
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return NotOpened{termtext::escape(file) + " has no registry (no store " +
                           termtext::escape(name) + "); make one with " + opener + " " +
                           termtext::escape(file),
                       meant_registry(file)};
    }
    std::unique_ptr<SqliteStore> store =
        read_only ? SqliteStore::open_read_only(name) : SqliteStore::open(name);
    // The accounts' connection loads no clients: what the opening read of them goes now.
    store->forget_loaded();
    store->set_notices(notices);
    return store;
  } catch (const StoreError& error) {
    return NotOpened{error.what()};
  }
}

}  // namespace club
