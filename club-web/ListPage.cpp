// The client list: the page with its search form, and the list alone (its count, its table with
// a link to sort by each column, and its page links) that the page's script fetches again.

#include <web/Html.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "club-web/Routes.h"
#include "desk/Fields.h"

namespace clubweb {
namespace {

constexpr std::size_t kPageRows = 50;

// The head of the list's table: each column a link that sorts by it (the sorted one backwards).
void append_head(std::string& out, const ListQuery& query) {
  out += "<table id=\"clients\"><thead><tr>";
  for (const Column& column : kColumns) {
    const bool sorted = query.sort == column.key;
    const bool next_descending = sorted && !query.descending;
    out += "<th scope=\"col\"";
    if (sorted) {
      out += query.descending ? " aria-sort=\"descending\"" : " aria-sort=\"ascending\"";
    }
    out += "><a href=\"/";
    out += web::escape_markup(query.link(column.key, next_descending, 1));
    out += "\">";
    out += column.label;
    out += sorted ? (query.descending ? " ↓" : " ↑") : "";
    out += "</a></th>";
  }
  out += "<th><span class=\"visually-hidden\">Actions</span></th></tr></thead><tbody>\n";
}

// The row of client `id`, with its links to edit and delete it. Each cell carries its column's
// label, which a narrow window shows beside it when the row becomes a card.
void append_row(std::string& out, int id, const Sportsman& s) {
  std::size_t column = 0;
  auto cell = [&out, &column](std::string_view text, const char* kind = nullptr) {
    out += "<td data-label=\"";
    out += kColumns[column++].label;
    if (kind != nullptr) {
      out += "\" class=\"";
      out += kind;
    }
    out += "\">";
    out += web::html_text(text);
    out += "</td>";
  };
  const std::string ids = std::to_string(id);
  club::FormatBuffer buffer;
  out += "<tr data-id=\"";
  out += ids;
  out += "\">";
  cell(ids, "number");
  cell(s.client, "name");
  cell(std::to_string(s.sport_code), "number");
  cell(s.sport);
  cell(s.coach);
  cell(std::to_string(s.duration), "number");
  cell(club::format_date(buffer, club::date_of(s)), "date");
  cell(club::format_price(buffer, s.price), "number");
  out += "<td class=\"row-actions\"><a class=\"button\" href=\"/clients/";
  out += ids;
  out += "/edit\">Edit<span class=\"visually-hidden\"> client ";
  out += ids;
  out += "</span></a> <a class=\"button danger\" href=\"/clients/";
  out += ids;
  out += "/delete\">Delete<span class=\"visually-hidden\"> client ";
  out += ids;
  out += "</span></a></td></tr>\n";
}

// The list of `query`'s page; throws HttpError 404 past its last page.
std::string list_fragment(ListIndex& index, const club::Desk& desk, const ListQuery& query) {
  const ListIndex::View rows = index.view(desk, query);
  const std::size_t count = rows.size();
  const std::size_t pages = std::max<std::size_t>(1, (count + kPageRows - 1) / kPageRows);
  if (query.page > pages) {
    throw HttpError{404, "there is no page " + std::to_string(query.page) + "; the last is " +
                             std::to_string(pages)};
  }
  std::string out = "<p id=\"count\">" + std::to_string(count) +
                    (count == 1 ? " client" : " clients") + (query.q.empty() ? "" : " found") +
                    ", page " + std::to_string(query.page) + " of " + std::to_string(pages) +
                    "</p>\n";
  if (count == 0) {
    // An empty list says why, and what to do next.
    out += query.q.empty()
               ? "<p id=\"empty\">No clients yet. <a href=\"/clients/new\">Add the first "
                 "one</a>.</p>\n"
               : "<p id=\"empty\">No client's surname, coach or sport holds \u201c" +
                     web::html_text(query.q) + "\u201d.</p>\n";
  }
  out.reserve(kPageRows * 400 + 2048);
  append_head(out, query);
  const std::size_t first = (query.page - 1) * kPageRows;
  for (std::size_t i = first; i < std::min(count, first + kPageRows); ++i) {
    // Descending is the ascending order backwards: every order breaks ties by id.
    const ListIndex::Row row = rows.at(query.descending ? count - 1 - i : i);
    append_row(out, row->first, row->second);
  }
  out += "</tbody></table>\n<p class=\"pages\">";
  if (query.page > 1) {
    out += "<a rel=\"prev\" href=\"/" +
           web::escape_markup(query.link(query.sort, query.descending, query.page - 1)) +
           "\">previous</a> ";
  }
  if (query.page < pages) {
    out += "<a rel=\"next\" href=\"/" +
           web::escape_markup(query.link(query.sort, query.descending, query.page + 1)) +
           "\">next</a>";
  }
  out += "</p>\n";
  return out;
}

// The list of `query`'s page, kept or made; at once only a kept one (making one takes long).
ListIndex::Fragment kept_or_made(const Context& c, ListIndex& index, const club::Desk& desk,
                                 const ListQuery& query) {
  if (c.req.at_once) {
    ListIndex::Fragment kept = index.kept(desk, query);
    if (!kept) {
      throw web::NeedsWorker{};
    }
    return kept;
  }
  return index.fragment(desk, query, [&] { return list_fragment(index, desk, query); });
}

}  // namespace

void add_list_routes(Router& router, Frame& frame, ListIndex& index) {
  router.add({Method::kGet, "/", Guard::kLogin, Access::kRead, [&](Context& c) {
                const ListQuery query = list_query(c.req);
                ListIndex::Fragment list;
                std::int64_t shown = 0;
                c.read([&](const club::Desk& desk) {
                  list = kept_or_made(c, index, desk, query);
                  shown = desk.revision();
                });
                // Appended into one buffer of the page's size: the list is copied once.
                std::string main;
                main.reserve(list->size() + 1024);
                main +=
                    "<form method=\"get\" action=\"/\" role=\"search\"><label "
                    "for=\"search\">Find</label><input type=\"search\" id=\"search\" name=\"q\" "
                    "autocomplete=\"off\" aria-describedby=\"search-hint\" value=\"";
                main += web::html_text(query.q);
                main += "\"><input type=\"hidden\" name=\"sort\" value=\"";
                main += query.sort;
                main += "\"><input type=\"hidden\" name=\"order\" value=\"";
                main += query.descending ? "desc" : "asc";
                main +=
                    "\"><button type=\"submit\">Find</button><span class=\"hint\" "
                    "id=\"search-hint\">part of a surname, coach or sport</span></form>\n<div "
                    "id=\"list\" data-fragment=\"/list\" data-events=\"/events?since=";
                main += std::to_string(shown);
                main += "\">";
                main += *list;
                main +=
                    "</div>\n<p class=\"actions\"><a class=\"button\" "
                    "href=\"/export.csv\">Export CSV</a> <a class=\"button\" "
                    "href=\"/export.json\">Export JSON</a></p>\n";
                frame.page(c, "Clients", "/", std::move(main));
              },
              true});
  router.add({Method::kGet, "/list", Guard::kLoginData, Access::kRead, [&](Context& c) {
                const ListQuery query = list_query(c.req);
                ListIndex::Fragment list;
                c.read([&](const club::Desk& desk) {
                  list = kept_or_made(c, index, desk, query);
                });
                c.res.set_content(*list, "text/html; charset=utf-8");
              },
              true});
}

}  // namespace clubweb
