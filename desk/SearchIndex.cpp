#include "desk/SearchIndex.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace club {
namespace {

// The key of the `length` (2 or 3) bytes at `text`: the bytes and the length, in one number.
std::uint32_t gram(const char* text, std::size_t length) {
  std::uint32_t key = static_cast<std::uint32_t>(length) << 24;
  for (std::size_t i = 0; i < length; ++i) {
    key |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << (8 * i);
  }
  return key;
}

// The distinct pairs and triples of bytes of `text`.
std::vector<std::uint32_t> grams_of(const std::string& text) {
  std::vector<std::uint32_t> keys;
  for (std::size_t length = 2; length <= 3; ++length) {
    for (std::size_t i = 0; i + length <= text.size(); ++i) {
      keys.push_back(gram(text.data() + i, length));
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Puts `id` into the sorted list `ids`, where it is not yet.
void insert_sorted(std::vector<int>& ids, int id) {
  if (ids.empty() || ids.back() < id) {
    ids.push_back(id);
    return;
  }
  const auto at = std::lower_bound(ids.begin(), ids.end(), id);
  if (at == ids.end() || *at != id) {
    ids.insert(at, id);
  }
}

void erase_sorted(std::vector<int>& ids, int id) {
  const auto at = std::lower_bound(ids.begin(), ids.end(), id);
  if (at != ids.end() && *at == id) {
    ids.erase(at);
  }
}

}  // namespace

std::uint32_t SearchIndex::Values::take(const std::string& text, int id) {
  auto found = number_of.find(text);
  if (found == number_of.end()) {
    std::uint32_t number = 0;
    if (free.empty()) {
      number = static_cast<std::uint32_t>(values.size());
      values.emplace_back();
    } else {
      number = free.back();
      free.pop_back();
    }
    values[number] = Value{text, fold(text), {}};
    found = number_of.emplace(text, number).first;
  }
  insert_sorted(values[found->second].ids, id);
  return found->second;
}

void SearchIndex::Values::drop(std::uint32_t number, int id) {
  Value& value = values[number];
  erase_sorted(value.ids, id);
  if (value.ids.empty()) {
    number_of.erase(value.text);
    value = Value{};
    free.push_back(number);
  }
}

void SearchIndex::Values::find(const std::string& folded,
                               std::vector<const std::vector<int>*>& lists) const {
  for (const Value& value : values) {
    if (!value.ids.empty() && value.folded.find(folded) != std::string::npos) {
      lists.push_back(&value.ids);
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
  for (const auto& [id, record] : clients) {
    ids_.push_back(id);
    auto known = folds.find(record.client);
    if (known == folds.end()) {
      std::string folded = fold(record.client);
      if (folded.size() == record.client.size() &&
          std::none_of(record.client.begin(), record.client.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0x80U) != 0; })) {
        surnames_.push_back(std::move(folded));
      } else {
        known = folds.emplace(record.client, std::move(folded)).first;
      }
    }
    if (known != folds.end()) {
      surnames_.push_back(known->second);
    }
    add_grams(surnames_.back(), id);
    coaches_.push_back(coach_values_.take(record.coach, id));
    sports_.push_back(sport_values_.take(record.sport, id));
  }
  for (auto& [key, ids] : grams_) {
    ids.shrink_to_fit();
  }
}

std::size_t SearchIndex::at(int id) const {
  const auto found = std::lower_bound(ids_.begin(), ids_.end(), id);
  return found != ids_.end() && *found == id ? static_cast<std::size_t>(found - ids_.begin())
                                             : ids_.size();
}

void SearchIndex::add_grams(const std::string& folded, int id) {
  for (const std::uint32_t key : grams_of(folded)) {
    insert_sorted(grams_[key], id);
  }
}

void SearchIndex::drop_grams(const std::string& folded, int id) {
  for (const std::uint32_t key : grams_of(folded)) {
    const auto found = grams_.find(key);
    if (found != grams_.end()) {
      erase_sorted(found->second, id);
      if (found->second.empty()) {
        grams_.erase(found);
      }
    }
  }
}

void SearchIndex::set(int id, const Sportsman& record) {
  std::size_t i = at(id);
  if (i == ids_.size()) {
    const auto place = std::lower_bound(ids_.begin(), ids_.end(), id) - ids_.begin();
    i = static_cast<std::size_t>(place);
    ids_.insert(ids_.begin() + place, id);
    surnames_.insert(surnames_.begin() + place, fold(record.client));
    coaches_.insert(coaches_.begin() + place, coach_values_.take(record.coach, id));
    sports_.insert(sports_.begin() + place, sport_values_.take(record.sport, id));
    add_grams(surnames_[i], id);
    return;
  }
  std::string folded = fold(record.client);
  if (folded != surnames_[i]) {
    drop_grams(surnames_[i], id);
    surnames_[i] = std::move(folded);
    add_grams(surnames_[i], id);
  }
  // The new values are taken before the old are dropped, so that a value kept stays numbered.
  const std::uint32_t coach = coach_values_.take(record.coach, id);
  if (coach != coaches_[i]) {
    coach_values_.drop(coaches_[i], id);
    coaches_[i] = coach;
  }
  const std::uint32_t sport = sport_values_.take(record.sport, id);
  if (sport != sports_[i]) {
    sport_values_.drop(sports_[i], id);
    sports_[i] = sport;
  }
}

void SearchIndex::erase(int id) {
  const std::size_t i = at(id);
  if (i == ids_.size()) {
    return;
  }
  drop_grams(surnames_[i], id);
  coach_values_.drop(coaches_[i], id);
  sport_values_.drop(sports_[i], id);
  const auto place = static_cast<std::ptrdiff_t>(i);
  ids_.erase(ids_.begin() + place);
  surnames_.erase(surnames_.begin() + place);
  coaches_.erase(coaches_.begin() + place);
  sports_.erase(sports_.begin() + place);
}

std::vector<int> SearchIndex::find(const Search& search) const {
  const std::string& needle = search.folded();
  if (needle.empty()) {
    return ids_;
  }
  std::vector<int> by_surname;
  if (needle.size() == 1) {
    // One byte is in too many surnames for a list of its own: they are looked through.
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (surnames_[i].find(needle.front()) != std::string::npos) {
        by_surname.push_back(ids_[i]);
      }
    }
  } else if (needle.size() == 2) {
    // The pair's own list is exactly the surnames that hold it.
    const auto found = grams_.find(gram(needle.data(), 2));
    if (found != grams_.end()) {
      by_surname = found->second;
    }
  } else {
    // The shortest list of the needle's triples holds every surname that holds the needle;
    // each of its surnames is looked at.
    const std::vector<int>* shortest = nullptr;
    for (std::size_t i = 0; i + 3 <= needle.size(); ++i) {
      const auto found = grams_.find(gram(needle.data() + i, 3));
      if (found == grams_.end()) {
        shortest = nullptr;
        break;
      }
      if (shortest == nullptr || found->second.size() < shortest->size()) {
        shortest = &found->second;
      }
    }
    if (shortest != nullptr) {
      for (const int id : *shortest) {
        if (surnames_[at(id)].find(needle) != std::string::npos) {
          by_surname.push_back(id);
        }
      }
    }
  }
  std::vector<const std::vector<int>*> lists;
  coach_values_.find(needle, lists);
  sport_values_.find(needle, lists);
  if (lists.empty()) {
    return by_surname;
  }
  std::vector<int> all = std::move(by_surname);
  for (const std::vector<int>* ids : lists) {
    const auto middle = static_cast<std::ptrdiff_t>(all.size());
    all.insert(all.end(), ids->begin(), ids->end());
    std::inplace_merge(all.begin(), all.begin() + middle, all.end());
  }
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

}  // namespace club
