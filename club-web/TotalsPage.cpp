// Totals: bar charts of the clients per sport, per coach and per start year.

#include <web/Charts.h>

#include <string>
#include <vector>

#include "club-web/Routes.h"

namespace clubweb {

// Answers GET /totals by copying the totals out of a read of the desk, turning them into bars and
// giving the frame three SVG figures as one page. The handler holds `frame` by reference after
// this call returns, so `frame` must outlive the routes.
void add_totals_routes(Router& router, Frame& frame) {
  router.add({Method::kGet, "/totals", Guard::kLogin, Access::kRead, [&](Context& c) {
                club::Totals totals;
                // Only the copy is made inside the read; bars and SVG are built afterwards from
                // `totals` alone.
                c.read([&](const club::Desk& desk) { totals = desk.totals(); });
                std::vector<web::Bar> sports(totals.sports.begin(), totals.sports.end());
                std::vector<web::Bar> coaches(totals.coaches.begin(), totals.coaches.end());
                std::vector<web::Bar> years;
                // A year is a number but a bar's label is text, so the pairs are converted singly:
                // 2019 with 3 clients becomes "2019", 3.
                for (const auto& [year, count] : totals.years) {
                  years.emplace_back(std::to_string(year), count);
                }
                frame.page(c, "Totals", "/totals",
                           "<figure class=\"chart\" id=\"sports\">" +
                               web::bar_chart_svg("Clients per sport", sports) +
                               "</figure>\n<figure class=\"chart\" id=\"coaches\">" +
                               web::bar_chart_svg("Clients per coach", coaches) +
                               "</figure>\n<figure class=\"chart\" id=\"years\">" +
                               web::bar_chart_svg("Clients per start year", years) + "</figure>\n");
              }});
}

}  // namespace clubweb
