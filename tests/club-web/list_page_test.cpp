// The list page and its fragment: the rows of a page in the asked order, the sort links, the
// search, the count, the empty list's line and the refusals of a query that is none.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "club-web/ListIndex.h"
#include "web_desk_fixture.h"

namespace {

using clubweb_test::make;
using clubweb_test::text_of;
using ListPage = clubweb_test::WebDeskTest;

// The ids of the rows of `html`, in their order.
std::vector<int> row_ids(const std::string& html) {
  std::vector<int> ids;
  for (std::size_t at = html.find("<tr data-id=\""); at != std::string::npos;
       at = html.find("<tr data-id=\"", at + 1)) {
    ids.push_back(std::stoi(html.substr(at + 13)));
  }
  return ids;
}

TEST_F(ListPage, ThePageShowsTheRowsTheSearchAndTheLinks) {
  const web::Response res = get("/");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res.body.find("<title>Clients — team1</title>"), std::string::npos);
  EXPECT_EQ(text_of(res.body, "count"), "2 clients, page 1 of 1");
  EXPECT_EQ(row_ids(res.body), (std::vector<int>{1, 2}));
  // Each cell with its column's label, which a narrow window shows when the row is a card; the
  // actions as buttons that name their client to a screen reader.
  EXPECT_NE(
      res.body.find(
          "<tr data-id=\"1\"><td data-label=\"Id\" class=\"number\">1</td><td "
          "data-label=\"Surname\" class=\"name\">Brown</td><td data-label=\"Sport code\" "
          "class=\"number\">2</td><td data-label=\"Sport\">swimming</td><td "
          "data-label=\"Coach\">Lee</td><td data-label=\"Duration\" class=\"number\">45</td><td "
          "data-label=\"Start date\" class=\"date\">2024-03-12</td><td data-label=\"Price\" "
          "class=\"number\">2.5</td><td class=\"row-actions\"><a class=\"button\" "
          "href=\"/clients/1/edit\">Edit<span class=\"visually-hidden\"> client "
          "1</span></a> <a class=\"button danger\" href=\"/clients/1/delete\">Delete<span "
          "class=\"visually-hidden\"> client 1</span></a></td></tr>"),
      std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find("data-events=\"/events?since=0\""), std::string::npos);
  EXPECT_NE(res.body.find("<th scope=\"col\" aria-sort=\"ascending\"><a "
                          "href=\"/?sort=id&amp;order=desc&amp;page=1\">Id ↑</a></th>"),
            std::string::npos);
  EXPECT_NE(res.body.find("href=\"/export.csv\""), std::string::npos);
  EXPECT_NE(res.body.find("<th><span class=\"visually-hidden\">Actions</span></th>"),
            std::string::npos);  // no empty header
}

TEST_F(ListPage, TheFragmentSortsAndSearches) {
  struct Case {
    const char* query;
    std::vector<int> ids;
    const char* count;
  };
  const Case cases[] = {
      {"", {1, 2}, "2 clients, page 1 of 1"},
      {"?sort=surname&order=desc", {2, 1}, "2 clients, page 1 of 1"},
      {"?sort=start", {2, 1}, "2 clients, page 1 of 1"},
      {"?q=JUDO", {2}, "1 client found, page 1 of 1"},
      {"?q=lee&sort=coach", {1}, "1 client found, page 1 of 1"},
  };
  for (const Case& c : cases) {
    const web::Response res = get(std::string("/list") + c.query);
    ASSERT_EQ(res.status, 200) << c.query;
    EXPECT_EQ(row_ids(res.body), c.ids) << c.query;
    EXPECT_EQ(text_of(res.body, "count"), c.count) << c.query;
    EXPECT_EQ(res.body.find("<html"), std::string::npos);  // the list alone
  }
}

TEST_F(ListPage, AnEmptySearchSaysWhatItLookedFor) {
  const web::Response res = get("/list?q=%3Cb%3E");
  EXPECT_NE(res.body.find("<p id=\"empty\">No client's surname, coach or sport holds "
                          "\u201c&lt;b&gt;\u201d.</p>"),
            std::string::npos);
}

TEST_F(ListPage, PagesOfFiftyWithLinksBetweenThem) {
  {
    auto other = other_desk();
    for (int i = 0; i < 60; ++i) {
      other->add(make("Extra" + std::to_string(i), "chess", "Ng", 2020));
    }
  }
  const web::Response first = get("/list");
  EXPECT_EQ(text_of(first.body, "count"), "62 clients, page 1 of 2");
  EXPECT_EQ(row_ids(first.body).size(), 50U);
  EXPECT_NE(first.body.find("<a rel=\"next\" href=\"/?sort=id&amp;order=asc&amp;page=2\">"),
            std::string::npos);
  const web::Response second = get("/list?page=2&order=desc");
  EXPECT_EQ(row_ids(second.body).size(), 12U);
  EXPECT_EQ(row_ids(second.body).back(), 1);
  EXPECT_NE(second.body.find("rel=\"prev\""), std::string::npos);
  EXPECT_EQ(second.body.find("rel=\"next\""), std::string::npos);
}

TEST_F(ListPage, AQueryThatIsNoneIsRefused) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/list?sort=nose", 400, "no column to sort by is named nose\n"},
      {"/list?order=up", 400, "the order is asc or desc\n"},
      {"/list?page=0", 400, "the page is a number from 1\n"},
      {"/?page=x", 400, "the page is a number from 1\n"},
      {"/list?page=2", 404, "there is no page 2; the last is 1\n"},
  };
  for (const Case& c : cases) {
    const web::Response res = get(c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    if (std::string_view(c.target).starts_with("/list")) {
      EXPECT_EQ(res.body, c.body) << c.target;  // the fragment that the script fetches: text
    } else {
      EXPECT_EQ(text_of(res.body, "notice").value_or("") + "\n", c.body) << c.target;
    }
  }
}

// Names of several alphabets: sorted as people's alphabets go, found by their Latin letters,
// and a search made again after another desk's change finds the change.
TEST_F(ListPage, NamesOfEveryAlphabetSortAndAreFound) {
  {
    auto other = other_desk();
    for (const char* surname : {"Nakamura", "\u0141ukasz", "S\u00f8ren \u00c6r\u00f8",
                                "\u0418\u0432\u0430\u043d\u043e\u0432", "Stra\u00dfe",
                                "\u03a9\u03bc\u03ad\u03b3\u03b1", "\u0141ukasiewicz"}) {
      other->add(make(surname, "chess", "Ng", 2020));
    }
  }
  // Brown (1) and Smith (2) are the fixture's; the rest are ids 3 to 9 in the order above.
  struct Case {
    const char* query;
    std::vector<int> ids;
  };
  const Case cases[] = {
      {"?sort=surname", {1, 9, 4, 3, 2, 5, 7, 8, 6}},
      {"?sort=surname&order=desc", {6, 8, 7, 5, 2, 3, 4, 9, 1}},
      {"?q=luk&sort=surname", {9, 4}},
      {"?q=soren", {5}},
      {"?q=aer", {5}},
      {"?q=ivanov", {6}},
      {"?q=%D0%B8%D0%B2%D0%B0%D0%BD", {6}},  // иван
      {"?q=omega", {8}},
      {"?q=strasse", {7}},
      {"?q=rass&sort=surname", {7}},
  };
  for (const Case& c : cases) {
    const web::Response res = get(std::string("/list") + c.query);
    ASSERT_EQ(res.status, 200) << c.query;
    EXPECT_EQ(row_ids(res.body), c.ids) << c.query;
  }
  other_desk()->add(make("Lukas", "chess", "Ng", 2020));
  EXPECT_EQ(row_ids(get("/list?q=luk&sort=surname").body), (std::vector<int>{10, 9, 4}));
}

TEST_F(ListPage, TheListTakesInWhatAnotherDeskChanged) {
  // Asked for before the change too, so that a list kept from then would show the old rows.
  EXPECT_EQ(row_ids(get("/").body), (std::vector<int>{1, 2}));
  EXPECT_EQ(row_ids(get("/list?sort=surname").body), (std::vector<int>{1, 2}));
  auto other = other_desk();
  other->remove(1, clubweb_test::kBrown);
  const web::Response res = get("/");
  EXPECT_EQ(row_ids(res.body), (std::vector<int>{2}));
  EXPECT_NE(res.body.find("data-events=\"/events?since=1\""), std::string::npos);
  EXPECT_EQ(row_ids(get("/list?sort=surname").body), (std::vector<int>{2}));
}

// What the server answers at once, on the thread that read the request: only a list kept, with
// nothing new in the store and the logins known; anything else goes to a worker, which then
// answers the same.
TEST_F(ListPage, AtOnceOnlyAKeptListOfAStoreWithNothingNew) {
  const auto at_once = [&](const std::string& target) -> std::optional<web::Response> {
    web::Request req;
    req.method = "GET";
    req.path = target.substr(0, target.find('?'));
    req.target = target;
    if (target.find('?') != std::string::npos) {
      req.params = web::parse_query(target.substr(target.find('?') + 1));
    }
    req.remote_addr = "127.0.0.1";
    req.set_header("Host", "127.0.0.1:8470");
    req.set_header("Cookie", cookie_);
    web::Response res;
    if (!server_->answer_at_once(req, res)) {
      return std::nullopt;
    }
    return res;
  };
  EXPECT_FALSE(at_once("/"));  // nothing kept yet
  const web::Response page = get("/");
  ASSERT_EQ(page.status, 200);
  const auto again = at_once("/");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, page.body);
  EXPECT_EQ(again->get_header_value("Cache-Control"), "no-store");
  EXPECT_FALSE(at_once("/list?sort=surname"));  // another list, not kept
  // A change by another desk is taken in by a worker, never at once.
  other_desk()->remove(1, clubweb_test::kBrown);
  EXPECT_FALSE(at_once("/"));
  EXPECT_EQ(row_ids(get("/").body), (std::vector<int>{2}));
  ASSERT_TRUE(at_once("/"));
  EXPECT_EQ(row_ids(at_once("/")->body), (std::vector<int>{2}));
  // An account made turns logins on: known again only after a worker looked.
  accounts_.put_hash("ann", web::hash_password("ann's secret"));
  EXPECT_FALSE(at_once("/"));
  EXPECT_EQ(get("/").status, 303);
  ASSERT_TRUE(at_once("/"));
  EXPECT_EQ(at_once("/")->status, 303);
}

TEST_F(ListPage, KeptListsAreBoundedAndDroppedWhenTheClientsChange) {
  clubweb::ListIndex index;
  int made = 0;
  const auto fragment = [&](std::size_t page, std::size_t bytes = 10) {
    clubweb::ListQuery query;
    query.page = page;
    return index.fragment(*desk_, query, [&] {
      ++made;
      return std::string(bytes, 'x');
    });
  };
  const auto kept = fragment(1);
  EXPECT_EQ(fragment(1), kept);  // the same bytes, not made again
  EXPECT_EQ(made, 1);
  // One more than are kept pushes out the one asked for longest ago.
  for (std::size_t page = 2; page <= clubweb::ListIndex::kFragments + 1; ++page) {
    fragment(page);
  }
  made = 0;
  fragment(clubweb::ListIndex::kFragments + 1);
  EXPECT_EQ(made, 0);
  fragment(1);
  EXPECT_EQ(made, 1);
  // So do large ones beyond the bytes kept.
  const std::size_t large = clubweb::ListIndex::kFragmentBytes / 3;
  for (std::size_t page = 100; page < 104; ++page) {
    fragment(page, large);
  }
  made = 0;
  fragment(103, large);
  EXPECT_EQ(made, 0);
  fragment(100, large);
  EXPECT_EQ(made, 1);
  // A change of the clients drops them all.
  other_desk()->remove(1, clubweb_test::kBrown);
  desk_->refresh();
  made = 0;
  fragment(103, large);
  EXPECT_EQ(made, 1);
}

}  // namespace
