#ifndef CLUB_SQLITE_DESK_LOCK_H
#define CLUB_SQLITE_DESK_LOCK_H

// The desks' lock of a SQLite store, held for the length of a scope.

#include <sys/file.h>

#include <utility>

#include "desk/sqlite/SqliteStore.h"

namespace club {

// Holds the desks' lock (the flock of the store's descriptor) until it goes out of scope;
// nothing for a store in memory, which has no descriptor.
class SqliteStore::DeskLock {
 public:
  explicit DeskLock(int fd) : fd_(fd) {}
  DeskLock(DeskLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DeskLock(const DeskLock&) = delete;
  DeskLock& operator=(const DeskLock&) = delete;
  DeskLock& operator=(DeskLock&&) = delete;
  ~DeskLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
    }
  }

 private:
  int fd_;
};

}  // namespace club

#endif  // CLUB_SQLITE_DESK_LOCK_H
