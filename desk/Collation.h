#ifndef CLUB_COLLATION_H
#define CLUB_COLLATION_H

// The order of texts for people, in every alphabet: "Łukasz" before "Nakamura", "Ærø" among
// the a's, capitals beside their small letters, rather than the order of their bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace club {

// A key whose byte order is the texts' order (Unicode's collation for no language in
// particular). Bytes that are not UTF-8 collate as a replacement character.
std::string collation_key(std::string_view text);

// Whether `a` goes before `b`: by their keys, and texts with equal keys by their bytes, so
// that only equal texts tie.
bool collates_before(std::string_view a, std::string_view b);

// The rank of each of `texts` in that order: equal texts get equal ranks, and rank r goes
// before rank r + 1. Each distinct text's key is made once.
std::vector<std::uint32_t> collation_ranks(const std::vector<std::string_view>& texts);

}  // namespace club

#endif  // CLUB_COLLATION_H
