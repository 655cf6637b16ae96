// The pages that only look: history, totals and the exports.

#include <gtest/gtest.h>

#include <string>

#include "club-web/Forms.h"
#include "web_desk_fixture.h"

namespace {

using clubweb_test::kBrown;
using clubweb_test::make;
using Reports = clubweb_test::WebDeskTest;

TEST_F(Reports, HistoryListsTheChangesNewestFirst) {
  // The fixture already has two clients, but they do not count as changes.
  EXPECT_NE(get("/history").body.find("<p id=\"empty\">No changes yet.</p>"), std::string::npos);
  // Both changes come from a second desk, so the page must take in what another desk wrote. The
  // add becomes change 1 and the remove change 2.
  auto other = other_desk();
  other->add(make("Green", "judo", "Lee", 2022));
  other->remove(1, kBrown);
  const web::Response res = get("/history");
  ASSERT_EQ(res.status, 200);
  const std::size_t second = res.body.find("<tr><td class=\"number\">2</td>");
  const std::size_t first = res.body.find("<tr><td class=\"number\">1</td>");
  // Both rows must be found before their places are compared: npos is the largest size_t, so a
  // missing row 1 would pass the order check.
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(second, first);
  EXPECT_EQ(res.body.find("No changes yet"), std::string::npos);
}

TEST_F(Reports, TotalsDrawAChartOfEachCount) {
  const web::Response res = get("/totals");
  ASSERT_EQ(res.status, 200);
  for (const char* id : {"sports", "coaches", "years"}) {
    // The svg must follow the figure's opening tag directly, so a figure without a drawing fails.
    EXPECT_NE(res.body.find(std::string("<figure class=\"chart\" id=\"") + id + "\"><svg"),
              std::string::npos)
        << id;
  }
  EXPECT_NE(res.body.find("Clients per start year"), std::string::npos);
  // The sport of client 2, so the charts are drawn from the clients' own data.
  EXPECT_NE(res.body.find("judo"), std::string::npos);
}

TEST_F(Reports, ExportsAreDownloadsOfEveryClient) {
  struct Case {
    const char* path;
    const char* type;
    const char* filename;
  };
  for (const Case& c : {Case{"/export.csv", "text/csv; charset=utf-8", "clients.csv"},
                        Case{"/export.json", "application/json", "clients.json"}}) {
    const web::Response res = get(c.path);
    ASSERT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.get_header_value("Content-Type"), c.type);
    // "attachment" makes a browser save the answer under the given name instead of showing it.
    EXPECT_EQ(res.get_header_value("Content-Disposition"),
              std::string("attachment; filename=\"") + c.filename + "\"");
    // The surnames of both fixture clients are looked for as plain text, so the same check serves
    // CSV and JSON.
    EXPECT_NE(res.body.find("Brown"), std::string::npos);
    EXPECT_NE(res.body.find("Smith"), std::string::npos);
  }
}

}  // namespace
