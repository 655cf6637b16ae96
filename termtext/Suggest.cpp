/*
 * Counts the typing slips between a mistyped word and the known names, and offers the nearest.
 * closest_option and closest_name carry one running best count through closer, so a later
 * candidate wins only with strictly fewer edits; meant_option and closest_file prepare the word or
 * the names and hand over to them.
 */
#include "Suggest.h"

#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace termtext {

namespace {

// The edits from `a` to `b`: insertions, deletions, substitutions and swaps of two neighbours.
std::size_t edits(std::string_view a, std::string_view b) {
  // The table lies row by row in one vector: at(i, j) holds the edits from the first i characters
  // of a to the first j of b, so the last cell is the answer.
  const std::size_t columns = b.size() + 1;
  std::vector<std::size_t> d((a.size() + 1) * columns);
  const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * columns + j]; };
  for (std::size_t i = 0; i <= a.size(); ++i) {
    at(i, 0) = i;
  }
  for (std::size_t j = 0; j <= b.size(); ++j) {
    at(0, j) = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      // Swapped neighbours cost one edit, not two substitutions: for exprot and export, at(5, 5)
      // becomes at(3, 3) + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(a.size(), b.size());
}

// Whether `candidate` is close enough to `word` to be named, and closer than `best_edits`,
// which it then becomes.
bool closer(std::string_view word, std::string_view candidate, std::size_t& best_edits) {
  const std::size_t n = edits(word, candidate);
  // One edit needs a candidate of at least 3 characters, and two need 6.
  if (n < best_edits && n * 3 <= candidate.size()) {
    best_edits = n;
    return true;
  }
  return false;
}

constexpr std::size_t kMostEdits = 2;

}  // namespace

std::optional<std::string> closest_option(std::string_view word, const option* options) {
  if (!word.starts_with("--") || word.size() == 2) {
    return std::nullopt;
  }
  std::string_view name = word.substr(2, word.find('=') - 2);
  std::optional<std::string> best;
  // One above the limit, so that the strict test in closer lets 2 edits through and stops 3.
  std::size_t best_edits = kMostEdits + 1;
  for (const option* o = options; o->name != nullptr; ++o) {
    const std::string_view candidate = o->name;
    // This also discards a best found earlier. An empty name, as in --=csv, stops at the first
    // option.
    if (candidate.starts_with(name)) {
      return std::nullopt;
    }
    if (closer(name, candidate, best_edits)) {
      best = "--" + std::string(candidate);
    }
  }
  return best;
}

std::optional<std::string> closest_name(std::string_view word,
                                        const std::vector<std::string>& names) {
  std::optional<std::string> best;
  std::size_t best_edits = kMostEdits + 1;
  for (const std::string& candidate : names) {
    if (candidate == word) {
      return std::nullopt;
    }
    if (closer(word, candidate, best_edits)) {
      best = candidate;
    }
  }
  return best;
}

std::optional<std::string> closest_file(std::string_view path, std::string_view suffix) {
  const std::size_t slash = path.rfind('/');
  const std::string folder(slash == std::string_view::npos ? "." : path.substr(0, slash + 1));
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) {
    return std::nullopt;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view found = entry->d_name;
    if (found != "." && found != ".." && found.size() > suffix.size() && found.ends_with(suffix)) {
      // The next readdir may overwrite entry, so the name is copied here.
      names.emplace_back(found.substr(0, found.size() - suffix.size()));
    }
  }
  ::closedir(dir);
  // The folder's order is the file system's: sorted, the same name wins every time.
  std::sort(names.begin(), names.end());
  const std::optional<std::string> best = closest_name(name, names);
  if (!best) {
    return std::nullopt;
  }
  // For data/membrs and the suffix .db, a file members.db gives data/members.
  return std::string(path.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) + *best;
}

std::optional<std::string> meant_option(int argc, char* const argv[], const option* options) {
  // The refused word must lie after the program name, which is at index 0.
  if (optind < 2 || optind > argc || argv[optind - 1] == nullptr) {
    return std::nullopt;
  }
  return closest_option(argv[optind - 1], options);
}

}  // namespace termtext
