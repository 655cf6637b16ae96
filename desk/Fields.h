#ifndef CLUB_FIELDS_H
#define CLUB_FIELDS_H

// The fields of a client as club's forms take them: each answer is checked whole and turned into
// the value that the record keeps, or refused with a message that says what is accepted.

#include <gymbrel/Gymbrel.h>

#include <array>
#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace club {

// The labels of the fields, the same in the forms, the views and the manual page.
inline constexpr const char* kLabelId = "Id";
inline constexpr const char* kLabelSurname = "Surname";
inline constexpr const char* kLabelSportCode = "Sport code";
inline constexpr const char* kLabelSport = "Sport";
inline constexpr const char* kLabelCoach = "Coach";
inline constexpr const char* kLabelDuration = "Duration";
inline constexpr const char* kLabelStart = "Start date";
inline constexpr const char* kLabelPrice = "Price";

// The largest text that a field keeps, in bytes; the store refuses a longer one as damaged.
inline constexpr std::size_t kTextMax = 4096;
// The range of a duration and of a sport code.
inline constexpr int kDurationMin = 0;
inline constexpr int kDurationMax = 99999;
inline constexpr int kSportCodeMin = 0;
inline constexpr int kSportCodeMax = 99999;
// The years that a start date may have: four digits.
inline constexpr int kYearMin = 1000;
inline constexpr int kYearMax = 9999;
// The largest price: a float still keeps cents below it.
inline constexpr int kPriceMax = 100000;

// A calendar date, as the record keeps it (day, month and the full year).
struct Date {
  int year = 0;
  int month = 0;
  int day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

// The outcome of checking one answer: the value, or the message that says why it was refused and
// what is accepted (one line, without its line end, e.g. "not a price: give a price like 2.50 or
// 2,50, 0 or more").
template <class T>
struct Checked {
  std::optional<T> value;
  std::string error;
  explicit operator bool() const { return value.has_value(); }
};

// A text field (surname, sport, coach): trimmed of blanks at both ends; refused when empty, not
// valid UTF-8, holding a control character (C0, DEL, C1) or longer than kTextMax bytes.
Checked<std::string> check_text(std::string_view answer);
// The same, with the field named in the message ("the surname is empty"); `label` is one of the
// labels above.
Checked<std::string> check_text(std::string_view answer, std::string_view label);
// A duration: a whole number from kDurationMin to kDurationMax.
Checked<int> check_duration(std::string_view answer);
// A sport code: a whole number from kSportCodeMin to kSportCodeMax.
Checked<int> check_sport_code(std::string_view answer);
// A start date: 2024-03-12 or 12.03.2024 (one or two digits for day and month, a four-digit
// year), a real calendar date. The ISO form takes one-digit months and days too (2024-3-7).
Checked<Date> check_date(std::string_view answer);
// Whether `date` is a day of the calendar with a year from kYearMin to kYearMax.
bool real_date(const Date& date);
// A price: a decimal number with a point or a comma ("2.50", "2,50", "3"), finite as a float,
// 0 or more; -0 is taken as 0. Either side of the point may be left out (",5" is 0.5, "3." is 3);
// no sign but that of -0, no exponent, no grouping.
Checked<float> check_price(std::string_view answer);  // and at most kPriceMax
// A client id: a whole number from 1 to the largest int.
Checked<int> check_id(std::string_view answer);

// The blanks at both ends of `text` removed.
std::string_view trimmed(std::string_view text);

// The date as club shows it: 2024-03-12 (ISO form). A kept value that is no real date (from an
// older store) is shown as its numbers, "21-3-7".
std::string format_date(const Date& date);
// The price as club shows it: the shortest text that reads back as it ("2.5", "12"; 0 for -0).
std::string format_price(float price);

// The same texts written into `buffer`, without an allocation, for the many rows of a table.
using FormatBuffer = char[48];
std::string_view format_date(FormatBuffer& buffer, const Date& date);
std::string_view format_price(FormatBuffer& buffer, float price);

// The start date of `record`, and a date as a record keeps it (day, month and the full year in
// a std::tm, the rest 0).
Date date_of(const Sportsman& record);
std::tm tm_of(const Date& date);

// Which field of a client's record.
enum class Field { kSurname, kSportCode, kSport, kCoach, kDuration, kStart, kPrice };

// One field as the forms, the views, the exports and the pages name it.
struct FieldInfo {
  Field field;
  const char* label;  // "Sport code", as a form and a card show it
  const char* key;    // "sport_code", a form field's and a column's name
  const char* unit;   // what a form adds to the label when it asks: " (minutes)", or ""
  bool number;        // a number, not a text: aligned right, typed with digits
};

// Every field of a record, in the forms' order.
inline constexpr std::array<FieldInfo, 7> kFieldTable = {{
    {Field::kSurname, kLabelSurname, "surname", "", false},
    {Field::kSportCode, kLabelSportCode, "sport_code", "", true},
    {Field::kSport, kLabelSport, "sport", "", false},
    {Field::kCoach, kLabelCoach, "coach", "", false},
    {Field::kDuration, kLabelDuration, "duration", " (minutes)", true},
    {Field::kStart, kLabelStart, "start", "", false},
    {Field::kPrice, kLabelPrice, "price", " (per minute)", true},
}};

// The text of `field` in `record` as club shows it, not yet escaped.
std::string field_text(const Sportsman& record, Field field);
// Checks `answer` for `field` (as check_text, check_sport_code, ... do) and, when it is taken,
// sets the field of `record` to it; returns the message that says why not, or "".
std::string set_field(Sportsman& record, Field field, std::string_view answer);

// A client's card as club shows it, in the console and on the web desk: each field's label and
// its text, in the forms' order. The texts are as the record keeps them, not yet escaped.
std::array<std::pair<const char*, std::string>, 7> card_of(const Sportsman& record);

}  // namespace club

#endif  // CLUB_FIELDS_H
