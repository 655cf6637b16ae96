// Transactions and the desks' lock: every change takes the desks' lock and then SQLite's write
// lock, both within one busy timeout, and writes the data file after its commit before it gives
// the desks' lock back, so that the data file follows the commits one by one.

#include <sqlite3.h>
#include <sys/file.h>
#include <termtext/Escape.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "desk/sqlite/DeskLock.h"
#include "desk/sqlite/SqliteStore.h"

namespace club {

int SqliteStore::wait_for_lock(void* self, int attempts) {
  // SQLite's own handler sleeps up to 100 ms at a time, so a desk could wait long after another
  // desk's change of a millisecond let the lock go: short steps keep desks that queue for the
  // lock close behind each other.
  auto& store = *static_cast<SqliteStore*>(self);
  const auto now = std::chrono::steady_clock::now();
  // A change that waited for the desks' lock goes on with the time it has left: the whole wait
  // is one busy timeout.
  if (attempts == 0 && !store.waiting_) {
    store.busy_since_ = now;
  }
  if (now - store.busy_since_ >= store.busy_timeout_) {
    return 0;
  }
  const auto step = std::chrono::microseconds(100 << std::min(attempts, 4));
  ::usleep(static_cast<useconds_t>(step.count()));
  return 1;
}

SqliteStore::DeskLock SqliteStore::lock_desks() {
  busy_since_ = std::chrono::steady_clock::now();
  if (desk_lock_ < 0) {
    return DeskLock(-1);
  }
  // Never a blocking flock: a desk stopped between its commit and its write of the data file
  // holds the lock, and the others must give up in time. Short steps, as for SQLite's lock
  // (wait_for_lock), so that queued desks follow closely.
  for (int attempts = 0; ::flock(desk_lock_, LOCK_EX | LOCK_NB) != 0; ++attempts) {
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      refuse(std::string("could not be locked: ") + std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() - busy_since_ >= busy_timeout_) {
      throw StoreBusy(busy_message());
    }
    ::usleep(static_cast<useconds_t>(100 << std::min(attempts, 4)));
  }
  return DeskLock(desk_lock_);
}

void SqliteStore::begin_write() {
  // The wait goes on from busy_since_, which the caller set.
  waiting_ = true;
  const int rc = sqlite3_step(begin_);
  waiting_ = false;
  sqlite3_reset(begin_);
  if ((rc & 0xff) == SQLITE_BUSY) {
    throw StoreBusy(busy_message());
  }
  if (rc != SQLITE_DONE) {
    fail("could not be written");
  }
}

void SqliteStore::roll_back() {
  // A failed statement or COMMIT may have ended the transaction already.
  if (sqlite3_get_autocommit(db_) == 0) {
    if (rollback_ != nullptr) {
      sqlite3_step(rollback_);
      sqlite3_reset(rollback_);
    } else {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
}

void SqliteStore::commit_write() {
  const int rc = sqlite3_step(commit_);
  sqlite3_reset(commit_);
  if (rc != SQLITE_DONE) {
    const std::string message = "the store " + termtext::escape(path_) +
                                " could not be written: " + termtext::escape(sqlite3_errmsg(db_));
    roll_back();
    throw StoreError(message);
  }
  ++own_commits_;
}

void SqliteStore::between_changes(const std::function<void()>& look) {
  const DeskLock held = lock_desks();
  look();
}

Change SqliteStore::change(Mirror& mirror, const Body& body) {
  check_writable();
  // What open() read is out of date from the first change on.
  loaded_.reset();
  // Held until the data file is written, after the commit: no other desk changes the store or
  // writes the data file in between, and a commit that fails leaves the data file as it was.
  const std::string token = mirror.change_token();
  if (!token.empty() && token.size() != kChangeTokenSize) {
    throw ChangeRefused("the change's token is not " + std::to_string(kChangeTokenSize) + " bytes");
  }
  const DeskLock held = lock_desks();
  begin_write();
  Made made;
  Position position;
  try {
    const std::int64_t shown = mirror.revision();
    const Update update = changes_since(shown);
    mirror.take_in(update);
    position = update.position;
    if (!token.empty()) {
      // An earlier send of this change may have made it: the history's change is the answer.
      if (std::optional<Change> before = made_with(token)) {
        roll_back();
        return std::move(*before);
      }
    }
    made = body(shown, update, position);
    if (!made.writes) {
      // A change that changes nothing: no row, no revision, no data file.
      roll_back();
      return *made.change;
    }
    put_position(position);
    if (made.change) {
      made.change->author = mirror.author();
      put_history(*made.change, token);
    }
    commit_write();
  } catch (...) {
    roll_back();
    throw;
  }
  if (made.change) {
    known_revision_ = made.change->number;
  }
  known_position_ = position;
  // A desk killed before this leaves the data file one change behind the store; the next change
  // of any desk, or a start, writes it whole again.
  mirror.write(made.change ? &*made.change : nullptr, position);
  return made.change ? *made.change : Change{};
}

}  // namespace club
