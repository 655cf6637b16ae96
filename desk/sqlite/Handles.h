#ifndef CLUB_SQLITE_HANDLES_H
#define CLUB_SQLITE_HANDLES_H

// What the SQLite store holds for the length of a scope: a statement, a read transaction, a
// file descriptor; and the reading of a pragma's one value.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace club::sqlite_detail {

// Finalizes a statement when it goes out of scope.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }
};

// The file descriptor of a file that is closed when it goes out of scope.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int opened) : fd(opened) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }
  void close() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
};

// A read transaction over the statements of its scope, so that they see one state of the store
// while other desks commit; nothing when a transaction is open already.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) {
    open_ = sqlite3_get_autocommit(db_) != 0 &&
            sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~ReadTransaction() {
    if (open_ && sqlite3_get_autocommit(db_) == 0) {
      sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  sqlite3* db_;
  bool open_ = false;
};

// Reads the one integer that a pragma (or a query) returns; false on failure.
inline bool pragma_int(sqlite3* db, const char* sql, std::int64_t& out) {
  Statement query;
  if (sqlite3_prepare_v2(db, sql, -1, &query.stmt, nullptr) != SQLITE_OK ||
      sqlite3_step(query.stmt) != SQLITE_ROW) {
    return false;
  }
  out = sqlite3_column_int64(query.stmt, 0);
  return true;
}

// Reads the one text that a pragma returns; false on failure.
inline bool pragma_text(sqlite3* db, const char* sql, std::string& out) {
  Statement query;
  if (sqlite3_prepare_v2(db, sql, -1, &query.stmt, nullptr) != SQLITE_OK ||
      sqlite3_step(query.stmt) != SQLITE_ROW) {
    return false;
  }
  const unsigned char* text = sqlite3_column_text(query.stmt, 0);
  out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  return true;
}

}  // namespace club::sqlite_detail

#endif  // CLUB_SQLITE_HANDLES_H
