// What the pages read from requests and forms: the record that a form carries as hex texts and
// numbers, url encoding, and the checks of a submitted client form, as the console's form does.

#include "club-web/Forms.h"

#include <termtext/Escape.h>
#include <web/Html.h>
#include <web/Security.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "desk/Store.h"

namespace clubweb {
namespace {

// The hidden field of a change token, as hex.
std::string token_input(const std::string& hex) {
  return "<input type=\"hidden\" name=\"change_token\" value=\"" + hex + "\">";
}

// Two lower case digits per byte, high half first: "Al" becomes "416c". The unsigned char keeps
// bytes from 128 up from giving a negative index.
std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Undoes to_hex(), taking upper case digits too. An empty text gives an empty string, not a
// failure; an odd length is refused.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    // from_chars stops at the first character that is no digit, so "4g" parses as 4 but ends one
    // short and is refused.
    if (ec != std::errc() || end != hex.data() + i + 2) {
      return std::nullopt;
    }
    out += static_cast<char>(value);
  }
  return out;
}

// Whether `field` is a text that the form shows escaped when it holds control characters.
bool is_text(club::Field field) {
  return field == club::Field::kSurname || field == club::Field::kSport ||
         field == club::Field::kCoach;
}

// Copies the float's bits so that a price comes back exactly, where a decimal text could round it.
std::uint32_t bits_of(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

// Nine parts joined by dots; hex and whole numbers hold no dot, so the text splits without
// escaping. Client "Al", code 7, sport "Go", coach "Bo", duration 3, 2024-03-12 and price 1.5 give
// "416c.7.476f.426f.3.2024.3.12.1069547520". The order of the parts must match decode_record().
std::string encode_record(const Sportsman& s) {
  const club::Date d = club::date_of(s);
  return to_hex(s.client) + "." + std::to_string(s.sport_code) + "." + to_hex(s.sport) + "." +
         to_hex(s.coach) + "." + std::to_string(s.duration) + "." + std::to_string(d.year) + "." +
         std::to_string(d.month) + "." + std::to_string(d.day) + "." +
         std::to_string(bits_of(s.price));
}

std::optional<Sportsman> decode_record(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t dot = text.find('.', from);
    // The last part has no dot after it and runs to the end. Empty parts are kept, so an empty
    // coach still counts towards the nine.
    parts.push_back(text.substr(from, dot == std::string_view::npos ? dot : dot - from));
    if (dot == std::string_view::npos) {
      break;
    }
    from = dot + 1;
  }
  if (parts.size() != 9) {
    return std::nullopt;
  }
  const auto client = from_hex(parts[0]);
  const auto code = number_of<int>(parts[1]);
  const auto sport = from_hex(parts[2]);
  const auto coach = from_hex(parts[3]);
  const auto duration = number_of<int>(parts[4]);
  const auto year = number_of<int>(parts[5]);
  const auto month = number_of<int>(parts[6]);
  const auto day = number_of<int>(parts[7]);
  const auto bits = number_of<std::uint32_t>(parts[8]);
  // This tests whether each part was read, not its value: a zero or an empty text passes.
  if (!client || !code || !sport || !coach || !duration || !year || !month || !day || !bits) {
    return std::nullopt;
  }
  const std::tm start = club::tm_of(club::Date{*year, *month, *day});
  float price = 0;
  std::memcpy(&price, &*bits, sizeof price);
  return Sportsman(*client, *code, *sport, *coach, *duration, &start, 0, price);
}

// Keeps letters, digits and - _ . ~ and writes each other byte as % and two hex digits: a space
// becomes %20, and a UTF-8 letter of two bytes becomes two such groups.
std::string url_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// A missing field and one that does not decode both end in a 400, so a caller that gets a record
// back has what the form carried.
Sportsman shown_record(const web::Form& form) {
  const auto shown = form.find("shown");
  std::optional<Sportsman> record =
      shown == form.end() ? std::nullopt : decode_record(shown->second);
  if (!record) {
    throw HttpError{400, "the form does not say which record it showed"};
  }
  return std::move(*record);
}

// Unlike the record, the revision may be absent, which gives nullopt; one that is present but is
// no number is a 400.
std::optional<std::int64_t> shown_revision(const web::Form& form) {
  const auto revision = form.find("revision");
  if (revision == form.end()) {
    return std::nullopt;
  }
  const auto number = number_of<std::int64_t>(revision->second);
  if (!number) {
    throw HttpError{400, "the form does not say which revision it showed"};
  }
  return number;
}

std::string change_token_field() {
  // The size is counted in bytes before the hex, so the field holds twice as many characters, and
  // change_token() demands exactly that size back.
  return token_input(to_hex(web::random_secret().substr(0, club::kChangeTokenSize)));
}

// A form shown again keeps its token, so sending it again carries the same one; a form without a
// token gets a new one. A damaged token throws from change_token().
std::string change_token_field(const web::Form& form) {
  const std::string token = change_token(form);
  return token.empty() ? change_token_field() : token_input(to_hex(token));
}

// Returns the raw bytes, or an empty string when the form has no such field.
std::string change_token(const web::Form& form) {
  const auto token = form.find("change_token");
  if (token == form.end()) {
    return {};
  }
  std::optional<std::string> bytes = from_hex(token->second);
  if (!bytes || bytes->size() != club::kChangeTokenSize) {
    throw HttpError{400, "the form's change token is damaged; reload the page"};
  }
  return std::move(*bytes);
}

std::string revision_field(std::int64_t revision) {
  return "<input type=\"hidden\" name=\"revision\" value=\"" + std::to_string(revision) + "\">";
}

FormState state_of(const Sportsman& s) {
  FormState state;
  for (const club::FieldInfo& field : club::kFieldTable) {
    state.values[field.key] = club::field_text(s, field.field);
  }
  return state;
}

// Goes through all the fields even after an error, so that every message is shown at once. The
// result is the record if no field was refused, else the texts as sent with their messages.
std::variant<Sportsman, FormState> check_form(const web::Form& form, const Sportsman* shown) {
  FormState state;
  // Every field is set below or refused; an edit's texts sent back unchanged stay as shown.
  Sportsman record = shown != nullptr ? *shown : Sportsman({}, 0, {}, {}, 0, nullptr, 0, 0.0F);
  for (const club::FieldInfo& field : club::kFieldTable) {
    const auto it = form.find(field.key);
    const std::string sent = it == form.end() ? "" : it->second;
    state.values[field.key] = sent;
    // Setting the escaped text would store the escape's characters in place of the control
    // characters they stand for; skipping the field keeps the original bytes.
    if (shown != nullptr && is_text(field.field) &&
        sent == termtext::escape(club::field_text(*shown, field.field))) {
      continue;
    }
    if (std::string error = club::set_field(record, field.field, sent); !error.empty()) {
      state.errors[field.key] = std::move(error);
    }
  }
  // After an error the record is only partly filled in, so it is dropped and the state returned.
  if (!state.errors.empty()) {
    return state;
  }
  return record;
}

}  // namespace clubweb
