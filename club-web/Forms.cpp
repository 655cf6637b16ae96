// What the pages read from requests and forms: the record that a form carries as hex texts and
// numbers, url encoding, and the checks of a submitted client form, as the console's form does.

#include "club-web/Forms.h"

#include <web/Html.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace clubweb {
namespace {

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) {
      return std::nullopt;
    }
    out += static_cast<char>(value);
  }
  return out;
}

std::uint32_t bits_of(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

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
  if (!client || !code || !sport || !coach || !duration || !year || !month || !day || !bits) {
    return std::nullopt;
  }
  const std::tm start = club::tm_of(club::Date{*year, *month, *day});
  float price = 0;
  std::memcpy(&price, &*bits, sizeof price);
  return Sportsman(*client, *code, *sport, *coach, *duration, &start, 0, price);
}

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

Sportsman shown_record(const web::Form& form) {
  const auto shown = form.find("shown");
  std::optional<Sportsman> record =
      shown == form.end() ? std::nullopt : decode_record(shown->second);
  if (!record) {
    throw HttpError{400, "the form does not say which record it showed"};
  }
  return std::move(*record);
}

FormState state_of(const Sportsman& s) {
  FormState state;
  state.values = {{"surname", s.client},
                  {"sport_code", std::to_string(s.sport_code)},
                  {"sport", s.sport},
                  {"coach", s.coach},
                  {"duration", std::to_string(s.duration)},
                  {"start", club::format_date(club::date_of(s))},
                  {"price", club::format_price(s.price)}};
  return state;
}

std::variant<Sportsman, FormState> check_form(const web::Form& form, const Sportsman* shown) {
  FormState state;
  auto value = [&](const char* name) -> std::string {
    const auto it = form.find(name);
    state.values[name] = it == form.end() ? "" : it->second;
    return state.values[name];
  };
  auto text = [&](const char* name, std::string Sportsman::*field, const char* label) {
    const std::string sent = value(name);
    if (shown != nullptr && sent == web::display_text(shown->*field)) {
      return club::Checked<std::string>{shown->*field, {}};
    }
    return club::check_text(sent, label);
  };
  const auto surname = text("surname", &Sportsman::client, club::kLabelSurname);
  const auto code = club::check_sport_code(value("sport_code"));
  const auto sport = text("sport", &Sportsman::sport, club::kLabelSport);
  const auto coach = text("coach", &Sportsman::coach, club::kLabelCoach);
  const auto duration = club::check_duration(value("duration"));
  const auto date = club::check_date(value("start"));
  const auto price = club::check_price(value("price"));
  auto note = [&](const char* name, const auto& checked) {
    if (!checked) {
      state.errors[name] = checked.error;
    }
  };
  note("surname", surname);
  note("sport_code", code);
  note("sport", sport);
  note("coach", coach);
  note("duration", duration);
  note("start", date);
  note("price", price);
  if (!state.errors.empty()) {
    return state;
  }
  const std::tm start = club::tm_of(*date.value);
  return Sportsman(*surname.value, *code.value, *sport.value, *coach.value, *duration.value, &start,
                   0, *price.value);
}

}  // namespace clubweb
