// Delete: the question shows the client's whole card and carries the record shown; the post
// deletes that record, and is refused when another desk changed the client first.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "club-web/Forms.h"
#include "web_desk_fixture.h"

namespace {

using clubweb_test::kBrown;
using clubweb_test::make;
using DeletePage = clubweb_test::WebDeskTest;

// Client 1 of the fixture holds the record kBrown, so the rows, the title and the hidden field can
// all be checked against one known record.
TEST_F(DeletePage, TheQuestionShowsTheCardAndCarriesTheRecord) {
  const web::Response res = get("/clients/1/delete");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("<title>Delete client 1 — team1</title>"), std::string::npos);
  EXPECT_NE(res.body.find("<p>Delete client 1 (Brown)?</p>"), std::string::npos);
  for (const char* row : {"<tr><th scope=\"row\">Surname</th><td>Brown</td></tr>",
                          "<tr><th scope=\"row\">Start date</th><td>2024-03-12</td></tr>",
                          "<tr><th scope=\"row\">Price</th><td>2.5</td></tr>"}) {
    EXPECT_NE(res.body.find(row), std::string::npos) << row;
  }
  EXPECT_NE(res.body.find("<form method=\"post\" action=\"/clients/1/delete\">"),
            std::string::npos);
  // The hidden value must equal encode_record(kBrown) character for character, because the post
  // hands this text back as the record the user saw. With the record alone on screen and not in
  // the form, the server could not tell a stale question from a current one.
  EXPECT_NE(res.body.find("name=\"shown\" value=\"" + clubweb::encode_record(kBrown) + "\""),
            std::string::npos);
  // The fixture's ids are 1 and 2, so 7 stands for a client that does not exist.
  EXPECT_EQ(get("/clients/7/delete").status, 404);
}

TEST_F(DeletePage, TheRecordShownIsDeleted) {
  const web::Response res = post("/clients/1/delete", {{"shown", clubweb::encode_record(kBrown)}});
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(next_notice(), "Deleted client 1 (Brown)");
  EXPECT_FALSE(desk_->clients().contains(1));
  // The history starts empty, so a size of 1 means the delete was recorded as one change.
  EXPECT_EQ(history_size(), 1U);
}

// Refused, the question comes again with the card as the other desk left it; its form deletes
// that record.
TEST_F(DeletePage, AClientChangedElsewhereIsKeptAndAskedAboutAgain) {
  // Only the coach differs from kBrown, Kim instead of Lee. The surname stays the same, so the
  // table row for the coach is what proves the new card was drawn.
  const Sportsman changed = make("Brown", "swimming", "Kim", 2024);
  other_desk()->replace(1, kBrown, changed);
  // This still sends the old record, as a browser would whose question was opened before the
  // change.
  const web::Response res = post("/clients/1/delete", {{"shown", clubweb::encode_record(kBrown)}});
  EXPECT_EQ(res.status, 409);
  // With no notice on the page, value_or gives an empty text, so the two checks below fail with a
  // message instead of reading an empty optional.
  const std::string notice = clubweb_test::text_of(res.body, "notice").value_or("");
  EXPECT_TRUE(notice.starts_with("Refused: ")) << notice;
  EXPECT_TRUE(notice.ends_with("; client 1 was not deleted")) << notice;
  EXPECT_NE(res.body.find("role=\"alert\""), std::string::npos);
  EXPECT_NE(res.body.find("<tr><th scope=\"row\">Coach</th><td>Kim</td></tr>"), std::string::npos);
  EXPECT_TRUE(desk_->clients().contains(1));
  // The match holds iterators into res.body, so res must stay alive and unchanged until
  // revision[1] has been read below.
  std::smatch revision;
  ASSERT_TRUE(
      std::regex_search(res.body, revision, std::regex("name=\"revision\" value=\"(\\d+)")));
  // The second try sends the changed record and the revision taken from the refused page, as that
  // page's own form would.
  EXPECT_EQ(post("/clients/1/delete",
                 {{"shown", clubweb::encode_record(changed)}, {"revision", revision[1].str()}})
                .status,
            303);
  EXPECT_FALSE(desk_->clients().contains(1));
}

TEST_F(DeletePage, AFormThatShowedNoRecordIsRefused) {
  // An empty field, a text without separators, and one with the nine parts of a real record whose
  // first part is not hex. Each gets 400, apart from the 409 of a readable record that is out of
  // date.
  for (const std::string shown : {"", "abc", "nothex.1.2.3.4.5.6.7.8"}) {
    const web::Response res = post("/clients/1/delete", {{"shown", shown}});
    EXPECT_EQ(res.status, 400) << shown;
    EXPECT_EQ(clubweb_test::text_of(res.body, "notice"),
              "the form does not say which record it showed");
  }
  EXPECT_TRUE(desk_->clients().contains(1));
}

}  // namespace
