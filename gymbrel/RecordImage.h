#ifndef GYMBREL_RECORDIMAGE_H
#define GYMBREL_RECORDIMAGE_H

// Byte layout of a record image: the 176-byte image of one client record as
// written to data and result files. Every integer is little-endian; `price`
// is an IEEE 754 single. The writer in the library and every reader of record
// files use these constants, so the layout is defined in this one place.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

struct Sportsman;

namespace record_image {

// Size of one image; a file of images is a multiple of this.
inline constexpr std::size_t kSize = 176;

// Offsets of the record's fields within an image.
inline constexpr std::size_t kClient = 0;      // string image
inline constexpr std::size_t kSportCode = 32;  // int32
inline constexpr std::size_t kSport = 40;      // string image
inline constexpr std::size_t kCoach = 72;      // string image
inline constexpr std::size_t kDuration = 104;  // int32
inline constexpr std::size_t kTmSec = 112;     // int32
inline constexpr std::size_t kTmMin = 116;     // int32
inline constexpr std::size_t kTmHour = 120;    // int32
inline constexpr std::size_t kTmMday = 124;    // int32, the day as entered
inline constexpr std::size_t kTmMon = 128;     // int32, the month as entered
inline constexpr std::size_t kTmYear = 132;    // int32, the year as entered
inline constexpr std::size_t kTmWday = 136;    // int32
inline constexpr std::size_t kTmYday = 140;    // int32
inline constexpr std::size_t kTmIsdst = 144;   // int32
inline constexpr std::size_t kTmGmtoff = 152;  // int64
inline constexpr std::size_t kTmZone = 160;    // 8 bytes, always written as 0
inline constexpr std::size_t kPrice = 168;     // float32

// Layout of the 32-byte string image at the offset of a string field.
inline constexpr std::size_t kStringSize = 32;
inline constexpr std::size_t kStrAddress = 0;     // 8 bytes, always written as 0
inline constexpr std::size_t kStrLength = 8;      // uint64, the length in bytes
inline constexpr std::size_t kStrInline = 16;     // up to 15 characters and a NUL
inline constexpr std::size_t kStrInlineMax = 15;  // longest text held in the image
inline constexpr std::size_t kStrCapacity = 16;   // uint64, for longer texts

// Stores `value` little-endian in the sizeof(T) bytes at `out`.
template <class T>
inline void store(unsigned char* out, T value) {
  static_assert(std::is_integral_v<T>);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &value, sizeof(T));
  } else {
    using U = std::make_unsigned_t<T>;
    const U bits = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      out[i] = static_cast<unsigned char>(bits >> (8 * i));
    }
  }
}

// Stores `value` as its IEEE 754 bits, little-endian, in the 4 bytes at `out`.
inline void store(unsigned char* out, float value) {
  static_assert(sizeof(float) == 4);
  store(out, std::bit_cast<std::uint32_t>(value));
}

// Writes the kStringSize-byte image of `text` at `out`: address 0, the length, then the text, a
// NUL and zeros when it is at most kStrInlineMax bytes long, otherwise its capacity and zeros.
inline void encode_string(unsigned char* out, const std::string& text) {
  std::memset(out, 0, kStringSize);
  store<std::uint64_t>(out + kStrLength, text.size());
  if (text.size() <= kStrInlineMax) {
    text.copy(reinterpret_cast<char*>(out + kStrInline), text.size());
  } else {
    store<std::uint64_t>(out + kStrCapacity, text.capacity());
  }
}

// Writes the kSize-byte image of `record` at `image`; every byte not given by a field is 0 and
// tm_zone is written as 0, so no pointer or uninitialised byte of the process reaches a file.
void encode(const ::Sportsman& record, unsigned char* image);

}  // namespace record_image

#endif  // GYMBREL_RECORDIMAGE_H
