// The desk's web side: every page's unit adds its routes to the one router, which the server
// then answers from.

#include "club-web/WebDesk.h"

#include <algorithm>
#include <cstdlib>

#include "club-web/Forms.h"
#include "club-web/Routes.h"

namespace clubweb {

WebDesk::WebDesk(club::Desk& desk, Feed& feed, web::Server& server, std::string name,
                 web::Logins& logins, bool loopback)
    : feed_(feed),
      server_(server),
      logins_(logins),
      desk_(desk),
      frame_(std::move(name), desk.read_only() ? desk.read_only_refusal() : std::string()),
      router_(desk_, logins, loopback, server.tls(), server.names(), server.trusted_proxies()) {
  router_.show_errors_in(frame_);
}

void WebDesk::add_routes() {
  add_list_routes(router_, frame_, list_index_);
  add_client_form_routes(router_, frame_);
  add_delete_routes(router_, frame_);
  add_undo_routes(router_, frame_);
  add_history_routes(router_, frame_);
  add_totals_routes(router_, frame_);
  add_export_routes(router_);
  // A body of N bytes that no desk work makes, for measuring the pages against the same server,
  // threads, session lookup and headers; only when CLUB_WEB_BENCH_FLOOR is set.
  if (std::getenv("CLUB_WEB_BENCH_FLOOR") != nullptr) {
    router_.add({Method::kGet, R"(/bench-floor/([0-9]{1,7}))", Guard::kLogin, Access::kNone,
                 [](Context& c) {
                   const auto size = number_of<std::size_t>(c.req.matches[1].str());
                   c.res.set_content(std::string(std::min<std::size_t>(*size, 1 << 20), 'x'),
                                     "text/html; charset=utf-8");
                 }});
  }
  add_event_routes(router_, feed_, logins_);
  router_.install(server_);
  router_.install_not_found(server_);
}

void WebDesk::add_login_routes() {
  clubweb::add_login_routes(router_, frame_, feed_, logins_);
  router_.install(server_);
}

}  // namespace clubweb
