// The client form: a new client's, and a client's edit, each shown again with the messages
// beside the fields to put right, or saved with the desk's outcome as the next page's notice. A
// change that the desk refuses keeps the form with what was typed: an edit refused because
// another desk changed the client shows that desk's values beside the typed ones, and its button
// applies the typed values to the current record.

#include <web/Html.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "club-web/Forms.h"
#include "club-web/Routes.h"
#include "desk/Fields.h"

namespace clubweb {
namespace {

// The most sport codes, and sports, that the form offers; a registry with more offers the lowest.
constexpr std::size_t kOffered = 500;

// What the web form adds to a field's label beyond its unit: the forms of a date it takes.
const char* web_hint(club::Field field) {
  return field == club::Field::kStart ? " (2024-03-12 or 12.03.2024)" : "";
}

// The keyboard that a phone brings up for `field`.
const char* input_mode(club::Field field) {
  switch (field) {
  case club::Field::kSportCode:
  case club::Field::kDuration:
    return " inputmode=\"numeric\"";
  case club::Field::kPrice:
    return " inputmode=\"decimal\"";
  default:
    return "";
  }
}

// What the form offers: the registry's sport codes, each with the sport of its first client (as
// the console offers it), and the registry's sports.
struct Offers {
  std::map<int, std::string> codes;
  std::set<std::string> sports;
};

Offers offers_of(const club::Desk& desk) {
  Offers offers;
  for (const auto& [id, s] : desk.clients()) {
    if (offers.codes.size() < kOffered || s.sport_code < offers.codes.rbegin()->first) {
      if (offers.codes.try_emplace(s.sport_code, s.sport).second &&
          offers.codes.size() > kOffered) {
        offers.codes.erase(std::prev(offers.codes.end()));
      }
    }
    if (offers.sports.size() < kOffered || s.sport < *offers.sports.rbegin()) {
      if (offers.sports.insert(s.sport).second && offers.sports.size() > kOffered) {
        offers.sports.erase(std::prev(offers.sports.end()));
      }
    }
  }
  return offers;
}

// The lists that the sport code and the sport offer.
std::string offer_lists(const Offers& offers) {
  std::string out = "<datalist id=\"sport-codes\">";
  for (const auto& [code, sport] : offers.codes) {
    out += "<option value=\"" + std::to_string(code) + "\" label=\"" + web::html_text(sport) +
           "\"></option>";
  }
  out += "</datalist>\n<datalist id=\"sports\">";
  for (const std::string& sport : offers.sports) {
    out += "<option value=\"" + web::html_text(sport) + "\"></option>";
  }
  return out + "</datalist>\n";
}

// The form as a refusal leaves it: what was typed, and the values of the record now, where they
// differ, beside the fields.
struct Shown {
  const FormState* state;
  const FormState* current = nullptr;  // the record as another desk left it
};

// The form that posts to `action` with `shown`'s values and messages, and `hidden` fields.
std::string client_form(const Context& c, const std::string& action, const Shown& shown,
                        const Offers& offers, const std::string& hidden,
                        const std::string& button) {
  const FormState& state = *shown.state;
  std::string out = "<form method=\"post\" action=\"" + action +
                    "\" class=\"client-form\" autocomplete=\"off\">" +
                    web::csrf_field(c.session.csrf_token) + hidden;
  // The cursor starts in the first field, or in the first one to put right.
  const auto& fields = club::kFieldTable;
  const auto first_wrong = std::find_if(
      fields.begin(), fields.end(), [&](const auto& f) { return state.errors.contains(f.key); });
  const club::FieldInfo* focused = first_wrong != fields.end() ? first_wrong : fields.begin();
  for (const club::FieldInfo& field : fields) {
    const std::string key = field.key;
    const auto value = state.values.find(key);
    const std::string typed = value == state.values.end() ? "" : value->second;
    const auto error = state.errors.find(key);
    std::optional<std::string> now;
    if (shown.current != nullptr) {
      const std::string& current = shown.current->values.at(key);
      if (current != typed) {
        now = current;
      }
    }
    std::string described;
    if (error != state.errors.end()) {
      described += " error-" + key;
    }
    if (now) {
      described += " current-" + key;
    }
    out += std::string("<div class=\"field") + (error != state.errors.end() ? " wrong" : "") +
           (now ? " changed" : "") + "\"><label for=\"field-" + key + "\">" + field.label +
           field.unit + web_hint(field.field) + "</label><input id=\"field-" + key + "\" name=\"" +
           key + "\" value=\"" + web::html_text(typed) + "\"" + input_mode(field.field);
    if (field.field == club::Field::kSportCode) {
      out += " list=\"sport-codes\"";
    } else if (field.field == club::Field::kSport) {
      out += " list=\"sports\"";
    }
    if (&field == focused) {
      out += " autofocus";
    }
    if (error != state.errors.end()) {
      out += " aria-invalid=\"true\"";
    }
    if (!described.empty()) {
      out += " aria-describedby=\"" + described.substr(1) + "\"";
    }
    out += ">";
    if (error != state.errors.end()) {
      out += "<span class=\"error\" id=\"error-" + key + "\">" + web::html_text(error->second) +
             "</span>";
    }
    if (now) {
      out += "<span class=\"current\" id=\"current-" + key + "\">Now: " + web::html_text(*now) +
             "</span>";
    }
    out += "</div>\n";
  }
  out += offer_lists(offers);
  out += "<p class=\"actions\"><button type=\"submit\" class=\"primary\">" + button +
         "</button> <a class=\"button\" href=\"/\">Cancel</a></p></form>\n";
  return out;
}

// The form's fields as they were typed, with no message.
FormState typed_state(const web::Form& form) {
  FormState state;
  for (const club::FieldInfo& field : club::kFieldTable) {
    const auto it = form.find(field.key);
    state.values[field.key] = it == form.end() ? "" : it->second;
  }
  return state;
}

// The form with the sport that a known code offers where the sport was left blank, as the
// console takes a blank answer for the sport it offers.
web::Form with_offered_sport(const web::Form& form, const club::Desk& desk) {
  web::Form out = form;
  const auto sport = out.find("sport");
  const auto code = out.find("sport_code");
  if (sport != out.end() && code != out.end() && club::trimmed(sport->second).empty()) {
    if (const auto number = club::check_sport_code(code->second)) {
      if (auto offered = desk.sport_of_code(*number.value)) {
        sport->second = std::move(*offered);
      }
    }
  }
  return out;
}

// The form of a new client; one shown again keeps the change token of the form sent.
void new_page(Frame& frame, Context& c, const Shown& shown, const Offers& offers,
              const std::string& above, int status) {
  const std::string token = c.form != nullptr ? change_token_field(*c.form) : change_token_field();
  frame.page(c, "Add a client", "/clients/new",
             above + client_form(c, "/clients/new", shown, offers, token, "Add"), status);
}

// The edit form of client `id` with `shown`, carrying `record`, the record it shows as the
// form encodes it, and the desk's `revision` then.
void edit_page(Frame& frame, Context& c, int id, const Shown& shown, const Offers& offers,
               const std::string& record, std::optional<std::int64_t> revision,
               const std::string& above, const std::string& button, int status) {
  frame.page(
      c, "Edit client " + std::to_string(id), "",
      above + client_form(
                  c, "/clients/" + std::to_string(id) + "/edit", shown, offers,
                  "<input type=\"hidden\" name=\"shown\" value=\"" + web::escape_markup(record) +
                      "\">" + (revision ? revision_field(*revision) : "") +
                      (c.form != nullptr ? change_token_field(*c.form) : change_token_field()),
                  button),
      status);
}

// The status of a change that was not made: 503 when the store was busy, 409 when refused.
int refused_status(const club::Result& result) {
  return std::holds_alternative<club::Busy>(result) ? 503 : 409;
}

}  // namespace

void add_client_form_routes(Router& router, Frame& frame) {
  router.add({Method::kGet, "/clients/new", Guard::kLogin, Access::kRead, [&](Context& c) {
                Offers offers;
                c.read([&](const club::Desk& desk) { offers = offers_of(desk); });
                const FormState empty;
                new_page(frame, c, {&empty}, offers, "", 200);
              }});
  router.add(
      {Method::kPost, "/clients/new", Guard::kLoginForm, Access::kWrite, [&](Context& c) {
         const std::string token = change_token(*c.form);
         std::optional<std::variant<Sportsman, FormState>> checked;
         std::optional<club::Result> result;
         std::optional<club::Outcome> told;
         Offers offers;
         c.write([&](club::Desk& desk) {
           checked = check_form(with_offered_sport(*c.form, desk));
           if (const auto* record = std::get_if<Sportsman>(&*checked)) {
             const club::Attempt attempt{club::Attempt::Kind::kAdd, desk.next_id().value_or(0)};
             desk.set_change_token(token);
             result = desk.add(*record);
             told = outcome(*result, attempt);
           }
           offers = offers_of(desk);
         });
         if (const auto* state = std::get_if<FormState>(&*checked)) {
           new_page(frame, c, {state}, offers, "", 422);
         } else if (told->tone == club::Tone::kRefused) {
           // Nothing was added: the form stays with what was typed, to try again.
           const FormState typed = typed_state(*c.form);
           new_page(frame, c, {&typed}, offers, outcome_html(*told), refused_status(*result));
         } else {
           frame.redirect_with(c, *told);
         }
       }});

  router.add(
      {Method::kGet, R"(/clients/([^/]+)/edit)", Guard::kLogin, Access::kRead, [&](Context& c) {
         const int id = client_id(c);
         FormState state;
         std::string shown;
         std::int64_t revision = 0;
         Offers offers;
         c.read([&](const club::Desk& desk) {
           const Sportsman& s = client_of(desk, id);
           state = state_of(s);
           shown = encode_record(s);
           revision = desk.revision();
           offers = offers_of(desk);
         });
         edit_page(frame, c, id, {&state}, offers, shown, revision, "", "Save", 200);
       }});
  router.add(
      {Method::kPost, R"(/clients/([^/]+)/edit)", Guard::kLoginForm, Access::kWrite,
       [&](Context& c) {
         const int id = client_id(c);
         const Sportsman before = shown_record(*c.form);
         const std::optional<std::int64_t> shown_at = shown_revision(*c.form);
         const std::string token = change_token(*c.form);
         std::optional<std::variant<Sportsman, FormState>> checked;
         std::optional<club::Result> result;
         std::optional<club::Outcome> told;
         Offers offers;
         std::int64_t revision = 0;
         c.write([&](club::Desk& desk) {
           checked = check_form(with_offered_sport(*c.form, desk), &before);
           if (const auto* record = std::get_if<Sportsman>(&*checked)) {
             desk.set_change_token(token);
             result = desk.replace(id, before, *record, shown_at);
             told = outcome(*result, club::Attempt{club::Attempt::Kind::kEdit, id, &before});
           }
           offers = offers_of(desk);
           revision = desk.revision();
         });
         if (const auto* state = std::get_if<FormState>(&*checked)) {
           edit_page(frame, c, id, {state}, offers, c.form->at("shown"), shown_at, "", "Save", 422);
           return;
         }
         if (told->tone != club::Tone::kRefused) {
           frame.redirect_with(c, *told);
           return;
         }
         const FormState typed = typed_state(*c.form);
         const auto* refused = std::get_if<club::Refused>(&*result);
         const bool by_another = refused != nullptr && !refused->whole_line;
         if (by_another && refused->current) {
           // Another desk changed the client: its values beside the typed ones, and a form that
           // applies the typed values to the record as it is now.
           const FormState now = state_of(*refused->current);
           edit_page(frame, c, id, {&typed, &now}, offers, encode_record(*refused->current),
                     revision,
                     outcome_html(*told) +
                         "<p class=\"hint\" id=\"conflict\">What you typed is kept below; "
                         "beside it, what the client holds now.</p>\n",
                     "Apply my values to the current record", 409);
         } else if (by_another && !frame.read_only()) {
           // The client is gone: what was typed may still be added as a new client.
           new_page(frame, c, {&typed}, offers,
                    outcome_html(*told) +
                        "<p class=\"hint\" id=\"conflict\">The client is no longer in the "
                        "registry; what you typed is kept below, to add as a new client.</p>\n",
                    409);
         } else {
           edit_page(frame, c, id, {&typed}, offers, c.form->at("shown"), shown_at,
                     outcome_html(*told), "Try again", refused_status(*result));
         }
       }});
}

}  // namespace clubweb
