// History: the latest changes of the store, newest first.

#include <string>

#include "club-web/Routes.h"
#include "desk/Changes.h"

namespace clubweb {
namespace {

constexpr std::size_t kHistoryRows = 50;

}  // namespace

void add_history_routes(Router& router, Frame& frame) {
  router.add({Method::kGet, "/history", Guard::kLogin, Access::kWrite, [&](Context& c) {
                std::string main =
                    "<table id=\"history\"><thead><tr><th>Change</th><th>Time</th><th>What"
                    "</th></tr></thead><tbody>\n";
                bool none = true;
                // The store's history is read on the desk's connection: the desk alone.
                c.write([&](club::Desk& desk) {
                  for (const club::Change& change : desk.history(kHistoryRows)) {
                    main += "<tr>" + cell(std::to_string(change.number), true) +
                            cell(club::local_time(change.time)) +
                            cell(club::describe_in_full(change)) + "</tr>\n";
                    none = false;
                  }
                });
                main += "</tbody></table>\n";
                if (none) {
                  main += "<p id=\"empty\">No changes yet.</p>\n";
                }
                frame.page(c, "History", "/history", main);
              }});
}

}  // namespace clubweb
