/*
 * Orders texts by sort keys from ICU's root collator, made so that comparing two keys byte by byte
 * gives the collation order. The root collator is built on first use and cloned once per thread,
 * and collation_key works on the calling thread's clone; without a collator the text is its own
 * key. collates_before and collation_ranks both compare keys first and the texts' bytes on a tie,
 * and must keep to the same rule or their orders would disagree.
 */
#include "desk/Collation.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <unordered_map>

namespace club {
namespace {

// The root collator, made once; each thread works on a clone of its own, which shares its
// tables. None when ICU cannot make one: then texts go in the order of their bytes.
const icu::Collator* root_collator() {
  // The initializer runs once even if several threads arrive together, and a failure is kept too:
  // it is not tried again.
  static const std::unique_ptr<icu::Collator> made = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(
        icu::Collator::createInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(collator) : nullptr;
  }();
  return made.get();
}

icu::Collator* this_threads_collator() {
  // The clone is destroyed when its thread ends, so the pointer must not be kept beyond that or
  // passed to another thread.
  thread_local const std::unique_ptr<icu::Collator> clone(
      root_collator() == nullptr ? nullptr : root_collator()->clone());
  return clone.get();
}

}  // namespace

std::string collation_key(std::string_view text) {
  icu::Collator* collator = this_threads_collator();
  if (collator == nullptr) {
    return std::string(text);
  }
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // A first guess at the room: 8 bytes of text get 48. If that is too little, getSortKey returns
  // the length needed and the key is made again.
  std::string key(text.size() * 4 + 16, '\0');
  auto fill = [&] {
    return collator->getSortKey(unicode, reinterpret_cast<std::uint8_t*>(key.data()),
                                static_cast<std::int32_t>(key.size()));
  };
  std::int32_t length = fill();
  if (length > static_cast<std::int32_t>(key.size())) {
    key.resize(static_cast<std::size_t>(length));
    length = fill();
  }
  // The key ends with a zero byte, which adds nothing to its order.
  key.resize(length > 0 ? static_cast<std::size_t>(length - 1) : 0);
  return key;
}

bool collates_before(std::string_view a, std::string_view b) {
  const std::string x = collation_key(a);
  const std::string y = collation_key(b);
  return x != y ? x < y : a < b;
}

std::vector<std::uint32_t> collation_ranks(const std::vector<std::string_view>& texts) {
  // The views point into the caller's texts, which must stay unchanged during the call; the result
  // holds only numbers.
  std::unordered_map<std::string_view, std::uint32_t> number_of;
  std::vector<std::string_view> distinct;
  std::vector<std::uint32_t> numbers(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // A text is numbered at its first appearance and a repeat finds that number: "b", "a", "b"
    // gives 0, 1, 0.
    const auto [at, made] =
        number_of.try_emplace(texts[i], static_cast<std::uint32_t>(distinct.size()));
    if (made) {
      distinct.push_back(texts[i]);
    }
    numbers[i] = at->second;
  }
  std::vector<std::string> keys;
  keys.reserve(distinct.size());
  for (const std::string_view text : distinct) {
    keys.push_back(collation_key(text));
  }
  std::vector<std::uint32_t> sorted(distinct.size());
  std::iota(sorted.begin(), sorted.end(), 0U);
  std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
    return keys[a] != keys[b] ? keys[a] < keys[b] : distinct[a] < distinct[b];
  });
  std::vector<std::uint32_t> rank_of_number(distinct.size());
  // Turns the sorted list of numbers into a rank for each number. For "b", "a", "b" the sorted
  // numbers are 1, 0, so the ranks returned are 1, 0, 1.
  for (std::uint32_t r = 0; r < sorted.size(); ++r) {
    rank_of_number[sorted[r]] = r;
  }
  for (std::uint32_t& n : numbers) {
    n = rank_of_number[n];
  }
  return numbers;
}

}  // namespace club
