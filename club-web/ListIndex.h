#ifndef CLUBWEB_LISTINDEX_H
#define CLUBWEB_LISTINDEX_H

// The client list's query as a request gives it (its column, order, page and search) and the
// index that answers it: the clients' orders by each column and the latest searches' matches,
// kept while the desk's clients stay as they are.

#include <web/Http.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desk/Desk.h"
#include "desk/Fields.h"

namespace clubweb {

// The columns of the list, in their order.
struct Column {
  const char* key;
  const char* label;
};
inline constexpr Column kColumns[] = {{"id", club::kLabelId},
                                      {"surname", club::kLabelSurname},
                                      {"sport_code", club::kLabelSportCode},
                                      {"sport", club::kLabelSport},
                                      {"coach", club::kLabelCoach},
                                      {"duration", club::kLabelDuration},
                                      {"start", club::kLabelStart},
                                      {"price", club::kLabelPrice}};

// The list's query: what to show, as the request asked for it.
struct ListQuery {
  std::string sort = "id";
  bool descending = false;
  std::size_t page = 1;
  std::string q;

  // The query string of the list sorted by `new_sort`, `new_descending`, at `new_page`, with
  // this search.
  std::string link(std::string_view new_sort, bool new_descending, std::size_t new_page) const;
};

// The list's query of request `req`; throws HttpError when it is not one.
ListQuery list_query(const web::Request& req);

// The list's rows kept while the desk's clients stay as they are (one generation of the desk):
// the clients in id order, their order by each other column (texts in the order of people's
// alphabets), and the latest searches' matches, each made when first asked for. A search asks
// the desk's own index, so it costs what it finds. It is asked only while the desk is held,
// shared at least, so that the records that it points to stay.
//
// What it keeps is bounded by the registry's size n: the rows (8 bytes per client), an order
// and its ranks per column asked for (8 bytes per client each, 56 for all seven), and searches
// holding at most kSearchedRowsPerClient * n rows (4 bytes each): at most 68 bytes per client,
// under half of the 176 bytes of each client's image alone.
class ListIndex {
 public:
  using Row = const std::pair<const int, Sportsman>*;
  using Order = std::shared_ptr<const std::vector<std::uint32_t>>;

  // The rows that a query shows, in its column's ascending order.
  class View {
   public:
    std::size_t size() const { return order_ ? order_->size() : rows_->size(); }
    Row at(std::size_t i) const { return (*rows_)[order_ ? (*order_)[i] : i]; }

   private:
    friend class ListIndex;
    std::shared_ptr<const std::vector<Row>> rows_;
    Order order_;  // numbers in rows_; none for every row in id order
  };

  View view(const club::Desk& desk, const ListQuery& query);

  // The list's markup for `query` as `make` makes it, kept while the desk's clients stay as they
  // are: the latest kFragments of them, holding at most kFragmentBytes together, so that a
  // page asked for again costs a lookup and not its markup. `make` runs without the index's
  // lock; what it throws is passed on and nothing is kept.
  using Fragment = std::shared_ptr<const std::string>;
  Fragment fragment(const club::Desk& desk, const ListQuery& query,
                    const std::function<std::string()>& make);
  // The fragment kept for `query`, or null when there is none.
  Fragment kept(const club::Desk& desk, const ListQuery& query);

  static constexpr std::size_t kFragments = 64;
  static constexpr std::size_t kFragmentBytes = 4 * 1024 * 1024;

  // The searches kept: no more than these, holding no more rows than the registry's size
  // times kSearchedRowsPerClient.
  static constexpr std::size_t kSearches = 32;
  static constexpr std::size_t kSearchedRowsPerClient = 1;

 private:
  // A column's order: the row numbers in that order, and each row's place in it.
  struct Sorted {
    Order order;
    Order ranks;
  };
  struct Snapshot {
    std::uint64_t generation = 0;
    std::shared_ptr<const std::vector<Row>> rows;
    std::map<std::string, Sorted, std::less<>> orders;  // by column
    std::list<std::pair<std::string, Order>> searches;  // by column and query, the latest first
    std::size_t searched_rows = 0;                      // the rows that they hold together
  };

  // The current snapshot, made again when the desk's clients changed.
  Snapshot& snapshot(const club::Desk& desk);
  Sorted order_by(Snapshot& snapshot, const std::string& column);

  std::mutex mutex_;
  Snapshot snapshot_;

  // The fragments made at generation fragments_generation_, by query, the latest first.
  // The kept fragment of `key`, moved to the front, or null; with fragments_mutex_ held.
  Fragment find_kept(std::uint64_t generation, const std::string& key);
  std::mutex fragments_mutex_;
  std::uint64_t fragments_generation_ = 0;
  std::list<std::pair<std::string, Fragment>> fragments_;
  std::size_t fragment_bytes_ = 0;
};

}  // namespace clubweb

#endif  // CLUBWEB_LISTINDEX_H
