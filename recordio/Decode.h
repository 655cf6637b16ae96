#ifndef RECORDIO_DECODE_H
#define RECORDIO_DECODE_H

// Decoding of record images, the 176-byte records of the registry's data and result files. The
// layout comes from gymbrel/RecordImage.h. decode_fields gives the raw field values, for every
// reader (the table, csv and json of gymbrel-dump, club's import); problem tells whether a writer
// of this layout can have produced an image at all.

#include <gymbrel/RecordImage.h>

#include <cstdint>
#include <span>
#include <string>

namespace recordio {

using ImageBytes = std::span<const unsigned char, record_image::kSize>;

// Lengths of this or more are flagged by problem(): no process can hold such a string, since even
// with 5-level page tables a 64-bit Linux process has less than 2^56 bytes of address space. Real
// texts, however long, stay far below it.
inline constexpr std::uint64_t kLengthBound = std::uint64_t{1} << 56;

// One text of an image: its length field, and its raw bytes when the image holds them.
struct Text {
  std::string bytes;         // the text's bytes when held(), otherwise empty
  std::uint64_t length = 0;  // the length field as written
  // Whether the image holds the text itself: only texts of at most 15 bytes are held.
  bool held() const { return length <= record_image::kStrInlineMax; }
};

// The fields of one image that carry meaning.
struct Fields {
  Text client;
  std::int32_t sport_code = 0;
  Text sport;
  Text coach;
  std::int32_t duration = 0, day = 0, month = 0, year = 0;
  float price = 0.0F;
};

// Decodes the fields of one image. Any bytes are accepted; bytes that no field is made of
// (addresses, padding, the rest of an inline buffer, capacities) are ignored.
Fields decode_fields(ImageBytes bytes);

// Returns "" when a writer of this layout can have produced the image, otherwise a short reason
// naming the first wrong field ("surname", "sport", "coach"). Flagged: a held text whose NUL at
// its end is missing, a length of kLengthBound or more, and a long text whose capacity is below
// its length. Address fields, padding, the bytes after a NUL, capacities of at least the length
// and the bytes after a capacity may hold anything, as other writers of the same layout leave
// them. A short text that its writer kept in an outside buffer (only its length and capacity in
// the image) looks like a held one and is flagged when no NUL happens to follow its length.
std::string problem(ImageBytes bytes);

// The fields of one image as a table row shows them. A text is its bytes escaped for a terminal
// when the image holds it, and "<N bytes>" otherwise.
struct Image {
  std::string client;
  std::int32_t sport_code = 0;
  std::string sport;
  std::string coach;
  std::int32_t duration = 0;
  std::int32_t day = 0;
  std::int32_t month = 0;
  std::int32_t year = 0;
  float price = 0.0F;
};

// Returns the table form of decode_fields(bytes).
Image decode(ImageBytes bytes);

// Returns the table row of `image` under the number `number`, line end included.
std::string row(long long number, const Image& image);

}  // namespace recordio

#endif  // RECORDIO_DECODE_H
