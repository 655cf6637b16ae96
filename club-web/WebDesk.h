#ifndef CLUBWEB_WEBDESK_H
#define CLUBWEB_WEBDESK_H

// The desk's web side: the routes of the pages, the forms, the login and the event stream, on
// one club::Desk that the requests share.

#include <web/Accounts.h>
#include <web/Server.h>

#include <string>

#include "club-web/Feed.h"
#include "club-web/Frame.h"
#include "club-web/ListIndex.h"
#include "club-web/Router.h"
#include "desk/Desk.h"

namespace clubweb {

// The desk in a browser: adds its routes to `server` and answers them from `desk`.
class WebDesk {
 public:
  // `loopback`: whether the desk listens on the loopback only, where it needs no login while
  // the store has no accounts.
  WebDesk(club::Desk& desk, Feed& feed, web::Server& server, std::string name, web::Logins& logins,
          bool loopback);
  WebDesk(const WebDesk&) = delete;
  WebDesk& operator=(const WebDesk&) = delete;

  // The pages, the exports and the event stream.
  void add_routes();
  // The login page, its form and the logout.
  void add_login_routes();

  // The route table, which answers a request without the server too.
  Router& router() { return router_; }

 private:
  Feed& feed_;
  web::Server& server_;
  web::Logins& logins_;
  SharedDesk desk_;
  Frame frame_;
  ListIndex list_index_;
  Router router_;
};

}  // namespace clubweb

#endif  // CLUBWEB_WEBDESK_H
