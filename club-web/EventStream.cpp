// The event stream: it tells an open page of each new revision of the store (event "change"),
// pings while nothing happens, and ends with its login's session.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "club-web/Forms.h"
#include "club-web/Routes.h"

namespace clubweb {
namespace {

constexpr auto kPing = std::chrono::seconds(15);

// The stream: its greeting, then each new revision or a ping, until it is to end. Each event
// carries the revision as its id, which a page that connects again sends back (Last-Event-ID):
// a change that it missed meanwhile is told at once. While nothing happens it leaves a wake with
// the feed and holds no thread.
class ChangeStream : public web::Stream {
 public:
  ChangeStream(Feed& feed, web::Logins& logins, std::int64_t seen, std::string session)
      : feed_(feed),
        logins_(logins),
        seen_(seen),
        session_(std::move(session)),
        ticket_(feed.open_stream(session_)) {}
  ~ChangeStream() override { close(); }
  ChangeStream(const ChangeStream&) = delete;
  ChangeStream& operator=(const ChangeStream&) = delete;

  Step next(std::function<void()> wake) override {
    using Clock = std::chrono::steady_clock;
    if (!greeted_) {
      greeted_ = true;
      ping_at_ = Clock::now() + kPing;
      return {Step::kPiece, ": open\nretry: 3000\nid: " + std::to_string(seen_) + "\n\n"};
    }
    const Feed::Look look = feed_.look(seen_, ping_at_, ticket_, std::move(wake));
    if (look.kind == Feed::Look::kWaiting) {
      return {Step::kWait, {}};
    }
    // A login's stream ends with its session: at its logout at once, else (a removed account,
    // a new password, the session's expiry) at its next change or ping.
    if (look.kind == Feed::Look::kEnd ||
        (!session_.empty() && !logins_.still_logged_in(session_))) {
      return {Step::kEnd, {}};
    }
    ping_at_ = Clock::now() + kPing;
    if (look.kind == Feed::Look::kPast) {
      seen_ = look.revision;
      return {Step::kPiece, "id: " + std::to_string(seen_) +
                                "\nevent: change\ndata: " + std::to_string(seen_) + "\n\n"};
    }
    return {Step::kPiece, ": ping\n\n"};
  }

  void close() override {
    if (!closed_.exchange(true)) {
      feed_.close_stream(ticket_);
    }
  }

 private:
  Feed& feed_;
  web::Logins& logins_;
  std::int64_t seen_;
  std::string session_;
  std::uint64_t ticket_;
  bool greeted_ = false;
  std::chrono::steady_clock::time_point ping_at_;
  std::atomic<bool> closed_{false};
};

void open_stream(Context& c, Feed& feed, web::Logins& logins) {
  std::int64_t seen = feed.revision();
  // The revision that the stream told last (Last-Event-ID, when it connects again), else the
  // one that the page showed (since=, as the page was built): a change after it is told at once.
  std::string told = c.req.get_header_value("Last-Event-ID");
  if (told.empty()) {
    told = c.req.get_param_value("since");
  }
  if (const auto last = number_of<std::int64_t>(told)) {
    seen = std::min(seen, *last);
  }
  const std::string session = c.logged_in ? c.session.id : std::string();
  c.res.set_stream("text/event-stream",
                   std::make_shared<ChangeStream>(feed, logins, seen, session));
}

}  // namespace

void add_event_routes(Router& router, Feed& feed, web::Logins& logins) {
  router.add({Method::kGet, "/events", Guard::kLoginData, Access::kNone,
              [&](Context& c) { open_stream(c, feed, logins); }});
}

}  // namespace clubweb
