// The desk's web side: the login, the pages and forms of the client list, the history, the totals
// and the exports, and the event stream that tells open pages of other desks' changes.

#include "club-web/WebDesk.h"

#include <web/Charts.h>
#include <web/Html.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <variant>
#include <vector>

#include "desk/ChangeRules.h"
#include "desk/Changes.h"
#include "desk/Export.h"
#include "desk/Fields.h"
#include "desk/Outcomes.h"

namespace clubweb {
namespace {

constexpr std::size_t kPageRows = 50;
constexpr std::size_t kHistoryRows = 50;
// What the web desk adds to a refusal because the data file's next version is taken: the move
// that takes it past is the console desk's.
constexpr const char* kMoveHint =
    ". A console desk moves this registry's data file past it (key m); then try again";
constexpr auto kPing = std::chrono::seconds(15);

// A table cell of `text`, aligned as a number when `number`.
std::string cell(std::string_view text, bool number = false) {
  return std::string(number ? "<td class=\"number\">" : "<td>") + web::html_text(text) + "</td>";
}

// The fields of the client form, in their order: the name, the label and a hint after it.
struct FieldSpec {
  const char* name;
  const char* label;
  const char* hint;
};
constexpr FieldSpec kFields[] = {{"surname", club::kLabelSurname, ""},
                                 {"sport_code", club::kLabelSportCode, ""},
                                 {"sport", club::kLabelSport, ""},
                                 {"coach", club::kLabelCoach, ""},
                                 {"duration", "Duration (minutes)", ""},
                                 {"start", club::kLabelStart, " (2024-03-12 or 12.03.2024)"},
                                 {"price", "Price (per minute)", ""}};

// Runs `handle`, which answers the request in `res`; a refusal of the request or a store that
// cannot be used is answered with its status and message instead.
template <class Handle>
void answer(httplib::Response& res, Handle handle) {
  try {
    handle();
  } catch (const HttpError& error) {
    res.status = error.status;
    res.set_content(error.message + "\n", "text/plain; charset=utf-8");
  } catch (const club::StoreError& error) {
    res.status = 503;
    res.set_content(web::display_text(error.what()) + "\n", "text/plain; charset=utf-8");
  }
}

// Whether `pattern` is fetched by a script or downloaded rather than shown as a page: without a
// login it answers 401, where a page sends the browser to the login page.
bool is_data(const std::string& pattern) {
  return pattern == "/list" || pattern == "/events" || pattern.starts_with("/export.");
}

// Returns the address that a login comes from, for the throttle: the peer's, or behind a
// reverse proxy on the loopback the one that the proxy names last in X-Forwarded-For (else
// every user would share the proxy's address, and one guesser would slow down them all).
bool from_loopback(const httplib::Request& req) {
  const std::string& peer = req.remote_addr;
  return peer.starts_with("127.") || peer == "::1" || peer.starts_with("::ffff:127.");
}

std::string peer_of(const httplib::Request& req) {
  const std::string& peer = req.remote_addr;
  const std::string forwarded = req.get_header_value("X-Forwarded-For");
  if (!from_loopback(req) || forwarded.empty()) {
    return peer;
  }
  std::string last = forwarded.substr(forwarded.rfind(',') + 1);
  last.erase(0, last.find_first_not_of(' '));
  last.erase(last.find_last_not_of(' ') + 1);
  return "forwarded " + last.substr(0, 64);
}

constexpr const char* kLogInFirst = "401 Unauthorized: log in first, at /login\n";

// The line that tells what a post did or why a login failed, at the top of the next page.
std::string notice_html(std::string_view text) {
  return "<p class=\"message\" id=\"notice\" role=\"status\">" + web::html_text(text) + "</p>\n";
}

// The record that a form of the desk says it showed (its field "shown"), which an edit or a
// delete is checked against; a form that says none is refused.
Sportsman shown_record(const web::Form& form) {
  const auto shown = form.find("shown");
  std::optional<Sportsman> record =
      shown == form.end() ? std::nullopt : decode_record(shown->second);
  if (!record) {
    throw HttpError{400, "the form does not say which record it showed"};
  }
  return std::move(*record);
}

}  // namespace

// Returns whether the browser reached the desk over TLS: the desk's own, or that of a reverse
// proxy on the loopback that says so (X-Forwarded-Proto: https). Its cookies are then Secure and
// its pages' origin is https.
bool WebDesk::secure_request(const httplib::Request& req) const {
  return server_.tls() ||
         (from_loopback(req) && req.get_header_value("X-Forwarded-Proto") == "https");
}

WebDesk::Visit WebDesk::visit(const httplib::Request& req, httplib::Response& res) {
  const auto id = web::cookie_value(req.get_header_value("Cookie"), web::session_cookie_name);
  if (id) {
    if (auto session = logins_.logged_in(*id)) {
      return {std::move(*session), true, true};
    }
  }
  // Read at every request, so that an account made while the desk runs turns logins on.
  const bool open = loopback_ && !logins_.have_accounts();
  if (id) {
    if (auto session = logins_.visitor(*id)) {
      return {std::move(*session), open};
    }
  }
  web::SessionTable::Session session = logins_.start_visit();
  res.set_header("Set-Cookie", web::session_cookie(session.id, secure_request(req)));
  return {std::move(session), open};
}

void WebDesk::get(const std::string& pattern, Handler handler) {
  const bool data = is_data(pattern);
  server_.http().Get(pattern,
                     [this, handler, data](const httplib::Request& req, httplib::Response& res) {
                       answer(res, [&] {
                         Visit v = visit(req, res);
                         if (!v.allowed) {
                           if (data) {
                             res.status = 401;
                             res.set_content(kLogInFirst, "text/plain; charset=utf-8");
                           } else {
                             res.status = 303;
                             res.set_header("Location", "/login?next=" + url_encode(req.target));
                           }
                           return;
                         }
                         Context c{req, res, std::move(v.session), v.logged_in};
                         handler(c);
                       });
                     });
}

// Checks that a form comes from a page of this desk: its CSRF token is its session's, and its
// Origin, when it names one, is the desk's. Answers 403 when not.
bool WebDesk::form_token_ok(const httplib::Request& req, const web::Form& form,
                            httplib::Response& res) {
  const auto id = web::cookie_value(req.get_header_value("Cookie"), web::session_cookie_name);
  const auto token = form.find("csrf");
  if (!id || token == form.end() || !logins_.check_csrf(*id, token->second) ||
      !web::same_origin(req.get_header_value("Origin"), req.get_header_value("Host"),
                        secure_request(req))) {
    res.status = 403;
    res.set_content("403 Forbidden: the form's token is missing or wrong; reload the page\n",
                    "text/plain; charset=utf-8");
    return false;
  }
  return true;
}

void WebDesk::post(const std::string& pattern, PostHandler handler) {
  server_.post_form(pattern, [this, handler](const httplib::Request& req, const web::Form& form,
                                             httplib::Response& res) {
    if (!form_token_ok(req, form, res)) {
      return;
    }
    answer(res, [&] {
      Visit v = visit(req, res);
      if (!v.allowed) {
        res.status = 401;
        res.set_content(kLogInFirst, "text/plain; charset=utf-8");
        return;
      }
      Context c{req, res, std::move(v.session), v.logged_in};
      handler(c, form);
    });
  });
}

void WebDesk::login_page(httplib::Response& res, const web::SessionTable::Session& session,
                         const std::string& next, const std::string& name,
                         const std::string& message, int status) {
  std::string main;
  if (!message.empty()) {
    main += notice_html(message);
  }
  if (!logins_.have_accounts()) {
    main +=
        "<p id=\"no-accounts\">This desk has no accounts yet. Its administrator makes one with "
        "<code>club-web --add-user NAME " +
        web::html_text(name_) + "</code>.</p>\n";
  }
  main += "<form method=\"post\" action=\"/login\" id=\"login\">" +
          web::csrf_field(session.csrf_token) + "<input type=\"hidden\" name=\"next\" value=\"" +
          web::escape_markup(next) +
          "\"><label>Name <input name=\"name\" autocomplete=\"username\" required value=\"" +
          web::html_text(name) + "\"" + (name.empty() ? " autofocus" : "") +
          "></label><label>Password <input type=\"password\" name=\"password\" "
          "autocomplete=\"current-password\" required" +
          (name.empty() ? "" : " autofocus") +
          "></label><button type=\"submit\">Log in</button></form>\n";
  web::Page p;
  p.title = "Log in — " + name_;
  p.main_html = main;
  res.status = status;
  res.set_content(web::render_page(p), "text/html; charset=utf-8");
}

void WebDesk::add_login_routes() {
  server_.http().Get("/login", [this](const httplib::Request& req, httplib::Response& res) {
    answer(res, [&] {
      const std::string next = web::local_path(req.get_param_value("next")).value_or("/");
      Visit v = visit(req, res);
      if (v.allowed) {
        res.status = 303;
        res.set_header("Location", next);
        return;
      }
      login_page(res, v.session, next, "",
                 req.has_param("logged-out") ? "You have logged out." : "", 200);
    });
  });
  server_.post_form("/login", [this](const httplib::Request& req, const web::Form& form,
                                     httplib::Response& res) {
    if (!form_token_ok(req, form, res)) {
      return;
    }
    answer(res, [&] {
      const auto field = [&](const char* key) {
        const auto it = form.find(key);
        return it == form.end() ? std::string() : it->second;
      };
      const std::string next = web::local_path(field("next")).value_or("/");
      const std::string name = field("name");
      Visit v = visit(req, res);
      const web::Logins::Attempt attempt =
          logins_.log_in(name, field("password"), peer_of(req), v.session.id);
      switch (attempt.outcome) {
      case web::Logins::Outcome::logged_in:
        res.status = 303;
        res.headers.erase("Set-Cookie");  // a visitor's id given just now
        res.set_header("Set-Cookie", web::session_cookie(attempt.session.id, secure_request(req)));
        res.set_header("Location", next);
        return;
      case web::Logins::Outcome::throttled: {
        const auto seconds = (attempt.wait.count() + 999) / 1000;
        res.set_header("Retry-After", std::to_string(seconds));
        login_page(res, v.session, next, name,
                   "Too many failed logins: wait " + std::to_string(seconds) +
                       (seconds == 1 ? " second" : " seconds") + " before you try again.",
                   429);
        return;
      }
      case web::Logins::Outcome::busy:
        res.set_header("Retry-After", "1");
        login_page(res, v.session, next, name,
                   "The desk is busy checking other logins: try again in a moment.", 503);
        return;
      case web::Logins::Outcome::wrong:
        login_page(res, v.session, next, name, "Wrong name or password.", 401);
        return;
      }
    });
  });
  post("/logout", [this](Context& c, const web::Form&) {
    logins_.end(c.session.id);
    feed_.end_streams_of(c.session.id);
    c.res.status = 303;
    c.res.set_header("Set-Cookie", web::expired_session_cookie(secure_request(c.req)));
    c.res.set_header("Location", "/login?logged-out");
  });
}

void WebDesk::page(Context& c, const std::string& title, const std::string& current,
                   const std::string& main, int status) {
  static const std::pair<const char*, const char*> links[] = {{"/", "Clients"},
                                                              {"/clients/new", "Add"},
                                                              {"/undo", "Undo"},
                                                              {"/history", "History"},
                                                              {"/totals", "Totals"}};
  std::vector<web::NavLink> nav;
  for (const auto& [href, label] : links) {
    nav.push_back({href, label, current == href});
  }
  std::string notice = take_notice(c.session.id);
  std::string body;
  if (!read_only_.empty()) {
    // Said on every page, so that no one fills in a form that cannot be saved.
    body = "<p class=\"read-only\" id=\"read-only\" role=\"note\">Looking only: " +
           web::html_text(read_only_) + ".</p>\n";
  }
  if (!notice.empty()) {
    body += notice_html(notice);
  }
  body += main;
  web::Page p;
  p.title = title + " — " + name_;
  p.nav = nav;
  p.main_html = body;
  if (!c.session.account.empty()) {
    p.header_html = "<form method=\"post\" action=\"/logout\" id=\"account\">Logged in as <b>" +
                    web::html_text(c.session.account) + "</b> " +
                    web::csrf_field(c.session.csrf_token) +
                    "<button type=\"submit\">Log out</button></form>\n";
  }
  p.scripts = {"/static/club.js"};
  c.res.status = status;
  c.res.set_content(web::render_page(p), "text/html; charset=utf-8");
}

void WebDesk::redirect_with(Context& c, const std::string& notice) {
  {
    std::lock_guard lock(notices_mutex_);
    if (notices_.size() > 10000) {
      notices_.clear();  // a bound on what sessions that never come back leave
    }
    notices_[c.session.id] = notice;
  }
  c.res.status = 303;
  c.res.set_header("Location", "/");
}

std::string WebDesk::take_notice(const std::string& session) {
  std::lock_guard lock(notices_mutex_);
  const auto it = notices_.find(session);
  if (it == notices_.end()) {
    return {};
  }
  std::string notice = std::move(it->second);
  notices_.erase(it);
  return notice;
}

std::string WebDesk::list_fragment(const ListQuery& query) {
  const ListIndex::View rows = list_index_.view(desk_, query);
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
  out += "<table id=\"clients\"><thead><tr>";
  out.reserve(kPageRows * 400 + 2048);
  for (const Column& column : kColumns) {
    const bool sorted = query.sort == column.key;
    const bool next_descending = sorted && !query.descending;
    out += "<th";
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
  out += "<th></th></tr></thead><tbody>\n";
  auto cell = [&out](std::string_view text, bool number = false) {
    out += number ? "<td class=\"number\">" : "<td>";
    out += web::html_text(text);
    out += "</td>";
  };
  const std::size_t first = (query.page - 1) * kPageRows;
  for (std::size_t i = first; i < std::min(count, first + kPageRows); ++i) {
    // Descending is the ascending order backwards: every order breaks ties by id.
    const ListIndex::Row row = rows.at(query.descending ? count - 1 - i : i);
    const int id = row->first;
    const Sportsman& s = row->second;
    const std::string ids = std::to_string(id);
    out += "<tr data-id=\"";
    out += ids;
    out += "\">";
    cell(ids, true);
    cell(s.client);
    cell(std::to_string(s.sport_code), true);
    cell(s.sport);
    cell(s.coach);
    cell(std::to_string(s.duration), true);
    cell(club::format_date(club::date_of(s)));
    cell(club::format_price(s.price), true);
    out += "<td><a href=\"/clients/";
    out += ids;
    out += "/edit\">edit</a> <a href=\"/clients/";
    out += ids;
    out += "/delete\">delete</a></td></tr>\n";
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

std::string WebDesk::client_form(const Context& c, const std::string& action,
                                 const FormState& state, const std::string& hidden,
                                 const std::string& button) {
  std::string out = "<form method=\"post\" action=\"" + action + "\">" +
                    web::csrf_field(c.session.csrf_token) + hidden;
  // The cursor starts in the first field, or in the first one to put right.
  const auto first_wrong = std::find_if(std::begin(kFields), std::end(kFields), [&](const auto& f) {
    return state.errors.contains(f.name);
  });
  const FieldSpec* focused = first_wrong != std::end(kFields) ? first_wrong : std::begin(kFields);
  for (const FieldSpec& field : kFields) {
    const auto value = state.values.find(field.name);
    const auto error = state.errors.find(field.name);
    out += std::string("<label>") + field.label + field.hint + " <input name=\"" + field.name +
           "\" value=\"" + (value == state.values.end() ? "" : web::html_text(value->second)) +
           "\"" + (&field == focused ? " autofocus" : "");
    if (error != state.errors.end()) {
      out += " aria-invalid=\"true\"> <span class=\"error\" id=\"error-" + std::string(field.name) +
             "\">" + web::html_text(error->second) + "</span>";
    } else {
      out += ">";
    }
    out += "</label>\n";
  }
  out += "<button type=\"submit\">" + button + "</button> <a href=\"/\">cancel</a></form>\n";
  return out;
}

std::string WebDesk::outcome(const club::Result& result, const club::Attempt& attempt) {
  const auto* refused = std::get_if<club::Refused>(&result);
  return club::outcome_of(result, attempt).line +
         (refused != nullptr && refused->whole_line ? kMoveHint : "");
}

int WebDesk::id_of(const Context& c) {
  const auto id = club::check_id(c.req.matches[1].str());
  if (!id) {
    throw HttpError{400, "not a client id: " + id.error};
  }
  return *id.value;
}

const Sportsman& WebDesk::client(int id) {
  const auto it = desk_.clients().find(id);
  if (it == desk_.clients().end()) {
    throw HttpError{404, "there is no client " + std::to_string(id)};
  }
  return it->second;
}

void WebDesk::add_routes() {
  get("/", [this](Context& c) {
    const ListQuery query = list_query(c.req);
    std::string main;
    std::int64_t shown = 0;
    reading_desk([&] {
      main = list_fragment(query);
      shown = desk_.revision();
    });
    main =
        "<form method=\"get\" action=\"/\" role=\"search\"><label>Find (part of a surname, "
        "coach or sport) <input type=\"search\" id=\"search\" name=\"q\" value=\"" +
        web::html_text(query.q) + "\"></label><input type=\"hidden\" name=\"sort\" value=\"" +
        query.sort + "\"><input type=\"hidden\" name=\"order\" value=\"" +
        (query.descending ? "desc" : "asc") +
        "\"> <button type=\"submit\">Find</button></form>\n<div id=\"list\" "
        "data-fragment=\"/list\" data-events=\"/events?since=" +
        std::to_string(shown) + "\">" + main +
        "</div>\n<p><a href=\"/export.csv\">Export csv</a> <a "
        "href=\"/export.json\">Export json</a></p>\n";
    page(c, "Clients", "/", main);
  });
  get("/list", [this](Context& c) {
    const ListQuery query = list_query(c.req);
    std::string fragment;
    reading_desk([&] { fragment = list_fragment(query); });
    c.res.set_content(fragment, "text/html; charset=utf-8");
  });

  get("/clients/new", [this](Context& c) {
    page(c, "Add a client", "/clients/new", client_form(c, "/clients/new", {}, "", "Add"));
  });
  post("/clients/new", [this](Context& c, const web::Form& form) {
    auto checked = check_form(form);
    if (auto* state = std::get_if<FormState>(&checked)) {
      page(c, "Add a client", "/clients/new", client_form(c, "/clients/new", *state, "", "Add"),
           422);
      return;
    }
    std::string notice;
    with_desk([&] {
      const club::Attempt attempt{club::Attempt::Kind::kAdd, desk_.next_id().value_or(0)};
      notice = outcome(desk_.add(std::get<Sportsman>(checked)), attempt);
    });
    redirect_with(c, notice);
  });

  get(R"(/clients/([^/]+)/edit)", [this](Context& c) {
    const int id = id_of(c);
    FormState state;
    std::string shown;
    reading_desk([&] {
      const Sportsman& s = client(id);
      state = state_of(s);
      shown = encode_record(s);
    });
    edit_page(c, id, state, shown, 200);
  });
  post(R"(/clients/([^/]+)/edit)", [this](Context& c, const web::Form& form) {
    const int id = id_of(c);
    const Sportsman before = shown_record(form);
    auto checked = check_form(form, &before);
    if (auto* state = std::get_if<FormState>(&checked)) {
      edit_page(c, id, *state, form.at("shown"), 422);
      return;
    }
    std::string notice;
    with_desk([&] {
      notice = outcome(desk_.replace(id, before, std::get<Sportsman>(checked)),
                       club::Attempt{club::Attempt::Kind::kEdit, id, &before});
    });
    redirect_with(c, notice);
  });

  get(R"(/clients/([^/]+)/delete)", [this](Context& c) {
    const int id = id_of(c);
    std::string main;
    reading_desk([&] {
      const Sportsman& s = client(id);
      // The whole card, as the console shows it before it asks: what goes is plain to see.
      std::string card = "<table class=\"card\" id=\"card\"><tbody>\n";
      for (const auto& [label, value] : club::card_of(s)) {
        card += std::string("<tr><th scope=\"row\">") + label + "</th>" + cell(value) + "</tr>\n";
      }
      card += "</tbody></table>\n";
      main = "<p>Delete " + web::html_text(club::named(id, s)) + "?</p>\n" + card +
             "<form method=\"post\" action=\"/clients/" + std::to_string(id) + "/delete\">" +
             web::csrf_field(c.session.csrf_token) +
             "<input type=\"hidden\" name=\"shown\" value=\"" + encode_record(s) +
             "\"><button type=\"submit\">Delete</button> <a href=\"/\">cancel</a></form>\n";
    });
    page(c, "Delete client " + std::to_string(id), "", main);
  });
  post(R"(/clients/([^/]+)/delete)", [this](Context& c, const web::Form& form) {
    const int id = id_of(c);
    const Sportsman before = shown_record(form);
    std::string notice;
    with_desk([&] {
      notice = outcome(desk_.remove(id, before),
                       club::Attempt{club::Attempt::Kind::kDelete, id, &before});
    });
    redirect_with(c, notice);
  });

  get("/undo", [this](Context& c) {
    std::string main;
    with_desk([&] {
      const auto change = desk_.read_only() ? std::nullopt : desk_.next_undo();
      if (!change) {
        main = std::string("<p id=\"undo\">") + club::kNothingToUndo + "</p>\n";
        return;
      }
      main = "<p id=\"undo\">Undo change " + std::to_string(change->number) + ": " +
             web::html_text(club::describe(*change)) + " (" +
             web::html_text(club::local_time(change->time)) + ")?</p>\n" +
             "<form method=\"post\" action=\"/undo\">" + web::csrf_field(c.session.csrf_token) +
             "<input type=\"hidden\" name=\"change\" value=\"" + std::to_string(change->number) +
             "\"><button type=\"submit\">Undo</button> <a href=\"/\">cancel</a></form>\n";
    });
    page(c, "Undo", "/undo", main);
  });
  post("/undo", [this](Context& c, const web::Form& form) {
    const auto field = form.find("change");
    const auto number = field == form.end() ? std::nullopt : number_of<std::int64_t>(field->second);
    if (!number) {
      throw HttpError{400, "the form does not say which change to undo"};
    }
    std::string notice;
    with_desk([&] {
      const auto change = desk_.read_only() ? std::nullopt : desk_.next_undo();
      if (!desk_.read_only() && (!change || change->number != *number)) {
        // The change that the page offered is no longer the next undo: said as a store says it.
        club::Change asked;
        asked.number = *number;
        const std::vector<club::Change> newest = desk_.history(1);
        const std::optional<club::Change> latest =
            newest.empty() ? std::nullopt : std::optional<club::Change>(newest.front());
        notice = outcome(club::Refused{club::rules::stale_undo_words(asked, latest), false, std::nullopt},
                         club::Attempt{club::Attempt::Kind::kUndo});
        return;
      }
      const club::Change taken = change.value_or(club::Change{});
      notice = outcome(desk_.undo(taken),
                       club::Attempt{club::Attempt::Kind::kUndo, taken.id, nullptr, &taken});
    });
    redirect_with(c, notice);
  });

  get("/history", [this](Context& c) {
    std::string main =
        "<table id=\"history\"><thead><tr><th>Change</th><th>Time</th><th>What"
        "</th></tr></thead><tbody>\n";
    bool none = true;
    with_desk([&] {
      for (const club::Change& change : desk_.history(kHistoryRows)) {
        main += "<tr>" + cell(std::to_string(change.number), true) +
                cell(club::local_time(change.time)) + cell(club::describe(change)) + "</tr>\n";
        none = false;
      }
    });
    main += "</tbody></table>\n";
    if (none) {
      main += "<p id=\"empty\">No changes yet.</p>\n";
    }
    page(c, "History", "/history", main);
  });

  get("/totals", [this](Context& c) {
    club::Totals totals;
    reading_desk([&] { totals = desk_.totals(); });
    std::vector<web::Bar> sports(totals.sports.begin(), totals.sports.end());
    std::vector<web::Bar> coaches(totals.coaches.begin(), totals.coaches.end());
    std::vector<web::Bar> years;
    for (const auto& [year, count] : totals.years) {
      years.emplace_back(std::to_string(year), count);
    }
    page(c, "Totals", "/totals",
         "<figure class=\"chart\" id=\"sports\">" +
             web::bar_chart_svg("Clients per sport", sports) +
             "</figure>\n<figure class=\"chart\" id=\"coaches\">" +
             web::bar_chart_svg("Clients per coach", coaches) +
             "</figure>\n<figure class=\"chart\" id=\"years\">" +
             web::bar_chart_svg("Clients per start year", years) + "</figure>\n");
  });

  struct Export {
    const char* path;
    club::ExportFormat format;
    const char* type;
  };
  for (const Export& e :
       {Export{"/export.csv", club::ExportFormat::kCsv, "text/csv; charset=utf-8"},
        Export{"/export.json", club::ExportFormat::kJson, "application/json"}}) {
    const std::string filename = std::string("clients") + (e.path + 7);
    const club::ExportFormat format = e.format;
    const char* type = e.type;
    get(e.path, [this, format, type, filename](Context& c) {
      std::ostringstream out;
      reading_desk([&] { club::write_export(desk_.clients(), format, out); });
      c.res.set_header("Content-Disposition", "attachment; filename=\"" + filename + "\"");
      c.res.set_content(out.str(), type);
    });
  }

  // A body of N bytes that no desk work makes, for measuring the pages against the same server,
  // threads, session lookup and headers; only when CLUB_WEB_BENCH_FLOOR is set.
  if (std::getenv("CLUB_WEB_BENCH_FLOOR") != nullptr) {
    get(R"(/bench-floor/([0-9]{1,7}))", [](Context& c) {
      const auto size = number_of<std::size_t>(c.req.matches[1].str());
      c.res.set_content(std::string(std::min<std::size_t>(*size, 1 << 20), 'x'),
                        "text/html; charset=utf-8");
    });
  }

  // Each event carries the revision as its id, which a page that connects again sends back
  // (Last-Event-ID): a change that it missed meanwhile is told at once.
  get("/events", [this](Context& c) {
    auto seen = std::make_shared<std::int64_t>(feed_.revision());
    // The revision that the stream told last (Last-Event-ID, when it connects again), else the
    // one that the page showed (since=, as the page was built): a change after it is told at once.
    std::string told = c.req.get_header_value("Last-Event-ID");
    if (told.empty()) {
      told = c.req.get_param_value("since");
    }
    if (const auto last = number_of<std::int64_t>(told)) {
      *seen = std::min(*seen, *last);
    }
    auto greeted = std::make_shared<bool>(false);
    // A login's stream ends with its session: at its logout at once, else (a removed account,
    // a new password, the session's expiry) at its next change or ping.
    const std::string session = c.logged_in ? c.session.id : std::string();
    const std::uint64_t ticket = feed_.open_stream(session);
    c.res.set_chunked_content_provider(
        "text/event-stream",
        [this, seen, greeted, ticket, session](std::size_t, httplib::DataSink& sink) {
          if (!*greeted) {
            *greeted = true;
            const std::string hello = ": open\nretry: 3000\nid: " + std::to_string(*seen) + "\n\n";
            return sink.write(hello.data(), hello.size());
          }
          const auto now = feed_.wait_past(*seen, kPing, ticket);
          if (!now || (!session.empty() && !logins_.still_logged_in(session))) {
            sink.done();
            return true;
          }
          std::string message;
          if (*now > *seen) {
            *seen = *now;
            message = "id: " + std::to_string(*now) +
                      "\nevent: change\ndata: " + std::to_string(*now) + "\n\n";
          } else {
            message = ": ping\n\n";
          }
          return sink.write(message.data(), message.size());
        },
        [this, ticket](bool) { feed_.close_stream(ticket); });
  });
}

}  // namespace clubweb
