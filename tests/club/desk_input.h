// What the end-to-end tests of club type and what they read back: the answers of a client form
// built from a record, the clients that a store holds, the records of a data file, and the
// cells of the client table.
#ifndef TESTS_CLUB_DESK_INPUT_H
#define TESTS_CLUB_DESK_INPUT_H

#include <gtest/gtest.h>
#include <gymbrel/Gymbrel.h>
#include <gymbrel/RecordImage.h>
#include <recordio/Decode.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/files.h"
#include "support/records.h"

namespace desk {

// True when `wanted` are lines of `text`, in this order, with any lines between them.
inline bool has_lines_in_order(const std::string& text, const std::vector<std::string>& wanted) {
  const auto lines = test_support::Lines(text);
  auto at = lines.begin();
  for (const std::string& line : wanted) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) {
      return false;
    }
    ++at;
  }
  return true;
}


// The fields of a record, as one value that tests compare and print: surname, sport code,
// sport, coach, duration, year, month, day, price.
using Row = std::tuple<std::string, int, std::string, std::string, int, int, int, int, float>;

inline Row RowOf(const Sportsman& r) {
  return Row{r.client,        r.sport_code,   r.sport,         r.coach, r.duration,
             r.start.tm_year, r.start.tm_mon, r.start.tm_mday, r.price};
}

inline Row RowOf(const std::string& surname, int code, const std::string& sport,
                 const std::string& coach, int duration, int year, int month, int day,
                 float price) {
  return Row{surname, code, sport, coach, duration, year, month, day, price};
}

// The date as the forms take it and the views show it: 2021-11-05.
inline std::string DateText(int year, int month, int day) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

inline std::string PriceText(float price) {
  char text[32];
  // Fixed notation, as a form takes it: 1000000, not 1e+06.
  const auto end = std::to_chars(text, text + sizeof text, price, std::chars_format::fixed).ptr;
  return std::string(text, end);
}

// The seven answers of a client form for `row`, one a line.
inline std::string Answers(const Row& row) {
  const auto& [surname, code, sport, coach, duration, year, month, day, price] = row;
  return surname + "\n" + std::to_string(code) + "\n" + sport + "\n" + coach + "\n" +
         std::to_string(duration) + "\n" + DateText(year, month, day) + "\n" + PriceText(price) +
         "\n";
}

// The input of one add of `row`.
inline std::string Add(const Row& row) { return "a\n" + Answers(row); }

// The clients that the store `db` holds, by id; empty when it cannot be read (which fails the
// test). The store is opened for writing, though nothing is written, so that closing it leaves
// no log files beside it, as club leaves none.
inline std::map<int, Row> Stored(const std::filesystem::path& db) {
  std::map<int, Row> rows;
  sqlite3* handle = nullptr;
  sqlite3_stmt* query = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(handle,
                         "SELECT id, client, sport_code, sport, coach, duration, start_year, "
                         "start_month, start_day, price_bits FROM clients ORDER BY id",
                         -1, &query, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot read the store " << db << ": " << sqlite3_errmsg(handle);
    sqlite3_close(handle);
    return rows;
  }
  const auto text = [&](int column) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(query, column));
    return std::string(bytes == nullptr ? "" : bytes,
                       static_cast<std::size_t>(sqlite3_column_bytes(query, column)));
  };
  while (sqlite3_step(query) == SQLITE_ROW) {
    const auto bits = static_cast<std::uint32_t>(sqlite3_column_int64(query, 9));
    rows.emplace(
        sqlite3_column_int(query, 0),
        Row{text(1), sqlite3_column_int(query, 2), text(3), text(4), sqlite3_column_int(query, 5),
            sqlite3_column_int(query, 6), sqlite3_column_int(query, 7),
            sqlite3_column_int(query, 8), std::bit_cast<float>(bits)});
  }
  sqlite3_finalize(query);
  sqlite3_close(handle);
  return rows;
}

// The records of the data file `file`, in the order of its images. Texts that an image does not
// hold read as "<N bytes>".
inline std::vector<Row> Mirrored(const std::filesystem::path& file) {
  const test_support::Bytes bytes = test_support::ReadBytes(file);
  std::vector<Row> rows;
  EXPECT_EQ(bytes.size() % record_image::kSize, 0U) << file;
  for (std::size_t at = 0; at + record_image::kSize <= bytes.size(); at += record_image::kSize) {
    const auto f =
        recordio::decode_fields(recordio::ImageBytes(bytes.data() + at, record_image::kSize));
    const auto text = [](const recordio::Text& t) {
      return t.held() ? t.bytes : "<" + std::to_string(t.length) + " bytes>";
    };
    rows.push_back(Row{text(f.client), f.sport_code, text(f.sport), text(f.coach), f.duration,
                       f.year, f.month, f.day, f.price});
  }
  return rows;
}

// The words of a line of output: what blanks and the table's rules separate.
inline std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    if (word != "|" && word != "\u2502") {
      cells.push_back(word);
    }
  }
  return cells;
}

// The cells of the table row of client `id`, from the last client table in `out`; empty when
// there is none.
inline std::vector<std::string> TableRow(const std::string& out, int id) {
  std::vector<std::string> found;
  bool in_table = false;
  for (const std::string& line : test_support::Lines(out)) {
    const auto cells = Cells(line);
    if (!cells.empty() && cells[0] == "Id" && line.find("Surname") != std::string::npos) {
      in_table = true;
      continue;
    }
    if (in_table && !cells.empty() && cells[0] == std::to_string(id)) {
      found = cells;
    }
  }
  return found;
}

// The cells that the table shows for client `id` with the record `row`, when no text is cut.
inline std::vector<std::string> CellsOf(int id, const Row& row) {
  const auto& [surname, code, sport, coach, duration, year, month, day, price] = row;
  std::vector<std::string> cells = {std::to_string(id)};
  for (const std::string& text :
       {surname, std::to_string(code), sport, coach, std::to_string(duration),
        DateText(year, month, day), PriceText(price)}) {
    for (const std::string& word : Cells(text)) {
      cells.push_back(word);
    }
  }
  return cells;
}

}  // namespace desk

#endif  // TESTS_CLUB_DESK_INPUT_H
