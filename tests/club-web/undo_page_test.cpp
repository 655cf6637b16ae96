// Undo: the page names the change that an undo takes back; the post takes back that change, and
// is refused when another change came after the page was shown.

#include <gtest/gtest.h>

#include <string>

#include "club-web/Forms.h"
#include "web_desk_fixture.h"

namespace {

using clubweb_test::kBrown;
using clubweb_test::make;
using clubweb_test::text_of;
using UndoPage = clubweb_test::WebDeskTest;

TEST_F(UndoPage, NothingToUndoOnAFreshStore) {
  const web::Response res = get("/undo");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("<p id=\"undo\">Nothing to undo</p>"), std::string::npos);
  EXPECT_EQ(res.body.find("action=\"/undo\""), std::string::npos);
  EXPECT_NE(res.body.find("aria-current=\"page\""), std::string::npos);
}

TEST_F(UndoPage, TheLatestChangeIsOfferedAndTakenBack) {
  post("/clients/1/delete", {{"shown", clubweb::encode_record(kBrown)}});
  next_notice();
  const web::Response page = get("/undo");
  EXPECT_TRUE(text_of(page.body, "undo")->starts_with("Undo change 1: ")) << page.body;
  EXPECT_NE(page.body.find("<input type=\"hidden\" name=\"change\" value=\"1\">"),
            std::string::npos);

  EXPECT_EQ(post("/undo", {{"change", "1"}}).status, 303);
  EXPECT_EQ(next_notice(), "Undone: client 1 (Brown) is back");
  EXPECT_TRUE(desk_->clients().contains(1));
  EXPECT_EQ(history_size(), 2U);
}

TEST_F(UndoPage, AnUndoOfAChangeNoLongerTheLatestIsRefused) {
  post("/clients/1/delete", {{"shown", clubweb::encode_record(kBrown)}});
  other_desk()->replace(2, clubweb_test::kSmith, make("Smith", "judo", "Ng", 2023));
  post("/undo", {{"change", "1"}});
  const std::string notice = next_notice();
  EXPECT_TRUE(notice.starts_with("Refused: change 1 is no longer the latest change to undo: "))
      << notice;
  EXPECT_TRUE(notice.ends_with("; nothing was undone")) << notice;
  EXPECT_FALSE(desk_->clients().contains(1));
}

TEST_F(UndoPage, AFormThatNamesNoChangeIsRefused) {
  for (const std::string change : {"", "one", "-"}) {
    const web::Response res = post("/undo", {{"change", change}});
    EXPECT_EQ(res.status, 400) << change;
    EXPECT_EQ(clubweb_test::text_of(res.body, "notice"),
              "the form does not say which change to undo");
  }
}

}  // namespace
