// The client record: its image byte by byte, and the entry dialogue on a scripted console.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "WorkDir.h"

namespace gymbrel_test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::uint64_t Load64(const Bytes& b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // Byte i carries weight 256^i, so 2c 01 followed by zeros gives 0x12c = 300. The cast comes
    // before the shift because a plain int cannot be shifted by up to 56 bits.
    v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  }
  return v;
}

// Copies the bytes from at to at + n - 1 with no bounds check; a range past the end would be
// undefined behaviour.
Bytes Slice(const Bytes& b, std::size_t at, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
               b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

TEST(RecordImage, DateAndTariffExamples) {
  const Bytes image = Image(Client("Smith", 4, "yoga", "Ray", 30, 21, 3, 7, 12.5F));
  ASSERT_EQ(image.size(), 176U);
  // Day, month and year sit at 124, 128 and 132 exactly as entered: March is 3, not the 2 that
  // struct tm normally uses, and 21 is not counted from 1900.
  EXPECT_THAT(Slice(image, 124, 12), ElementsAre(7, 0, 0, 0, 3, 0, 0, 0, 21, 0, 0, 0));
  // 12.5F is 0x41480000, stored lowest byte first.
  EXPECT_THAT(Slice(image, 168, 4), ElementsAre(0x00, 0x00, 0x48, 0x41));
}

TEST(RecordImage, NumbersAreLittleEndianTwosComplement) {
  std::tm start{};
  start.tm_sec = 1;
  start.tm_min = 2;
  start.tm_hour = 3;
  start.tm_mday = -4;
  start.tm_mon = 5;
  start.tm_year = 2021;
  start.tm_wday = 6;
  start.tm_yday = 300;
  start.tm_isdst = -1;
  start.tm_gmtoff = -3600;
  start.tm_zone = "CET";  // a pointer of this process, which must not reach the image
  const Bytes image = Image(Sportsman("a", -2, "b", "c", INT_MIN, &start, 0, -1.0F));
  EXPECT_THAT(Slice(image, 32, 4), ElementsAre(0xfe, 0xff, 0xff, 0xff));
  EXPECT_THAT(Slice(image, 104, 4), ElementsAre(0x00, 0x00, 0x00, 0x80));
  // Nine 4-byte integers from tm_sec to tm_isdst: -4 is fc ff ff ff, 2021 is 0x7e5 and so e5 07,
  // 300 is 0x12c and so 2c 01.
  EXPECT_THAT(Slice(image, 112, 36),
              ElementsAreArray({1,    0,    0,    0,    2,    0, 0, 0, 3,    0,    0,    0,
                                0xfc, 0xff, 0xff, 0xff, 5,    0, 0, 0, 0xe5, 0x07, 0,    0,
                                6,    0,    0,    0,    0x2c, 1, 0, 0, 0xff, 0xff, 0xff, 0xff}));
  // tm_gmtoff is 8 bytes wide, so the sign of -3600 extends to the last of them. The next 8 bytes
  // stand for tm_zone and must be zero.
  EXPECT_THAT(Slice(image, 152, 8), ElementsAre(0xf0, 0xf1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff));
  EXPECT_THAT(Slice(image, 160, 8), Each(0));
  EXPECT_THAT(Slice(image, 168, 4), ElementsAre(0x00, 0x00, 0x80, 0xbf));
  // Gaps behind sport_code, duration, tm_isdst and price, left by alignment. They must be zero, or
  // equal records could give different images.
  for (std::size_t pad : {36, 108, 148, 172}) {
    SCOPED_TRACE(pad);
    EXPECT_THAT(Slice(image, pad, 4), Each(0));
  }
}

struct StringRow {
  const char* name;
  std::string text;
  bool keep_outside_buffer;  // the string was long before it was given `text`
};

void PrintTo(const StringRow& row, std::ostream* os) { *os << row.name; }

class StringImage : public ::testing::TestWithParam<StringRow> {};

// Every string field gets the same image; client, sport and coach are checked in turn.
TEST_P(StringImage, HoldsLengthAndShortTextOrCapacity) {
  const StringRow& row = GetParam();
  std::string text;
  if (row.keep_outside_buffer) {
    text.assign(40, 'x');
  }
  text = row.text;
  for (std::size_t field : {record_image::kClient, record_image::kSport, record_image::kCoach}) {
    SCOPED_TRACE(field);
    Sportsman record("", 0, "", "", 0, nullptr, 0, 0.0F);
    (field == record_image::kClient  ? record.client
     : field == record_image::kSport ? record.sport
                                     : record.coach) = text;
    const Bytes image = Image(record);
    EXPECT_THAT(Slice(image, field, 8), Each(0));  // no address of this process
    EXPECT_EQ(Load64(image, field + 8), text.size());
    // Up to 15 characters and a NUL fit in the 16 bytes at field + 16, and the rest is zero: "a"
    // leaves 15 zero bytes, a text of 15 leaves one.
    if (text.size() <= 15) {
      const Bytes tail = Slice(image, field + 16, 16);
      EXPECT_EQ(std::string(tail.begin(), tail.begin() + static_cast<long>(text.size())), text);
      EXPECT_THAT(Slice(image, field + 16 + text.size(), 16 - text.size()), Each(0));
    } else {
      // From 16 characters on, this area holds no text, just the capacity and 8 zero bytes. The
      // field and text both grew from empty to the same length, so their capacities agree.
      EXPECT_EQ(Load64(image, field + 16), text.capacity());
      EXPECT_GE(Load64(image, field + 16), text.size());
      EXPECT_THAT(Slice(image, field + 24, 8), Each(0));
    }
  }
}

// Fifteen and Sixteen stand on either side of the limit for text kept in the image. BinaryBytes
// passes its length 3 explicitly, as a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Lengths, StringImage,
    ::testing::Values(StringRow{"Empty", "", false}, StringRow{"One", "a", false},
                      StringRow{"Fifteen", "Abcdefghijklmno", false},
                      StringRow{"Sixteen", "Abcdefghijklmnop", false},
                      StringRow{"Long", std::string(100, 'z'), false},
                      StringRow{"ShortInOutsideBuffer", "Lee", true},
                      StringRow{"EmptyInOutsideBuffer", "", true},
                      StringRow{"BinaryBytes", std::string("a\0\xff", 3), false}),
    [](const auto& info) { return std::string(info.param.name); });

// On this target the image is the record's memory at every byte that holds no pointer and no
// padding, so the layout constants describe the real layout.
TEST(RecordImage, MatchesTheRecordInMemory) {
  std::tm start{};
  start.tm_sec = 11;
  start.tm_yday = -7;
  start.tm_gmtoff = 7200;
  start.tm_mday = 5;
  start.tm_mon = 11;
  start.tm_year = 2021;
  const Sportsman record("Brown", -3, std::string(30, 's'), "Abcdefghijklmno", 45, &start, 0, 2.5F);
  const Bytes image = Image(record);
  Bytes memory(sizeof record);
  std::memcpy(memory.data(), static_cast<const void*>(&record), sizeof record);

  auto same = [&](std::size_t at, std::size_t n) {
    SCOPED_TRACE(at);
    EXPECT_EQ(Slice(image, at, n), Slice(memory, at, n));
  };
  same(record_image::kSportCode, 4);
  same(record_image::kDuration, 4);
  // Covers nine integers in one run of 36 bytes. The pad behind them and the tm_zone pointer are
  // left out, because memory there need not match the zeros of the image.
  same(record_image::kTmSec, record_image::kTmIsdst + 4 - record_image::kTmSec);
  same(record_image::kTmGmtoff, 8);
  same(record_image::kPrice, 4);
  for (std::size_t s : {record_image::kClient, record_image::kSport, record_image::kCoach}) {
    same(s + record_image::kStrLength, 8);
  }
  // Stops after the NUL, because the remaining bytes of the inner buffer are unspecified in memory
  // but zero in the image.
  same(record_image::kClient + 16, 6);  // "Brown" and its NUL, held inside
  same(record_image::kSport + 16, 8);   // capacity of the outside buffer
  same(record_image::kCoach + 16, 16);  // 15 characters and the NUL
}

TEST(RecordFields, ConstructorCopiesStartOrZeroes) {
  std::tm start{};
  start.tm_mday = 9;
  start.tm_gmtoff = 60;
  const Sportsman copied("A", 1, "B", "C", 2, &start, 12345, 3.5F);
  EXPECT_EQ(copied.client, "A");
  EXPECT_EQ(copied.sport_code, 1);
  EXPECT_EQ(copied.sport, "B");
  EXPECT_EQ(copied.coach, "C");
  EXPECT_EQ(copied.duration, 2);
  EXPECT_EQ(copied.start.tm_mday, 9);
  EXPECT_EQ(copied.start.tm_gmtoff, 60);
  EXPECT_EQ(copied.price, 3.5F);
  const Sportsman zeroed("A", 1, "B", "C", 2, nullptr, 0, 3.5F);
  // Bytes 112 to 167 are the whole of start, so a null pointer must give zeros throughout,
  // tm_gmtoff and tm_zone included.
  EXPECT_THAT(Slice(Image(zeroed), 112, 56), Each(0));
}

// The entry dialogue.

constexpr const char* kDialogue =
    "Creating new client\n"
    "Input his surname: \n"
    "Input code of his sport activity here: \n"
    "Input his sport activity here: \n"
    "Input his coach surname: \n"
    "Input his amount of minutes \n"
    "Input year he started \n"
    "Input month he started \n"
    "Input day he started \n"
    "Input his tariff per minute ";

struct DialogueRow {
  const char* name;
  const char* input;
  Sportsman expected;
  bool input_failed;
  const char* left_over;  // the next word the host would read
};

void PrintTo(const DialogueRow& row, std::ostream* os) { *os << row.name; }

class EntryDialogue : public WorkDirTest, public ::testing::WithParamInterface<DialogueRow> {};

TEST_P(EntryDialogue, PrintsEveryPromptAndStoresTheAnswers) {
  const DialogueRow& row = GetParam();
  Input(row.input);
  // The default constructor runs the dialogue on the scripted input. It prints the remaining
  // prompts even after an answer has failed, so one expected text serves every row.
  const Sportsman entered;
  EXPECT_EQ(TakeOutput(), kDialogue);
  EXPECT_EQ(entered.client, row.expected.client);
  EXPECT_EQ(entered.sport_code, row.expected.sport_code);
  EXPECT_EQ(entered.sport, row.expected.sport);
  EXPECT_EQ(entered.coach, row.expected.coach);
  EXPECT_EQ(entered.duration, row.expected.duration);
  EXPECT_EQ(entered.price, row.expected.price);
  // The whole of start, not only the date, is compared through the image.
  EXPECT_EQ(Slice(Image(entered), 112, 56), Slice(Image(row.expected), 112, 56));
  EXPECT_EQ(std::cin.fail(), row.input_failed);
  // While the fail flag is set, >> reads nothing, so it is cleared before looking for the next
  // word. At the end of input, next stays empty.
  std::cin.clear();
  std::string next;
  std::cin >> next;
  EXPECT_EQ(next, row.left_over);
}

// A word where a number is due stores 0, stays unread and stops later reads: after "John", Smith
// fails as the code. An out-of-range number stores INT_MAX but is consumed, so yoga comes next. In
// EndsAfterYear the digits run to the end of input, so the reads for month and day store nothing
// new and the year's 2021 is expected in both.
INSTANTIATE_TEST_SUITE_P(
    Answers, EntryDialogue,
    ::testing::Values(
        DialogueRow{"Complete", "Smith 4 yoga Ray 30 21 3 7 12.5 rest\n",
                    Client("Smith", 4, "yoga", "Ray", 30, 21, 3, 7, 12.5F), false, "rest"},
        DialogueRow{"OneAnswerPerLine", "Smith\n-4\nyoga\nRay\n-30\n2021\n12\n31\n-0.5\n",
                    Client("Smith", -4, "yoga", "Ray", -30, 2021, 12, 31, -0.5F), false, ""},
        DialogueRow{"TwoWordsAtSurname", "John Smith 4 yoga Ray 30 21 3 7 12.5\n",
                    Client("John", 0, "", "", 0, 0, 0, 0, 0.0F), true, "Smith"},
        DialogueRow{"EndsAfterYear", "Smith 4 yoga Ray 30 2021",
                    Client("Smith", 4, "yoga", "Ray", 30, 2021, 2021, 2021, 0.0F), true, ""},
        DialogueRow{"WordAtMonth", "Smith 4 yoga Ray 30 2021 March 7 1.5\n",
                    Client("Smith", 4, "yoga", "Ray", 30, 2021, 0, 0, 0.0F), true, "March"},
        DialogueRow{"CodeOutOfRange", "Smith 99999999999 yoga\n",
                    Client("Smith", INT_MAX, "", "", 0, 0, 0, 0, 0.0F), true, "yoga"},
        DialogueRow{"NoInput", "", Client("", 0, "", "", 0, 0, 0, 0, 0.0F), true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gymbrel_test
