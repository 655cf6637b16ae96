/*
 * Answers searches from lists that are kept up to date as clients change, so that a query need not
 * fold every record again. A client is known by its place, its position in the sorted ids_, and
 * surnames_, coaches_ and sports_ run parallel to it. Surnames are found through a list of places
 * for each pair and triple of bytes, coaches and sports through their distinct values, each with
 * its own list of places. set and erase must keep all of these in step, renumbering later places
 * when a client comes or goes; no lock is taken here.
 */
#include "desk/SearchIndex.h"

#include <algorithm>
#include <iterator>

namespace club {
namespace {

// The key of the `length` (2 or 3) bytes at `text`: the bytes and the length, in one number.
std::uint32_t gram(const char* text, std::size_t length) {
  // The length in the top byte keeps a pair apart from a triple that ends in a zero byte: "ab"
  // gives 0x02006261 and "abc" gives 0x03636261.
  std::uint32_t key = static_cast<std::uint32_t>(length) << 24;
  for (std::size_t i = 0; i < length; ++i) {
    key |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
  }
  return key;
}

// The distinct pairs and triples of bytes of `text`, into `keys` (cleared first).
void grams_of(const std::string& text, std::vector<std::uint32_t>& keys) {
  keys.clear();
  for (std::size_t length = 2; length <= 3; ++length) {
    for (std::size_t i = 0; i + length <= text.size(); ++i) {
      keys.push_back(gram(text.data() + i, length));
    }
  }
  // "banana" holds "an" twice, but its place may enter that list once only; the constructor counts
  // and appends without looking for duplicates.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// Puts `place` into the sorted list `places`, where it is not yet.
void insert_sorted(std::vector<std::uint32_t>& places, std::uint32_t place) {
  // A place beyond the last is appended without a search, which also covers an empty list.
  if (places.empty() || places.back() < place) {
    places.push_back(place);
    return;
  }
  const auto at = std::lower_bound(places.begin(), places.end(), place);
  if (at == places.end() || *at != place) {
    places.insert(at, place);
  }
}

void erase_sorted(std::vector<std::uint32_t>& places, std::uint32_t place) {
  const auto at = std::lower_bound(places.begin(), places.end(), place);
  if (at != places.end() && *at == place) {
    places.erase(at);
  }
}

// Moving every place from `from` on by the same amount keeps the list sorted: {2, 5, 7} from 5 by
// +1 becomes {2, 6, 8}. For -1 the place just before `from` must be gone already, or two entries
// could become equal.
void shift_sorted(std::vector<std::uint32_t>& places, std::uint32_t from, int by) {
  for (auto at = std::lower_bound(places.begin(), places.end(), from); at != places.end(); ++at) {
    *at = static_cast<std::uint32_t>(static_cast<std::int64_t>(*at) + by);
  }
}

}  // namespace

// Values are told apart by their exact text, so two spellings that fold alike keep separate
// numbers. Taking the same text again for the same place changes nothing and returns the same
// number.
std::uint32_t SearchIndex::Values::take(const std::string& text, std::uint32_t place) {
  auto found = number_of.find(text);
  if (found == number_of.end()) {
    std::uint32_t number = 0;
    if (free.empty()) {
      number = static_cast<std::uint32_t>(values.size());
      values.emplace_back();
    } else {
      // A number freed by drop is used again before the vector grows; the other numbers, which
      // coaches_ and sports_ store, stay as they are.
      number = free.back();
      free.pop_back();
    }
    values[number] = Value{text, fold(text), {}};
    found = number_of.emplace(text, number).first;
  }
  insert_sorted(values[found->second].places, place);
  return found->second;
}

void SearchIndex::Values::drop(std::uint32_t number, std::uint32_t place) {
  Value& value = values[number];
  erase_sorted(value.places, place);
  if (value.places.empty()) {
    // The map entry goes first, because its key is read from the value that the next line clears.
    number_of.erase(value.text);
    value = Value{};
    free.push_back(number);
  }
}

void SearchIndex::Values::find(const std::string& folded, std::vector<const Places*>& lists) const {
  for (const Value& value : values) {
    // A freed slot has no places and is passed over. A coach shared by 200 clients is compared
    // once, and the whole list is handed on by pointer, good only until the index changes.
    if (!value.places.empty() && value.folded.find(folded) != std::string::npos) {
      lists.push_back(&value.places);
    }
  }
}

SearchIndex::SearchIndex(const std::map<int, Sportsman>& clients) {
  ids_.reserve(clients.size());
  surnames_.reserve(clients.size());
  coaches_.reserve(clients.size());
  sports_.reserve(clients.size());
  // Surnames beyond ASCII folded once for all the clients who share them.
  std::unordered_map<std::string, std::string> folds;
  // The map gives ids in ascending order, so ids_ comes out sorted, as the binary search in at()
  // needs.
  for (const auto& [id, record] : clients) {
    const auto place = static_cast<std::uint32_t>(ids_.size());
    ids_.push_back(id);
    const bool ascii = std::none_of(record.client.begin(), record.client.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0x80U) != 0;
    });
    if (ascii) {
      surnames_.push_back(fold(record.client));
    } else {
      auto known = folds.find(record.client);
      if (known == folds.end()) {
        known = folds.emplace(record.client, fold(record.client)).first;
      }
      surnames_.push_back(known->second);
    }
    coaches_.push_back(coach_values_.take(record.coach, place));
    sports_.push_back(sport_values_.take(record.sport, place));
  }
  // Each list is made at its final size: counted first, then filled.
  std::vector<std::uint32_t> keys;
  std::unordered_map<std::uint32_t, std::uint32_t> counts;
  for (const std::string& surname : surnames_) {
    grams_of(surname, keys);
    for (const std::uint32_t key : keys) {
      ++counts[key];
    }
  }
  grams_.reserve(counts.size());
  for (const auto& [key, count] : counts) {
    grams_[key].reserve(count);
  }
  for (std::uint32_t place = 0; place < surnames_.size(); ++place) {
    grams_of(surnames_[place], keys);
    for (const std::uint32_t key : keys) {
      // Places come in rising order and the keys of a surname are distinct, so appending keeps
      // each list sorted and free of duplicates.
      grams_[key].push_back(place);
    }
  }
}

// An id that is not in the index gives ids_.size(), which callers test for before using the result
// as a place.
std::size_t SearchIndex::at(int id) const {
  const auto found = std::lower_bound(ids_.begin(), ids_.end(), id);
  return found != ids_.end() && *found == id ? static_cast<std::size_t>(found - ids_.begin())
                                             : ids_.size();
}

void SearchIndex::add_grams(const std::string& folded, std::uint32_t place) {
  std::vector<std::uint32_t> keys;
  grams_of(folded, keys);
  for (const std::uint32_t key : keys) {
    insert_sorted(grams_[key], place);
  }
}

void SearchIndex::drop_grams(const std::string& folded, std::uint32_t place) {
  std::vector<std::uint32_t> keys;
  grams_of(folded, keys);
  for (const std::uint32_t key : keys) {
    const auto found = grams_.find(key);
    if (found != grams_.end()) {
      erase_sorted(found->second, place);
      if (found->second.empty()) {
        // A key that no surname holds any more leaves the map, so edits do not pile up empty
        // lists.
        grams_.erase(found);
      }
    }
  }
}

// Every list is visited, so a client added or removed in the middle costs time in step with the
// whole index; one added with the highest id skips this.
void SearchIndex::shift(std::uint32_t from, int by) {
  for (auto& [key, places] : grams_) {
    shift_sorted(places, from, by);
  }
  for (Values* values : {&coach_values_, &sport_values_}) {
    for (Value& value : values->values) {
      shift_sorted(value.places, from, by);
    }
  }
}

void SearchIndex::set(int id, const Sportsman& record) {
  const std::size_t i = at(id);
  if (i == ids_.size()) {
    const auto place =
        static_cast<std::uint32_t>(std::lower_bound(ids_.begin(), ids_.end(), id) - ids_.begin());
    if (place < ids_.size()) {
      // Later clients move up before the new place is entered anywhere, or the new entry would be
      // moved as well. With ids 3, 5 and 9, adding 7 gives it place 2 and moves 9 from 2 to 3.
      shift(place, +1);
    }
    const auto offset = static_cast<std::ptrdiff_t>(place);
    ids_.insert(ids_.begin() + offset, id);
    surnames_.insert(surnames_.begin() + offset, fold(record.client));
    coaches_.insert(coaches_.begin() + offset, coach_values_.take(record.coach, place));
    sports_.insert(sports_.begin() + offset, sport_values_.take(record.sport, place));
    add_grams(surnames_[place], place);
    return;
  }
  const auto place = static_cast<std::uint32_t>(i);
  std::string folded = fold(record.client);
  if (folded != surnames_[i]) {
    // The old grams can only be worked out from the old folded surname, so they are dropped before
    // it is overwritten.
    drop_grams(surnames_[i], place);
    surnames_[i] = std::move(folded);
    add_grams(surnames_[i], place);
  }
  // The new values are taken before the old are dropped, so that a value kept stays numbered.
  const std::uint32_t coach = coach_values_.take(record.coach, place);
  if (coach != coaches_[i]) {
    coach_values_.drop(coaches_[i], place);
    coaches_[i] = coach;
  }
  const std::uint32_t sport = sport_values_.take(record.sport, place);
  if (sport != sports_[i]) {
    sport_values_.drop(sports_[i], place);
    sports_[i] = sport;
  }
}

void SearchIndex::erase(int id) {
  const std::size_t i = at(id);
  if (i == ids_.size()) {
    return;
  }
  const auto place = static_cast<std::uint32_t>(i);
  // The client leaves every list while its place still holds, and only then do later places close
  // the gap. With ids 3, 5 and 9, erasing 5 drops place 1 and moves 9 from 2 to 1.
  drop_grams(surnames_[i], place);
  coach_values_.drop(coaches_[i], place);
  sport_values_.drop(sports_[i], place);
  const auto offset = static_cast<std::ptrdiff_t>(i);
  ids_.erase(ids_.begin() + offset);
  surnames_.erase(surnames_.begin() + offset);
  coaches_.erase(coaches_.begin() + offset);
  sports_.erase(sports_.begin() + offset);
  shift(place + 1, -1);
}

// Gives the matching places in rising order without duplicates, first by surname, then joined with
// those found by coach or sport.
std::vector<std::uint32_t> SearchIndex::places(const Search& search) const {
  const std::string& needle = search.folded();
  Places by_surname;
  if (needle.empty()) {
    by_surname.resize(ids_.size());
    for (std::uint32_t place = 0; place < by_surname.size(); ++place) {
      by_surname[place] = place;
    }
    return by_surname;
  }
  if (needle.size() == 1) {
    // One byte is in too many surnames for a list of its own: they are looked through.
    for (std::uint32_t place = 0; place < surnames_.size(); ++place) {
      if (surnames_[place].find(needle.front()) != std::string::npos) {
        by_surname.push_back(place);
      }
    }
  } else if (needle.size() <= 3) {
    // A pair's or a triple's own list is exactly the surnames that hold it.
    const auto found = grams_.find(gram(needle.data(), needle.size()));
    if (found != grams_.end()) {
      by_surname = found->second;
    }
  } else {
    // The shortest list of the needle's triples holds every surname that holds the needle;
    // each of its surnames is looked at.
    const Places* shortest = nullptr;
    // For "muller" the triples are "mul", "ull", "lle" and "ler".
    for (std::size_t i = 0; i + 3 <= needle.size(); ++i) {
      const auto found = grams_.find(gram(needle.data() + i, 3));
      if (found == grams_.end()) {
        // A triple that no surname holds rules out the whole needle, so a list chosen from an
        // earlier triple is discarded too.
        shortest = nullptr;
        break;
      }
      if (shortest == nullptr || found->second.size() < shortest->size()) {
        shortest = &found->second;
      }
    }
    if (shortest != nullptr) {
      for (const std::uint32_t place : *shortest) {
        // Sharing one triple is not enough: "mulder" is in the list of "mul" but does not hold
        // "muller".
        if (surnames_[place].find(needle) != std::string::npos) {
          by_surname.push_back(place);
        }
      }
    }
  }
  std::vector<const Places*> lists;
  coach_values_.find(needle, lists);
  sport_values_.find(needle, lists);
  if (lists.empty()) {
    return by_surname;
  }
  Places all = std::move(by_surname);
  for (const Places* places : lists) {
    const auto middle = static_cast<std::ptrdiff_t>(all.size());
    all.insert(all.end(), places->begin(), places->end());
    // Both halves are sorted, so a merge keeps the order: {1, 4} joined with {2, 4} becomes {1, 2,
    // 4, 4}.
    std::inplace_merge(all.begin(), all.begin() + middle, all.end());
  }
  // A client can match by surname, coach and sport at once; its equal places are now neighbours,
  // which is what std::unique needs.
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

std::vector<int> SearchIndex::find(const Search& search) const {
  const Places found = places(search);
  std::vector<int> ids;
  ids.reserve(found.size());
  for (const std::uint32_t place : found) {
    // Rising places in the sorted ids_ give rising ids, the same order as Search::run.
    ids.push_back(ids_[place]);
  }
  return ids;
}

}  // namespace club
