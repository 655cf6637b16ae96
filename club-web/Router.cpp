// The route table of the web desk: each request's visit and checks, the answer to a refusal,
// and the routes' installation on the server.

#include "club-web/Router.h"

#include <termtext/Escape.h>
#include <web/Html.h>

#include <optional>
#include <stdexcept>
#include <utility>

#include "club-web/Forms.h"
#include "desk/Store.h"

namespace clubweb {
namespace {

constexpr const char* kLogInFirst = "401 Unauthorized: log in first, at /login\n";
constexpr const char* kTextType = "text/plain; charset=utf-8";

bool needs_login(Guard guard) {
  return guard == Guard::kLogin || guard == Guard::kLoginData || guard == Guard::kLoginForm;
}

bool checks_csrf(Guard guard) { return guard == Guard::kCsrf || guard == Guard::kLoginForm; }

// How often a page that met a store whose server is away asks again by itself.
constexpr const char* kRetrySeconds = "5";

// The fields that a page's form carries hidden: what it showed, and the change token by which a
// second send of the change is known.
bool hidden_field(std::string_view name) {
  return name == "shown" || name == "revision" || name == "change_token" || name == "change" ||
         name == "theirs";
}

// What a form sent when the store's server was away, in a form that sends it again (its
// password, if any, is not kept); its change token goes with it, so that a change whose commit
// was cut off is made once whichever way it ended.
std::string kept_form(const web::Request& req, const web::Form& form) {
  const auto text = [](std::string_view words) {
    return web::escape_markup(termtext::escape(words));
  };
  std::string html =
      "<p>What you entered is kept: send it again once the store is back.</p>\n<form "
      "method=\"post\" action=\"" +
      text(req.path) + "\">\n";
  for (const auto& [name, value] : form) {
    if (name == "csrf") {
      html += web::csrf_field(value);
    } else if (hidden_field(name)) {
      html += "<input type=\"hidden\" name=\"" + text(name) + "\" value=\"" + text(value) + "\">\n";
    } else if (name.find("password") == std::string::npos) {
      html += "<p><label>" + text(name) + " <input name=\"" + text(name) + "\" value=\"" +
              text(value) + "\"></label></p>\n";
    }
  }
  return html + "<button type=\"submit\">Send again</button></form>\n";
}

}  // namespace

bool Router::from_proxy(const web::Request& req) const {
  const std::string& peer = req.remote_addr;
  for (const std::string& proxy : trusted_proxies_) {
    if (peer == proxy || peer == "::ffff:" + proxy) {
      return true;
    }
  }
  return false;
}

std::string Router::peer_of(const web::Request& req) const {
  const std::string& peer = req.remote_addr;
  const std::string forwarded = req.get_header_value("X-Forwarded-For");
  if (!from_proxy(req) || forwarded.empty()) {
    return peer;
  }
  std::string last = forwarded.substr(forwarded.rfind(',') + 1);
  last.erase(0, last.find_first_not_of(' '));
  last.erase(last.find_last_not_of(' ') + 1);
  return "forwarded " + last.substr(0, 64);
}

void Router::add(Route route) {
  if ((route.method == Method::kPost) != checks_csrf(route.guard)) {
    throw std::logic_error("the route " + route.pattern +
                           (route.method == Method::kPost ? " takes a form without its token"
                                                          : " checks a token that a GET has not"));
  }
  patterns_.emplace_back(route.pattern);
  routes_.push_back(std::move(route));
}

void Router::install(web::Server& server) {
  for (; installed_ < routes_.size(); ++installed_) {
    const Route* route = &routes_[installed_];
    if (route->method == Method::kGet) {
      server.get(
          route->pattern,
          [this, route](const web::Request& req, web::Response& res) {
            answer(*route, req, nullptr, res);
          },
          route->at_once);
    } else {
      server.post_form(route->pattern,
                       [this, route](const web::Request& req, const web::Form& form,
                                     web::Response& res) { answer(*route, req, &form, res); });
    }
  }
}

void Router::install_not_found(web::Server& server) {
  server.get(".*", [this](const web::Request& req, web::Response& res) {
    answer(not_found_, req, nullptr, res);
  });
}

void Router::not_found(Context& c) {
  throw HttpError{404, "404 Not Found: there is no page " + termtext::escape(c.req.path)};
}

void Router::serve(web::Request& req, web::Response& res) const {
  const Method method = req.method == "POST" ? Method::kPost : Method::kGet;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (routes_[i].method != method || !std::regex_match(req.path, req.matches, patterns_[i])) {
      continue;
    }
    const std::optional<web::Form> form =
        method == Method::kPost ? web::parse_form(req.body) : std::nullopt;
    if (method == Method::kPost && !form) {
      res.status = 400;
      res.set_content("400 Bad Request: the body is not a form\n", kTextType);
      return;
    }
    answer(routes_[i], req, form ? &*form : nullptr, res);
    if (res.status == -1) {
      res.status = 200;  // as the server answers a handler that set none
    }
    return;
  }
  answer(not_found_, req, nullptr, res);
}

void Router::answer(const Route& route, const web::Request& req, const web::Form* form,
                    web::Response& res) const {
  std::optional<web::SessionTable::Session> session;
  try {
    // The token is checked first; the store that keeps the sessions may be out of reach.
    if (form != nullptr && !form_token_ok(req, *form, res)) {
      return;
    }
    Visit v = visit(req, res);
    session = v.session;
    if (needs_login(route.guard) && !v.allowed) {
      if (route.guard == Guard::kLogin) {
        res.status = 303;
        res.set_header("Location", "/login?next=" + url_encode(req.target));
      } else {
        res.status = 401;
        res.set_content(kLogInFirst, kTextType);
      }
      return;
    }
    club::Author author = v.logged_in && !v.session.account.empty()
                              ? club::Author::account(v.session.account)
                              : club::Author::web(peer_of(req), host_);
    Context c{req,  res,    std::move(v.session), v.allowed,        v.logged_in,
              form, &desk_, route.access,         std::move(author)};
    route.handler(c);
  } catch (const HttpError& error) {
    refuse(route.guard, res, session ? &*session : nullptr, error.status, error.message);
  } catch (const club::StoreAway& away) {
    // A look asks again by itself; a form's answers are kept in a form that sends them again.
    refuse(route.guard, res, session ? &*session : nullptr, 503, termtext::escape(away.what()),
           form != nullptr ? kept_form(req, *form) : std::string());
    if (form == nullptr) {
      res.set_header("Refresh", kRetrySeconds);
    }
  } catch (const club::StoreError& error) {
    refuse(route.guard, res, session ? &*session : nullptr, 503, termtext::escape(error.what()));
  }
}

void Router::refuse(Guard guard, web::Response& res, const web::SessionTable::Session* session,
                    int status, const std::string& message, const std::string& more) const {
  // What a script fetches or a browser downloads stays text; a page is answered as a page.
  if (frame_ == nullptr || guard == Guard::kLoginData) {
    res.status = status;
    res.set_content(message + "\n", kTextType);
  } else {
    frame_->error_page(res, session, status, message, more);
  }
}

bool Router::secure_request(const web::Request& req) const {
  return tls_ || (from_proxy(req) && req.get_header_value("X-Forwarded-Proto") == "https");
}

Router::Visit Router::visit(const web::Request& req, web::Response& res) const {
  const auto id = web::cookie_value(req.get_header_value("Cookie"), web::session_cookie_name);
  if (id) {
    if (auto session = logins_.logged_in(*id, req.at_once)) {
      return {std::move(*session), true, true};
    }
  }
  // Read at every request, so that an account made while the desk runs turns logins on.
  const bool open = loopback_ && !logins_.have_accounts(req.at_once);
  if (id) {
    if (auto session = logins_.visitor(*id)) {
      return {std::move(*session), open};
    }
  }
  web::SessionTable::Session session = logins_.start_visit();
  res.set_header("Set-Cookie", web::session_cookie(session.id, secure_request(req)));
  return {std::move(session), open};
}

// Checks that a form comes from a page of this desk: its CSRF token is its session's, and its
// Origin, when it names one, is the desk's. Answers 403 when not.
bool Router::form_token_ok(const web::Request& req, const web::Form& form,
                           web::Response& res) const {
  const auto id = web::cookie_value(req.get_header_value("Cookie"), web::session_cookie_name);
  const auto token = form.find("csrf");
  if (!id || token == form.end() || !logins_.check_csrf(*id, token->second) ||
      !names_.accepts_origin(req.get_header_value("Origin"), secure_request(req))) {
    refuse(Guard::kCsrf, res, nullptr, 403,
           "403 Forbidden: the form's token is missing or wrong; reload the page");
    return false;
  }
  return true;
}

}  // namespace clubweb
