// The record decoder on any bytes, cut into record images (the last one filled up with zeros):
// every image decodes, and its table row is clean text that ends in its one line end. The
// fields of each image, written again by the library's encoder, make an image that the check
// for foreign images accepts and that decodes to the same fields.

#include <gymbrel/Gymbrel.h>
#include <gymbrel/RecordImage.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "Check.h"
#include "recordio/Decode.h"

namespace {

using Bytes = std::array<unsigned char, record_image::kSize>;

// A text with the bytes of `text` when the image holds them, otherwise a long text of a length
// that fits in memory, derived from the length field.
std::string rewritten(const recordio::Text& text) {
  return text.held() ? text.bytes : std::string(16 + text.length % 64, 'x');
}

bool same(const recordio::Text& a, const recordio::Text& b) {
  return a.length == b.length && a.bytes == b.bytes;
}

void check_rewrite(const recordio::Fields& fields) {
  std::tm start{};
  start.tm_mday = fields.day;
  start.tm_mon = fields.month;
  start.tm_year = fields.year;
  const Sportsman record(rewritten(fields.client), fields.sport_code, rewritten(fields.sport),
                         rewritten(fields.coach), fields.duration, &start, 0, fields.price);
  Bytes image;
  record_image::encode(record, image.data());
  fuzz::require(recordio::problem(recordio::ImageBytes(image)).empty(),
                "an image that the encoder wrote is not flagged");
  const recordio::Fields again = recordio::decode_fields(recordio::ImageBytes(image));
  fuzz::require(again.client.length == record.client.size() &&
                    again.sport.length == record.sport.size() &&
                    again.coach.length == record.coach.size(),
                "text lengths survive a rewrite");
  fuzz::require((!fields.client.held() || same(again.client, fields.client)) &&
                    (!fields.sport.held() || same(again.sport, fields.sport)) &&
                    (!fields.coach.held() || same(again.coach, fields.coach)),
                "held texts survive a rewrite");
  fuzz::require(again.sport_code == fields.sport_code && again.duration == fields.duration &&
                    again.day == fields.day && again.month == fields.month &&
                    again.year == fields.year &&
                    std::bit_cast<std::uint32_t>(again.price) ==
                        std::bit_cast<std::uint32_t>(fields.price),
                "numbers survive a rewrite");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kSize = record_image::kSize;
  long long number = 0;
  for (std::size_t at = 0; at < size; at += kSize) {
    Bytes bytes{};
    std::copy_n(data + at, std::min(kSize, size - at), bytes.begin());
    const recordio::ImageBytes image(bytes);
    // Any verdict will do on foreign bytes; it must only be reached.
    static_cast<void>(recordio::problem(image));
    const std::string line = recordio::row(++number, recordio::decode(image));
    fuzz::require(!line.empty() && line.back() == '\n', "a row ends in a line end");
    fuzz::require(fuzz::clean_text(std::string_view(line).substr(0, line.size() - 1)),
                  "a row is clean text");
    check_rewrite(recordio::decode_fields(image));
  }
  return 0;
}
