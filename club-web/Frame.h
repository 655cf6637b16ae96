#ifndef CLUBWEB_FRAME_H
#define CLUBWEB_FRAME_H

// What every page of the web desk shares: the refusal of a request, the desk that the requests
// share and the two ways to hold it, a request's context as a handler sees it, and the frame of
// a page (its layout, the read-only line and the notice that a change leaves for the next page).

#include <web/Security.h>
#include <web/Server.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "desk/Desk.h"
#include "desk/Outcomes.h"

namespace clubweb {

// A response that stops a handler: a status with a short message.
struct HttpError {
  int status;
  std::string message;
};

// What a route does with the desk.
enum class Access {
  kNone,   // nothing
  kRead,   // looks at the clients, beside other such requests
  kWrite,  // takes the desk alone, up to date with the store: a change, or a look at the store
           // itself (its history, the next undo)
};

// The one club::Desk that the requests share, and the locks that keep them apart.
class SharedDesk {
 public:
  explicit SharedDesk(club::Desk& desk) : desk_(desk) {}

  // Runs body(desk) with the desk to itself, up to date with what other desks committed.
  template <class Body>
  void alone(Body body) {
    std::lock_guard store_lock(store_mutex_);
    std::unique_lock lock(desk_mutex_);
    const std::uint64_t ticket = ++refreshes_begun_;
    desk_.refresh();
    refreshed_from_.store(ticket);
    body(desk_);
  }

  // Runs body(desk), which only looks at the desk's clients (never at its store), beside other
  // such bodies, with the desk up to date with what other desks committed before the call.
  // Requests that come together share one look at the store (one that began after a request
  // came has seen all that was committed before it), and the desk is taken from the readers only
  // when there is something to take in.
  template <class Body>
  void reading(Body body) {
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
    body(std::as_const(desk_));
  }

  // reading() for a request run at once (web::Request::at_once), only when it waits for
  // nothing: a store that answers at once, its connection free, nothing to take in, the desk
  // not held alone. Throws web::NeedsWorker otherwise.
  template <class Body>
  void reading_at_once(Body body) {
    const std::uint64_t came = refreshes_begun_.load();
    if (refreshed_from_.load() <= came) {
      std::unique_lock store_lock(store_mutex_, std::try_to_lock);
      if (!store_lock || !desk_.store().answers_at_once()) {
        throw web::NeedsWorker{};
      }
      if (refreshed_from_.load() <= came) {
        const std::uint64_t ticket = ++refreshes_begun_;
        if (!desk_.holds(desk_.changes())) {
          throw web::NeedsWorker{};  // a reader on a worker takes it in
        }
        refreshed_from_.store(ticket);
      }
    }
    std::shared_lock lock(desk_mutex_, std::try_to_lock);
    if (!lock) {
      throw web::NeedsWorker{};
    }
    body(std::as_const(desk_));
  }

  bool read_only() const { return desk_.read_only(); }
  std::string read_only_refusal() const { return desk_.read_only_refusal(); }

 private:
  club::Desk& desk_;
  // The store's connection is used by one thread at a time, holding store_mutex_ (taken before
  // desk_mutex_). The desk is held shared by requests that only look at the clients, and alone
  // to take in or make changes.
  std::mutex store_mutex_;
  std::shared_mutex desk_mutex_;
  std::atomic<std::uint64_t> refreshes_begun_{0};
  std::atomic<std::uint64_t> refreshed_from_{0};  // the number of the last refresh that ended
};

// A request as its handler sees it: who asks, the form it sent, and the desk as its route may
// hold it.
struct Context {
  const web::Request& req;
  web::Response& res;
  web::SessionTable::Session session;
  bool allowed = false;             // may use the desk: logged in, or no login needed
  bool logged_in = false;           // the session is a login's, not a visitor's
  const web::Form* form = nullptr;  // a POST's fields
  SharedDesk* desk = nullptr;
  Access access = Access::kNone;
  // Who asks, as the store records the changes it makes: the account, or this web desk and the
  // browser's address where there is no login.
  club::Author author;

  // Runs body(const club::Desk&) on the desk, shared with other readers when the route reads and
  // alone when it writes. Throws std::logic_error for a route that uses no desk; for a request
  // run at once, web::NeedsWorker where it would wait.
  template <class Body>
  void read(Body body) {
    if (req.at_once) {
      if (access != Access::kRead) {
        throw web::NeedsWorker{};
      }
      desk->reading_at_once(body);
    } else if (access == Access::kRead) {
      desk->reading(body);
    } else if (access == Access::kWrite) {
      desk->alone([&](club::Desk& d) { body(std::as_const(d)); });
    } else {
      throw std::logic_error("the route " + req.path + " uses no desk");
    }
  }
  // Runs body(club::Desk&) with the desk alone, its changes made by `author`; only for a route
  // that writes.
  template <class Body>
  void write(Body body) {
    if (access != Access::kWrite) {
      throw std::logic_error("the route " + req.path + " does not write");
    }
    desk->alone([&](club::Desk& d) {
      d.set_author(author);
      body(d);
    });
  }

  // The form's field `name`, or "" when it sent none.
  std::string field(const std::string& name) const;
};

// A table cell of `text`, aligned as a number when `number`.
std::string cell(std::string_view text, bool number = false);
// The line that tells what a post did, at the top of the next page: a notice (role="status").
std::string notice_html(std::string_view text);
// The line that tells what was refused or went wrong: a warning (role="alert").
std::string warning_html(std::string_view text);
// The line of `outcome`: a warning when it was refused, else a notice.
std::string outcome_html(const club::Outcome& outcome);
// The client id of the route's first group; throws HttpError 400 when it is none.
int client_id(const Context& c);
// Client `id` of `desk`; throws HttpError 404 when there is none.
const Sportsman& client_of(const club::Desk& desk, int id);
// The outcome of a change's `result`: the desk's words, and the web desk's way past a data file's
// next version that is taken.
club::Outcome outcome(const club::Result& result, const club::Attempt& attempt);

// The frame of every page: its layout with the navigation and the account's logout, the line
// of a desk that can only look, and the notice that a change leaves for the session's next page.
class Frame {
 public:
  // `name`: the registry's name, in every title; `read_only`: why nothing can be changed, or "".
  Frame(std::string name, std::string read_only)
      : name_(std::move(name)), read_only_(std::move(read_only)) {}

  const std::string& name() const { return name_; }
  bool read_only() const { return !read_only_.empty(); }

  // Answers with the page `title`, its navigation marking `current`, and `main`.
  void page(Context& c, const std::string& title, const std::string& current, std::string main,
            int status = 200);
  // Answers an error or a refusal of the request, `status` with `message`, as a page of the
  // frame with a way back; `session` (may be null) names who is logged in; `more` is markup
  // shown below the message.
  void error_page(web::Response& res, const web::SessionTable::Session* session, int status,
                  const std::string& message, const std::string& more = {});
  // Sends the browser to the list, which shows `notice` once (as a warning when refused).
  void redirect_with(Context& c, club::Outcome notice);
  // The notice kept for `session`, taken: none when none.
  std::optional<club::Outcome> take_notice(const std::string& session);

 private:
  std::string name_;
  std::string read_only_;
  std::mutex notices_mutex_;
  std::map<std::string, club::Outcome> notices_;  // by session id: the line the next page shows

  // The page's whole document: its header (nav marking `current`, the account of `session`) and
  // `main`.
  std::string document(const web::SessionTable::Session* session, const std::string& title,
                       const std::string& current, std::string main) const;
};

}  // namespace clubweb

#endif  // CLUBWEB_FRAME_H
