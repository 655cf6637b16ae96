// The login page, the login form's post (with its throttle and its busy answer) and the logout.

#include <web/Html.h>

#include <string>

#include "club-web/Routes.h"

namespace clubweb {
namespace {

// Shows the form for a plain visit and for each refused login alike; the caller picks the status,
// and 400 or above turns the message into a warning. A name passed back in is filled in again and
// moves the focus to the password field, which itself starts empty each time.
void login_page(web::Response& res, const Frame& frame, const web::Logins& logins,
                const web::SessionTable::Session& session, const std::string& next,
                const std::string& name, const std::string& message, int status) {
  std::string main;
  if (!message.empty()) {
    // A failed login is a warning; the logout's line a notice.
    main += status >= 400 ? warning_html(message) : notice_html(message);
  }
  if (!logins.have_accounts()) {
    main +=
        "<p id=\"no-accounts\">This desk has no accounts yet. Its administrator makes one with "
        "<code>club-web --add-user NAME " +
        web::html_text(frame.name()) + "</code>.</p>\n";
  }
  // The path to go to after the login travels in a hidden field, so it survives any number of
  // failed attempts: log_in reads it from the form and passes it here again.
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
  p.title = "Log in — " + frame.name();
  p.main_html = main;
  res.status = status;
  res.set_content(web::render_page(p), "text/html; charset=utf-8");
}

void log_in(Context& c, const Router& router, const Frame& frame, web::Logins& logins) {
  // The hidden field comes back from the browser and may hold anything, so it goes through
  // local_path again; with no usable path the login leads to the list at "/".
  const std::string next = web::local_path(c.field("next")).value_or("/");
  const std::string name = c.field("name");
  const web::Logins::Attempt attempt =
      logins.log_in(name, c.field("password"), router.peer_of(c.req), c.session.id);
  switch (attempt.outcome) {
  case web::Logins::Outcome::kLoggedIn:
    // A 303 makes the browser fetch the next page with a GET, so reloading that page does not send
    // the password again.
    c.res.status = 303;
    // Router::visit may have put a visitor's cookie on this same response; it goes first, so that
    // the logged-in session's cookie is the only one sent.
    c.res.headers.erase("Set-Cookie");  // a visitor's id given just now
    c.res.set_header("Set-Cookie",
                     web::session_cookie(attempt.session.id, router.secure_request(c.req)));
    c.res.set_header("Location", next);
    return;
  case web::Logins::Outcome::kThrottled: {
    // Rounds up to whole seconds, so that nobody is told to come back too early: a count of 1
    // gives 1, 1000 gives 1 and 1001 gives 2.
    const auto seconds = (attempt.wait.count() + 999) / 1000;
    c.res.set_header("Retry-After", std::to_string(seconds));
    login_page(c.res, frame, logins, c.session, next, name,
               "Too many failed logins: wait " + std::to_string(seconds) +
                   (seconds == 1 ? " second" : " seconds") + " before you try again.",
               429);
    return;
  }
  case web::Logins::Outcome::kBusy:
    c.res.set_header("Retry-After", "1");
    login_page(c.res, frame, logins, c.session, next, name,
               "The desk is busy checking other logins: try again in a moment.", 503);
    return;
  case web::Logins::Outcome::kWrong:
    // One message covers both cases, so the answer does not tell whether the name exists.
    login_page(c.res, frame, logins, c.session, next, name, "Wrong name or password.", 401);
    return;
  }
}

}  // namespace

// The handlers hold references to all four arguments, which must therefore outlive the routes.
void add_login_routes(Router& router, Frame& frame, Feed& feed, web::Logins& logins) {
  router.add({Method::kGet, "/login", Guard::kAnyone, Access::kNone, [&](Context& c) {
                const std::string next =
                    web::local_path(c.req.get_param_value("next")).value_or("/");
                // Allowed also covers a loopback desk without accounts, which needs no login and
                // so skips the form.
                if (c.allowed) {
                  c.res.status = 303;
                  c.res.set_header("Location", next);
                  return;
                }
                login_page(c.res, frame, logins, c.session, next, "",
                           c.req.has_param("logged-out") ? "You have logged out." : "", 200);
              }});
  router.add({Method::kPost, "/login", Guard::kCsrf, Access::kNone,
              [&](Context& c) { log_in(c, router, frame, logins); }});
  // The guard lets in a logged-in session, or a visitor's where the desk needs no login; others
  // get 401 before the handler runs.
  router.add({Method::kPost, "/logout", Guard::kLoginForm, Access::kNone, [&](Context& c) {
                logins.end(c.session.id);
                feed.end_streams_of(c.session.id);
                c.res.status = 303;
                c.res.set_header("Set-Cookie",
                                 web::expired_session_cookie(router.secure_request(c.req)));
                c.res.set_header("Location", "/login?logged-out");
              }});
}

}  // namespace clubweb
