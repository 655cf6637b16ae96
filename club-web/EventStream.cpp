// The event stream: it tells an open page of each new revision of the store (event "change"),
// pings while nothing happens, and ends with its login's session.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "club-web/Forms.h"
#include "club-web/Routes.h"

namespace clubweb {
namespace {

constexpr auto kPing = std::chrono::seconds(15);

// Answers with the stream: its greeting, then each new revision or a ping, until it is to end.
// Each event carries the revision as its id, which a page that connects again sends back
// (Last-Event-ID): a change that it missed meanwhile is told at once.
void open_stream(Context& c, Feed& feed, web::Logins& logins) {
  auto seen = std::make_shared<std::int64_t>(feed.revision());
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
  const std::uint64_t ticket = feed.open_stream(session);
  c.res.set_chunked_content_provider(
      "text/event-stream",
      [&feed, &logins, seen, greeted, ticket, session](std::size_t, httplib::DataSink& sink) {
        if (!*greeted) {
          *greeted = true;
          const std::string hello = ": open\nretry: 3000\nid: " + std::to_string(*seen) + "\n\n";
          return sink.write(hello.data(), hello.size());
        }
        const auto now = feed.wait_past(*seen, kPing, ticket);
        if (!now || (!session.empty() && !logins.still_logged_in(session))) {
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
      [&feed, ticket](bool) { feed.close_stream(ticket); });
}

}  // namespace

void add_event_routes(Router& router, Feed& feed, web::Logins& logins) {
  router.add({Method::kGet, "/events", Guard::kLoginData, Access::kNone,
              [&](Context& c) { open_stream(c, feed, logins); }});
}

}  // namespace clubweb
