// Undo: the page that names the change an undo takes back (the latest of this account or desk,
// or another's, saying whose), and the post that takes back that change, refused as a store
// refuses it when another change came first.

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

// The question of undoing the next change, or the line that there is none. Another's change
// says whose it is, and its button says that it takes back another's change.
std::string undo_question(const Context& c, club::Desk& desk) {
  const auto change = desk.read_only() ? std::nullopt : desk.next_undo();
  if (!change) {
    return std::string("<p id=\"undo\">") + club::kNothingToUndo + "</p>\n";
  }
  const std::string number = std::to_string(change->number);
  const bool theirs = change->author != desk.author();
  std::string page;
  if (theirs) {
    page += "<p class=\"warning\" id=\"undo-whose\" role=\"alert\">Change " + number +
            " was made by " + web::html_text(club::author_words(change->author)) +
            ", not by you.</p>\n";
  }
  page += "<p id=\"undo\">Undo change " + number + ": " +
          web::html_text(club::describe_with_fields(*change)) + " (" +
          web::html_text(club::local_time(change->time)) + ")?</p>\n" +
          "<form method=\"post\" action=\"/undo\">" + web::csrf_field(c.session.csrf_token) +
          "<input type=\"hidden\" name=\"change\" value=\"" + number + "\">" + change_token_field();
  if (theirs) {
    page += "<input type=\"hidden\" name=\"theirs\" value=\"" + number +
            "\"><button type=\"submit\">Undo their change</button>";
  } else {
    page += "<button type=\"submit\">Undo</button>";
  }
  return page + " <a href=\"/\">cancel</a></form>\n";
}

// The change that `undo` took back, as far as the undo's records tell it: what the words of its
// outcome name.
club::Change undone_by(const club::Change& undo) {
  club::Change undone;
  undone.number = undo.undoes;
  undone.id = undo.id;
  undone.kind = !undo.before  ? club::ChangeKind::kDelete
                : !undo.after ? club::ChangeKind::kAdd
                              : club::ChangeKind::kReplace;
  undone.before = undo.after;
  undone.after = undo.before;
  return undone;
}

// Undoes change `number` when it is still the next undo, and, when it is another's, only from
// the form that said whose it is (`confirmed`); the notice of what came of it. The form's
// `token` finds the undo that an earlier send of it made.
club::Outcome undo(club::Desk& desk, std::int64_t number, bool confirmed,
                   const std::string& token) {
  const auto change = desk.read_only() ? std::nullopt : desk.next_undo();
  const club::Attempt refused{club::Attempt::Kind::kUndo};
  if (!desk.read_only() && (!change || change->number != number)) {
    if (const auto made = token.empty() ? std::nullopt : desk.change_with_token(token);
        made && made->kind == club::ChangeKind::kUndo && made->undoes == number) {
      const club::Change undone = undone_by(*made);
      return outcome(club::Done{*made, true, true},
                     club::Attempt{club::Attempt::Kind::kUndo, made->id, nullptr, &undone});
    }
    // The change that the page offered is no longer the next undo: said as a store says it.
    club::Change asked;
    asked.number = number;
    const std::vector<club::Change> newest = desk.history(1);
    const std::optional<club::Change> latest =
        newest.empty() ? std::nullopt : std::optional<club::Change>(newest.front());
    return outcome(club::Refused{club::rules::stale_undo_words(asked, latest), false, std::nullopt},
                   refused);
  }
  if (change && change->author != desk.author() && !confirmed) {
    return outcome(club::Refused{"change " + std::to_string(number) + " was made by " +
                                     club::author_words(change->author) +
                                     ", not by you: the undo page asks first",
                                 false, std::nullopt},
                   refused);
  }
  const club::Change taken = change.value_or(club::Change{});
  desk.set_change_token(token);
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
                const bool confirmed = c.field("theirs") == std::to_string(*number);
                const std::string token = change_token(*c.form);
                c.write([&](club::Desk& desk) { notice = undo(desk, *number, confirmed, token); });
                frame.redirect_with(c, notice);
              }});
}

}  // namespace clubweb
