// termtext::escape on any bytes: what it returns is safe to show, is left alone by a second
// escape, and clean text passes through unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Check.h"
#include "termtext/Escape.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = termtext::escape(in);
  fuzz::require(fuzz::clean_text(out), "the output is clean text");
  // Each byte becomes at most \xHH.
  fuzz::require(out.size() <= 4 * in.size(), "at most four bytes for each byte");
  fuzz::require(termtext::escape(out) == out, "a second escape changes nothing");
  if (fuzz::clean_text(in)) {
    fuzz::require(out == in, "clean text passes unchanged");
  }
  return 0;
}
