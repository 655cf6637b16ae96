// Undo: the page that names the change an undo takes back, and the post that takes back that
// change, refused as a store refuses it when another change came first.

#include <web/Html.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "club-web/Forms.h"
#include "club-web/Routes.h"
#include "desk/ChangeRules.h"
#include "desk/Changes.h"

namespace clubweb {
namespace {

// The question of undoing the next change, or the line that there is none.
std::string undo_question(const Context& c, club::Desk& desk) {
  const auto change = desk.read_only() ? std::nullopt : desk.next_undo();
  if (!change) {
    return std::string("<p id=\"undo\">") + club::kNothingToUndo + "</p>\n";
  }
  return "<p id=\"undo\">Undo change " + std::to_string(change->number) + ": " +
         web::html_text(club::describe(*change)) + " (" +
         web::html_text(club::local_time(change->time)) + ")?</p>\n" +
         "<form method=\"post\" action=\"/undo\">" + web::csrf_field(c.session.csrf_token) +
         "<input type=\"hidden\" name=\"change\" value=\"" + std::to_string(change->number) +
         "\"><button type=\"submit\">Undo</button> <a href=\"/\">cancel</a></form>\n";
}

// Undoes change `number` when it is still the next undo; the notice of what came of it.
club::Outcome undo(club::Desk& desk, std::int64_t number) {
  const auto change = desk.read_only() ? std::nullopt : desk.next_undo();
  if (!desk.read_only() && (!change || change->number != number)) {
    // The change that the page offered is no longer the next undo: said as a store says it.
    club::Change asked;
    asked.number = number;
    const std::vector<club::Change> newest = desk.history(1);
    const std::optional<club::Change> latest =
        newest.empty() ? std::nullopt : std::optional<club::Change>(newest.front());
    return outcome(club::Refused{club::rules::stale_undo_words(asked, latest), false, std::nullopt},
                   club::Attempt{club::Attempt::Kind::kUndo});
  }
  const club::Change taken = change.value_or(club::Change{});
  return outcome(desk.undo(taken),
                 club::Attempt{club::Attempt::Kind::kUndo, taken.id, nullptr, &taken});
}

}  // namespace

void add_undo_routes(Router& router, Frame& frame) {
  router.add({Method::kGet, "/undo", Guard::kLogin, Access::kWrite, [&](Context& c) {
                std::string main;
                c.write([&](club::Desk& desk) { main = undo_question(c, desk); });
                frame.page(c, "Undo", "/undo", main);
              }});
  router.add({Method::kPost, "/undo", Guard::kLoginForm, Access::kWrite, [&](Context& c) {
                const auto number = number_of<std::int64_t>(c.field("change"));
                if (!number) {
                  throw HttpError{400, "the form does not say which change to undo"};
                }
                club::Outcome notice;
                c.write([&](club::Desk& desk) { notice = undo(desk, *number); });
                frame.redirect_with(c, notice);
              }});
}

}  // namespace clubweb
