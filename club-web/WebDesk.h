#ifndef CLUBWEB_WEBDESK_H
#define CLUBWEB_WEBDESK_H

// The desk's web side: the routes of the pages, the forms, the login and the event stream, on
// one club::Desk that the requests share, and the pages' markup.

#include <httplib.h>
#include <web/Accounts.h>
#include <web/Html.h>
#include <web/Security.h>
#include <web/Server.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "desk/Desk.h"
#include "desk/Outcomes.h"
#include "club-web/Feed.h"
#include "club-web/Forms.h"
#include "club-web/ListIndex.h"

namespace clubweb {

// The desk in a browser: adds its routes to `server` and answers them from `desk`.
class WebDesk {
 public:
  // `loopback`: whether the desk listens on the loopback only, where it needs no login while
  // the store has no accounts.
  WebDesk(club::Desk& desk, Feed& feed, web::Server& server, std::string name, web::Logins& logins,
          bool loopback)
      : desk_(desk),
        feed_(feed),
        server_(server),
        name_(std::move(name)),
        logins_(logins),
        loopback_(loopback),
        read_only_(desk.read_only() ? desk.read_only_refusal() : std::string()) {}

  void add_routes();
  void add_login_routes();

 private:
  struct Context {
    const httplib::Request& req;
    httplib::Response& res;
    web::SessionTable::Session session;
    bool logged_in = false;
  };
  using Handler = std::function<void(Context&)>;
  using PostHandler = std::function<void(Context&, const web::Form&)>;

  // Who asks: the request's session (a new visitor's one when it has none) and whether it may
  // use the desk (logged in, or no login needed).
  struct Visit {
    web::SessionTable::Session session;
    bool allowed = false;
    bool logged_in = false;  // the session is a login's, not a visitor's
  };

  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, PostHandler handler);
  Visit visit(const httplib::Request& req, httplib::Response& res);
  bool secure_request(const httplib::Request& req) const;
  bool form_token_ok(const httplib::Request& req, const web::Form& form, httplib::Response& res);
  void login_page(httplib::Response& res, const web::SessionTable::Session& session,
                  const std::string& next, const std::string& name, const std::string& message,
                  int status);
  // Runs `body` with the desk to itself, up to date with what other desks committed.
  template <class Body>
  void with_desk(Body body) {
    std::lock_guard store_lock(store_mutex_);
    std::unique_lock lock(desk_mutex_);
    const std::uint64_t ticket = ++refreshes_begun_;
    desk_.refresh();
    refreshed_from_.store(ticket);
    body();
  }
  // Runs `body`, which only looks at the desk's clients (never at its store), beside other such
  // bodies, with the desk up to date with what other desks committed before the call. Requests
  // that come together share one look at the store (one that began after a request came has
  // seen all that was committed before it), and the desk is taken from the readers only when
  // there is something to take in.
  template <class Body>
  void reading_desk(Body body) {
    const std::uint64_t came = refreshes_begun_.load();
    if (refreshed_from_.load() <= came) {
      std::lock_guard store_lock(store_mutex_);
      if (refreshed_from_.load() <= came) {
        const std::uint64_t ticket = ++refreshes_begun_;
        const club::Update update = desk_.changes();
        if (!desk_.holds(update)) {
          std::unique_lock lock(desk_mutex_);
          desk_.take_in(update);
        }
        refreshed_from_.store(ticket);
      }
    }
    std::shared_lock lock(desk_mutex_);
    body();
  }

  void page(Context& c, const std::string& title, const std::string& current,
            const std::string& main, int status = 200);
  void redirect_with(Context& c, const std::string& notice);
  std::string take_notice(const std::string& session);
  std::string list_fragment(const ListQuery& query);
  std::string client_form(const Context& c, const std::string& action, const FormState& state,
                          const std::string& hidden, const std::string& button);
  // The edit form of client `id` with `state`, carrying `shown`, the record it showed as the
  // form encodes it.
  void edit_page(Context& c, int id, const FormState& state, const std::string& shown, int status) {
    page(c, "Edit client " + std::to_string(id), "",
         client_form(
             c, "/clients/" + std::to_string(id) + "/edit", state,
             "<input type=\"hidden\" name=\"shown\" value=\"" + web::escape_markup(shown) + "\">",
             "Save"),
         status);
  }
  std::string outcome(const club::Result& result, const club::Attempt& attempt);
  int id_of(const Context& c);
  const Sportsman& client(int id);

  club::Desk& desk_;
  Feed& feed_;
  web::Server& server_;
  std::string name_;
  // The store's connection is used by one thread at a time, holding store_mutex_ (taken before
  // desk_mutex_). The desk is held shared by requests that only look at the clients, and alone
  // to take in or make changes.
  std::mutex store_mutex_;
  std::shared_mutex desk_mutex_;
  std::atomic<std::uint64_t> refreshes_begun_{0};
  std::atomic<std::uint64_t> refreshed_from_{0};  // the number of the last refresh that ended
  ListIndex list_index_;
  web::Logins& logins_;
  bool loopback_;
  std::string read_only_;  // why nothing can be changed, when the store is open read-only
  std::mutex notices_mutex_;
  std::map<std::string, std::string> notices_;  // by session id: the line the next page shows
};

}  // namespace clubweb

#endif  // CLUBWEB_WEBDESK_H
