/*
 * Turns typed answers into the values a record keeps, and those values back into text. Each check
 * trims the answer, parses it whole and returns a Checked that holds either the value or a
 * message, so nothing is half accepted. set_field routes an answer to the check of its field and
 * changes the record only when the check took it; field_text and card_of go the other way through
 * the formatters. Dates pass through Date in both directions, and date_of and tm_of must stay
 * exact inverses.
 */
#include "desk/Fields.h"

#include <gymbrel/TerminalText.h>
#include <utf8proc.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <string>
#include <system_error>

namespace club {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// T appears only in the result, so callers must name it, as in refuse<int>(...).
template <class T>
Checked<T> refuse(std::string error) {
  return Checked<T>{std::nullopt, std::move(error)};
}

template <class T>
Checked<T> accept(T value) {
  return Checked<T>{std::move(value), {}};
}

// The whole of `text` as a number of digits only (no sign, no blanks), within [low, high].
std::optional<int> whole_number(std::string_view text, int low, int high) {
  // std::from_chars would take a leading minus, so the first character must be a digit; "-5" and
  // "" stop here.
  if (text.empty() || !is_digit(text.front())) {
    return std::nullopt;
  }
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing "12a" succeeds but ends at the 'a', hence the test of `end`. A number too large for an
  // int comes back as an error, not as a wrapped value.
  if (error != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// The byte length of the UTF-8 character at the start of `text`, or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF are not).
std::size_t utf8_length(std::string_view text) {
  utf8proc_int32_t code = 0;
  const utf8proc_ssize_t length =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                       static_cast<utf8proc_ssize_t>(text.size()), &code);
  // utf8proc reports bad bytes as a negative length, which becomes 0 here.
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

// 2000 is a leap year and 1900 is not.
bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table unchecked.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

// `count` digits (exactly, or 1 to `count` when `exact` is false) at the start of `text`, taken
// off it.
std::optional<int> take_digits(std::string_view& text, std::size_t count, bool exact) {
  // On failure `text` is left as it was. Callers ask for at most 4 digits, so the value cannot
  // overflow an int.
  std::size_t n = 0;
  while (n < text.size() && n < count && is_digit(text[n])) {
    ++n;
  }
  // A run longer than `count` is refused, not split: with a count of 2, "123" gives nothing.
  if (n == 0 || (exact && n != count) || (n < text.size() && is_digit(text[n]))) {
    return std::nullopt;
  }
  int value = 0;
  std::from_chars(text.data(), text.data() + n, value);
  text.remove_prefix(n);
  return value;
}

bool take(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) {
    return false;
  }
  text.remove_prefix(1);
  return true;
}

// year-month-day or day.month.year, the whole text.
std::optional<Date> parse_date(std::string_view text) {
  Date date;
  std::string_view rest = text;
  // Four digits and a '-' settle on the ISO form, and any later mismatch is final. "12.03.2024"
  // fails here, as only two digits stand before its first point.
  if (const auto iso_year = take_digits(rest, 4, true); iso_year && take(rest, '-')) {
    date.year = *iso_year;
    const auto month = take_digits(rest, 2, false);
    if (!month || !take(rest, '-')) {
      return std::nullopt;
    }
    const auto day = take_digits(rest, 2, false);
    if (!day) {
      return std::nullopt;
    }
    date.month = *month;
    date.day = *day;
  } else {
    // The ISO attempt may already have taken digits off `rest`, so the second form starts again
    // from the whole text.
    rest = text;
    const auto day = take_digits(rest, 2, false);
    if (!day || !take(rest, '.')) {
      return std::nullopt;
    }
    const auto month = take_digits(rest, 2, false);
    if (!month || !take(rest, '.')) {
      return std::nullopt;
    }
    const auto year = take_digits(rest, 4, true);
    if (!year) {
      return std::nullopt;
    }
    // Only the shape has been checked: 2024-13-40 gets through as a Date, and real_date has to
    // reject it.
    date = Date{*year, *month, *day};
  }
  // Anything left over, as in "2024-03-12x", refuses the whole answer.
  if (!rest.empty()) {
    return std::nullopt;
  }
  return date;
}

std::string lowercase_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

}  // namespace

// The result is a view into the caller's bytes and lives no longer than they do. Only spaces and
// tabs go; a line end stays, and check_text then refuses it as a control character.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

Checked<std::string> check_text(std::string_view answer) { return check_text(answer, {}); }

Checked<std::string> check_text(std::string_view answer, std::string_view label) {
  // Every refusal ends with what is accepted.
  const std::string what = label.empty() ? "the text" : "the " + lowercase_ascii(label);
  const auto refused = [&what](const std::string& why) {
    return refuse<std::string>(what + " " + why + ": give 1 to " + std::to_string(kTextMax) +
                               " bytes of UTF-8 text without control characters");
  };
  const std::string_view text = trimmed(answer);
  if (text.empty()) {
    return refused("is empty");
  }
  // The limit counts bytes after trimming, not characters, so 4096 two-byte letters are too long.
  if (text.size() > kTextMax) {
    return refused("is longer than " + std::to_string(kTextMax) + " bytes");
  }
  // The loop steps by whole characters, so text[i] is always a lead byte and a continuation byte
  // is never tested as a character of its own.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_length(text.substr(i));
    if (length == 0) {
      return refused("is not valid UTF-8");
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    const bool c0_or_del = length == 1 && (lead < 0x20 || lead == 0x7F);
    // U+0080 to U+009F are encoded as C2 80 to C2 9F. C2 A0, the no-break space, is the first
    // character past them and is let through.
    const bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (c0_or_del || c1) {
      return refused("holds a control character");
    }
    i += length;
  }
  // Also the marks that turn the direction of what follows (U+202E and its kin), which the
  // terminal's escaping shows as bytes.
  if (gymbrel::escape(text) != text) {
    return refused("holds a direction control");
  }
  return accept(std::string(text));
}

Checked<int> check_duration(std::string_view answer) {
  // The condition tests whether there is a value, not whether it is nonzero, so a duration of 0 is
  // accepted. Leading zeros are too: "007" is 7.
  if (const auto value = whole_number(trimmed(answer), kDurationMin, kDurationMax)) {
    return accept(*value);
  }
  return refuse<int>("not a duration: give a whole number from " + std::to_string(kDurationMin) +
                     " to " + std::to_string(kDurationMax));
}

Checked<int> check_sport_code(std::string_view answer) {
  if (const auto value = whole_number(trimmed(answer), kSportCodeMin, kSportCodeMax)) {
    return accept(*value);
  }
  return refuse<int>("not a sport code: give a whole number from " + std::to_string(kSportCodeMin) +
                     " to " + std::to_string(kSportCodeMax));
}

Checked<int> check_id(std::string_view answer) {
  // Ids start at 1, so "0" is refused.
  if (const auto value = whole_number(trimmed(answer), 1, INT_MAX)) {
    return accept(*value);
  }
  return refuse<int>("not a client id: give a whole number from 1 to " + std::to_string(INT_MAX));
}

// The month is tested before days_in_month is called, and && stops there when it fails; moving the
// day test forward would read outside the table.
bool real_date(const Date& date) {
  return date.year >= kYearMin && date.year <= kYearMax && date.month >= 1 && date.month <= 12 &&
         date.day >= 1 && date.day <= days_in_month(date.year, date.month);
}

Checked<Date> check_date(std::string_view answer) {
  const std::string_view text = trimmed(answer);
  const auto date = parse_date(text);
  if (!date) {
    return refuse<Date>("not a date: give a date like 2024-03-12 or 12.03.2024");
  }
  if (!real_date(*date)) {
    // The year is looked at first to choose the message: 0999-01-01 is told the range of years,
    // 2023-02-29 that it is not in the calendar.
    if (date->year < kYearMin || date->year > kYearMax) {
      return refuse<Date>(
          "not a date with a four-digit year: give a date like 2024-03-12 or "
          "12.03.2024, in the years " +
          std::to_string(kYearMin) + " to " + std::to_string(kYearMax));
    }
    return refuse<Date>("not a date of the calendar: give a date like 2024-03-12 or 12.03.2024");
  }
  return accept(*date);
}

Checked<float> check_price(std::string_view answer) {
  const auto refused = [] {
    return refuse<float>("not a price: give a price like 2.50 or 2,50, from 0 to " +
                         std::to_string(kPriceMax));
  };
  std::string_view text = trimmed(answer);
  // The minus is remembered but never reaches the parser, so an accepted "-0" becomes plain 0.
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) {
    text.remove_prefix(1);
  }
  // Digits with at most one point or comma, and a digit on at least one side of it: no sign
  // but the minus of -0, no exponent, no blanks, no grouping.
  std::string number;
  number.reserve(text.size());
  bool separator = false;
  bool digit = false;
  bool nonzero = false;
  for (const char c : text) {
    if (is_digit(c)) {
      digit = true;
      nonzero = nonzero || c != '0';
      number += c;
    } else if ((c == '.' || c == ',') && !separator) {
      separator = true;
      // std::from_chars knows only the point, so "2,50" is parsed as "2.50".
      number += '.';
    } else {
      return refused();
    }
  }
  // "-0,00" passes, while "-0.01" fails for its nonzero digit and "." for having no digit.
  if (!digit || (negative && nonzero)) {
    return refused();
  }
  float value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value,
                                            std::chars_format::fixed);
  // Out of range means either too large or too small. When the first character that is not '0' is
  // the point, the whole part is zero, so the number can only be too small.
  if (error == std::errc::result_out_of_range &&
      number.find_first_not_of('0') == number.find('.')) {
    return accept(0.0f);  // too small for a float: nearest is 0
  }
  // The limit is compared after rounding to a float: 100000.001 becomes 100000 and passes,
  // 100000.01 becomes 100000.0078125 and is refused.
  if (error != std::errc{} || end != number.data() + number.size() || !std::isfinite(value) ||
      value > static_cast<float>(kPriceMax)) {
    return refused();
  }
  return accept(value == 0 ? 0.0f : value);
}

// The result points into `buffer` and is good only until that is reused. Three ints of up to 11
// characters and two dashes need 35 of its 48.
std::string_view format_date(FormatBuffer& buffer, const Date& date) {
  char* const end = buffer + sizeof buffer;
  char* at = buffer;
  if (real_date(date)) {
    // Fills the digits from right to left, so 3 in two digits gives "03". real_date has made sure
    // that each number fits its width.
    const auto padded = [&at](int value, int digits) {
      for (int i = digits - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
      }
      at += digits;
    };
    padded(date.year, 4);
    *at++ = '-';
    padded(date.month, 2);
    *at++ = '-';
    padded(date.day, 2);
  } else {
    // A value from an older store that is no calendar date: shown as it is kept.
    at = std::to_chars(at, end, date.year).ptr;
    *at++ = '-';
    at = std::to_chars(at, end, date.month).ptr;
    *at++ = '-';
    at = std::to_chars(at, end, date.day).ptr;
  }
  return {buffer, static_cast<std::size_t>(at - buffer)};
}

std::string_view format_price(FormatBuffer& buffer, float price) {
  // Also true for -0, which std::to_chars would write as "-0". The view returned here is of a
  // literal, not of `buffer`.
  if (price == 0) {
    return "0";
  }
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, price);
  if (error != std::errc{}) {
    return "?";
  }
  return {buffer, static_cast<std::size_t>(end - buffer)};
}

std::string format_date(const Date& date) {
  FormatBuffer buffer;
  // The text is copied out before the local buffer goes away.
  return std::string(format_date(buffer, date));
}

std::string format_price(float price) {
  FormatBuffer buffer;
  return std::string(format_price(buffer, price));
}

Date date_of(const Sportsman& record) {
  return Date{record.start.tm_year, record.start.tm_mon, record.start.tm_mday};
}

// The month stays 1 to 12 and the year is not counted from 1900, unlike what the C library
// expects: std::mktime would read month 3 as April.
std::tm tm_of(const Date& date) {
  std::tm start{};
  start.tm_year = date.year;
  start.tm_mon = date.month;
  start.tm_mday = date.day;
  return start;
}

std::string field_text(const Sportsman& record, Field field) {
  switch (field) {
  case Field::kSurname:
    return record.client;
  case Field::kSportCode:
    return std::to_string(record.sport_code);
  case Field::kSport:
    return record.sport;
  case Field::kCoach:
    return record.coach;
  case Field::kDuration:
    return std::to_string(record.duration);
  case Field::kStart:
    return format_date(date_of(record));
  case Field::kPrice:
    break;
  }
  return format_price(record.price);
}

namespace {

// Sets `target` from `checked` when it was taken; its message otherwise.
template <class T, class U>
std::string take(const Checked<T>& checked, U& target) {
  // A refusal returns before the assignment, so the field keeps its old value.
  if (!checked) {
    return checked.error;
  }
  target = *checked.value;
  return "";
}

}  // namespace

std::string set_field(Sportsman& record, Field field, std::string_view answer) {
  switch (field) {
  case Field::kSurname:
    return take(check_text(answer, kLabelSurname), record.client);
  case Field::kSportCode:
    return take(check_sport_code(answer), record.sport_code);
  case Field::kSport:
    return take(check_text(answer, kLabelSport), record.sport);
  case Field::kCoach:
    return take(check_text(answer, kLabelCoach), record.coach);
  case Field::kDuration:
    return take(check_duration(answer), record.duration);
  case Field::kStart: {
    // A date has to be converted to a std::tm first, so this case does by hand what take does for
    // the others.
    const Checked<Date> date = check_date(answer);
    if (date) {
      record.start = tm_of(*date.value);
    }
    // The message is empty when the date was accepted, so one return serves both outcomes.
    return date.error;
  }
  case Field::kPrice:
    break;
  }
  return take(check_price(answer), record.price);
}

std::array<std::pair<const char*, std::string>, 7> card_of(const Sportsman& record) {
  std::array<std::pair<const char*, std::string>, 7> card;
  // The card has as many places as kFieldTable has rows; a field added to the table needs the 7 in
  // the card's type changed too.
  for (std::size_t i = 0; i < kFieldTable.size(); ++i) {
    card[i] = {kFieldTable[i].label, field_text(record, kFieldTable[i].field)};
  }
  return card;
}

}  // namespace club
