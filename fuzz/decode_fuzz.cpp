// The record decoder on any bytes, cut into record images (the last one filled up with zeros):
// every image decodes, and its table row is clean text that ends in its one line end.

#include <gymbrel/RecordImage.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Check.h"
#include "gymbrel-dump/Decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kSize = record_image::kSize;
  long long number = 0;
  for (std::size_t at = 0; at < size; at += kSize) {
    std::array<unsigned char, kSize> bytes{};
    std::copy_n(data + at, std::min(kSize, size - at), bytes.begin());
    const dump::Image image = dump::decode(dump::ImageBytes(bytes));
    const std::string line = dump::row(++number, image);
    fuzz::require(!line.empty() && line.back() == '\n');
    fuzz::require(fuzz::clean_text(std::string_view(line).substr(0, line.size() - 1)));
  }
  return 0;
}
