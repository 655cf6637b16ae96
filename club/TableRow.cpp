/*
 * Builds a row by appending each value to one string between fixed separators; the overload for a
 * client record only fills the row's fields and hands them to the other, so the layout lives in
 * one place.
 */
#include "club/TableRow.h"

#include <gymbrel/Gymbrel.h>

#include <cstdio>

namespace {

void append_right(std::string& line, std::string_view text, std::size_t width) {
  // The test keeps the unsigned subtraction from wrapping: a 20-byte text in width 17 gets no
  // padding. Width counts bytes, not screen columns.
  if (text.size() < width) {
    line.append(width - text.size(), ' ');
  }
  line.append(text);
}

void append_number(std::string& line, long long value, std::size_t width) {
  append_right(line, std::to_string(value), width);
}

}  // namespace

std::string table_row(const RowFields& f) {
  std::string line;
  line.reserve(128);
  line += '|';
  append_number(line, f.number, 3);
  line += " |";
  append_right(line, f.client, 17);
  line += "  |";
  append_number(line, f.sport_code, 4);
  line += "  |";
  append_right(line, f.sport, 12);
  line += "  |";
  append_right(line, f.coach, 12);
  line += "  |";
  append_number(line, f.duration, 10);
  line += " |";
  append_number(line, f.day, 3);
  line += '.';
  // Width 0 adds no padding, so day 5, month 3, year 2024 gives "  5.3.2024".
  append_number(line, f.month, 0);
  line += '.';
  append_number(line, f.year, 0);
  line += " |";
  // The stream's default floating-point form: %g, 6 significant digits.
  char price[32];
  const int n = std::snprintf(price, sizeof price, "%g", static_cast<double>(f.price));
  // A negative result from snprintf becomes an empty text, leaving six spaces.
  append_right(line, std::string_view(price, n > 0 ? static_cast<std::size_t>(n) : 0), 6);
  line += "  |\n";
  return line;
}

// Month and year go in as stored, without tm's usual offsets of 1 and 1900. The texts are views
// into `record`, which outlives the call.
std::string table_row(int id, const Sportsman& record) {
  return table_row(RowFields{.number = id,
                             .client = record.client,
                             .sport_code = record.sport_code,
                             .sport = record.sport,
                             .coach = record.coach,
                             .duration = record.duration,
                             .day = record.start.tm_mday,
                             .month = record.start.tm_mon,
                             .year = record.start.tm_year,
                             .price = record.price});
}
