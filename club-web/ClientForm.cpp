// The client form: a new client's, and a client's edit, each shown again with the messages
// beside the fields to put right, or saved with the desk's outcome as the next page's notice.

#include <web/Html.h>

#include <algorithm>
#include <string>
#include <variant>

#include "club-web/Forms.h"
#include "club-web/Routes.h"
#include "desk/Fields.h"

namespace clubweb {
namespace {

// What the web form adds to a field's label beyond its unit: the forms of a date it takes.
const char* web_hint(club::Field field) {
  return field == club::Field::kStart ? " (2024-03-12 or 12.03.2024)" : "";
}

// The form that posts to `action` with `state`'s values and messages, and `hidden` fields.
std::string client_form(const Context& c, const std::string& action, const FormState& state,
                        const std::string& hidden, const std::string& button) {
  std::string out = "<form method=\"post\" action=\"" + action + "\">" +
                    web::csrf_field(c.session.csrf_token) + hidden;
  // The cursor starts in the first field, or in the first one to put right.
  const auto& fields = club::kFieldTable;
  const auto first_wrong = std::find_if(
      fields.begin(), fields.end(), [&](const auto& f) { return state.errors.contains(f.key); });
  const club::FieldInfo* focused = first_wrong != fields.end() ? first_wrong : fields.begin();
  for (const club::FieldInfo& field : fields) {
    const auto value = state.values.find(field.key);
    const auto error = state.errors.find(field.key);
    out += std::string("<label>") + field.label + field.unit + web_hint(field.field) +
           " <input name=\"" + field.key + "\" value=\"" +
           (value == state.values.end() ? "" : web::html_text(value->second)) + "\"" +
           (&field == focused ? " autofocus" : "");
    if (error != state.errors.end()) {
      out += " aria-invalid=\"true\"> <span class=\"error\" id=\"error-" + std::string(field.key) +
             "\">" + web::html_text(error->second) + "</span>";
    } else {
      out += ">";
    }
    out += "</label>\n";
  }
  out += "<button type=\"submit\">" + button + "</button> <a href=\"/\">cancel</a></form>\n";
  return out;
}

void new_page(Frame& frame, Context& c, const FormState& state, int status) {
  frame.page(c, "Add a client", "/clients/new", client_form(c, "/clients/new", state, "", "Add"),
             status);
}

// The edit form of client `id` with `state`, carrying `shown`, the record it showed as the form
// encodes it.
void edit_page(Frame& frame, Context& c, int id, const FormState& state, const std::string& shown,
               std::optional<std::int64_t> revision, int status) {
  frame.page(
      c, "Edit client " + std::to_string(id), "",
      client_form(c, "/clients/" + std::to_string(id) + "/edit", state,
                  "<input type=\"hidden\" name=\"shown\" value=\"" + web::escape_markup(shown) +
                      "\">" + (revision ? revision_field(*revision) : ""),
                  "Save"),
      status);
}

}  // namespace

void add_client_form_routes(Router& router, Frame& frame) {
  router.add({Method::kGet, "/clients/new", Guard::kLogin, Access::kNone,
              [&](Context& c) { new_page(frame, c, {}, 200); }});
  router.add(
      {Method::kPost, "/clients/new", Guard::kLoginForm, Access::kWrite, [&](Context& c) {
         auto checked = check_form(*c.form);
         if (auto* state = std::get_if<FormState>(&checked)) {
           new_page(frame, c, *state, 422);
           return;
         }
         std::string notice;
         c.write([&](club::Desk& desk) {
           const club::Attempt attempt{club::Attempt::Kind::kAdd, desk.next_id().value_or(0)};
           notice = outcome(desk.add(std::get<Sportsman>(checked)), attempt);
         });
         frame.redirect_with(c, notice);
       }});

  router.add(
      {Method::kGet, R"(/clients/([^/]+)/edit)", Guard::kLogin, Access::kRead, [&](Context& c) {
         const int id = client_id(c);
         FormState state;
         std::string shown;
         std::int64_t revision = 0;
         c.read([&](const club::Desk& desk) {
           const Sportsman& s = client_of(desk, id);
           state = state_of(s);
           shown = encode_record(s);
           revision = desk.revision();
         });
         edit_page(frame, c, id, state, shown, revision, 200);
       }});
  router.add({Method::kPost, R"(/clients/([^/]+)/edit)", Guard::kLoginForm, Access::kWrite,
              [&](Context& c) {
                const int id = client_id(c);
                const Sportsman before = shown_record(*c.form);
                const std::optional<std::int64_t> shown_at = shown_revision(*c.form);
                auto checked = check_form(*c.form, &before);
                if (auto* state = std::get_if<FormState>(&checked)) {
                  edit_page(frame, c, id, *state, c.form->at("shown"), shown_at, 422);
                  return;
                }
                std::string notice;
                c.write([&](club::Desk& desk) {
                  notice = outcome(desk.replace(id, before, std::get<Sportsman>(checked), shown_at),
                                   club::Attempt{club::Attempt::Kind::kEdit, id, &before});
                });
                frame.redirect_with(c, notice);
              }});
}

}  // namespace clubweb
