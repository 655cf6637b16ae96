// Delete: the client's whole card and the question, and the post that deletes the record the
// page showed; refused because another desk changed the client, it asks again with the card as
// it is now.

#include <web/Html.h>

#include <optional>
#include <string>
#include <variant>

#include "club-web/Forms.h"
#include "club-web/Routes.h"
#include "desk/Changes.h"
#include "desk/Fields.h"

namespace clubweb {
namespace {

// The question of deleting client `id`: its card, as the console shows it before it asks, so
// that what goes is plain to see, and the form that carries the record shown.
std::string delete_question(const Context& c, int id, const Sportsman& s, std::int64_t revision) {
  std::string card = "<table class=\"card\" id=\"card\"><tbody>\n";
  for (const auto& [label, value] : club::card_of(s)) {
    card += std::string("<tr><th scope=\"row\">") + label + "</th>" + cell(value) + "</tr>\n";
  }
  card += "</tbody></table>\n";
  return "<p>Delete " + web::html_text(club::named(id, s)) + "?</p>\n" + card +
         "<form method=\"post\" action=\"/clients/" + std::to_string(id) + "/delete\">" +
         web::csrf_field(c.session.csrf_token) + "<input type=\"hidden\" name=\"shown\" value=\"" +
         encode_record(s) + "\">" + revision_field(revision) +
         (c.form != nullptr ? change_token_field(*c.form) : change_token_field()) +
         "<button type=\"submit\">Delete</button> <a href=\"/\">cancel</a></form>\n";
}

}  // namespace

void add_delete_routes(Router& router, Frame& frame) {
  router.add(
      {Method::kGet, R"(/clients/([^/]+)/delete)", Guard::kLogin, Access::kRead, [&](Context& c) {
         const int id = client_id(c);
         std::string main;
         c.read([&](const club::Desk& desk) {
           main = delete_question(c, id, client_of(desk, id), desk.revision());
         });
         frame.page(c, "Delete client " + std::to_string(id), "", main);
       }});
  router.add(
      {Method::kPost, R"(/clients/([^/]+)/delete)", Guard::kLoginForm, Access::kWrite,
       [&](Context& c) {
         const int id = client_id(c);
         const Sportsman before = shown_record(*c.form);
         const std::optional<std::int64_t> shown_at = shown_revision(*c.form);
         const std::string token = change_token(*c.form);
         club::Outcome notice;
         std::optional<Sportsman> now;  // the client as another desk left it
         std::int64_t revision = 0;
         c.write([&](club::Desk& desk) {
           desk.set_change_token(token);
           const club::Result result = desk.remove(id, before, shown_at);
           notice = outcome(result, club::Attempt{club::Attempt::Kind::kDelete, id, &before});
           const auto* refused = std::get_if<club::Refused>(&result);
           if (refused != nullptr && !refused->whole_line) {
             now = refused->current;
           }
           revision = desk.revision();
         });
         if (now) {
           // Another desk changed the client: its card as it is now, and the question
           // again, so that what a delete would take is plain to see.
           frame.page(c, "Delete client " + std::to_string(id), "",
                      outcome_html(notice) + delete_question(c, id, *now, revision), 409);
           return;
         }
         frame.redirect_with(c, notice);
       }});
}

}  // namespace clubweb
