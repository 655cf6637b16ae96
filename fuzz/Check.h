#ifndef FUZZ_CHECK_H
#define FUZZ_CHECK_H

// Checks shared by the fuzz targets. clean_text tells whether a text is safe to show on a
// terminal, by a UTF-8 decoder of its own that is independent of the escaping under test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

// Returns whether `text` is valid UTF-8 (shortest forms, no surrogates, nothing past
// U+10FFFF) that holds no C0 control, DEL, C1 control or direction control.
inline bool clean_text(std::string_view text) {
  static constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2;
      code = lead & 0x1fU;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      code = lead & 0x0fU;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      code = lead & 0x07U;
    } else {
      return false;
    }
    if (text.size() - i < length) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) {
        return false;
      }
      code = (code << 6) | (next & 0x3fU);
    }
    if (code < kShortest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) {
      return false;
    }
    // The marks that turn the direction of the text after them.
    if (code == 0x061c || code == 0x200e || code == 0x200f || (code >= 0x202a && code <= 0x202e) ||
        (code >= 0x2066 && code <= 0x2069)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Unless `condition` holds, names the broken property `what` and crashes, so that libFuzzer
// keeps the input that caused it.
inline void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace fuzz

#endif  // FUZZ_CHECK_H
