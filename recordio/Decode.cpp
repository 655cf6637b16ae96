/*
 * Picks integers out of a record image at the record_image offsets instead of casting the bytes to
 * a Sportsman, so neither alignment nor host byte order matters. decode builds on decode_fields
 * and makes the texts printable, and row hands that result to the registry's own table_row.
 * problem stands apart: no other function here calls it, so a caller that wants implausible images
 * refused has to ask it itself.
 */
#include "recordio/Decode.h"

#include <gymbrel/Gymbrel.h>

#include <bit>
#include <ctime>
#include <type_traits>
#include <utility>

#include "termtext/Escape.h"

namespace recordio {
namespace {

// Reads the sizeof(T) bytes at `in` as a little-endian T.
template <class T>
T load(const unsigned char* in) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  // Collected unsigned so that the top byte can be shifted in before the sign is applied: 2c 01 00
  // 00 gives 0x2c + 0x100 = 300, and ff ff ff ff gives -1 as an int32.
  U bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bits = static_cast<U>(bits | static_cast<U>(static_cast<U>(in[i]) << (8 * i)));
  }
  return static_cast<T>(bits);
}

Text decode_text(const unsigned char* image) {
  using namespace record_image;
  Text text;
  text.length = load<std::uint64_t>(image + kStrLength);
  if (text.held()) {
    // The length is at most 15 here, so the copy stays inside the inline buffer; a NUL within the
    // text is kept.
    text.bytes.assign(reinterpret_cast<const char*>(image + kStrInline), text.length);
  }
  return text;
}

std::string text_problem(const char* name, const unsigned char* image) {
  using namespace record_image;
  const auto length = load<std::uint64_t>(image + kStrLength);
  // Reasons are built piece by piece: chains of operator+ with std::to_string trip a false
  // -Wrestrict in g++ 12 -O3.
  std::string reason = name;
  if (length <= kStrInlineMax) {
    // With length 15 this reads byte 31, the last one of the string image.
    if (image[kStrInline + length] == 0) {
      return "";
    }
    reason.append(": length ").append(std::to_string(length)).append(" but no NUL after it");
  } else if (length >= kLengthBound) {
    reason.append(": length ").append(std::to_string(length)).append(" is more than any text");
  } else {
    // The capacity shares offset 16 with the inline text, so it has meaning only for lengths above
    // 15.
    const auto capacity = load<std::uint64_t>(image + kStrCapacity);
    if (capacity >= length) {
      return "";
    }
    reason.append(": length ")
        .append(std::to_string(length))
        .append(" but capacity ")
        .append(std::to_string(capacity));
  }
  return reason;
}

std::string shown(const Text& text) {
  if (!text.held()) {
    std::string placeholder = "<";
    placeholder.append(std::to_string(text.length)).append(" bytes>");
    return placeholder;
  }
  return termtext::escape(text.bytes);
}

}  // namespace

Fields decode_fields(ImageBytes bytes) {
  using namespace record_image;
  const unsigned char* p = bytes.data();
  Fields fields;
  fields.client = decode_text(p + kClient);
  fields.sport_code = load<std::int32_t>(p + kSportCode);
  fields.sport = decode_text(p + kSport);
  fields.coach = decode_text(p + kCoach);
  fields.duration = load<std::int32_t>(p + kDuration);
  fields.day = load<std::int32_t>(p + kTmMday);
  fields.month = load<std::int32_t>(p + kTmMon);
  fields.year = load<std::int32_t>(p + kTmYear);
  // The bytes 00 00 20 40 load as 0x40200000, whose float value is 2.5.
  fields.price = std::bit_cast<float>(load<std::uint32_t>(p + kPrice));
  return fields;
}

std::string problem(ImageBytes bytes) {
  using namespace record_image;
  for (const auto& [name, offset] :
       {std::pair{"surname", kClient}, std::pair{"sport", kSport}, std::pair{"coach", kCoach}}) {
    std::string reason = text_problem(name, bytes.data() + offset);
    if (!reason.empty()) {
      return reason;
    }
  }
  return "";
}

Image decode(ImageBytes bytes) {
  const Fields fields = decode_fields(bytes);
  Image image;
  image.client = shown(fields.client);
  image.sport_code = fields.sport_code;
  image.sport = shown(fields.sport);
  image.coach = shown(fields.coach);
  image.duration = fields.duration;
  image.day = fields.day;
  image.month = fields.month;
  image.year = fields.year;
  image.price = fields.price;
  return image;
}

std::string row(long long number, const Image& image) {
  // Month and year go in as typed, without the usual tm offsets of 1 and 1900, because Sportsman
  // keeps them that way.
  std::tm start{};
  start.tm_mday = image.day;
  start.tm_mon = image.month;
  start.tm_year = image.year;
  return table_row(number, Sportsman(image.client, image.sport_code, image.sport, image.coach,
                                     image.duration, &start, 0, image.price));
}

}  // namespace recordio
