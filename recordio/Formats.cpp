/*
 * Spells texts and prices for csv and json from shared steps: valid_utf8 reuses the byte
 * replacement of json_string, and both json price functions start from the digits of shortest.
 * csv_field only quotes and leaves invalid UTF-8 as it is.
 */
#include "recordio/Formats.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace recordio {
namespace {

using nlohmann::ordered_json;

// The library's default handler would throw on invalid UTF-8.
constexpr auto kReplace = ordered_json::error_handler_t::replace;

}  // namespace

std::string valid_utf8(std::string_view bytes) {
  return ordered_json::parse(json_string(bytes)).get<std::string>();
}

std::string shortest(float value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  // to_chars writes no NUL, so its end pointer bounds the text.
  return std::string(text, end);
}

std::string csv_field(std::string_view text) {
  bool quote = false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    quote = quote || c == ',' || c == '"' || byte < 0x20 || byte == 0x7f;
  }
  if (!quote) {
    return std::string(text);
  }
  std::string field = "\"";
  for (const char c : text) {
    field += c;
    if (c == '"') {
      field += '"';
    }
  }
  field += '"';
  return field;
}

std::string json_string(std::string_view text) {
  return ordered_json(std::string(text)).dump(-1, ' ', false, kReplace);
}

std::optional<double> price_number(float value) {
  if (!std::isfinite(value)) {
    return std::nullopt;
  }
  // Widening 0.1F directly would print as 0.10000000149011612; parsing "0.1" keeps it 0.1.
  return std::strtod(shortest(value).c_str(), nullptr);
}

std::string json_price(float value) {
  const std::optional<double> number = price_number(value);
  return number ? ordered_json(*number).dump() : "null";
}

}  // namespace recordio
