#include "TerminalText.h"

#include <cstddef>

namespace gymbrel {
namespace {

void append_hex(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

bool continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// Returns the length of the valid UTF-8 sequence of two or more bytes at the start of `s`, or
// 0 when there is none. The ranges of the second byte rule out overlong forms, surrogates and
// values past U+10FFFF.
std::size_t sequence_length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  if (s.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!continuation(byte(i))) {
      return 0;
    }
  }
  return length;
}

// Whether the valid sequence of `length` bytes at the start of `s` is a mark that turns the
// direction of the text after it: U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069.
bool direction_control(std::string_view s, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (length == 2) {
    return byte(0) == 0xd8 && byte(1) == 0x9c;
  }
  if (length != 3 || byte(0) != 0xe2) {
    return false;
  }
  return (byte(1) == 0x80 &&
          (byte(2) == 0x8e || byte(2) == 0x8f || (byte(2) >= 0xaa && byte(2) <= 0xae))) ||
         (byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9);
}

}  // namespace

std::string escape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t length = c < 0x80 ? 0 : sequence_length(bytes.substr(i));
    // U+0080-U+009F, the C1 controls, are C2 80 to C2 9F.
    const bool c1 = length == 2 && c == 0xc2 && static_cast<unsigned char>(bytes[i + 1]) < 0xa0;
    if (length == 0) {
      append_hex(out, c);
      ++i;
      continue;
    }
    if (c1 || direction_control(bytes.substr(i), length)) {
      for (std::size_t k = 0; k < length; ++k) {
        append_hex(out, static_cast<unsigned char>(bytes[i + k]));
      }
      i += length;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace gymbrel
