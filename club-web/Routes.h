#ifndef CLUBWEB_ROUTES_H
#define CLUBWEB_ROUTES_H

// The web desk's pages and route groups, each a unit of its own that adds its routes to the
// router: the list, the client form, delete, undo, history, totals, the exports, the event
// stream, and the login.

#include <web/Accounts.h>

#include "club-web/Feed.h"
#include "club-web/Frame.h"
#include "club-web/ListIndex.h"
#include "club-web/Router.h"

namespace clubweb {

// GET / (the list page with its search) and GET /list (the list alone, as the page's script
// fetches it); both take sort, order, page and q.
void add_list_routes(Router& router, Frame& frame, ListIndex& index);

// GET and POST /clients/new, GET and POST /clients/ID/edit.
void add_client_form_routes(Router& router, Frame& frame);

// GET /clients/ID/delete (the card, and the question) and its POST.
void add_delete_routes(Router& router, Frame& frame);

// GET /undo (the change that an undo takes back) and its POST.
void add_undo_routes(Router& router, Frame& frame);

// GET /history: the latest changes.
void add_history_routes(Router& router, Frame& frame);

// GET /totals: the charts of clients per sport, coach and start year.
void add_totals_routes(Router& router, Frame& frame);

// GET /export.csv and /export.json: every client, as a download.
void add_export_routes(Router& router);

// GET /events: the event stream that tells an open page of each new revision.
void add_event_routes(Router& router, Feed& feed, web::Logins& logins);

// GET and POST /login, POST /logout. `frame` names the desk in the login page.
void add_login_routes(Router& router, Frame& frame, Feed& feed, web::Logins& logins);

}  // namespace clubweb

#endif  // CLUBWEB_ROUTES_H
