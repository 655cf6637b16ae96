#ifndef GYMBREL_RECORDIMAGE_H
#define GYMBREL_RECORDIMAGE_H

// Byte layout of a record image: the 176-byte image of one client record as
// written to data and result files. Every integer is little-endian; `price`
// is an IEEE 754 single. The writer in the library and every reader of record
// files use these constants, so the layout is defined in this one place.

#include <cstddef>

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
inline constexpr std::size_t kStrAddress = 0;    // 8 bytes, always written as 0
inline constexpr std::size_t kStrLength = 8;     // uint64, the length in bytes
inline constexpr std::size_t kStrInline = 16;    // up to 15 characters and a NUL
inline constexpr std::size_t kStrInlineMax = 15; // longest text held in the image
inline constexpr std::size_t kStrCapacity = 16;  // uint64, for longer texts

}  // namespace record_image

#endif  // GYMBREL_RECORDIMAGE_H
