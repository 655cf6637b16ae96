#include "Search.h"

#include <utf8proc.h>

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
  fields_.reserve(records.size() * 2);
  auto add = [&](const std::string& text) {
    if (is_ascii(text)) {
      append_ascii_lower(text_, text);
      return;
    }
    auto [at, made] = folds_.try_emplace(text);
    if (made) {
      const auto known = previous == nullptr ? folds_.end() : previous->folds_.find(text);
      if (previous != nullptr && known != previous->folds_.end()) {
        at->second = known->second;
      } else {
        fold_into(at->second, text);
      }
    }
    text_ += at->second;
  };
  for (const Sportsman* record : records) {
    starts_.push_back(static_cast<std::uint32_t>(text_.size()));
    add(record->client);
    fields_.push_back(static_cast<std::uint32_t>(text_.size()));
    add(record->coach);
    fields_.push_back(static_cast<std::uint32_t>(text_.size()));
    add(record->sport);
  }
  starts_.push_back(static_cast<std::uint32_t>(text_.size()));
  text_.shrink_to_fit();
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
  // Each occurrence in the block is taken when it lies within one text; then the search goes on
  // from the next record.
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  std::uint32_t record = 0;
  const char* from = begin;
  while (record < n) {
    const void* hit = ::memmem(from, static_cast<std::size_t>(end - from), needle.data(),
                               needle.size());
    if (hit == nullptr) {
      break;
    }
    const auto at = static_cast<std::uint32_t>(static_cast<const char*>(hit) - begin);
    while (starts_[record + 1] <= at) {
      ++record;
    }
    const std::uint32_t ends[] = {fields_[2 * record], fields_[2 * record + 1],
                                  starts_[record + 1]};
    const auto last = static_cast<std::uint32_t>(at + needle.size());
    if (last <= *std::upper_bound(std::begin(ends), std::end(ends), at)) {
      found.push_back(record);
      from = begin + starts_[record + 1];
      ++record;
    } else {
      from = static_cast<const char*>(hit) + 1;
    }
  }
  return found;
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
