// Undo: the page names the change that an undo takes back; the post takes back that change, and
// is refused when another change came after the page was shown.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "club-web/Forms.h"
#include "desk/Changes.h"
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
  // Another desk takes the delete back first.
  const std::unique_ptr<club::Desk> other = other_desk();
  ASSERT_TRUE(std::holds_alternative<club::Done>(other->undo(*other->next_undo())));
  post("/undo", {{"change", "1"}});
  const std::string notice = next_notice();
  EXPECT_TRUE(notice.starts_with("Refused: change 1 is no longer the latest change to undo: "))
      << notice;
  EXPECT_TRUE(notice.ends_with("; nothing was undone")) << notice;
  EXPECT_EQ(history_size(), 2U);
}

// The undo offers this desk's own latest change beside another desk's later one; once none of
// its own is left, the other's is offered saying whose it is, and taken back only from the form
// that said so.
TEST_F(UndoPage, OffersItsOwnChangeAndAsksBeforeAnothers) {
  post("/clients/1/delete", {{"shown", clubweb::encode_record(kBrown)}});
  next_notice();
  const std::unique_ptr<club::Desk> other = other_desk();
  other->set_author(club::Author::console("bob", "desk2"));
  const Sportsman smith_ng = make("Smith", "judo", "Ng", 2023);
  ASSERT_TRUE(
      std::holds_alternative<club::Done>(other->replace(2, clubweb_test::kSmith, smith_ng)));

  web::Response page = get("/undo");
  EXPECT_TRUE(text_of(page.body, "undo")->starts_with("Undo change 1: deleted client 1 (Brown)"))
      << page.body;
  EXPECT_FALSE(text_of(page.body, "undo-whose")) << page.body;
  EXPECT_EQ(post("/undo", {{"change", "1"}}).status, 303);
  EXPECT_EQ(next_notice(), "Undone: client 1 (Brown) is back");
  EXPECT_TRUE(club::same_record(desk_->clients().at(2), smith_ng));

  page = get("/undo");
  EXPECT_EQ(text_of(page.body, "undo-whose"), "Change 2 was made by bob at desk2, not by you.")
      << page.body;
  EXPECT_TRUE(text_of(page.body, "undo")
                  ->starts_with("Undo change 2: edited client 2 (Smith): coach Kim → Ng"))
      << page.body;
  EXPECT_NE(page.body.find("name=\"theirs\" value=\"2\""), std::string::npos) << page.body;
  // A post without the page's confirmation takes nothing back.
  post("/undo", {{"change", "2"}});
  EXPECT_EQ(next_notice(),
            "Refused: change 2 was made by bob at desk2, not by you: the undo page asks first; "
            "nothing was undone");
  EXPECT_TRUE(club::same_record(desk_->clients().at(2), smith_ng));
  post("/undo", {{"change", "2"}, {"theirs", "2"}});
  EXPECT_EQ(next_notice(), "Undone: client 2 (Smith) has its earlier record");
  EXPECT_TRUE(club::same_record(desk_->clients().at(2), clubweb_test::kSmith));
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
