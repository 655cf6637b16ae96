/*
 * Streams a map of clients as csv or json, record by record in the order of the map's ids.
 * export_format turns a name into the enum value by which write_export picks its writer.
 */
#include "desk/Export.h"

#include <recordio/Formats.h>

namespace club {

// The match is exact, so "CSV" or an empty name gives nothing.
std::optional<ExportFormat> export_format(std::string_view name) {
  if (name == "csv") {
    return ExportFormat::kCsv;
  }
  if (name == "json") {
    return ExportFormat::kJson;
  }
  return std::nullopt;
}

namespace {

void write_csv(const std::map<int, Sportsman>& clients, std::ostream& out) {
  const auto text = [](const std::string& bytes) {
    return recordio::csv_field(recordio::valid_utf8(bytes));
  };
  out << "id,surname,sport_code,sport,coach,duration,day,month,year,price\r\n";
  for (const auto& [id, s] : clients) {
    // A record's std::tm holds the month from 1 and the full year, so the numbers go out
    // unshifted: 12 March 2024 is 12,3,2024.
    out << id << ',' << text(s.client) << ',' << s.sport_code << ',' << text(s.sport) << ','
        << text(s.coach) << ',' << s.duration << ',' << s.start.tm_mday << ',' << s.start.tm_mon
        << ',' << s.start.tm_year << ',' << recordio::shortest(s.price) << "\r\n";
  }
}

void write_json(const std::map<int, Sportsman>& clients, std::ostream& out) {
  using recordio::json_string;
  out << '[';
  bool first = true;
  for (const auto& [id, s] : clients) {
    // The comma goes before every object but the first, because json allows none after the last.
    out << (first ? "\n" : ",\n") << "{\"id\":" << id << ",\"surname\":" << json_string(s.client)
        << ",\"sport_code\":" << s.sport_code << ",\"sport\":" << json_string(s.sport)
        << ",\"coach\":" << json_string(s.coach) << ",\"duration\":" << s.duration
        << ",\"day\":" << s.start.tm_mday << ",\"month\":" << s.start.tm_mon
        << ",\"year\":" << s.start.tm_year << ",\"price\":" << recordio::json_price(s.price) << '}';
    first = false;
  }
  // Without clients `first` is still true and the output is the empty array [].
  out << (first ? "]\n" : "\n]\n");
}

}  // namespace

void write_export(const std::map<int, Sportsman>& clients, ExportFormat format, std::ostream& out) {
  if (format == ExportFormat::kCsv) {
    write_csv(clients, out);
  } else {
    write_json(clients, out);
  }
}

}  // namespace club
