// Opening a store that exists: the connection, the checks made before anything is written, the
// switch to write-ahead logging, and the read-only open that follows desks that start later.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <termtext/Escape.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "desk/sqlite/Handles.h"
#include "desk/sqlite/Paths.h"
#include "desk/sqlite/SqliteStore.h"

namespace club {

using namespace sqlite_detail;

namespace {

// With no log and no journal beside it, no desk uses the store: the file alone is the store.
bool unused(const std::string& path) {
  return !exists(path + "-wal") && !exists(path + "-journal");
}

}  // namespace

void SqliteStore::connect(int flags, std::chrono::milliseconds busy_timeout) {
  // One thread uses the connection, so it needs no mutex of its own.
  if (sqlite3_open_v2(path_.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    fail("cannot be opened");
  }
  sqlite3_extended_result_codes(db_, 1);
  busy_timeout_ = busy_timeout;
  // Other desks hold the write lock only for a change; a change waits that long for it.
  sqlite3_busy_handler(db_, &SqliteStore::wait_for_lock, this);
  exec("PRAGMA trusted_schema = OFF", "cannot be opened");
}

void SqliteStore::connect_read_only(bool immutable) {
  const std::string uri = uri_of(path_) + (immutable ? "?immutable=1" : "?mode=ro");
  if (sqlite3_open_v2(uri.c_str(), &db_,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    fail("cannot be opened");
  }
  immutable_ = immutable;
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(kBusyTimeout.count()));
  exec("PRAGMA trusted_schema = OFF", "cannot be opened");
  if (sqlite3_prepare_v3(db_, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT,
                         &get_data_version_, nullptr) != SQLITE_OK) {
    fail_read();
  }
}

void SqliteStore::follow_desks() {
  if (!immutable_ || !exists(path_ + "-wal")) {
    return;
  }
  // A desk started: the store is read from now on as a store in use.
  finalize_statements();
  sqlite3_close(db_);
  db_ = nullptr;
  connect_read_only(false);
  ++reconnections_;
  // The desk may have upgraded the store.
  read_schema_again();
}

void SqliteStore::switch_to_log() {
  // Two clubs that open a new store at once may both switch it; the one that finds the other
  // switching is refused at once, not after the busy timeout (SQLite's way out of a deadlock),
  // and looks again until the other is done.
  constexpr std::chrono::milliseconds kPause{5};
  const auto until = std::chrono::steady_clock::now() + busy_timeout_;
  while (true) {
    std::string mode;
    if (pragma_text(db_, "PRAGMA journal_mode", mode) &&
        (mode == "wal" || (pragma_text(db_, "PRAGMA journal_mode = WAL", mode) && mode == "wal"))) {
      return;
    }
    if ((sqlite3_errcode(db_) & 0xff) != SQLITE_BUSY && mode != "delete") {
      fail("cannot be switched to write-ahead logging");
    }
    if (std::chrono::steady_clock::now() >= until) {
      throw StoreError(busy_message());
    }
    std::this_thread::sleep_for(kPause);
  }
}

std::unique_ptr<SqliteStore> SqliteStore::open(const std::string& path, const Accept& accept,
                                               std::chrono::milliseconds busy_timeout) {
  check_path(path, termtext::escape(path), "cannot be opened");
  sweep_leftovers(directory_of(path));
  const std::string wal = path + "-wal";
  const bool had_wal = exists(wal);
  bool identified = false;
  try {
    return open_checked(path, accept, busy_timeout, identified);
  } catch (...) {
    // A refused file that is not a club store is left as it was: the empty log that reading it
    // made goes again (the connection is closed by now). A club store's log stays, whatever it
    // holds: another desk may be using it.
    struct stat st;
    if (!identified && !had_wal && ::lstat(wal.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size == 0) {
      ::unlink(wal.c_str());
    }
    throw;
  }
}

void SqliteStore::check_access() const {
  // SQLite would open such a store read-only and then fail on its first read with a message
  // about reading; say what stops it instead. An unreadable store fails later as unopenable.
  if (::access(path_.c_str(), R_OK) == 0 && ::access(path_.c_str(), W_OK) != 0) {
    refuse(std::string("may not be written: ") + std::strerror(errno));
  }
  if (::access(directory_of(path_).c_str(), W_OK | X_OK) != 0) {
    refuse(std::string("cannot be used: its folder may not be written, and the store keeps its "
                       "log there (") +
           std::strerror(errno) + ")");
  }
}

SqliteStore::FirstLook SqliteStore::look_first(const std::string& path, bool& identified) {
  // The look is on a connection that reads the file alone and makes nothing beside it, so that
  // a refused store is left as it was, log and index file included. That connection takes no
  // locks: a desk that opened the store meanwhile and gave its log back into the file on
  // closing can have changed it under the reading. Then what was read may be torn, a refusal
  // included, and the real connection reads it again.
  FirstLook look;
  struct stat before;
  if (!unused(path) || ::stat(path.c_str(), &before) != 0) {
    return look;
  }
  const auto changed_meanwhile = [&] {
    struct stat after;
    return ::stat(path.c_str(), &after) != 0 || after.st_ino != before.st_ino ||
           after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
           after.st_mtim.tv_nsec != before.st_mtim.tv_nsec || !unused(path);
  };
  try {
    const std::unique_ptr<SqliteStore> looker(new SqliteStore(path));
    looker->connect_read_only(true);
    const ReadTransaction reading(looker->db_);
    looker->check_identity();
    identified = true;
    looker->check_objects();
    look.contents = looker->read_contents();
    if (looker->schema_ < kSchemaVersion) {
      // The upgrade reads the whole history, which the contents do not: damage there is found
      // now, before anything is written.
      looker->check_whole();
      look.checked_whole = true;
    }
  } catch (const StoreError&) {
    if (!changed_meanwhile()) {
      throw;
    }
    return FirstLook{};
  }
  if (changed_meanwhile()) {
    return FirstLook{};
  }
  return look;  // moved: a conditional expression would copy every client
}

std::unique_ptr<SqliteStore> SqliteStore::open_checked(const std::string& path,
                                                       const Accept& accept,
                                                       std::chrono::milliseconds busy_timeout,
                                                       bool& identified) {
  std::unique_ptr<SqliteStore> store(new SqliteStore(path));
  store->check_access();
  FirstLook look = look_first(path, identified);
  if (accept && look.contents) {
    accept(*look.contents);
  }
  store->connect(SQLITE_OPEN_READWRITE, busy_timeout);
  store->desk_lock_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (store->desk_lock_ < 0) {
    store->refuse(std::string("cannot be opened: ") + std::strerror(errno));
  }
  // Until the file is known to be a club store, closing it must not checkpoint another
  // program's log into it.
  sqlite3_db_config(store->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (sqlite3_prepare_v3(store->db_, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT,
                         &store->get_data_version_, nullptr) != SQLITE_OK) {
    store->fail_read();
  }
  const bool checked_whole = look.checked_whole;
  store->read_at_open(std::move(look.contents), accept, identified);
  store->set_up_for_desks(checked_whole);
  sqlite3_db_config(store->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  return store;
}

void SqliteStore::read_at_open(std::optional<Contents> looked, const Accept& accept,
                               bool& identified) {
  bool accepted = false;  // whether `accept` saw what the store holds
  {
    // One state of the store for every check, while other desks may commit.
    const ReadTransaction reading(db_);
    check_identity();
    identified = true;
    check_objects();
    if (sqlite3_db_readonly(db_, "main") != 0) {
      refuse("may not be written (SQLite opened it read-only)");
    }
    // The whole store is read before anything is written to it, so that a store refused for
    // what it holds is left as it was. No quick_check: reading every row of both tables finds
    // damage where it matters, and quick_check would double the time of a start. Damage
    // elsewhere (a free page) fails a later commit, which changes nothing then.
    // What the first look read stands while no desk changed the store since: every change of a
    // client makes a row of the history, and a move changes the position.
    if (looked && read_position() == looked->position && read_revision() == looked->revision) {
      known_version_ = data_version();
      known_revision_ = looked->revision;
      known_position_ = looked->position;
      loaded_ = std::move(looked);
      accepted = true;
    } else {
      loaded_ = read_known();
    }
    // load() takes what was read only while the data version is still this one.
    loaded_version_ = known_version_;
  }
  if (accept && !accepted) {
    accept(*loaded_);
  }
}

void SqliteStore::set_up_for_desks(bool checked_whole) {
  if (schema_ < kSchemaVersion && !checked_whole) {
    // As on the first look: before the switch to the log writes anything.
    check_whole();
  }
  // Every commit syncs the log, so a reported change survives a power cut.
  exec("PRAGMA synchronous = FULL", "cannot be set up");
  // An old store is upgraded before the switch to the log: in the journal it may still have, an
  // upgrade that fails is rolled back to the file's own bytes.
  if (schema_ < kSchemaVersion) {
    upgrade();
  }
  switch_to_log();
  prepare_statements();
}

std::unique_ptr<SqliteStore> SqliteStore::open_read_only(const std::string& path,
                                                         const Accept& accept) {
  check_path(path, termtext::escape(path), "cannot be opened");
  std::unique_ptr<SqliteStore> store(new SqliteStore(path));
  store->read_only_ = true;
  // A store that no desk uses may be read as immutable (no lock and no -shm), so it reads from
  // any medium and writes nothing beside it. A desk that starts later makes the log, and the
  // reader then opens the store again with SQLite's locks and index, to see what the desk
  // commits.
  store->connect_read_only(unused(path));
  {
    const ReadTransaction reading(store->db_);
    store->check_identity();
    store->check_objects();
    store->loaded_ = store->read_known();
    store->loaded_version_ = store->known_version_;
  }
  if (accept) {
    accept(*store->loaded_);
  }
  store->prepare_statements();
  return store;
}

}  // namespace club
