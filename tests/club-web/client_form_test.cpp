// The client form: its fields as the desk's field table names them, a new client added, an
// edit made, an edit that changes nothing, an edit refused because another desk changed the
// client first, the messages beside the fields to put right, and the refusals of a request.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "club-web/Forms.h"
#include "web_desk_fixture.h"

namespace {

using clubweb_test::kBrown;
using clubweb_test::make;
using clubweb_test::text_of;
using ClientForm = clubweb_test::WebDeskTest;

// A form with every field as a client's edit form sends it.
web::Form filled(const Sportsman& s) {
  web::Form form;
  for (const auto& [key, value] : clubweb::state_of(s).values) {
    form[key] = value;
  }
  return form;
}

// Client 1's edit form as the page shows it, with `changes` typed over its fields.
web::Form edit_of_brown(const web::Form& changes = {}) {
  web::Form form = filled(kBrown);
  form["shown"] = clubweb::encode_record(kBrown);
  for (const auto& [key, value] : changes) {
    form[key] = value;
  }
  return form;
}

TEST_F(ClientForm, TheNewFormHasEveryFieldWithItsLabel) {
  const httplib::Response res = get("/clients/new");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("<title>Add a client — team1</title>"), std::string::npos);
  EXPECT_NE(res.body.find("<form method=\"post\" action=\"/clients/new\"><input type=\"hidden\" "
                          "name=\"csrf\" value=\"" +
                          token() + "\">"),
            std::string::npos);
  for (const char* label : {"<label>Surname <input name=\"surname\" value=\"\" autofocus>",
                            "<label>Sport code <input name=\"sport_code\" value=\"\">",
                            "<label>Duration (minutes) <input name=\"duration\" value=\"\">",
                            "<label>Start date (2024-03-12 or 12.03.2024) <input name=\"start\"",
                            "<label>Price (per minute) <input name=\"price\" value=\"\">"}) {
    EXPECT_NE(res.body.find(label), std::string::npos) << label;
  }
  EXPECT_NE(res.body.find("<button type=\"submit\">Add</button>"), std::string::npos);
}

TEST_F(ClientForm, AnAddIsMadeAndTheListSaysSo) {
  const httplib::Response res = post("/clients/new", filled(make("Green", "judo", "Lee", 2022)));
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.get_header_value("Location"), "/");
  EXPECT_EQ(next_notice(), "Client 3 added");
  EXPECT_EQ(next_notice(), "");  // said once
  ASSERT_TRUE(desk_->clients().contains(3));
  EXPECT_EQ(desk_->clients().at(3).client, "Green");
  EXPECT_EQ(history_size(), 1U);
}

TEST_F(ClientForm, WrongFieldsComeBackWithTheirMessagesAndTheValuesTyped) {
  web::Form form = filled(make("Green", "judo", "Lee", 2022));
  form["duration"] = "long";
  form["start"] = "31.02.2024";
  const httplib::Response res = post("/clients/new", form);
  EXPECT_EQ(res.status, 422);
  EXPECT_NE(res.body.find("<input name=\"duration\" value=\"long\" autofocus aria-invalid=\"true\">"
                          " <span class=\"error\" id=\"error-duration\">not a duration: give a "
                          "whole number from 0 to 99999</span>"),
            std::string::npos);
  EXPECT_EQ(text_of(res.body, "error-start"),
            "not a date of the calendar: give a date like 2024-03-12 or 12.03.2024");
  EXPECT_NE(res.body.find("<input name=\"surname\" value=\"Green\">"), std::string::npos);
  EXPECT_EQ(history_size(), 0U);
}

TEST_F(ClientForm, TheEditFormShowsTheClientAndCarriesTheRecordShown) {
  const httplib::Response res = get("/clients/1/edit");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("<title>Edit client 1 — team1</title>"), std::string::npos);
  EXPECT_NE(res.body.find("<input type=\"hidden\" name=\"shown\" value=\"" +
                          clubweb::encode_record(kBrown) + "\">"),
            std::string::npos);
  EXPECT_NE(res.body.find("<input name=\"start\" value=\"2024-03-12\">"), std::string::npos);
  EXPECT_NE(res.body.find("<input name=\"price\" value=\"2.5\">"), std::string::npos);
  EXPECT_NE(res.body.find("<button type=\"submit\">Save</button>"), std::string::npos);
}

TEST_F(ClientForm, AnEditIsMade) {
  EXPECT_EQ(post("/clients/1/edit", edit_of_brown({{"coach", "Ng"}})).status, 303);
  EXPECT_EQ(next_notice(), "Client 1 edited");
  EXPECT_EQ(desk_->clients().at(1).coach, "Ng");
  EXPECT_EQ(history_size(), 1U);
}

TEST_F(ClientForm, AnEditThatChangesNothingSaysSoAndWritesNoHistory) {
  // The date typed in the other form is the same date.
  EXPECT_EQ(post("/clients/1/edit", edit_of_brown({{"start", "12.03.2024"}})).status, 303);
  EXPECT_EQ(next_notice(), "Client 1 is unchanged");
  EXPECT_EQ(history_size(), 0U);
}

TEST_F(ClientForm, AnEditOfAClientThatAnotherDeskChangedIsRefused) {
  other_desk()->replace(1, kBrown, make("Brown", "swimming", "Kim", 2024));
  EXPECT_EQ(post("/clients/1/edit", edit_of_brown({{"coach", "Ng"}})).status, 303);
  const std::string notice = next_notice();
  EXPECT_TRUE(notice.starts_with("Refused: ")) << notice;
  EXPECT_TRUE(notice.ends_with("; client 1 is unchanged")) << notice;
  EXPECT_EQ(desk_->clients().at(1).coach, "Kim");
  EXPECT_EQ(history_size(), 1U);
}

// A notice is text: a refusal that names a client whose name looks like markup shows it as
// text, as the list beside it does.
TEST_F(ClientForm, ANoticeThatNamesAClientKeepsItsNameText) {
  other_desk()->replace(1, kBrown, make("<b>x", "swimming", "Kim", 2024));
  EXPECT_EQ(post("/clients/1/edit", edit_of_brown({{"coach", "Ng"}})).status, 303);
  const httplib::Response list = get("/");
  EXPECT_NE(list.body.find("client 1 (&lt;b&gt;x)"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("<b>x"), std::string::npos) << list.body;
}

TEST_F(ClientForm, AnEditWhoseDataFileVersionIsTakenSaysHowToGoOn) {
  std::ofstream(folder() + "team2") << "not ours";
  post("/clients/1/edit", edit_of_brown({{"coach", "Ng"}}));
  const std::string notice = next_notice();
  EXPECT_TRUE(notice.ends_with(". A console desk moves this registry's data file past it (key "
                               "m); then try again"))
      << notice;
  EXPECT_EQ(history_size(), 0U);
}

TEST_F(ClientForm, ATextShownEscapedKeepsItsStoredBytes) {
  const Sportsman odd = make("Br\x01own", "swimming", "Lee", 2024);
  other_desk()->replace(1, kBrown, odd);
  const httplib::Response page = get("/clients/1/edit");
  EXPECT_NE(page.body.find("<input name=\"surname\" value=\"Br\\x01own\""), std::string::npos);
  web::Form form = filled(odd);
  form["surname"] = "Br\\x01own";  // as the form showed it
  form["shown"] = clubweb::encode_record(odd);
  form["coach"] = "Ng";
  EXPECT_EQ(post("/clients/1/edit", form).status, 303);
  EXPECT_EQ(next_notice(), "Client 1 edited");
  EXPECT_EQ(desk_->clients().at(1).client, "Br\x01own");
}

TEST_F(ClientForm, RequestsThatAreNoneAreRefused) {
  struct Case {
    const char* path;
    bool post;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/clients/9/edit", false, 404, "there is no client 9\n"},
      {"/clients/x/edit", false, 400,
       "not a client id: give a whole number from 1 to 2147483647\n"},
      {"/clients/1/edit", true, 400, "the form does not say which record it showed\n"},
  };
  for (const Case& c : cases) {
    const httplib::Response res = c.post ? post(c.path, filled(kBrown)) : get(c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
}

TEST_F(ClientForm, AReadOnlyDeskSaysSoOnEveryPageAndRefusesTheAdd) {
  restart({.read_only = true});
  const httplib::Response page = get("/clients/new");
  EXPECT_NE(page.body.find("<p class=\"read-only\" id=\"read-only\" role=\"note\">Looking only: "),
            std::string::npos);
  EXPECT_EQ(post("/clients/new", filled(make("Green", "judo", "Lee", 2022))).status, 303);
  const std::string notice = next_notice();
  EXPECT_TRUE(notice.starts_with("Refused: ")) << notice;
  EXPECT_EQ(history_size(), 0U);
}

}  // namespace
