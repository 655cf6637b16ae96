// The record image decoder, on images the library encodes and on arbitrary bytes.

#include "recordio/Decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gymbrel/Gymbrel.h>

#include <array>
#include <cmath>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/records.h"
#include "support/work_dir.h"

namespace {

using Bytes = std::array<unsigned char, record_image::kSize>;

// Callers give year, month and day as they should appear: 2021 and 11 go into tm_year and tm_mon
// unshifted, with no 1900 or zero-based month, and a row prints them as 5.11.2021.
Sportsman record(const std::string& client, int code, const std::string& sport,
                 const std::string& coach, int duration, int year, int month, int day,
                 float price) {
  Sportsman s = test_support::Client(client, code, sport, coach, duration, year, month, day, price);
  // Fields that no row shows, so that a decoder reading the wrong offset shows them.
  s.start.tm_sec = 11;
  s.start.tm_hour = 22;
  s.start.tm_wday = 33;
  s.start.tm_gmtoff = -44;
  return s;
}

// The array starts uninitialised, so what a test sees in it comes from record_image::encode alone.
Bytes encoded(const Sportsman& s) {
  Bytes bytes;
  record_image::encode(s, bytes.data());
  return bytes;
}

// The name doubles as the test's name in the suite, so it must be unique and hold only letters,
// digits or underscores.
struct DecodeCase {
  std::string name;
  Sportsman record;
  // The shown form of client, sport and coach.
  std::vector<std::string> strings;
};

// GoogleTest finds this by argument-dependent lookup and prints the name on a failure instead of
// dumping the struct's bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, GivesBackWhatTheImageHolds) {
  const DecodeCase& c = GetParam();
  const recordio::Image image = recordio::decode(encoded(c.record));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::vector{image.client, image.sport, image.coach}), c.strings);
  EXPECT_EQ(image.sport_code, c.record.sport_code);
  EXPECT_EQ(image.duration, c.record.duration);
  EXPECT_EQ(image.year, c.record.start.tm_year);
  EXPECT_EQ(image.month, c.record.start.tm_mon);
  EXPECT_EQ(image.day, c.record.start.tm_mday);
  // Exact equality is right here, even for -1e30F, because the price is stored and read back
  // without any arithmetic.
  EXPECT_EQ(image.price, c.record.price);
}

// A libstdc++ string holds up to 15 bytes in place, so 15 bytes are shown as text while 16 leave
// only a length, "<16 bytes>". The control-byte text needs its explicit length 6, or the NUL would
// cut it to "a\nb". The literal after \x9b is split because "\x9ba" would read as one hex escape.
// There c2 9b is well-formed UTF-8 for a C1 control and is still escaped, as are the lone ff and
// the unfinished e2 82, while the é of c3 a9 stays.
INSTANTIATE_TEST_SUITE_P(
    Records, DecodeTest,
    ::testing::Values(
        DecodeCase{"Short",
                   record("Brown", 2, "swimming", "Lee", 45, 2021, 11, 5, 2.5F),
                   {"Brown", "swimming", "Lee"}},
        DecodeCase{"Empty", record("", 0, "", "", 0, 0, 0, 0, 0.0F), {"", "", ""}},
        DecodeCase{"FifteenAndSixteenBytes",
                   record("abcdefghijklmno", 1, "abcdefghijklmnop", "x", 1, 1, 1, 1, 1.0F),
                   {"abcdefghijklmno", "<16 bytes>", "x"}},
        DecodeCase{"Long",
                   record(std::string(1000, 'z'), 1, "s", std::string(40, 'c'), 1, 1, 1, 1, 1.0F),
                   {"<1000 bytes>", "s", "<40 bytes>"}},
        DecodeCase{"NegativeAndExtreme",
                   record("a", -2147483647 - 1, "b", "c", -1, -2021, -11, -5, -1e30F),
                   {"a", "b", "c"}},
        DecodeCase{"ControlBytesAreEscaped",
                   record(std::string("a\nb\0c\x7f", 6), 1, "\x1b[2J", "\\", 1, 1, 1, 1, 1.0F),
                   {"a\\x0ab\\x00c\\x7f", "\\x1b[2J", "\\"}},
        DecodeCase{"C1AndInvalidBytesAreEscapedUtf8Kept",
                   record("\x9b"
                          "a\xc2\x9b",
                          1, "caf\xc3\xa9", "\xff\xe2\x82", 1, 1, 1, 1, 1.0F),
                   {"\\x9ba\\xc2\\x9b", "caf\xc3\xa9", "\\xff\\xe2\\x82"}}),
    [](const auto& info) { return info.param.name; });

// Garbage must decode without reading outside the image; sanitizers check the bounds.
TEST(DecodeGarbageTest, AllOnesGiveMaximalLengthsAndMinusOne) {
  // With each bit set, a 64-bit length reads as 2^64 - 1, a signed int as -1 and a float as a NaN,
  // which has to be tested with isnan since it equals nothing, itself included.
  Bytes bytes;
  bytes.fill(0xff);
  const recordio::Image image = recordio::decode(bytes);
  EXPECT_EQ(image.client, "<18446744073709551615 bytes>");
  EXPECT_EQ(image.coach, image.client);
  EXPECT_EQ(image.sport_code, -1);
  EXPECT_EQ(image.year, -1);
  EXPECT_TRUE(std::isnan(image.price));
}

TEST(DecodeGarbageTest, InlineTextStopsAtItsLengthWithoutNul) {
  Bytes bytes;
  bytes.fill('x');
  for (std::size_t field : {record_image::kClient, record_image::kSport, record_image::kCoach}) {
    // 15 is the longest length that still means inline text. The sixteenth byte is 'x' too, not a
    // NUL, so a decoder that looked for the terminator would return more than 15 characters.
    record_image::store<std::uint64_t>(bytes.data() + field + record_image::kStrLength, 15);
  }
  // Marks the first inline byte of the sport, so that a read starting one byte off, or from
  // another field, shows up as a missing S.
  bytes[record_image::kSport + record_image::kStrInline] = 'S';
  const recordio::Image image = recordio::decode(bytes);
  EXPECT_EQ(image.client, std::string(15, 'x'));
  EXPECT_EQ(image.sport, "S" + std::string(14, 'x'));
}

TEST(DecodeGarbageTest, BytesOutsideTheFieldsAreIgnored) {
  const Sportsman s = record("Brown", 2, "swimming", "Lee", 45, 2021, 11, 5, 2.5F);
  Bytes bytes = encoded(s);
  // Comparing whole printed rows covers the shown fields at once, so a stray byte that leaks into
  // one of them changes the string.
  const std::string before = recordio::row(1, recordio::decode(bytes));
  // Address fields, padding, the bytes after a NUL, tm_zone and the tail padding.
  for (std::size_t at :
       {0UL, 22UL, 31UL, 36UL, 39UL, 40UL, 108UL, 148UL, 160UL, 167UL, 172UL, 175UL}) {
    // In the surname, "Brown" takes bytes 16 to 20 and its NUL byte 21, so 22 and 31 are the first
    // and last bytes that must not matter.
    bytes[at] = 0xa5;
  }
  EXPECT_EQ(recordio::row(1, recordio::decode(bytes)), before);
}

// The raw fields: texts as their bytes, unescaped, with the length of each.
TEST(DecodeFieldsTest, GivesTheRawBytesAndLengths) {
  // The explicit length carries the embedded NUL; without it the string would end after "a".
  const std::string odd("a\0\x1b\x9b\xff\"", 6);
  const Sportsman s =
      record(odd, -9, std::string(16, 's'), "\xc3\xa9t\xc3\xa9", 7, 2021, 11, 5, 0.1F);
  const recordio::Fields f = recordio::decode_fields(encoded(s));
  EXPECT_EQ(f.client.bytes, odd);
  EXPECT_EQ(f.client.length, 6U);
  EXPECT_TRUE(f.client.held());
  // Sixteen bytes are one too many for the inline buffer, so the image has the length but not the
  // text: bytes is empty and held() is false. A caller must check held() to tell this from a text
  // that is really empty.
  EXPECT_EQ(f.sport.bytes, "");
  EXPECT_EQ(f.sport.length, 16U);
  EXPECT_FALSE(f.sport.held());
  EXPECT_EQ(f.coach.bytes, "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(f.sport_code, -9);
  EXPECT_EQ(f.duration, 7);
  EXPECT_EQ((std::vector{f.year, f.month, f.day}), (std::vector{2021, 11, 5}));
  EXPECT_EQ(f.price, 0.1F);
}

// An empty problem means that the changed image must still be accepted.
struct ProblemCase {
  std::string name;
  std::function<void(Bytes&)> change;  // applied to the image of a valid record
  std::string problem;
};

void PrintTo(const ProblemCase& c, std::ostream* os) { *os << c.name; }

class ProblemTest : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(ProblemTest, FlagsOnlyWhatNoWriterCanProduce) {
  const ProblemCase& c = GetParam();
  // A short surname, a long sport and an empty coach: both forms of a text.
  Bytes bytes = encoded(record("Brown", 2, std::string(40, 's'), "", 45, 2021, 11, 5, 2.5F));
  // The starting image has to be accepted, or a problem found below could not be put down to the
  // change.
  ASSERT_EQ(recordio::problem(bytes), "");
  c.change(bytes);
  EXPECT_EQ(recordio::problem(bytes), c.problem);
}

using namespace record_image;

// Changes the length alone; the text, its NUL and the capacity stay, so a case sets those itself
// when they must agree.
void set_length(Bytes& b, std::size_t field, std::uint64_t length) {
  store<std::uint64_t>(b.data() + field + kStrLength, length);
}
// In a libstdc++ string the capacity shares its bytes with the inline text, so this suits only a
// text longer than 15 bytes, here the sport.
void set_capacity(Bytes& b, std::size_t field, std::uint64_t capacity) {
  store<std::uint64_t>(b.data() + field + kStrCapacity, capacity);
}

INSTANTIATE_TEST_SUITE_P(
    Images, ProblemTest,
    ::testing::Values(
        // Other writers of the same layout.
        ProblemCase{"AddressFields",
                    [](Bytes& b) {
                      for (std::size_t f : {kClient, kSport, kCoach}) {
                        store<std::uint64_t>(b.data() + f + kStrAddress, 0x7ffc12345678);
                      }
                    },
                    ""},
        ProblemCase{"GarbageAfterTheNul",
                    [](Bytes& b) {
                      // "Brown" has its NUL at offset 5 of the inline bytes, so the garbage starts
                      // at 6; the empty coach has its NUL at 0, so there it starts at 1.
                      for (std::size_t i = kClient + kStrInline + 6; i < kClient + 32; ++i) {
                        b[i] = 0xee;
                      }
                      for (std::size_t i = kCoach + kStrInline + 1; i < kCoach + 32; ++i) {
                        b[i] = 'x';
                      }
                    },
                    ""},
        ProblemCase{"LongTextWithBiggerCapacityAndTail",
                    [](Bytes& b) {
                      set_capacity(b, kSport, 1 << 20);
                      // These eight bytes follow the capacity, and a text kept outside the object
                      // leaves them unused, so any value is allowed.
                      store<std::uint64_t>(b.data() + kSport + kStrCapacity + 8, ~0ULL);
                    },
                    ""},
        ProblemCase{"LongestAcceptedLength",
                    [](Bytes& b) {
                      // The bound itself is refused, so one less is the longest length that
                      // passes. The capacity rises with it, or the check of capacity against
                      // length would fire instead.
                      set_length(b, kSport, recordio::kLengthBound - 1);
                      set_capacity(b, kSport, recordio::kLengthBound - 1);
                    },
                    ""},
        ProblemCase{"ShortLengthWithoutNul",
                    [](Bytes& b) {
                      set_length(b, kClient, 9);
                      // The NUL at offset 5 after "Brown" is still there, but only the byte at the
                      // stated length, offset 9, counts.
                      b[kClient + kStrInline + 9] = 'x';
                    },
                    "surname: length 9 but no NUL after it"},
        ProblemCase{"FifteenBytesWithoutNul",
                    [](Bytes& b) {
                      set_length(b, kCoach, 15);
                      // Byte 31 is the last of the 32-byte string and the place of the NUL for a
                      // full 15-byte text.
                      b[kCoach + 31] = 'z';
                    },
                    "coach: length 15 but no NUL after it"},
        ProblemCase{"EmptyTextWithoutNul", [](Bytes& b) { b[kCoach + kStrInline] = 'q'; },
                    "coach: length 0 but no NUL after it"},
        ProblemCase{"HugeLength",
                    [](Bytes& b) {
                      set_length(b, kSport, recordio::kLengthBound);
                      // The largest capacity rules out the capacity check, leaving the length as
                      // the only possible complaint.
                      set_capacity(b, kSport, ~0ULL);
                    },
                    "sport: length 72057594037927936 is more than any text"},
        ProblemCase{"CapacityBelowLength", [](Bytes& b) { set_capacity(b, kSport, 39); },
                    "sport: length 40 but capacity 39"},
        ProblemCase{"FirstBadFieldIsNamed", [](Bytes& b) { b.fill(0xff); },
                    "surname: length 18446744073709551615 is more than any text"}),
    [](const auto& info) { return info.param.name; });

using DumpRowTest = test_support::ConsoleTest;

// Rows of records whose strings fit the image must equal the library's own table rows.
TEST_F(DumpRowTest, MatchesTheLibrarysTable) {
  const std::vector<Sportsman> records{
      record("Brown", 2, "swimming", "Lee", 45, 2021, 11, 5, 2.5F),
      record("Abcdefghijklmno", 12345, "judo", "Kim", -1000000, 1999, 3, 31, 1e6F),
      record("", -7, "box", "", 0, 0, 0, 0, 0.125F),
  };
  Gymbrel registry("data");
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Positions count from 1, and the expected rows below use the same i + 1.
    registry.replace(records[i], static_cast<int>(i + 1));
  }
  registry.txt_statement();
  const std::string table = TakeOutput();

  std::string rows;
  for (std::size_t i = 0; i < records.size(); ++i) {
    rows += recordio::row(static_cast<long long>(i + 1), recordio::decode(encoded(records[i])));
  }
  // The library may print a heading before the rows, so only the table's tail is compared. This
  // check must stop the test first, since a shorter table would wrap the unsigned subtraction and
  // make substr throw.
  ASSERT_GE(table.size(), rows.size());
  EXPECT_EQ(table.substr(table.size() - rows.size()), rows);
}

TEST_F(DumpRowTest, LayoutOfOneRow) {
  const auto image =
      recordio::decode(encoded(record("Brown", 2, "swimming", "Lee", 45, 2021, 11, 5, 2.5F)));
  EXPECT_EQ(
      recordio::row(7, image),
      "|  7 |            Brown  |   2  |    swimming  |         Lee  |        45 |  5.11.2021 |"
      "   2.5  |\n");
  // A number wider than its column pushes the row to the right and is not cut, the date is
  // day.month.year without padding (4.3.2), and the price 5.0F prints as 5.
  EXPECT_EQ(
      recordio::row(12345,
                recordio::decode(encoded(record(std::string(20, 'a'), 2, "s", "c", 1, 2, 3, 4, 5.0F)))),
      "|12345 |       <20 bytes>  |   2  |           s  |           c  |         1 |  4.3.2 |"
      "     5  |\n");
}

}  // namespace
