// The route table: every form's token and origin checked before anything else, every page
// behind the login when the desk needs one, a refusal answered as text, and a route's use of
// the desk held to what its table entry says.

#include "club-web/Router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "club-web/Forms.h"
#include "desk/Store.h"
#include "web_desk_fixture.h"

namespace {

using clubweb::Access;
using clubweb::Context;
using clubweb::Guard;
using clubweb::Method;
using clubweb::Route;
using clubweb_test::WebDeskTest;

// A concrete path for a route's pattern: client 1 for the routes of one client.
std::string path_of(const Route& route) {
  std::string path = route.pattern;
  const std::string group = "([^/]+)";
  if (const auto at = path.find(group); at != std::string::npos) {
    path.replace(at, group.size(), "1");
  }
  return path;
}

using Router = WebDeskTest;

TEST_F(Router, EveryFormRefusesAMissingOrWrongTokenOrAForeignOriginAndChangesNothing) {
  get("/");
  const std::string good = token();
  int forms = 0;
  for (const Route& route : web_->router().routes()) {
    if (route.method != Method::kPost) {
      continue;
    }
    ++forms;
    for (const std::string& bad : {std::string(), std::string("not-the-token")}) {
      const web::Response res = post(path_of(route), {{"change", "1"}}, bad);
      EXPECT_EQ(res.status, 403) << route.pattern << " with token '" << bad << "'";
      EXPECT_NE(res.body.find("the form&#39;s token is missing or wrong"), std::string::npos);
    }
  }
  EXPECT_EQ(forms, 6);  // login, logout, new, edit, delete, undo
  EXPECT_EQ(history_size(), 0U);

  // The right token from another site's page is refused too.
  web::Request req;
  req.method = "POST";
  req.path = req.target = "/logout";
  req.body = "csrf=" + good;
  req.set_header("Cookie", cookie_);
  req.set_header("Host", "127.0.0.1:8470");
  req.set_header("Origin", "http://elsewhere.example");
  web::Response res;
  web_->router().serve(req, res);
  EXPECT_EQ(res.status, 403);
}

TEST_F(Router, WithAccountsPagesSendToTheLoginAndDataAndFormsAnswer401) {
  add_account("desk1", "a long password");
  int guarded = 0;
  for (const Route& route : web_->router().routes()) {
    const std::string path = path_of(route);
    web::Response res;
    if (route.guard == Guard::kLogin) {
      res = get(path + "?x=1");
      EXPECT_EQ(res.status, 303) << path;
      EXPECT_EQ(res.get_header_value("Location"),
                "/login?next=" + clubweb::url_encode(path) + "%3Fx%3D1");
    } else if (route.guard == Guard::kLoginData || route.guard == Guard::kLoginForm) {
      res = route.method == Method::kGet ? get(path) : post(path, {});
      EXPECT_EQ(res.status, 401) << path;
      EXPECT_EQ(res.body, "401 Unauthorized: log in first, at /login\n");
    } else {
      continue;
    }
    ++guarded;
  }
  EXPECT_EQ(guarded, 16);  // all but the login page and its form
  EXPECT_EQ(get("/login").status, 200);
}

TEST_F(Router, AnUnknownPathIs404AndAVisitorGetsOneSessionCookie) {
  const web::Response first = get("/");
  EXPECT_EQ(first.status, 200);
  const std::string cookie = first.get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(get("/").get_header_value("Set-Cookie"), "");  // the session is kept
  EXPECT_EQ(get("/nowhere").status, 404);
  EXPECT_EQ(get("/clients/1/edit/more").status, 404);
}

// X-Forwarded-Proto counts only from a proxy named as trusted: any client can write it.
TEST_F(Router, OnlyATrustedProxyThatSaysHttpsMakesTheCookieSecure) {
  const web::Response untrusted = get("/", {{"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(untrusted.get_header_value("Set-Cookie").find("Secure"), std::string::npos);
  server_->trusted_proxies() = {"127.0.0.1"};  // the peer that send() gives
  cookie_.clear();
  const web::Response trusted = get("/", {{"X-Forwarded-Proto", "https"}});
  EXPECT_NE(trusted.get_header_value("Set-Cookie").find("Secure"), std::string::npos);
}

TEST_F(Router, AGuardThatDoesNotFitItsMethodIsRefused) {
  clubweb::Router& router = web_->router();
  EXPECT_THROW(router.add({Method::kPost, "/x", Guard::kLogin, Access::kWrite, [](Context&) {}}),
               std::logic_error);
  EXPECT_THROW(router.add({Method::kGet, "/x", Guard::kCsrf, Access::kNone, [](Context&) {}}),
               std::logic_error);
}

TEST_F(Router, ARouteUsesTheDeskOnlyAsItsEntrySays) {
  clubweb::Router& router = web_->router();
  router.add({Method::kGet, "/reads", Guard::kLogin, Access::kRead, [](Context& c) {
                c.read([&](const club::Desk& desk) {
                  c.res.set_content(std::to_string(desk.clients().size()), "text/plain");
                });
                c.write([](club::Desk&) {});
              }});
  router.add({Method::kGet, "/nothing", Guard::kLogin, Access::kNone,
              [](Context& c) { c.read([](const club::Desk&) {}); }});
  EXPECT_THROW(get("/reads"), std::logic_error);
  EXPECT_THROW(get("/nothing"), std::logic_error);
}

// A page's refusal is a page of the desk's frame, with its status, the message as a warning
// and a way back; what a script fetches gets the message as text.
TEST_F(Router, ARefusalIsAPageInTheFrameAndTextForAScript) {
  for (const Guard guard : {Guard::kLogin, Guard::kLoginData}) {
    const std::string path = guard == Guard::kLogin ? "/refuses" : "/refuses-data";
    web_->router().add({Method::kGet, path, guard, Access::kNone, [](Context&) {
                          throw clubweb::HttpError{418, "not <today>"};
                        }});
  }
  const web::Response page = get("/refuses");
  EXPECT_EQ(page.status, 418);
  EXPECT_EQ(page.get_header_value("Content-Type"), "text/html; charset=utf-8");
  for (const char* part : {"<nav>",
                           "<p class=\"warning\" id=\"notice\" role=\"alert\">not "
                           "&lt;today&gt;</p>",
                           "<a class=\"button\" href=\"/\" id=\"back\">"}) {
    EXPECT_NE(page.body.find(part), std::string::npos) << part << "\n" << page.body;
  }
  const web::Response data = get("/refuses-data");
  EXPECT_EQ(data.status, 418);
  EXPECT_EQ(data.body, "not <today>\n");
  EXPECT_EQ(data.get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

// A store out of reach is said on the page, in the frame, with a way back.
TEST_F(Router, AStoreOutOfReachIsA503PageInTheFrame) {
  web_->router().add({Method::kGet, "/away", Guard::kLogin, Access::kNone, [](Context&) {
                        throw club::StoreError("the store team1.db cannot be read: gone");
                      }});
  const web::Response res = get("/away");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(clubweb_test::text_of(res.body, "notice"), "the store team1.db cannot be read: gone");
  EXPECT_NE(res.body.find("<title>The store is out of reach — team1</title>"), std::string::npos);
  EXPECT_NE(res.body.find("id=\"back\""), std::string::npos);
}

TEST_F(Router, AnUnknownPathIsAPageInTheFrame) {
  const web::Response res = get("/nowhere/<x>");
  EXPECT_EQ(res.status, 404);
  EXPECT_NE(res.body.find("role=\"alert\">404 Not Found: there is no page /nowhere/&lt;x&gt;<"),
            std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find("<nav>"), std::string::npos);
}

// A store whose server is away: a look gets a page that asks again by itself, a form one that
// keeps what was entered (never a password) and sends it again with the session's token.
TEST_F(Router, AStoreAwayIsAPageThatRetriesOrKeepsTheForm) {
  const auto away = [](Context&) { throw club::StoreAway("the store S cannot be reached: gone"); };
  web_->router().add({Method::kGet, "/away", Guard::kLogin, Access::kNone, away});
  web_->router().add({Method::kPost, "/away", Guard::kCsrf, Access::kNone, away});
  const auto look = get("/away");
  const auto posted =
      post("/away", {{"surname", "Br<own"}, {"password", "secret"}, {"price", "2.5"}});
  for (const auto* res : {&look, &posted}) {
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->get_header_value("Retry-After"), "5");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->body.find("cannot be reached: gone"), std::string::npos) << res->body;
  }
  EXPECT_EQ(look.get_header_value("Refresh"), "5");
  EXPECT_FALSE(posted.has_header("Refresh")) << "a form is sent again by hand";
  for (const char* kept : {"name=\"surname\" value=\"Br&lt;own\"", "name=\"price\" value=\"2.5\"",
                           "name=\"csrf\"", "<form method=\"post\" action=\"/away\">"}) {
    EXPECT_NE(posted.body.find(kept), std::string::npos) << kept << "\n" << posted.body;
  }
  EXPECT_EQ(posted.body.find("secret"), std::string::npos) << posted.body;
}

}  // namespace
