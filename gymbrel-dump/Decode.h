#ifndef GYMBREL_DUMP_DECODE_H
#define GYMBREL_DUMP_DECODE_H

// Decoding of record images, the 176-byte records of the registry's data and result files,
// into the values of a client table row. The layout comes from gymbrel/RecordImage.h.

#include <gymbrel/RecordImage.h>

#include <cstdint>
#include <span>
#include <string>

namespace dump {

using ImageBytes = std::span<const unsigned char, record_image::kSize>;

// The fields of one image that a table row shows. A string field holds its text when the
// image carries it, and "<N bytes>" when the text was too long to be kept in the image.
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

// Decodes one image. Any bytes are accepted: a length field of more than 15 gives "<N bytes>",
// and a control byte of a text is shown as \xHH so that it cannot break the row.
Image decode(ImageBytes bytes);

// Returns the table row of `image` under the number `number`, line end included.
std::string row(long long number, const Image& image);

}  // namespace dump

#endif  // GYMBREL_DUMP_DECODE_H
