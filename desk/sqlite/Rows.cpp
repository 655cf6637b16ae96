#include "desk/sqlite/Rows.h"

#include <bit>
#include <cmath>

namespace club::sqlite_detail {

void bind_record(sqlite3_stmt* stmt, int first, const Sportsman* record) {
  if (record == nullptr) {
    for (int i = 0; i < kRecordColumns; ++i) {
      sqlite3_bind_null(stmt, first + i);
    }
    return;
  }
  bind_text(stmt, first, record->client);
  sqlite3_bind_int(stmt, first + 1, record->sport_code);
  bind_text(stmt, first + 2, record->sport);
  bind_text(stmt, first + 3, record->coach);
  sqlite3_bind_int(stmt, first + 4, record->duration);
  sqlite3_bind_int(stmt, first + 5, record->start.tm_year);
  sqlite3_bind_int(stmt, first + 6, record->start.tm_mon);
  sqlite3_bind_int(stmt, first + 7, record->start.tm_mday);
  // The REAL is for reading with other tools (SQLite keeps no NaN, so a NaN is NULL there);
  // the price is restored from its bits.
  if (std::isnan(record->price)) {
    sqlite3_bind_null(stmt, first + 8);
  } else {
    sqlite3_bind_double(stmt, first + 8, static_cast<double>(record->price));
  }
  sqlite3_bind_int64(stmt, first + 9, std::bit_cast<std::uint32_t>(record->price));
}

}  // namespace club::sqlite_detail
