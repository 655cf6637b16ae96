// The login: the page, a wrong password, a login that goes on to the page asked for with a new
// session, the logged-in pages' logout, and a desk that needs no login.

#include <gtest/gtest.h>

#include <string>

#include "web_desk_fixture.h"

namespace {

using clubweb_test::text_of;
using LoginPages = clubweb_test::WebDeskTest;

constexpr const char* kPassword = "a long password";

class WithAccount : public LoginPages {
 protected:
  void SetUp() override {
    LoginPages::SetUp();
    add_account("desk1", kPassword);
  }
};

TEST_F(WithAccount, TheLoginPageCarriesWhereToGoOn) {
  const web::Response res = get("/login?next=%2Fhistory");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("<title>Log in — team1</title>"), std::string::npos);
  EXPECT_NE(res.body.find("<input type=\"hidden\" name=\"next\" value=\"/history\">"),
            std::string::npos);
  EXPECT_EQ(res.body.find("no-accounts"), std::string::npos);
  // A next that leads elsewhere goes to the list instead.
  EXPECT_NE(get("/login?next=%2F%2Fevil.example").body.find("name=\"next\" value=\"/\">"),
            std::string::npos);
  // A local next that holds markup stays inside its attribute.
  const std::string page = get("/login?next=%2F%22%3E%3Cb%3E").body;
  EXPECT_EQ(page.find("\"><b>"), std::string::npos) << page;
  EXPECT_NE(page.find("value=\"/&quot;&gt;&lt;b&gt;\""), std::string::npos) << page;
}

TEST_F(WithAccount, AWrongPasswordIsRefusedAndTheNameKept) {
  const web::Response res =
      post("/login", {{"name", "desk1"}, {"password", "wrong"}, {"next", "/"}});
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(text_of(res.body, "notice"), "Wrong name or password.");
  EXPECT_NE(res.body.find("<p class=\"warning\" id=\"notice\" role=\"alert\">"), std::string::npos);
  EXPECT_NE(res.body.find("value=\"desk1\">"), std::string::npos);
  EXPECT_EQ(get("/").status, 303);
}

TEST_F(WithAccount, ALoginGoesOnWithANewSessionAndTheLogoutEndsIt) {
  get("/");
  const std::string visitor = cookie_;
  const web::Response in =
      post("/login", {{"name", "desk1"}, {"password", kPassword}, {"next", "/totals"}});
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.get_header_value("Location"), "/totals");
  EXPECT_NE(cookie_, visitor);
  EXPECT_EQ(in.get_header_value_count("Set-Cookie"), 1U);

  const web::Response page = get("/totals");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<form method=\"post\" action=\"/logout\" id=\"account\">Logged in as "
                           "<b>desk1</b>"),
            std::string::npos);
  EXPECT_EQ(get("/login").status, 303);  // already in

  const std::string session = cookie_;
  const web::Response out = post("/logout", {});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.get_header_value("Location"), "/login?logged-out");
  cookie_ = session;  // the old cookie, kept by a browser that ignored the expiry
  EXPECT_EQ(get("/totals").status, 303);
  EXPECT_EQ(text_of(get("/login?logged-out").body, "notice"), "You have logged out.");
}

TEST_F(LoginPages, ALoopbackDeskWithoutAccountsNeedsNoLogin) {
  EXPECT_EQ(get("/").status, 200);
  const web::Response login = get("/login?next=%2Fundo");
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.get_header_value("Location"), "/undo");
}

TEST_F(LoginPages, ADeskBeyondTheLoopbackWithoutAccountsSaysHowToMakeOne) {
  restart({.loopback = false});
  EXPECT_EQ(get("/").status, 303);
  EXPECT_NE(get("/login").body.find("<p id=\"no-accounts\">This desk has no accounts yet. Its "
                                    "administrator makes one with <code>club-web --add-user "
                                    "NAME team1</code>.</p>"),
            std::string::npos);
}

}  // namespace
