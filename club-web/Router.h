#ifndef CLUBWEB_ROUTER_H
#define CLUBWEB_ROUTER_H

// The web desk's route table: for each route its method, its path pattern, who may ask (a
// login, a form's CSRF token), what it does with the desk, and its handler. The router makes
// each request's visit (its session), checks it, and answers a refusal or a store that cannot be
// used with a short text; it installs its routes on a web::Server, or answers a request itself.

#include <web/Accounts.h>
#include <web/Security.h>
#include <web/Server.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <regex>
#include <string>

#include "club-web/Frame.h"
#include "desk/Changes.h"

namespace clubweb {

enum class Method { kGet, kPost };

// Who may ask. Every POST is a form of this desk's pages, checked by its CSRF token (and its
// Origin) before anything else; a GET never is.
enum class Guard {
  kAnyone,     // GET: the login page
  kCsrf,       // POST: the login form
  kLogin,      // GET: a login, or a desk that needs none; a page sends the browser to log in
  kLoginData,  // GET, like kLogin for what a script fetches or a browser downloads: 401
  kLoginForm,  // POST: a login and the form's token
};

using Handler = std::function<void(Context&)>;

struct Route {
  Method method;
  std::string pattern;  // a regular expression that the whole path matches; its groups in
                        // req.matches
  Guard guard;
  Access access;
  Handler handler;
  // Whether the server first runs it at once, on the thread that read the request (only a GET
  // whose handler throws web::NeedsWorker where it would wait: see web::Server::get).
  bool at_once = false;
};

class Router {
 public:
  // `loopback`: whether the desk listens on the loopback only, where it needs no login while
  // the store has no accounts. `tls`: whether the server speaks TLS itself. `names`: the names
  // the desk is served under, which a form's Origin must be one of.
  Router(SharedDesk& desk, web::Logins& logins, bool loopback, bool tls,
         const web::ServedNames& names, const std::vector<std::string>& trusted_proxies)
      : desk_(desk),
        logins_(logins),
        loopback_(loopback),
        tls_(tls),
        names_(names),
        trusted_proxies_(trusted_proxies),
        not_found_{Method::kGet, ".*", Guard::kAnyone, Access::kNone, not_found} {}

  // Adds `route` to the table; throws std::logic_error when its guard does not fit its method.
  void add(Route route);
  // Adds the routes not yet on `server` to it, in the table's order.
  void install(web::Server& server);
  // Adds the answer to a GET of a path that no route has (404, as a page) to `server`: last,
  // after every route.
  void install_not_found(web::Server& server);

  // Answers `req` as the server would: the first route whose method and pattern fit, its groups
  // set in req.matches; a POST's body parsed as a form. 404 when no route fits. For tests and
  // tools that drive the desk without a socket.
  void serve(web::Request& req, web::Response& res) const;

  // Whether the browser reached the desk over TLS: the desk's own, or that of a trusted reverse
  // proxy that says so (X-Forwarded-Proto: https). Its cookies are then Secure and its pages'
  // origin is https.
  bool secure_request(const web::Request& req) const;
  // The address that a login comes from, for the throttle: the peer's, or behind a trusted
  // reverse proxy the one that the proxy names last in X-Forwarded-For (else every user would
  // share the proxy's address, and one guesser would slow down them all).
  std::string peer_of(const web::Request& req) const;

  const std::deque<Route>& routes() const { return routes_; }

  // Answers the refusals of pages (not of what scripts fetch) as pages of `frame`.
  void show_errors_in(Frame& frame) { frame_ = &frame; }

 private:
  struct Visit {
    web::SessionTable::Session session;
    bool allowed = false;
    bool logged_in = false;
  };

  void answer(const Route& route, const web::Request& req, const web::Form* form,
              web::Response& res) const;
  Visit visit(const web::Request& req, web::Response& res) const;
  bool form_token_ok(const web::Request& req, const web::Form& form, web::Response& res) const;
  // Answers `status` with `message`: text for a route of `guard` kLoginData or without a frame,
  // else a page of the frame, with the markup `more` below the message.
  void refuse(Guard guard, web::Response& res, const web::SessionTable::Session* session,
              int status, const std::string& message, const std::string& more = {}) const;

  SharedDesk& desk_;
  web::Logins& logins_;
  bool loopback_;
  bool tls_;
  const web::ServedNames& names_;
  const std::vector<std::string>& trusted_proxies_;
  // This machine's name, which the changes of a desk without a login name.
  std::string host_ = club::host_name();
  // Whether `req` comes from a trusted reverse proxy.
  bool from_proxy(const web::Request& req) const;
  // The handler of a path that no route has.
  static void not_found(Context& c);

  // A deque: the server's handlers keep pointers to the routes as more are added.
  std::deque<Route> routes_;
  std::deque<std::regex> patterns_;  // of routes_, for serve()
  std::size_t installed_ = 0;        // routes_ already on the server
  Frame* frame_ = nullptr;           // where pages' refusals are shown
  Route not_found_;                  // what a path that no route has gets
};

}  // namespace clubweb

#endif  // CLUBWEB_ROUTER_H
