// Encode then decode a record built from any field values: texts of any bytes and of 0 to 40
// bytes, any integers and any price bits. The decoder gives back every field that the image
// holds, exactly, the table form shows them, the check for foreign images accepts the image,
// and every byte of the image is accounted for: a field's value or a zero.
//
// Input, read from the front (missing bytes read as zero): for each of client, sport and coach
// a length byte (taken modulo 41), a spare-capacity byte (modulo 32) and the text's bytes; then
// little-endian sport_code, duration, tm_sec, tm_min, tm_hour, tm_mday, tm_mon, tm_year,
// tm_wday, tm_yday, tm_isdst (4 bytes each), tm_gmtoff (8 bytes) and the price's bits (4).

#include <gymbrel/Gymbrel.h>
#include <gymbrel/RecordImage.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "Check.h"
#include "recordio/Decode.h"
#include "termtext/Escape.h"

namespace {

constexpr std::size_t kMaxText = 40;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint64_t bytes(std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      value |= static_cast<std::uint64_t>(next()) << (8 * i);
    }
    return value;
  }

  std::string text(std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
      out += static_cast<char>(next());
    }
    return out;
  }

  std::int32_t int32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes(4))); }

 private:
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::string take_text(Input& in, std::size_t& spare) {
  const std::size_t length = in.bytes(1) % (kMaxText + 1);
  spare = in.bytes(1) % 32;
  return in.text(length);
}

// Compares the image with the value it should hold at each field, and checks that every byte
// no field covers is zero.
class ImageCheck {
 public:
  explicit ImageCheck(const unsigned char* image) : image_(image) {}

  // The `count` bytes at `offset` are `value`, little-endian.
  void number(std::size_t offset, std::uint64_t value, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      byte(offset + i, static_cast<unsigned char>(value >> (8 * i)));
    }
  }

  void string(std::size_t offset, const std::string& text) {
    using namespace record_image;
    number(offset + kStrLength, text.size(), 8);
    if (text.size() <= kStrInlineMax) {
      for (std::size_t i = 0; i < text.size(); ++i) {
        byte(offset + kStrInline + i, static_cast<unsigned char>(text[i]));
      }
    } else {
      number(offset + kStrCapacity, text.capacity(), 8);
    }
  }

  // Every byte that no field has claimed is zero: padding, string addresses, the NUL after a
  // short text and tm_zone.
  void rest_is_zero() const {
    for (std::size_t i = 0; i < record_image::kSize; ++i) {
      fuzz::require(claimed_[i] || image_[i] == 0, "bytes of no field are zero");
    }
  }

 private:
  void byte(std::size_t at, unsigned char value) {
    fuzz::require(at < record_image::kSize && !claimed_[at], "fields do not overlap");
    fuzz::require(image_[at] == value, "the image holds the field's value");
    claimed_[at] = true;
  }

  const unsigned char* image_;
  std::array<bool, record_image::kSize> claimed_{};
};

// What the decoder shows for a text that the image holds or does not hold.
std::string shown(const std::string& text) {
  if (text.size() <= record_image::kStrInlineMax) {
    return termtext::escape(text);
  }
  return "<" + std::to_string(text.size()) + " bytes>";
}

// Whether a decoded text is `text`: its length, and its exact bytes when the image holds them.
bool same(const recordio::Text& decoded, const std::string& text) {
  if (decoded.length != text.size()) {
    return false;
  }
  return text.size() <= record_image::kStrInlineMax ? decoded.bytes == text
                                                     : decoded.bytes.empty();
}

std::uint64_t bits32(std::int32_t value) { return static_cast<std::uint32_t>(value); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  std::size_t client_spare = 0;
  std::size_t sport_spare = 0;
  std::size_t coach_spare = 0;
  const std::string client = take_text(in, client_spare);
  const std::string sport = take_text(in, sport_spare);
  const std::string coach = take_text(in, coach_spare);
  const std::int32_t sport_code = in.int32();
  const std::int32_t duration = in.int32();
  std::tm start{};
  start.tm_sec = in.int32();
  start.tm_min = in.int32();
  start.tm_hour = in.int32();
  start.tm_mday = in.int32();
  start.tm_mon = in.int32();
  start.tm_year = in.int32();
  start.tm_wday = in.int32();
  start.tm_yday = in.int32();
  start.tm_isdst = in.int32();
  start.tm_gmtoff = static_cast<long>(in.bytes(8));
  // A pointer that must not reach the image.
  start.tm_zone = "UTC";
  const auto price_bits = static_cast<std::uint32_t>(in.bytes(4));

  Sportsman record(client, sport_code, sport, coach, duration, &start, 0,
                   std::bit_cast<float>(price_bits));
  // Long texts store their capacity, so vary it beyond the length.
  record.client.reserve(client.size() + client_spare);
  record.sport.reserve(sport.size() + sport_spare);
  record.coach.reserve(coach.size() + coach_spare);

  std::array<unsigned char, record_image::kSize> image{};
  record_image::encode(record, image.data());

  using namespace record_image;
  ImageCheck check(image.data());
  check.string(kClient, record.client);
  check.number(kSportCode, bits32(sport_code), 4);
  check.string(kSport, record.sport);
  check.string(kCoach, record.coach);
  check.number(kDuration, bits32(duration), 4);
  check.number(kTmSec, bits32(start.tm_sec), 4);
  check.number(kTmMin, bits32(start.tm_min), 4);
  check.number(kTmHour, bits32(start.tm_hour), 4);
  check.number(kTmMday, bits32(start.tm_mday), 4);
  check.number(kTmMon, bits32(start.tm_mon), 4);
  check.number(kTmYear, bits32(start.tm_year), 4);
  check.number(kTmWday, bits32(start.tm_wday), 4);
  check.number(kTmYday, bits32(start.tm_yday), 4);
  check.number(kTmIsdst, bits32(start.tm_isdst), 4);
  check.number(kTmGmtoff, static_cast<std::uint64_t>(start.tm_gmtoff), 8);
  check.number(kPrice, price_bits, 4);
  check.rest_is_zero();

  const recordio::ImageBytes bytes(image);
  fuzz::require(recordio::problem(bytes).empty(), "an image that the encoder wrote is not flagged");

  const recordio::Fields fields = recordio::decode_fields(bytes);
  fuzz::require(same(fields.client, client) && same(fields.sport, sport) &&
                    same(fields.coach, coach),
                "the texts come back");
  fuzz::require(fields.sport_code == sport_code && fields.duration == duration &&
                    fields.day == start.tm_mday && fields.month == start.tm_mon &&
                    fields.year == start.tm_year,
                "the numbers come back");
  fuzz::require(std::bit_cast<std::uint32_t>(fields.price) == price_bits,
                "the price's bits come back");

  const recordio::Image shown_image = recordio::decode(bytes);
  fuzz::require(shown_image.client == shown(client) && shown_image.sport == shown(sport) &&
                    shown_image.coach == shown(coach),
                "the table form shows the texts");
  return 0;
}
