#include "desk/Search.h"

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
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

// Appends the folded form of `run`, valid UTF-8, to `out`, through a buffer of code points that
// is kept between calls.
void append_folded_run(std::string& out, std::string_view run) {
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

// The first occurrence of `needle` (not empty) in [from, end), or null. With SSE2, 16 places
// at a time are tested on the needle's first and last bytes together, and only the places that
// pass are compared whole: several times faster than memmem on short needles.
const char* find_bytes(const char* from, const char* end, std::string_view needle) {
  const std::size_t m = needle.size();
  if (static_cast<std::size_t>(end - from) < m) {
    return nullptr;
  }
  if (m == 1) {
    return static_cast<const char*>(
        std::memchr(from, needle.front(), static_cast<std::size_t>(end - from)));
  }
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle.front());
  const __m128i last = _mm_set1_epi8(needle.back());
  for (; static_cast<std::size_t>(end - from) >= m - 1 + 16; from += 16) {
    const __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + m - 1));
    auto places = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(heads, first), _mm_cmpeq_epi8(tails, last))));
    while (places != 0) {
      const int at = __builtin_ctz(places);
      if (std::memcmp(from + at + 1, needle.data() + 1, m - 2) == 0) {
        return from + at;
      }
      places &= places - 1;
    }
  }
#endif
  return static_cast<const char*>(
      ::memmem(from, static_cast<std::size_t>(end - from), needle.data(), m));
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

FoldedTexts::FoldedTexts(const std::vector<const Sportsman*>& records,
                         const FoldedTexts* previous) {
  starts_.reserve(records.size() + 1);
  coaches_.reserve(records.size());
  sports_.reserve(records.size());
  auto value = [&](const std::string& text) {
    const auto [at, made] =
        value_numbers_.try_emplace(text, static_cast<std::uint32_t>(values_.size()));
    if (made) {
      const auto known =
          previous == nullptr ? value_numbers_.end() : previous->value_numbers_.find(text);
      if (previous != nullptr && known != previous->value_numbers_.end()) {
        values_.push_back(previous->values_[known->second]);
      } else {
        values_.push_back(fold(text));
      }
    }
    return at->second;
  };
  for (const Sportsman* record : records) {
    starts_.push_back(static_cast<std::uint32_t>(surnames_.size()));
    const std::string& surname = record->client;
    if (is_ascii(surname)) {
      append_ascii_lower(surnames_, surname);
    } else {
      auto [at, made] = folds_.try_emplace(surname);
      if (made) {
        const auto known = previous == nullptr ? folds_.end() : previous->folds_.find(surname);
        if (previous != nullptr && known != previous->folds_.end()) {
          at->second = known->second;
        } else {
          fold_into(at->second, surname);
        }
      }
      surnames_ += at->second;
    }
    coaches_.push_back(value(record->coach));
    sports_.push_back(value(record->sport));
  }
  starts_.push_back(static_cast<std::uint32_t>(surnames_.size()));
  surnames_.shrink_to_fit();
}

std::vector<std::uint32_t> FoldedTexts::matches(const Search& search) const {
  const std::string& needle = search.folded();
  std::vector<std::uint32_t> found;
  const auto n = static_cast<std::uint32_t>(size());
  if (needle.empty()) {
    found.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      found[i] = i;
    }
    return found;
  }
  // The surnames: each occurrence in the block is taken when it lies within one surname; then
  // the search goes on from the next record.
  const char* const begin = surnames_.data();
  const char* const end = begin + surnames_.size();
  std::uint32_t record = 0;
  const char* from = begin;
  while (record < n) {
    const char* hit = find_bytes(from, end, needle);
    if (hit == nullptr) {
      break;
    }
    const auto at = static_cast<std::uint32_t>(hit - begin);
    while (starts_[record + 1] <= at) {
      ++record;
    }
    if (at + needle.size() <= starts_[record + 1]) {
      found.push_back(record);
      from = begin + starts_[record + 1];
      ++record;
    } else {
      from = hit + 1;
    }
  }
  // The coaches and sports, each once; the records that have one that matches join those found.
  std::vector<bool> value_matches(values_.size());
  bool any = false;
  for (std::size_t v = 0; v < values_.size(); ++v) {
    value_matches[v] = values_[v].find(needle) != std::string::npos;
    any = any || value_matches[v];
  }
  if (!any) {
    return found;
  }
  std::vector<std::uint32_t> all;
  std::size_t next = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const bool by_surname = next < found.size() && found[next] == i;
    next += by_surname ? 1 : 0;
    if (by_surname || value_matches[coaches_[i]] || value_matches[sports_[i]]) {
      all.push_back(i);
    }
  }
  return all;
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
