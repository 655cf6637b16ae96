// Making a new store: made whole under a private temporary name and only then given its own,
// so that a club killed while making it leaves no half-made store behind to block the name;
// and the sweep of what such a club left.

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termtext/Escape.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "desk/sqlite/Handles.h"
#include "desk/sqlite/Paths.h"
#include "desk/sqlite/SqliteStore.h"

namespace club {

using namespace sqlite_detail;

namespace {

[[noreturn]] void cannot(const std::string& path, const std::string& what) {
  throw StoreError("the store " + termtext::escape(path) + " " + what);
}

// Whether `fd` and `path` name one file.
bool same_file(int fd, const std::string& path) {
  struct stat mine, named;
  return ::fstat(fd, &mine) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         mine.st_ino == named.st_ino && mine.st_dev == named.st_dev;
}

// Refuses a name that leaves no room for the journal and the log that SQLite makes beside the
// store (NAME-journal, NAME-wal): no club could open the store.
void check_name_length(const std::string& path) {
  constexpr std::size_t kSuffix = sizeof "-journal" - 1;
  const long longest = ::pathconf(directory_of(path).c_str(), _PC_NAME_MAX);
  const std::size_t limit = (longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX) - kSuffix;
  const std::size_t slash = path.rfind('/');
  if (path.size() - (slash == std::string::npos ? 0 : slash + 1) > limit) {
    cannot(path, "cannot be created: its name is longer than " + std::to_string(limit) +
                     " bytes, so that of its journal (\"-journal\" added) does not fit");
  }
}

// Makes the draft `temporary` (a mkstemp pattern, which it completes) exclusively, with mode
// 0600, and returns it under its flock, which tells sweep_leftovers() that its maker lives.
// The flock is held until the draft has the store's name; SQLite's connection is closed before
// it is released, since closing any descriptor of the file drops SQLite's fcntl locks on it.
int make_draft(std::string& temporary, const std::string& path) {
  const std::string pattern = temporary;
  for (int attempts = 0;; ++attempts) {
    temporary = pattern;
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
      cannot(path, std::string("cannot be created: ") + std::strerror(errno));
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::flock(fd, LOCK_EX);
    // Another club's sweep that took the flock first has removed the draft: a new one is made.
    if (same_file(fd, temporary)) {
      return fd;
    }
    ::close(fd);
    if (attempts == 100) {
      cannot(path, "cannot be created: its temporary file was removed again and again");
    }
  }
}

// Gives the draft the store's name, never over a store that another club made meanwhile;
// false when another club's took the name first.
bool name_draft(const std::string& temporary, const std::string& path) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  int error = errno;
  if (error == EINVAL) {
    error = ::link(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
  }
  if (error == EEXIST) {
    return false;
  }
  if (error != 0) {
    cannot(path, std::string("cannot be created: ") + std::strerror(error));
  }
  ::unlink(temporary.c_str());
  return true;
}

// Syncs the folder of `path`, so that its new name survives a power cut like the commit itself.
void sync_folder(const std::string& path) {
  const Descriptor dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0 || ::fsync(dir.fd) != 0) {
    cannot(path, std::string("could not be made durable: ") + std::strerror(errno));
  }
}

}  // namespace

void SqliteStore::fill_draft(const std::string& draft, const std::string& path,
                             const Contents& contents) {
  {
    // Kept in the rollback journal, so that once committed and closed the file alone holds the
    // store; open() switches it to write-ahead logging. Messages name the store.
    std::unique_ptr<SqliteStore> store(new SqliteStore(path));
    if (sqlite3_open_v2(draft.c_str(), &store->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      store->fail("cannot be created");
    }
    sqlite3_extended_result_codes(store->db_, 1);
    store->fill(contents);
  }
  if (exists(draft + "-journal")) {
    cannot(path, "could not be written: its journal stayed behind");
  }
}

std::unique_ptr<SqliteStore> SqliteStore::create(const std::string& path, const Contents& contents,
                                                 const Accept& accept) {
  for (const auto& [id, record] : contents.clients) {
    SqliteStore(path).check_change(id, record);
  }
  SqliteStore(path).check_position(contents.position);
  if (is_memory(path)) {
    std::unique_ptr<SqliteStore> store(new SqliteStore(path));
    store->connect(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kBusyTimeout);
    store->fill(contents);
    return store;
  }
  // Another club that made the store at the same moment: its store is opened as this one.
  const auto join = [&path, &accept] {
    std::unique_ptr<SqliteStore> store = open(path, accept);
    store->found_existing_ = true;
    return store;
  };
  if (exists(path)) {
    return join();
  }
  // SQLite would take a log or journal that a removed store left behind into the new one when
  // it first opens it.
  for (const char* suffix : {"-wal", "-journal"}) {
    if (exists(path + suffix)) {
      if (exists(path)) {
        return join();  // made meanwhile, and already opened by its maker
      }
      cannot(path, "cannot be created: " + termtext::escape(path + suffix) +
                       " is left from an earlier store and may hold its last changes; move it "
                       "away first");
    }
  }
  check_name_length(path);
  const std::size_t slash = path.rfind('/');
  std::string temporary =
      (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".club-XXXXXX";
  const std::string shown = termtext::escape(path);
  check_path(path, shown, "cannot be created");
  check_path(temporary, shown, "cannot be created");
  sweep_leftovers(directory_of(path));
  Descriptor draft_lock(make_draft(temporary, path));
  const auto discard = [&temporary] {
    for (const char* suffix : {"-journal", ""}) {
      ::unlink((temporary + suffix).c_str());
    }
  };
  bool named = false;
  try {
    fill_draft(temporary, path, contents);
    named = name_draft(temporary, path);
  } catch (const StoreError&) {
    discard();
    throw;
  }
  if (!named) {
    discard();
    draft_lock.close();
    return join();
  }
  sync_folder(path);
  // Released before the store is opened: closing it later would drop the connection's locks.
  draft_lock.close();
  return open(path);
}

void SqliteStore::sweep_leftovers(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return;
  }
  std::vector<std::string> drafts;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (is_draft_name(name) ||
        (name.ends_with("-journal") && is_draft_name(name.substr(0, name.size() - 8)))) {
      drafts.emplace_back(name);
    }
  }
  ::closedir(dir);
  const std::string prefix = folder + "/";
  for (const std::string& name : drafts) {
    const std::string path = prefix + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (name.ends_with("-journal")) {
      // A journal whose draft is gone: its creator was removing both when it stopped.
      struct stat draft;
      if (::lstat(path.substr(0, path.size() - 8).c_str(), &draft) != 0 && errno == ENOENT) {
        ::unlink(path.c_str());
      }
      continue;
    }
    // A live create() holds the flock of its draft until the draft has its name; SQLite's
    // fcntl locks are apart from it.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (file.fd < 0 || ::fstat(file.fd, &opened) != 0 || opened.st_ino != st.st_ino ||
        opened.st_dev != st.st_dev || ::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    struct stat still;
    if (::lstat(path.c_str(), &still) == 0 && still.st_ino == st.st_ino &&
        still.st_dev == st.st_dev) {
      ::unlink((path + "-journal").c_str());
      ::unlink(path.c_str());
    }
  }
}

}  // namespace club
