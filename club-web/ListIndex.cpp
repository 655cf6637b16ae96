// The client list's query as a request gives it, and the index of the list's orders and
// searches that answers it.

#include "club-web/ListIndex.h"

#include <malloc.h>
#include <termtext/Escape.h>
#include <web/Html.h>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <tuple>
#include <utility>

#include "club-web/Forms.h"
#include "desk/Collation.h"
#include "desk/Fields.h"

namespace clubweb {
namespace {

// Sorts `order` (numbers of `rows`, which are in id order) by the key that `key_of` gives each
// client: the keys are taken once, beside the rows, so that the sort compares them where they lie
// rather than through the clients' nodes; the stable sort breaks ties by id.
template <class KeyOf>
void sort_by_key(std::vector<std::uint32_t>& order, const std::vector<ListIndex::Row>& rows,
                 KeyOf key_of) {
  using Key = decltype(key_of(rows.front()->second));
  std::vector<Key> keys;
  keys.reserve(rows.size());
  for (const ListIndex::Row row : rows) {
    keys.push_back(key_of(row->second));
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
}

}  // namespace

// Only the search text is encoded; `new_sort` goes in as it is and should be a column key. A
// search for "a b" by price, descending, page 2, gives "?sort=price&order=desc&page=2&q=a%20b".
std::string ListQuery::link(std::string_view new_sort, bool new_descending,
                            std::size_t new_page) const {
  std::string out = "?sort=" + std::string(new_sort) +
                    "&order=" + (new_descending ? "desc" : "asc") +
                    "&page=" + std::to_string(new_page);
  if (!q.empty()) {
    out += "&q=" + url_encode(q);
  }
  return out;
}

ListQuery list_query(const web::Request& req) {
  ListQuery query;
  if (req.has_param("sort")) {
    query.sort = req.get_param_value("sort");
    if (std::none_of(std::begin(kColumns), std::end(kColumns),
                     [&](const Column& c) { return query.sort == c.key; })) {
      throw HttpError{400, "no column to sort by is named " + termtext::escape(query.sort)};
    }
  }
  if (req.has_param("order")) {
    const std::string order = req.get_param_value("order");
    if (order != "asc" && order != "desc") {
      throw HttpError{400, "the order is asc or desc"};
    }
    query.descending = order == "desc";
  }
  if (req.has_param("page")) {
    const auto page = number_of<std::size_t>(req.get_param_value("page"));
    if (!page || *page == 0) {
      throw HttpError{400, "the page is a number from 1"};
    }
    query.page = *page;
  }
  if (req.has_param("q")) {
    query.q = req.get_param_value("q");
    if (query.q.size() > club::kTextMax) {
      throw HttpError{400, "the search is too long"};
    }
  }
  return query;
}

ListIndex::Snapshot& ListIndex::snapshot(const club::Desk& desk) {
  if (!snapshot_.rows || snapshot_.generation != desk.generation()) {
    auto rows = std::make_shared<std::vector<Row>>();
    rows->reserve(desk.clients().size());
    for (const auto& entry : desk.clients()) {
      rows->push_back(&entry);
    }
    snapshot_ = Snapshot{};
    snapshot_.generation = desk.generation();
    snapshot_.rows = std::move(rows);
  }
  return snapshot_;
}

ListIndex::Sorted ListIndex::order_by(Snapshot& snapshot, const std::string& column) {
  const auto found = snapshot.orders.find(column);
  if (found != snapshot.orders.end()) {
    return found->second;
  }
  const std::vector<Row>& rows = *snapshot.rows;
  auto order = std::make_shared<std::vector<std::uint32_t>>(rows.size());
  std::iota(order->begin(), order->end(), 0U);
  // The rows are in id order, so a stable sort breaks every tie by id.
  const std::string* (*text)(const Sportsman&) = nullptr;
  if (column == "surname") {
    text = [](const Sportsman& r) { return &r.client; };
  } else if (column == "sport") {
    text = [](const Sportsman& r) { return &r.sport; };
  } else if (column == "coach") {
    text = [](const Sportsman& r) { return &r.coach; };
  }
  if (text != nullptr) {
    std::vector<std::string_view> texts;
    texts.reserve(rows.size());
    for (const Row row : rows) {
      texts.emplace_back(*text(row->second));
    }
    const std::vector<std::uint32_t> ranks = club::collation_ranks(texts);
    std::stable_sort(order->begin(), order->end(),
                     [&](std::uint32_t a, std::uint32_t b) { return ranks[a] < ranks[b]; });
  } else if (column == "sport_code") {
    sort_by_key(*order, rows, [](const Sportsman& r) { return r.sport_code; });
  } else if (column == "duration") {
    sort_by_key(*order, rows, [](const Sportsman& r) { return r.duration; });
  } else if (column == "start") {
    sort_by_key(*order, rows, [](const Sportsman& r) {
      const club::Date d = club::date_of(r);
      return std::tuple(d.year, d.month, d.day);
    });
  } else if (column == "price") {
    sort_by_key(*order, rows, [](const Sportsman& r) { return r.price; });
  }
  auto ranks = std::make_shared<std::vector<std::uint32_t>>(rows.size());
  for (std::uint32_t i = 0; i < order->size(); ++i) {
    (*ranks)[(*order)[i]] = i;
  }
  const Sorted sorted{std::move(order), std::move(ranks)};
  snapshot.orders.emplace(column, sorted);
  // The keys and the copies that the sort made, as large as the registry, go back to the
  // system: each thread's heap would keep them otherwise.
  ::malloc_trim(0);
  return sorted;
}

ListIndex::View ListIndex::view(const club::Desk& desk, const ListQuery& query) {
  View view;
  Sorted by_column;
  std::uint64_t generation = 0;
  const std::string key = query.sort + '\n' + query.q;
  {
    std::lock_guard lock(mutex_);
    Snapshot& now = snapshot(desk);
    generation = now.generation;
    view.rows_ = now.rows;
    if (query.sort != "id") {
      by_column = order_by(now, query.sort);
    }
    if (query.q.empty()) {
      view.order_ = by_column.order;
      return view;
    }
    for (auto it = now.searches.begin(); it != now.searches.end(); ++it) {
      if (it->first == key) {
        now.searches.splice(now.searches.begin(), now.searches, it);
        view.order_ = it->second;
        return view;
      }
    }
  }
  // The search itself runs beside other requests: the desk's index gives the clients' places
  // in id order, which are the rows' numbers.
  std::vector<std::uint32_t> found = desk.find_places(query.q);
  const std::vector<Row>& rows = *view.rows_;
  if (!found.empty() && found.back() >= rows.size()) {
    found.clear();  // never so while the desk is held: its index follows its clients
  }
  if (by_column.ranks) {
    const std::vector<std::uint32_t>& ranks = *by_column.ranks;
    std::sort(found.begin(), found.end(),
              [&](std::uint32_t a, std::uint32_t b) { return ranks[a] < ranks[b]; });
  }
  view.order_ = std::make_shared<const std::vector<std::uint32_t>>(std::move(found));
  std::lock_guard lock(mutex_);
  Snapshot& now = snapshot_;
  if (now.generation == generation && view.order_->size() <= kSearchedRowsPerClient * rows.size()) {
    now.searches.emplace_front(key, view.order_);
    now.searched_rows += view.order_->size();
    while (now.searches.size() > kSearches ||
           now.searched_rows > kSearchedRowsPerClient * rows.size()) {
      now.searched_rows -= now.searches.back().second->size();
      now.searches.pop_back();
    }
  }
  return view;
}

namespace {

std::string fragment_key(const ListQuery& query) {
  std::string key = query.sort;
  key += query.descending ? "\ndesc\n" : "\nasc\n";
  key += std::to_string(query.page);
  key += '\n';
  key += query.q;
  return key;
}

}  // namespace

ListIndex::Fragment ListIndex::find_kept(std::uint64_t generation, const std::string& key) {
  if (fragments_generation_ != generation) {
    fragments_.clear();
    fragment_bytes_ = 0;
    fragments_generation_ = generation;
  }
  for (auto it = fragments_.begin(); it != fragments_.end(); ++it) {
    if (it->first == key) {
      fragments_.splice(fragments_.begin(), fragments_, it);
      return it->second;
    }
  }
  return nullptr;
}

ListIndex::Fragment ListIndex::kept(const club::Desk& desk, const ListQuery& query) {
  std::lock_guard lock(fragments_mutex_);
  return find_kept(desk.generation(), fragment_key(query));
}

ListIndex::Fragment ListIndex::fragment(const club::Desk& desk, const ListQuery& query,
                                        const std::function<std::string()>& make) {
  const std::uint64_t generation = desk.generation();
  std::string key = fragment_key(query);
  {
    std::lock_guard lock(fragments_mutex_);
    if (Fragment found = find_kept(generation, key)) {
      return found;
    }
  }
  auto made = std::make_shared<const std::string>(make());
  std::lock_guard lock(fragments_mutex_);
  // A fragment made while the clients changed is not kept: it may show them as they were.
  if (fragments_generation_ == generation && made->size() <= kFragmentBytes &&
      std::none_of(fragments_.begin(), fragments_.end(),
                   [&](const auto& entry) { return entry.first == key; })) {
    fragments_.emplace_front(std::move(key), made);
    fragment_bytes_ += made->size();
    while (fragments_.size() > kFragments || fragment_bytes_ > kFragmentBytes) {
      fragment_bytes_ -= fragments_.back().second->size();
      fragments_.pop_back();
    }
  }
  return made;
}

}  // namespace clubweb
