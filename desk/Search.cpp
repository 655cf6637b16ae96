#include "desk/Search.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

namespace club {
namespace {

// Case folding, canonical decomposition and the marks stripped: "Ü" becomes "u", "ß" becomes
// "ss". Letters without a decomposition keep their own form ("Ł" becomes "ł").
constexpr auto kFoldOptions =
    static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK);

bool is_ascii(std::string_view text) {
  std::uint8_t any = 0;
  for (const char c : text) {
    any |= static_cast<std::uint8_t>(c);
  }
  return (any & 0x80U) == 0;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void append_ascii_lower(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.append(text);
  for (std::size_t i = at; i < out.size(); ++i) {
    out[i] = ascii_lower(out[i]);
  }
}

// The length of the valid UTF-8 that `text` starts with.
std::size_t valid_prefix(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t at = 0;
  while (at < size) {
    if (bytes[at] < 0x80) {
      ++at;
      continue;
    }
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + at, size - at, &code);
    if (n <= 0) {
      break;
    }
    at += n;
  }
  return static_cast<std::size_t>(at);
}

// Appends the case-folded, decomposed, mark-stripped form of `run`, valid UTF-8, to `out`,
// through a buffer of code points that is kept between calls.
void append_stripped_run(std::string& out, std::string_view run) {
  if (is_ascii(run)) {
    append_ascii_lower(out, run);
    return;
  }
  thread_local std::vector<utf8proc_int32_t> points;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(run.data());
  const auto size = static_cast<utf8proc_ssize_t>(run.size());
  if (points.size() < run.size() * 2 + 8) {
    points.resize(run.size() * 2 + 8);
  }
  utf8proc_ssize_t n = utf8proc_decompose(
      bytes, size, points.data(), static_cast<utf8proc_ssize_t>(points.size()), kFoldOptions);
  if (n > static_cast<utf8proc_ssize_t>(points.size())) {
    points.resize(static_cast<std::size_t>(n));
    n = utf8proc_decompose(bytes, size, points.data(), n, kFoldOptions);
  }
  if (n < 0) {
    // Not expected for valid UTF-8; the bytes are kept rather than lost.
    append_ascii_lower(out, run);
    return;
  }
  utf8proc_uint8_t encoded[4];
  for (utf8proc_ssize_t i = 0; i < n; ++i) {
    const utf8proc_ssize_t length =
        utf8proc_encode_char(points[static_cast<std::size_t>(i)], encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
  }
}

// Letters of any script written in Latin, then as ASCII: "ł" becomes "l", "ø" "o", "æ" "ae",
// "иванов" "ivanov". One instance for the program (it is large and slow to make), used under a
// mutex; none when ICU cannot make it, and then texts keep their letters.
class ToAscii {
 public:
  ToAscii() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Transliterator* made = icu::Transliterator::createInstance(
        icu::UnicodeString::fromUTF8("Any-Latin; Latin-ASCII"), UTRANS_FORWARD, status);
    if (U_SUCCESS(status)) {
      transliterator_.reset(made);
    } else {
      delete made;
    }
  }

  // `text` (valid UTF-8) transliterated; as it is when that is not possible.
  std::string operator()(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    if (transliterator_) {
      const std::lock_guard lock(mutex_);
      transliterator_->transliterate(unicode);
    }
    std::string out;
    unicode.toUTF8String(out);
    return out;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<icu::Transliterator> transliterator_;
};

// Appends the folded form of `run`, valid UTF-8, to `out`: case-folded with the marks stripped,
// and where letters beyond ASCII remain, transliterated to ASCII and folded again (the
// transliteration may give capitals and marks).
void append_folded_run(std::string& out, std::string_view run) {
  const std::size_t at = out.size();
  append_stripped_run(out, run);
  if (is_ascii(std::string_view(out).substr(at))) {
    return;
  }
  static ToAscii to_ascii;
  const std::string latin = to_ascii(std::string_view(out).substr(at));
  out.resize(at);
  append_stripped_run(out, latin);
}

// Writes the folded form of `text` into `out` (cleared first): valid runs folded, every byte
// that is not valid UTF-8 kept as it is.
void fold_into(std::string& out, std::string_view text) {
  out.clear();
  if (is_ascii(text)) {
    append_ascii_lower(out, text);
    return;
  }
  while (!text.empty()) {
    const std::size_t valid = valid_prefix(text);
    append_folded_run(out, text.substr(0, valid));
    if (valid < text.size()) {
      out.push_back(text[valid]);
      text.remove_prefix(valid + 1);
    } else {
      text = {};
    }
  }
}

// Whether the folded `needle` (ASCII) is part of the ASCII `text`, compared blind to case,
// without a copy.
bool contains_ascii_blind(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) {
    return false;
  }
  const char first = needle.front();
  const std::size_t last = text.size() - needle.size();
  for (std::size_t i = 0; i <= last; ++i) {
    if (ascii_lower(text[i]) != first) {
      continue;
    }
    std::size_t j = 1;
    while (j < needle.size() && ascii_lower(text[i + j]) == needle[j]) {
      ++j;
    }
    if (j == needle.size()) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  fold_into(out, text);
  return out;
}

Search::Search(std::string_view query) : folded_(fold(query)) {}

bool Search::matches(const Sportsman& record) const {
  if (folded_.empty()) {
    return true;
  }
  const bool ascii_query = is_ascii(folded_);
  thread_local std::string folded_text;
  for (const std::string* text : {&record.client, &record.coach, &record.sport}) {
    if (is_ascii(*text)) {
      // An ASCII text folds to its lower case, which holds no other byte.
      if (ascii_query && contains_ascii_blind(*text, folded_)) {
        return true;
      }
      continue;
    }
    fold_into(folded_text, *text);
    if (folded_text.find(folded_) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::vector<int> Search::run(const std::map<int, Sportsman>& clients) const {
  std::vector<int> ids;
  for (const auto& [id, record] : clients) {
    if (matches(record)) {
      ids.push_back(id);
    }
  }
  return ids;
}

}  // namespace club
