#ifndef CLUB_EXPORT_H
#define CLUB_EXPORT_H

// club --export: every client of the store, whole, for spreadsheets and other tools.

#include <gymbrel/Gymbrel.h>

#include <map>
#include <optional>
#include <ostream>
#include <string_view>

namespace club {

enum class ExportFormat { kCsv, kJson };

// The format named `name` ("csv" or "json"), or nothing.
std::optional<ExportFormat> export_format(std::string_view name);

// Writes `clients` to `out` in id order, losslessly and as valid UTF-8 (bytes that are not UTF-8
// become U+FFFD, as gymbrel-dump writes them): csv (RFC 4180, CRLF, a header row) or one json
// array of objects, with the keys id, surname, sport_code, sport, coach, duration, day, month,
// year and price (the shortest text that reads back as the stored float).
void write_export(const std::map<int, Sportsman>& clients, ExportFormat format, std::ostream& out);

}  // namespace club

#endif  // CLUB_EXPORT_H
