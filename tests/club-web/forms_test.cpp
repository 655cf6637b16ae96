// What a form carries: the record shown, whole through any bytes, and the client form's checks,
// each field's message under its key.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>

#include "club-web/Forms.h"
#include "web_desk_fixture.h"

namespace {

using clubweb::check_form;
using clubweb::decode_record;
using clubweb::encode_record;
using clubweb::FormState;
using clubweb_test::make;

// Builds the form from the texts that state_of gives for each field, so a test can start from
// input that checks and then spoil or vary one field.
web::Form form_of(const Sportsman& s) {
  web::Form form;
  for (const auto& [key, value] : clubweb::state_of(s).values) {
    form[key] = value;
  }
  return form;
}

TEST(Forms, TheRecordShownComesBackWhole) {
  // The length 5 is given because the text holds a NUL, which would otherwise end it after "a.b".
  // The dot is also the separator of the encoded record, so it must not split the surname.
  Sportsman odd = make(std::string("a.b\0\xff", 5), "", "Müller", 9999);
  // The float just above 2.5 differs from it by about 0.00000024. A price written with too few
  // digits would come back as 2.5 and fail the exact comparison below.
  odd.price = std::nextafter(2.5F, 3.0F);
  odd.sport_code = 99999;
  const auto back = decode_record(encode_record(odd));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->client, odd.client);
  EXPECT_EQ(back->coach, "Müller");
  EXPECT_EQ(back->price, odd.price);
  EXPECT_EQ(back->sport_code, 99999);
  EXPECT_EQ(club::date_of(*back), (club::Date{9999, 3, 12}));
  // In order: nothing, eight parts, ten parts, half a hex byte, and a letter where a number
  // belongs. A whole record has exactly nine parts.
  for (const char* text : {"", "6a.2.6a.6a.1.2024.3.12", "6a.2.6a.6a.1.2024.3.12.1.0",
                           "6.2.6a.6a.1.2024.3.12.1", "6a.x.6a.6a.1.2024.3.12.1"}) {
    EXPECT_FALSE(decode_record(text)) << text;
  }
}

TEST(Forms, AFormThatChecksGivesItsRecord) {
  const Sportsman s = make("Green", "judo", "Lee", 2022);
  web::Form form = form_of(s);
  // Blanks around a surname are trimmed, and a comma is taken as the decimal sign: "2,5" gives
  // 2.5, which a float holds exactly, so the comparison can be exact.
  form["surname"] = "  Green ";
  form["price"] = "2,5";
  const auto checked = check_form(form);
  ASSERT_TRUE(std::holds_alternative<Sportsman>(checked));
  const Sportsman& made = std::get<Sportsman>(checked);
  EXPECT_EQ(made.client, "Green");
  EXPECT_EQ(made.price, 2.5F);
  EXPECT_EQ(club::date_of(made), club::date_of(s));
  EXPECT_EQ(made.start.tm_hour, 0);
}

TEST(Forms, EachWrongFieldHasItsMessageAndEveryValueIsKept) {
  struct Case {
    const char* key;
    const char* typed;
    const char* message_start;
  };
  // Each case spoils one field of a good form. "1e3" is refused although C's own number parsing
  // would read it as 1000, and 0xff is a byte that never occurs in UTF-8.
  const Case cases[] = {
      {"surname", " ", "the surname is empty"},
      {"sport_code", "-1", "not a sport code"},
      {"sport", "a\x01", "the sport holds a control character"},
      {"coach", "\xff", "the coach is not valid UTF-8"},
      {"duration", "100000", "not a duration"},
      {"start", "2024-13-01", "not a date of the calendar"},
      {"price", "1e3", "not a price"},
  };
  for (const Case& c : cases) {
    // A fresh form for each case keeps an earlier wrong value from adding a second error.
    web::Form form = form_of(make("Green", "judo", "Lee", 2022));
    form[c.key] = c.typed;
    const auto checked = check_form(form);
    ASSERT_TRUE(std::holds_alternative<FormState>(checked)) << c.key;
    const FormState& state = std::get<FormState>(checked);
    ASSERT_EQ(state.errors.size(), 1U) << c.key;
    EXPECT_TRUE(state.errors.at(c.key).starts_with(c.message_start)) << state.errors.at(c.key);
    // The text comes back as typed, even the lone blank that counts as empty, so the user can
    // correct it.
    EXPECT_EQ(state.values.at(c.key), c.typed);
    EXPECT_EQ(state.values.size(), club::kFieldTable.size());
  }
  // A field missing from the form is an error too, so an empty form gives one for each entry of
  // the field table.
  const auto missing = check_form({});
  ASSERT_TRUE(std::holds_alternative<FormState>(missing));
  EXPECT_EQ(std::get<FormState>(missing).errors.size(), club::kFieldTable.size());
}

TEST(Forms, AnEditKeepsATextSentBackAsShownAndChecksOneTypedAnew) {
  const Sportsman shown = make("Br\x01own", "swimming", "Lee", 2024);
  web::Form form = form_of(shown);
  // The doubled backslash makes this four visible characters, a backslash and "x01", where the
  // record has one byte. Given the record shown, check_form sees an unchanged field and keeps the
  // original byte.
  form["surname"] = "Br\\x01own";  // as the form shows it
  const auto kept = check_form(form, &shown);
  ASSERT_TRUE(std::holds_alternative<Sportsman>(kept));
  EXPECT_EQ(std::get<Sportsman>(kept).client, "Br\x01own");

  // These are the very bytes of the record, yet they are refused: only the escaped text counts as
  // unchanged, and anything else is checked as new input.
  form["surname"] = "Br\x01own";  // typed with the control character itself
  const auto refused = check_form(form, &shown);
  ASSERT_TRUE(std::holds_alternative<FormState>(refused));
  EXPECT_TRUE(std::get<FormState>(refused).errors.contains("surname"));
}

}  // namespace
