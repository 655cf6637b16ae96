// The client form: its fields as the desk's field table names them with their keyboards and the
// registry's sport codes, a new client added, an edit made, an edit that changes nothing, a
// refused edit or add that keeps what was typed (beside the other desk's values), the messages
// beside the fields to put right, and the refusals of a request as pages of the frame.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "club-web/Forms.h"
#include "web_desk_fixture.h"

namespace {

using clubweb_test::inputs_of;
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

// The <input> element of field `name` in `html`, or "" when there is none.
std::string input_of(const std::string& html, const std::string& name) {
  std::smatch found;
  if (!std::regex_search(html, found, std::regex("<input id=\"field-" + name + "\" [^>]*>"))) {
    return "";
  }
  return found.str();
}

TEST_F(ClientForm, TheNewFormHasEveryFieldWithItsLabelAndKeyboard) {
  const web::Response res = get("/clients/new");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("<title>Add a client — team1</title>"), std::string::npos);
  EXPECT_NE(res.body.find("<form method=\"post\" action=\"/clients/new\" class=\"client-form\" "
                          "autocomplete=\"off\"><input type=\"hidden\" name=\"csrf\" value=\"" +
                          token() + "\">"),
            std::string::npos);
  struct Case {
    const char* key;
    const char* label;
    const char* input;  // the field's input as the page has it
  };
  const Case cases[] = {
      {"surname", "Surname", R"(<input id="field-surname" name="surname" value="" autofocus>)"},
      {"sport_code", "Sport code",
       R"(<input id="field-sport_code" name="sport_code" value="" inputmode="numeric" )"
       R"(list="sport-codes">)"},
      {"sport", "Sport", R"(<input id="field-sport" name="sport" value="" list="sports">)"},
      {"duration", "Duration (minutes)",
       R"(<input id="field-duration" name="duration" value="" inputmode="numeric">)"},
      {"start", "Start date (2024-03-12 or 12.03.2024)",
       R"(<input id="field-start" name="start" value="">)"},
      {"price", "Price (per minute)",
       R"(<input id="field-price" name="price" value="" inputmode="decimal">)"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(
        res.body.find(std::string("<label for=\"field-") + c.key + "\">" + c.label + "</label>"),
        std::string::npos)
        << c.key;
    EXPECT_EQ(input_of(res.body, c.key), c.input);
  }
  // The registry's codes, each with the sport it offers, and its sports.
  EXPECT_NE(res.body.find("<datalist id=\"sport-codes\"><option value=\"2\" label=\"swimming\">"
                          "</option></datalist>"),
            std::string::npos);
  EXPECT_NE(res.body.find("<datalist id=\"sports\"><option value=\"judo\"></option><option "
                          "value=\"swimming\"></option></datalist>"),
            std::string::npos);
  EXPECT_NE(res.body.find("<button type=\"submit\" class=\"primary\">Add</button>"),
            std::string::npos);
}

// As the console takes a blank answer for the sport that a known code offers.
TEST_F(ClientForm, ABlankSportTakesTheSportOfAKnownCode) {
  web::Form form = filled(make("Green", "judo", "Lee", 2022));
  form["sport"] = " ";
  EXPECT_EQ(post("/clients/new", form).status, 303);
  EXPECT_EQ(desk_->clients().at(3).sport, "swimming");
  form["sport_code"] = "9";
  const web::Response unknown = post("/clients/new", form);
  EXPECT_EQ(unknown.status, 422);
  EXPECT_TRUE(text_of(unknown.body, "error-sport").value_or("").starts_with("the sport is empty"));
}

TEST_F(ClientForm, AnAddIsMadeAndTheListSaysSo) {
  const web::Response res = post("/clients/new", filled(make("Green", "judo", "Lee", 2022)));
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.get_header_value("Location"), "/");
  EXPECT_EQ(next_notice(), "Client 3 added");
  EXPECT_EQ(next_notice(), "");  // said once
  ASSERT_TRUE(desk_->clients().contains(3));
  EXPECT_EQ(desk_->clients().at(3).client, "Green");
  EXPECT_EQ(history_size(), 1U);
}

// A form sent twice (a double click, the back button and a send again) makes its change once:
// the second answer says that the first send made it, and the history has it once. Each change's
// page is read as a browser reads it, and its form sent as it is, with what is typed over it.
TEST_F(ClientForm, AChangeSentTwiceFromOnePageIsMadeOnce) {
  struct Case {
    const char* page;
    const char* action;
    web::Form typed;
    const char* done;
  };
  const Case cases[] = {
      {"/clients/new", "/clients/new", filled(make("Green", "judo", "Lee", 2022)),
       "Client 3 added"},
      {"/clients/1/edit", "/clients/1/edit", {{"surname", "Browne"}}, "Client 1 edited"},
      {"/clients/2/delete", "/clients/2/delete", {}, "Deleted client 2 (Smith)"},
      {"/undo", "/undo", {}, "Undone: client 2 (Smith) is back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const web::Response page = get(c.page);
    ASSERT_EQ(page.status, 200);
    web::Form form = inputs_of(page.body);
    ASSERT_TRUE(form.contains("change_token")) << page.body;
    for (const auto& [key, value] : c.typed) {
      form[key] = value;
    }
    const std::size_t before = history_size();
    EXPECT_EQ(post(c.action, form).status, 303);
    EXPECT_EQ(next_notice(), c.done);
    EXPECT_EQ(post(c.action, form).status, 303);
    EXPECT_EQ(next_notice(), std::string(c.done) +
                                 " by an earlier send of the same change, which is not made twice");
    EXPECT_EQ(history_size(), before + 1);
  }
  EXPECT_EQ(desk_->clients().size(), 3U);
  // A token that no page of the desk made is refused, and nothing is made.
  web::Form forged = filled(make("Grey", "judo", "Lee", 2022));
  forged["change_token"] = "not hex";
  EXPECT_EQ(post("/clients/new", forged).status, 400);
  EXPECT_EQ(history_size(), 4U);
}

TEST_F(ClientForm, WrongFieldsComeBackWithTheirMessagesAndTheValuesTyped) {
  web::Form form = filled(make("Green", "judo", "Lee", 2022));
  form["duration"] = "long";
  form["start"] = "31.02.2024";
  const web::Response res = post("/clients/new", form);
  EXPECT_EQ(res.status, 422);
  EXPECT_NE(res.body.find("<input id=\"field-duration\" name=\"duration\" value=\"long\" "
                          "inputmode=\"numeric\" autofocus aria-invalid=\"true\" "
                          "aria-describedby=\"error-duration\"><span class=\"error\" "
                          "id=\"error-duration\">not a duration: give a whole number from 0 to "
                          "99999</span>"),
            std::string::npos)
      << res.body;
  EXPECT_EQ(text_of(res.body, "error-start"),
            "not a date of the calendar: give a date like 2024-03-12 or 12.03.2024");
  EXPECT_NE(input_of(res.body, "surname").find("value=\"Green\""), std::string::npos);
  EXPECT_EQ(history_size(), 0U);
}

TEST_F(ClientForm, TheEditFormShowsTheClientAndCarriesTheRecordShown) {
  const web::Response res = get("/clients/1/edit");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("<title>Edit client 1 — team1</title>"), std::string::npos);
  EXPECT_NE(res.body.find("<input type=\"hidden\" name=\"shown\" value=\"" +
                          clubweb::encode_record(kBrown) + "\">"),
            std::string::npos);
  EXPECT_NE(input_of(res.body, "start").find("value=\"2024-03-12\""), std::string::npos);
  EXPECT_NE(input_of(res.body, "price").find("value=\"2.5\""), std::string::npos);
  EXPECT_NE(res.body.find("<button type=\"submit\" class=\"primary\">Save</button>"),
            std::string::npos);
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

// The refused edit keeps what was typed and shows the other desk's values beside it; its form
// carries the record as it is now, so that its one button applies the typed values to it.
TEST_F(ClientForm, ARefusedEditKeepsTheTypedValuesBesideTheCurrentOnes) {
  const Sportsman changed = make("Brown", "swimming", "Kim", 2024);
  other_desk()->replace(1, kBrown, changed);
  const web::Response res = post("/clients/1/edit", edit_of_brown({{"coach", "Ng"}}));
  EXPECT_EQ(res.status, 409);
  EXPECT_NE(res.body.find("<p class=\"warning\" id=\"notice\" role=\"alert\">Refused: "),
            std::string::npos);
  EXPECT_TRUE(text_of(res.body, "notice").value_or("").ends_with("; client 1 is unchanged"));
  EXPECT_NE(input_of(res.body, "coach").find("value=\"Ng\""), std::string::npos);
  EXPECT_NE(input_of(res.body, "coach").find("aria-describedby=\"current-coach\""),
            std::string::npos);
  EXPECT_EQ(text_of(res.body, "current-coach"), "Now: Kim");
  EXPECT_EQ(text_of(res.body, "current-surname"), std::nullopt);  // the same on both sides
  EXPECT_NE(res.body.find("<input type=\"hidden\" name=\"shown\" value=\"" +
                          clubweb::encode_record(changed) + "\">"),
            std::string::npos);
  EXPECT_NE(res.body.find(">Apply my values to the current record</button>"), std::string::npos);
  EXPECT_EQ(desk_->clients().at(1).coach, "Kim");
  EXPECT_EQ(history_size(), 1U);

  // The page's form, sent as it is, applies the typed values to the current record.
  std::smatch revision;
  ASSERT_TRUE(
      std::regex_search(res.body, revision, std::regex("name=\"revision\" value=\"(\\d+)")));
  web::Form again = edit_of_brown({{"coach", "Ng"}, {"revision", revision[1].str()}});
  again["shown"] = clubweb::encode_record(changed);
  EXPECT_EQ(post("/clients/1/edit", again).status, 303);
  EXPECT_EQ(next_notice(), "Client 1 edited");
  EXPECT_EQ(desk_->clients().at(1).coach, "Ng");
}

TEST_F(ClientForm, AnEditOfAClientThatAnotherDeskDeletedOffersToAddIt) {
  other_desk()->remove(1, kBrown);
  const web::Response res = post("/clients/1/edit", edit_of_brown({{"coach", "Ng"}}));
  EXPECT_EQ(res.status, 409);
  EXPECT_NE(res.body.find("<form method=\"post\" action=\"/clients/new\""), std::string::npos);
  EXPECT_NE(input_of(res.body, "coach").find("value=\"Ng\""), std::string::npos);
}

// A refusal is text: one that names a client whose name looks like markup shows it as text.
TEST_F(ClientForm, ARefusalThatNamesAClientKeepsItsNameText) {
  other_desk()->replace(1, kBrown, make("<b>x", "swimming", "Kim", 2024));
  const web::Response res = post("/clients/1/edit", edit_of_brown({{"coach", "Ng"}}));
  EXPECT_NE(res.body.find("client 1 (&lt;b&gt;x)"), std::string::npos) << res.body;
  EXPECT_EQ(res.body.find("<b>x"), std::string::npos) << res.body;
}

TEST_F(ClientForm, AnEditWhoseDataFileVersionIsTakenSaysHowToGoOnAndKeepsTheForm) {
  std::ofstream(folder() + "team2") << "not ours";
  const web::Response res = post("/clients/1/edit", edit_of_brown({{"coach", "Ng"}}));
  EXPECT_EQ(res.status, 409);
  EXPECT_TRUE(text_of(res.body, "notice")
                  .value_or("")
                  .ends_with(". A console desk moves this registry's data file past it (key "
                             "m); then try again"))
      << res.body;
  EXPECT_NE(input_of(res.body, "coach").find("value=\"Ng\""), std::string::npos);
  EXPECT_NE(res.body.find(">Try again</button>"), std::string::npos);
  EXPECT_EQ(history_size(), 0U);
}

TEST_F(ClientForm, ATextShownEscapedKeepsItsStoredBytes) {
  const Sportsman odd = make("Br\x01own", "swimming", "Lee", 2024);
  other_desk()->replace(1, kBrown, odd);
  const web::Response page = get("/clients/1/edit");
  EXPECT_NE(input_of(page.body, "surname").find("value=\"Br\\x01own\""), std::string::npos);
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
      {"/clients/9/edit", false, 404, "there is no client 9"},
      {"/clients/x/edit", false, 400, "not a client id: give a whole number from 1 to 2147483647"},
      {"/clients/1/edit", true, 400, "the form does not say which record it showed"},
  };
  // Each in the page's frame, with its header and a way back.
  for (const Case& c : cases) {
    const web::Response res = c.post ? post(c.path, filled(kBrown)) : get(c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(text_of(res.body, "notice"), c.body) << c.path;
    EXPECT_NE(res.body.find("<nav>"), std::string::npos) << c.path;
    EXPECT_NE(res.body.find("href=\"/\" id=\"back\""), std::string::npos) << c.path;
  }
}

TEST_F(ClientForm, AReadOnlyDeskSaysSoOnEveryPageAndRefusesTheAdd) {
  restart({.read_only = true});
  const web::Response page = get("/clients/new");
  EXPECT_NE(page.body.find("<p class=\"read-only\" id=\"read-only\" role=\"note\">Looking only: "),
            std::string::npos);
  // The refused add keeps the form with what was typed.
  const web::Response add = post("/clients/new", filled(make("Green", "judo", "Lee", 2022)));
  EXPECT_EQ(add.status, 409);
  EXPECT_TRUE(text_of(add.body, "notice").value_or("").starts_with("Refused: ")) << add.body;
  EXPECT_NE(add.body.find("role=\"alert\""), std::string::npos);
  EXPECT_NE(input_of(add.body, "surname").find("value=\"Green\""), std::string::npos);
  EXPECT_EQ(history_size(), 0U);
}

}  // namespace
