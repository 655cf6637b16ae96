/*
 * Turns the bytes of one record image into plain values, and those values into a line of the
 * client table. decode() reads each field at its offset from record_image, numbers through load()
 * and texts through decode_string(). row() then builds a Sportsman from the values and leaves the
 * layout of the line to table_row(). Nothing is kept between calls.
 */
#include "gymbrel-dump/Decode.h"

#include <gymbrel/Gymbrel.h>

#include <bit>
#include <ctime>
#include <type_traits>

namespace dump {
namespace {

// Reads the sizeof(T) bytes at `in` as a little-endian T.
template <class T>
T load(const unsigned char* in) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // The result does not depend on the machine's byte order: the bytes 01 02 00 00 give 0x0201,
    // which is 513.
    bits = static_cast<U>(bits | static_cast<U>(static_cast<U>(in[i]) << (8 * i)));
  }
  return static_cast<T>(bits);
}

std::string decode_string(const unsigned char* image) {
  using namespace record_image;
  const auto length = load<std::uint64_t>(image + kStrLength);
  // This test also bounds the loop below, which trusts `length` to stay inside the inline bytes. A
  // length of 16 gives "<16 bytes>".
  if (length > kStrInlineMax) {
    // Appended piece by piece: "<" + std::to_string(...) trips a false -Wrestrict in g++ 12 -O3.
    std::string placeholder = "<";
    placeholder.append(std::to_string(length)).append(" bytes>");
    return placeholder;
  }
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char c = image[kStrInline + i];
    // Byte 0x1b becomes the four characters "\x1b". A backslash and bytes from 0x80 up are copied
    // unchanged.
    if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 0xf];
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

}  // namespace

Image decode(ImageBytes bytes) {
  using namespace record_image;
  const unsigned char* p = bytes.data();
  Image image;
  image.client = decode_string(p + kClient);
  image.sport_code = load<std::int32_t>(p + kSportCode);
  image.sport = decode_string(p + kSport);
  image.coach = decode_string(p + kCoach);
  image.duration = load<std::int32_t>(p + kDuration);
  image.day = load<std::int32_t>(p + kTmMday);
  image.month = load<std::int32_t>(p + kTmMon);
  image.year = load<std::int32_t>(p + kTmYear);
  // load() takes integers only, so the price is read as its 32 bits and reinterpreted, not
  // converted.
  image.price = std::bit_cast<float>(load<std::uint32_t>(p + kPrice));
  return image;
}

std::string row(long long number, const Image& image) {
  std::tm start{};
  start.tm_mday = image.day;
  start.tm_mon = image.month;
  start.tm_year = image.year;
  return table_row(number, Sportsman(image.client, image.sport_code, image.sport, image.coach,
                                     image.duration, &start, 0, image.price));
}

}  // namespace dump
