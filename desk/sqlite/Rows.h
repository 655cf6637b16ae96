#ifndef CLUB_SQLITE_ROWS_H
#define CLUB_SQLITE_ROWS_H

// A record's columns to and from SQLite: every text as a BLOB of its exact bytes, the price as
// its 32 bits (and a REAL for other tools), read back through the checked reading of
// desk/StoreRows.h.

#include <gymbrel/Gymbrel.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desk/StoreRows.h"
#include "desk/StoreSchema.h"

namespace club::sqlite_detail {

using store_rows::kRecordColumns;

// Binds `text` as a BLOB of its bytes, in place: `text` must outlive the statement's step.
inline void bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_blob64(stmt, index, text.data(), text.size(), SQLITE_STATIC);
}

// Binds `text` as TEXT of exactly its bytes (SQLite neither checks nor converts UTF-8 in a UTF-8
// database), for the accounts' TEXT columns, which take no BLOB.
inline void bind_exact_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  // A null pointer would bind NULL, not an empty text.
  sqlite3_bind_text64(stmt, index, text.data() != nullptr ? text.data() : "", text.size(),
                      SQLITE_STATIC, SQLITE_UTF8);
}

// Binds `record`'s columns from `first` on, or NULLs when there is none. The texts are bound in
// place: `record` must outlive the statement's step.
void bind_record(sqlite3_stmt* stmt, int first, const Sportsman* record);

// The fields of the row that a statement stands on, for the checked reading of StoreRows.h.
class SqliteColumns {
 public:
  static constexpr std::size_t kTextMax = kStoreTextMax;

  explicit SqliteColumns(sqlite3_stmt* stmt) : stmt_(stmt) {}

  bool null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
  // A text field: a BLOB keeps any bytes, and TEXT written by another tool is taken as its bytes
  // too.
  bool text(int index, std::string_view& bytes, store_rows::RowProblem& problem) {
    const int type = sqlite3_column_type(stmt_, index);
    if (type != SQLITE_BLOB && type != SQLITE_TEXT) {
      problem.wrong("a field of the wrong type");
      return false;
    }
    const void* data = sqlite3_column_blob(stmt_, index);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
    bytes = data != nullptr ? std::string_view(static_cast<const char*>(data), size) : "";
    return true;
  }
  bool integer(int index, std::int64_t& value, store_rows::RowProblem& problem) {
    if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) {
      problem.wrong("a field of the wrong type");
      return false;
    }
    value = sqlite3_column_int64(stmt_, index);
    return true;
  }

 private:
  sqlite3_stmt* stmt_;
};
using RowReader = store_rows::RowReader<SqliteColumns>;

}  // namespace club::sqlite_detail

#endif  // CLUB_SQLITE_ROWS_H
