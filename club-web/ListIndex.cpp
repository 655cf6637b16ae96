// The client list's query as a request gives it, and the index of the list's orders and
// searches that answers it.

#include "club-web/ListIndex.h"

#include <termtext/Escape.h>
#include <web/Html.h>

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

#include "club-web/Forms.h"
#include "desk/Fields.h"

namespace clubweb {
namespace {

// Whether client `a` goes before `b` by column `key` (ties by id).
bool before_by(std::string_view key, const std::pair<int, const Sportsman*>& a,
               const std::pair<int, const Sportsman*>& b) {
  const Sportsman& x = *a.second;
  const Sportsman& y = *b.second;
  auto order = [&](const auto& u, const auto& v) {
    if (u < v) {
      return true;
    }
    if (v < u) {
      return false;
    }
    return a.first < b.first;
  };
  if (key == "surname") {
    return order(x.client, y.client);
  }
  if (key == "sport_code") {
    return order(x.sport_code, y.sport_code);
  }
  if (key == "sport") {
    return order(x.sport, y.sport);
  }
  if (key == "coach") {
    return order(x.coach, y.coach);
  }
  if (key == "duration") {
    return order(x.duration, y.duration);
  }
  if (key == "start") {
    const club::Date dx = club::date_of(x);
    const club::Date dy = club::date_of(y);
    return order(std::tuple(dx.year, dx.month, dx.day), std::tuple(dy.year, dy.month, dy.day));
  }
  if (key == "price") {
    return order(x.price, y.price);
  }
  return a.first < b.first;
}

}  // namespace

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

ListQuery list_query(const httplib::Request& req) {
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
    std::shared_ptr<const club::FoldedTexts> folded = std::move(snapshot_.folded);
    snapshot_ = Snapshot{};
    snapshot_.generation = desk.generation();
    snapshot_.rows = std::move(rows);
    // Kept, not searched, until a search asks for it: its folds are used again.
    snapshot_.folded = std::move(folded);
    snapshot_.searched_rows = static_cast<std::size_t>(-1);
  }
  return snapshot_;
}

ListIndex::Order ListIndex::order_by(Snapshot& snapshot, const std::string& column) {
  const auto found = snapshot.orders.find(column);
  if (found != snapshot.orders.end()) {
    return found->second;
  }
  const std::vector<Row>& rows = *snapshot.rows;
  auto order = std::make_shared<std::vector<std::uint32_t>>(rows.size());
  for (std::uint32_t i = 0; i < order->size(); ++i) {
    (*order)[i] = i;
  }
  std::stable_sort(order->begin(), order->end(), [&](std::uint32_t a, std::uint32_t b) {
    return before_by(column, {rows[a]->first, &rows[a]->second},
                     {rows[b]->first, &rows[b]->second});
  });
  snapshot.orders.emplace(column, order);
  return order;
}

ListIndex::View ListIndex::view(const club::Desk& desk, const ListQuery& query) {
  View view;
  std::shared_ptr<const club::FoldedTexts> folded;
  Order by_column;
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
      view.order_ = by_column;
      return view;
    }
    for (auto it = now.searches.begin(); it != now.searches.end(); ++it) {
      if (it->first == key) {
        now.searches.splice(now.searches.begin(), now.searches, it);
        view.order_ = it->second;
        return view;
      }
    }
    if (now.searched_rows == static_cast<std::size_t>(-1)) {
      std::vector<const Sportsman*> records;
      records.reserve(now.rows->size());
      for (const Row row : *now.rows) {
        records.push_back(&row->second);
      }
      now.folded = std::make_shared<const club::FoldedTexts>(records, now.folded.get());
      now.searched_rows = 0;
    }
    folded = now.folded;
  }
  // The search itself runs beside other requests.
  std::vector<std::uint32_t> found = folded->matches(club::Search(query.q));
  if (by_column) {
    std::vector<bool> matched(view.rows_->size());
    for (const std::uint32_t i : found) {
      matched[i] = true;
    }
    found.clear();
    for (const std::uint32_t i : *by_column) {
      if (matched[i]) {
        found.push_back(i);
      }
    }
  }
  view.order_ = std::make_shared<const std::vector<std::uint32_t>>(std::move(found));
  std::lock_guard lock(mutex_);
  Snapshot& now = snapshot_;
  if (now.generation == generation && now.searched_rows != static_cast<std::size_t>(-1)) {
    now.searches.emplace_front(key, view.order_);
    now.searched_rows += view.order_->size();
    while (now.searches.size() > kSearches ||
           (now.searches.size() > 1 &&
            now.searched_rows > kSearchedRowsPerClient * view.rows_->size())) {
      now.searched_rows -= now.searches.back().second->size();
      now.searches.pop_back();
    }
  }
  return view;
}

}  // namespace clubweb
