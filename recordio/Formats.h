#ifndef RECORDIO_FORMATS_H
#define RECORDIO_FORMATS_H

// The pieces of the csv and json forms of client records, shared by every program that writes
// them (gymbrel-dump's csv and json, club's export), so that both write the same bytes.

#include <optional>
#include <string>
#include <string_view>

namespace recordio {

// Returns `bytes` as valid UTF-8: every maximal run of bytes that is not part of a valid UTF-8
// sequence becomes U+FFFD, by the json library's replacing serializer, so that the rule is the
// same for csv and json.
std::string valid_utf8(std::string_view bytes);

// Returns the shortest decimal text that reads back as `value` ("nan", "inf" when not finite).
std::string shortest(float value);

// Returns `text` as one csv field (RFC 4180): quoted, with its quotes doubled, when it holds a
// comma, a quote, or any C0 control or DEL (CR and LF among them); as it is otherwise.
std::string csv_field(std::string_view text);

// Returns `text` as one json string, valid UTF-8 (invalid bytes become U+FFFD).
std::string json_string(std::string_view text);

// Returns the double nearest the shortest text of `value`, so that a json number of it reads as
// that text; nothing when `value` is not finite.
std::optional<double> price_number(float value);

// Returns `value` as a json number that reads as its shortest text, or null when not finite.
std::string json_price(float value);

}  // namespace recordio

#endif  // RECORDIO_FORMATS_H
