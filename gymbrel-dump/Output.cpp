/*
 * Writes decoded record images to a stream as a table, CSV or JSON. The caller runs begin once,
 * then file and image for the data, then end, because JSON's opening and closing brackets come
 * from the first and last calls. Table rows are built from the decoded display form, while CSV and
 * JSON take the raw fields and give each text's length beside it.
 */
#include "gymbrel-dump/Output.h"

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "recordio/Formats.h"
#include "termtext/Escape.h"

namespace dump {
namespace {

using nlohmann::ordered_json;

// By default dump throws on bytes that are not UTF-8; this puts U+FFFD in their place.
constexpr auto kReplace = ordered_json::error_handler_t::replace;

using recordio::csv_field;
using recordio::shortest;
using recordio::Text;
using recordio::valid_utf8;

// Fills two columns. A text of 20 bytes that the image does not hold gives ",20".
std::string csv_text(const Text& text) {
  return (text.held() ? csv_field(valid_utf8(text.bytes)) : std::string()) + "," +
         std::to_string(text.length);
}

void json_text(ordered_json& object, const char* name, const Text& text) {
  // null marks a text that is not held, as distinct from an empty one.
  object[name] = text.held() ? ordered_json(text.bytes) : ordered_json(nullptr);
  object[std::string(name) + "_length"] = text.length;
}

}  // namespace

// Names match exactly, so "CSV" gives nothing.
std::optional<Format> parse_format(std::string_view name) {
  if (name == "table") {
    return Format::kTable;
  }
  if (name == "csv") {
    return Format::kCsv;
  }
  if (name == "json") {
    return Format::kJson;
  }
  return std::nullopt;
}

void Output::begin() {
  if (format_ == Format::kCsv) {
    // The column order must match the order in which image writes its values.
    out_ << "file,number,surname,surname_length,sport_code,sport,sport_length,coach,coach_length,"
            "duration,day,month,year,price\r\n";
  } else if (format_ == Format::kJson) {
    out_ << '[';
  }
}

// CSV and JSON repeat the name in each record instead.
void Output::file(std::string_view name) {
  if (format_ == Format::kTable) {
    out_ << termtext::escape(name) << '\n';
  }
}

void Output::image(std::string_view name, long long number, recordio::ImageBytes bytes) {
  switch (format_) {
  case Format::kTable:
    out_ << recordio::row(number, recordio::decode(bytes));
    break;
  case Format::kCsv: {
    const recordio::Fields f = recordio::decode_fields(bytes);
    out_ << csv_field(valid_utf8(name)) << ',' << number << ',' << csv_text(f.client) << ','
         << f.sport_code << ',' << csv_text(f.sport) << ',' << csv_text(f.coach) << ','
         << f.duration << ',' << f.day << ',' << f.month << ',' << f.year << ','
         << shortest(f.price) << "\r\n";
    break;
  }
  case Format::kJson: {
    const recordio::Fields f = recordio::decode_fields(bytes);
    ordered_json object;
    object["file"] = std::string(name);
    object["number"] = number;
    json_text(object, "surname", f.client);
    object["sport_code"] = f.sport_code;
    json_text(object, "sport", f.sport);
    json_text(object, "coach", f.coach);
    object["duration"] = f.duration;
    object["day"] = f.day;
    object["month"] = f.month;
    object["year"] = f.year;
    if (const std::optional<double> price = recordio::price_number(f.price)) {
      object["price"] = *price;
    } else {
      // JSON has no way to write NaN or infinity.
      object["price"] = nullptr;
    }
    // The separator goes before each object, so no comma trails the last one.
    out_ << (first_ ? "\n" : ",\n") << object.dump(-1, ' ', false, kReplace);
    first_ = false;
    break;
  }
  }
}

void Output::end() {
  if (format_ == Format::kJson) {
    // With no images the output is "[]" and a line end.
    out_ << (first_ ? "]\n" : "\n]\n");
  }
}

}  // namespace dump
