// The checks of the fields of club's forms: one table of accepted answers and one of refused
// answers per field, every refusal saying what is accepted.
#include "desk/Fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace club {
namespace {

using ::testing::HasSubstr;

// Feeds typed answers to the field checks and compares what comes back, either a converted value
// or an error text. Accepted pairs an answer with the value expected from it, and the tests loop
// over lists of such pairs. Refused numbers, dates and prices go through expect_refused, which
// looks for a part of the message, while refused texts are held to the whole message. The later
// tests go the other way, from values to text, and the last carries a record through the field
// table into a second record.
template <class T>
struct Accepted {
  std::string answer;
  T value;
};

// Every answer in `refused` is refused with a message of one line holding `says`.
template <class T, class Check>
void expect_refused(Check check, const std::vector<std::string>& refused, const std::string& says) {
  for (const std::string& answer : refused) {
    // T appears in no parameter, so it cannot be deduced and each caller names it, as in
    // expect_refused<int>.
    const Checked<T> got = check(answer);
    EXPECT_FALSE(got) << "answer \"" << answer << "\"";
    EXPECT_THAT(got.error, HasSubstr(says)) << "answer \"" << answer << "\"";
    EXPECT_EQ(got.error.find('\n'), std::string::npos);
  }
}

TEST(FieldsTest, TextIsTrimmedAndKeptWhole) {
  // The last two rows show that trimming comes before the length limit: 4096 letters with two
  // blanks on each side make 4100 bytes, yet pass.
  const std::vector<Accepted<std::string>> accepted = {
      {"Smith", "Smith"},
      {"  van der Berg\t", "van der Berg"},
      {"Łukasiewicz", "Łukasiewicz"},
      {"Søndergaard-Christensen", "Søndergaard-Christensen"},
      {"李小龍", "李小龍"},
      {"\xF0\x9F\x8F\x8A swim", "\xF0\x9F\x8F\x8A swim"},
      {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},  // U+00A0 is no control and no blank here
      {std::string(kTextMax, 'a'), std::string(kTextMax, 'a')},
      {"  " + std::string(kTextMax, 'a') + "  ", std::string(kTextMax, 'a')},
  };
  for (const auto& [answer, value] : accepted) {
    const Checked<std::string> got = check_text(answer);
    // ASSERT, not EXPECT: a refused answer has no value, so the test must stop before the
    // dereference below.
    ASSERT_TRUE(got) << answer << ": " << got.error;
    EXPECT_EQ(*got.value, value);
  }
}

// What every refusal of a text ends with: what is accepted.
const std::string kTextAccepted = ": give 1 to 4096 bytes of UTF-8 text without control characters";

TEST(FieldsTest, TextRefusalsSayWhy) {
  struct Case {
    std::string answer;
    std::string says;
  };
  // A NUL inside an answer needs the length 3 given, since a string built from the bare literal
  // would end at "a". The literals followed by "abc" are split because a, b and c are hex digits
  // and would be read as part of the \x escape. A tab is trimmed at the ends but refused between
  // letters.
  const std::vector<Case> refused = {
      {"", "the text is empty"},
      {" \t ", "the text is empty"},
      {std::string(kTextMax + 1, 'a'), "the text is longer than 4096 bytes"},
      {"M\xFCller", "the text is not valid UTF-8"},         // Latin-1
      {"\xC3", "the text is not valid UTF-8"},              // cut short
      {"\xC0\xAF", "the text is not valid UTF-8"},          // overlong
      {"\xED\xA0\x80", "the text is not valid UTF-8"},      // surrogate
      {"\xF4\x90\x80\x80", "the text is not valid UTF-8"},  // past U+10FFFF
      {"a\x1b[31mb", "the text holds a control character"},
      {"a\tb", "the text holds a control character"},
      {std::string("a\0b", 3), "the text holds a control character"},
      {"a\rb", "the text holds a control character"},
      {"a\x7f", "the text holds a control character"},
      {"a\xC2\x85", "the text holds a control character"},  // C1 NEL
      {"a\xC2\x9F", "the text holds a control character"},
      {"abc\xE2\x80\xAE", "the text holds a direction control"},  // U+202E, right-to-left
      {"\xE2\x81\xA6"
       "abc",
       "the text holds a direction control"},  // U+2066
      {"\xE2\x80\x8F"
       "abc",
       "the text holds a direction control"},  // U+200F
  };
  for (const auto& [answer, says] : refused) {
    const Checked<std::string> got = check_text(answer);
    EXPECT_FALSE(got);
    // Equality pins the reason and the advice together, so a change to either wording, or to the
    // limit it quotes, fails here.
    EXPECT_EQ(got.error, says + kTextAccepted);
  }
}

TEST(FieldsTest, TextRefusalNamesTheField) {
  EXPECT_EQ(check_text("  ", kLabelSurname).error, "the surname is empty" + kTextAccepted);
  EXPECT_EQ(check_text("a\x01", kLabelCoach).error,
            "the coach holds a control character" + kTextAccepted);
  EXPECT_EQ(*check_text(" Kowalski ", kLabelSurname).value, "Kowalski");
}

TEST(FieldsTest, WholeNumbers) {
  const std::vector<Accepted<int>> accepted = {
      {"0", 0}, {"7", 7}, {" 42 ", 42}, {"007", 7}, {"99999", 99999},
  };
  for (const auto& [answer, value] : accepted) {
    // The value is compared without a dereference, so a refusal shows as a mismatch and the loop
    // goes on.
    EXPECT_EQ(check_duration(answer).value, value) << answer;
    EXPECT_EQ(check_sport_code(answer).value, value) << answer;
  }
  // 100000 is one past the limit, and the row of twenty nines is too big even for 64 bits, so it
  // must be refused and not wrap. "-0" is refused here although a price accepts it.
  const std::vector<std::string> refused = {
      "",
      " ",
      "100000",
      "-1",
      "-0",
      "+5",
      "2,5",
      "2.5",
      "5 5",
      "12a",
      "0x10",
      "1e3",
      "99999999999999999999",
      "٣",
  };
  expect_refused<int>(check_duration, refused,
                      "not a duration: give a whole number from 0 to 99999");
  expect_refused<int>(check_sport_code, refused,
                      "not a sport code: give a whole number from 0 to 99999");
}

TEST(FieldsTest, ClientIds) {
  const std::vector<Accepted<int>> accepted = {
      {"1", 1},
      {" 17\t", 17},
      {"2147483647", std::numeric_limits<int>::max()},
  };
  for (const auto& [answer, value] : accepted) {
    EXPECT_EQ(check_id(answer).value, value) << answer;
  }
  // 2147483648 is one more than an int can hold; it must be refused, not wrapped to a negative id.
  expect_refused<int>(check_id, {"", "0", "-3", "2147483648", "1.0", "seven", "1 2"},
                      "not a client id: give a whole number from 1 to 2147483647");
}

TEST(FieldsTest, Dates) {
  // Month and day may have one digit, so 2024-3-7 gives {2024, 3, 7}. The year 2000 has a 29
  // February because 400 divides it; 1900, among the refused dates below, has none.
  const std::vector<Accepted<Date>> accepted = {
      {"2024-03-12", {2024, 3, 12}},   {"12.03.2024", {2024, 3, 12}},
      {"1.3.2024", {2024, 3, 1}},      {"2024-3-7", {2024, 3, 7}},
      {" 2024-02-29 ", {2024, 2, 29}}, {"29.02.2000", {2000, 2, 29}},
      {"31.12.9999", {9999, 12, 31}},  {"1000-01-01", {1000, 1, 1}},
  };
  for (const auto& [answer, value] : accepted) {
    const Checked<Date> got = check_date(answer);
    ASSERT_TRUE(got) << answer << ": " << got.error;
    EXPECT_EQ(*got.value, value) << answer;
  }
  // Not in either form.
  expect_refused<Date>(
      check_date,
      {"", "2024/03/12", "12-03-2024", "2024-03-12x", "2024-03", "12.03.24", "2024-003-12",
       "12.03.02024", "024-03-12", "+2024-03-12", "2024 -03-12", "12,03,2024", "today"},
      "give a date like 2024-03-12 or 12.03.2024");
  // In a form, but no day of the calendar.
  expect_refused<Date>(check_date,
                       {"2023-02-29", "1900-02-29", "2024-13-01", "2024-00-10", "45.03.2024",
                        "0.03.2024", "31.04.2024"},
                       "not a date of the calendar: give a date like 2024-03-12 or 12.03.2024");
  // These years are typed with four digits and so fit the form, but their value is 999, below the
  // first accepted year, 1000.
  expect_refused<Date>(check_date, {"0999-01-01", "31.12.0999"},
                       "not a date with a four-digit year: give a date like 2024-03-12 or "
                       "12.03.2024, in the years 1000 to 9999");
}

TEST(FieldsTest, Prices) {
  const std::vector<Accepted<float>> accepted = {
      {"2.50", 2.5f},
      {"2,50", 2.5f},
      {"3", 3.0f},
      {" 12 ", 12.0f},
      {",5", 0.5f},
      {".5", 0.5f},
      {"3.", 3.0f},
      {"0", 0.0f},
      {"-0", 0.0f},
      {"-0,00", 0.0f},
      {"0.1", 0.1f},
      {"100000", 100000.0f},
      {"99999,99", 99999.99f},
      {"0," + std::string(60, '0') + "1", 0.0f},  // below the smallest float
  };
  for (const auto& [answer, value] : accepted) {
    const Checked<float> got = check_price(answer);
    ASSERT_TRUE(got) << answer << ": " << got.error;
    EXPECT_EQ(*got.value, value) << answer;
    // -0.0f equals 0.0f, so the comparison above cannot tell them apart; only the sign bit shows
    // that "-0" became plain zero.
    EXPECT_FALSE(std::signbit(*got.value)) << answer;
  }
  // "1e3" would be in range as a number, but exponents are refused. The last answer is the largest
  // finite float written out, so the limit of 100000 refuses it, not overflow.
  expect_refused<float>(check_price,
                        {"",
                         ".",
                         ",",
                         "-",
                         "-2.5",
                         "-0.01",
                         "+2",
                         "1e39",
                         "1e3",
                         "inf",
                         "nan",
                         "-inf",
                         "0x1p3",
                         "2.5.0",
                         "1,000.50",
                         "1 000",
                         "2,5 zł",
                         "€2",
                         "1" + std::string(39, '0'),
                         "100000.01",
                         "123456789.12",
                         "340282346638528859811704183484516925440"},
                        "not a price: give a price like 2.50 or 2,50, from 0 to 100000");
}

TEST(FieldsTest, FormatDate) {
  EXPECT_EQ(format_date({2024, 3, 12}), "2024-03-12");
  EXPECT_EQ(format_date({1000, 1, 1}), "1000-01-01");
  // Kept values that are no real dates are shown as their numbers.
  EXPECT_EQ(format_date({21, 3, 7}), "21-3-7");
  EXPECT_EQ(format_date({2024, 0, 0}), "2024-0-0");
  // Each part looks plausible, but 2023 has no 29 February, so the month stays unpadded:
  // 2023-2-29, not 2023-02-29.
  EXPECT_EQ(format_date({2023, 2, 29}), "2023-2-29");
  EXPECT_EQ(format_date({-5, 14, -1}), "-5-14--1");
}

TEST(FieldsTest, FormatPriceReadsBack) {
  EXPECT_EQ(format_price(2.5f), "2.5");
  EXPECT_EQ(format_price(12.0f), "12");
  EXPECT_EQ(format_price(0.1f), "0.1");
  EXPECT_EQ(format_price(-0.0f), "0");
  // Six significant digits would not do: 1234567.9f would be shown as 1.23457e+06 and read back as
  // 1234570. Prices past the 100000 that check_price accepts must still be formatted exactly.
  for (const float price : {0.1f, 2.5f, 19.99f, 1234567.9f, 3.4e38f, 1e-7f}) {
    const std::string shown = format_price(price);
    float back = 0;
    // If nothing can be read, back stays 0, which equals none of the prices, so the comparison
    // fails.
    std::sscanf(shown.c_str(), "%f", &back);
    EXPECT_EQ(back, price) << shown;
  }
}

// The field table: every field's text as shown reads back into the same value, and a refused
// answer leaves the record as it was, with the field's own message.
TEST(FieldsTest, EachFieldOfTheTableReadsBackWhatItShows) {
  const std::tm start = tm_of(Date{2021, 11, 5});
  const Sportsman shown("Zoë", 12, "swimming", "Lee", 45, &start, 0, 2.75F);
  // Starts with values unlike those of shown, except for the seventh argument, 0 in both, so a
  // field that set_field failed to store would differ.
  Sportsman read("", 0, "", "", 0, nullptr, 0, 0.0F);
  for (const FieldInfo& info : kFieldTable) {
    SCOPED_TRACE(info.key);
    // An empty string from set_field means that the answer was taken; otherwise it returns the
    // refusal's message.
    EXPECT_EQ(set_field(read, info.field, field_text(shown, info.field)), "");
  }
  EXPECT_EQ(card_of(read), card_of(shown));
  // The cards compare only what is displayed; this checks the stored date itself.
  EXPECT_EQ(date_of(read), (Date{2021, 11, 5}));

  // Copied once read holds real values, so a refusal that blanked or half changed a field shows up
  // in the comparison after the loop.
  const Sportsman before = read;
  for (const auto& [field, answer, message] :
       std::vector<std::tuple<Field, const char*, const char*>>{
           {Field::kSurname, "  ", "the surname is empty"},
           {Field::kSportCode, "x", "not a sport code"},
           {Field::kStart, "2023-02-29", "not a date"},
           {Field::kPrice, "-1", "not a price"}}) {
    EXPECT_THAT(set_field(read, field, answer), HasSubstr(message)) << answer;
  }
  EXPECT_EQ(card_of(read), card_of(before));
  // The card is the table's order and labels.
  for (std::size_t i = 0; i < kFieldTable.size(); ++i) {
    // STREQ compares the characters of the labels; EXPECT_EQ on two char pointers would compare
    // their addresses.
    EXPECT_STREQ(card_of(read)[i].first, kFieldTable[i].label);
  }
}

}  // namespace
}  // namespace club
