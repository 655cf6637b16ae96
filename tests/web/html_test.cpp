/*
 * Checks that text from clients comes out visible but inert, both in HTML pages and in the labels
 * of an SVG bar chart, and that pages load nothing but static assets. Expected output is compared
 * as whole strings or as pieces that must or must not occur. Two helpers search the SVG as plain
 * text: one checks that its elements close in order, the other reads a number from an attribute so
 * that bar widths can be compared.
 */
#include "web/Html.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "web/Charts.h"

namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The text and its expected form are std::string so that a NUL inside them survives. The label
// also becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores.
struct EscapeRow {
  const char* what;
  std::string client_text;
  std::string html;
};

// GoogleTest finds this by argument lookup and prints the label instead of the row's raw control
// bytes.
void PrintTo(const EscapeRow& row, std::ostream* out) { *out << row.what; }

class HtmlTextTest : public ::testing::TestWithParam<EscapeRow> {};

TEST_P(HtmlTextTest, ShowsClientTextAsInertVisibleText) {
  EXPECT_EQ(web::html_text(GetParam().client_text), GetParam().html);
}

// Hidden, reordering and invalid bytes are written as a backslash, an x and two hex digits for
// each UTF-8 byte, so U+202E becomes the three escapes e2, 80 and ae. An ampersand is escaped even
// where it begins a reference, so the reader sees what was typed. In the invalid row the bad byte
// must not swallow the "<" after it. Ordinary letters beyond ASCII stay as they are.
INSTANTIATE_TEST_SUITE_P(
    HostileNames, HtmlTextTest,
    ::testing::Values(EscapeRow{"script", "<script>alert(1)</script>",
                                "&lt;script&gt;alert(1)&lt;/script&gt;"},
                      EscapeRow{"attribute", "\"onmouseover=x '", "&quot;onmouseover=x &#39;"},
                      EscapeRow{"reference", "&amp;", "&amp;amp;"},
                      EscapeRow{"right_to_left_override", "ab\u202Ecd", "ab\\xe2\\x80\\xaecd"},
                      EscapeRow{"isolate", "a\u2066b\u2069", "a\\xe2\\x81\\xa6b\\xe2\\x81\\xa9"},
                      EscapeRow{"nul", "a\0b"s, "a\\x00b"},
                      EscapeRow{"controls", "\x1b[2J\x7f\u0085", "\\x1b[2J\\x7f\\xc2\\x85"},
                      EscapeRow{"invalid_utf8", "\xff<\xc3", "\\xff&lt;\\xc3"},
                      EscapeRow{"kept", "M\u00fcller \u674e", "M\u00fcller \u674e"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(RenderPage, IsACompleteDocumentWithEscapedTextsAndOnlyStaticAssets) {
  // The title, link texts and link addresses are escaped by render_page, but main_html goes in as
  // markup, so its caller must have escaped any text within it.
  const std::string page =
      web::render_page({.title = "<b>Desk</b>",
                        .nav = {{"/", "Clients", true}, {"/history?x=1&y=2", "\"History\"", false}},
                        .main_html = "<p>body</p>"});
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
  EXPECT_THAT(page, HasSubstr("<meta charset=\"utf-8\">"));
  EXPECT_THAT(page, HasSubstr("<title>&lt;b&gt;Desk&lt;/b&gt;</title>"));
  EXPECT_THAT(page, HasSubstr("<link rel=\"stylesheet\" href=\"/static/desk.css\">"));
  EXPECT_THAT(page, HasSubstr("<script src=\"/static/desk.js\" defer></script>"));
  EXPECT_THAT(page, HasSubstr("<a href=\"/\" aria-current=\"page\">Clients</a>"));
  EXPECT_THAT(page, HasSubstr("<a href=\"/history?x=1&amp;y=2\">&quot;History&quot;</a>"));
  EXPECT_THAT(page, HasSubstr("<main>\n<p>body</p>\n</main>"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
  // Nothing that the CSP would block: no inline script or style.
  EXPECT_THAT(page, Not(HasSubstr("style=")));
  // With its closing bracket this matches only a script tag without attributes, so the deferred
  // static script above does not trip it.
  EXPECT_THAT(page, Not(HasSubstr("<script>")));
  EXPECT_THAT(page, Not(HasSubstr("<style")));
}

TEST(RenderPage, RefusesAssetsOutsideStatic) {
  // Starting with the static directory is not enough: a path that climbs out with "..", names no
  // file or holds a quote is refused as well.
  for (const char* path : {"https://cdn.example/x.js", "/static/../secret", "/static/",
                           "/static/a\"b.js", "javascript:alert(1)"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(web::render_page({.title = "t", .scripts = {path}}), std::invalid_argument);
    EXPECT_THROW(web::render_page({.title = "t", .styles = {path}}), std::invalid_argument);
  }
}

TEST(CsrfField, IsAHiddenInputWithTheTokenEscaped) {
  EXPECT_EQ(web::csrf_field("a\"b"), "<input type=\"hidden\" name=\"csrf\" value=\"a&quot;b\">");
}

// Returns whether every '<' of `svg` opens a tag that a later '>' closes with no '<' between, and
// the element tags nest: a small well-formedness check (the HTTP test parses it as XML).
bool tags_nest(const std::string& svg) {
  // Names of the elements opened and not yet closed, innermost last.
  std::vector<std::string> open;
  std::size_t at = 0;
  while ((at = svg.find('<', at)) != std::string::npos) {
    const std::size_t end = svg.find('>', at);
    // When no further "<" exists, find returns npos, the largest value, so the last tag passes the
    // comparison.
    if (end == std::string::npos || svg.find('<', at + 1) < end) {
      return false;
    }
    const std::string tag = svg.substr(at + 1, end - at - 1);
    at = end;
    // A self-closing element has no partner, so it never goes on the stack.
    if (tag.ends_with('/')) {
      continue;
    }
    // For a closing tag the start moves past the slash and the length shrinks by one. The search
    // begins at position 1 so that this slash is not taken for the name's end. "rect x=..." gives
    // "rect", and "/text" gives "text" because npos less one still reaches the end.
    const std::string name =
        tag.substr(tag[0] == '/', tag.find_first_of(" /", 1) - (tag[0] == '/'));
    if (tag[0] != '/') {
      open.push_back(name);
    } else if (open.empty() || open.back() != name) {
      return false;
    } else {
      open.pop_back();
    }
  }
  // A name left over here is an element that was never closed.
  return open.empty();
}

TEST(BarChart, EscapesLabelsAndNests) {
  const std::string svg = web::bar_chart_svg(
      "Per <sport>", {{"<script>alert(1)</script>", 3}, {"a\0b\u202E&"s, 1}, {"\xff", 0}});
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
  EXPECT_TRUE(tags_nest(svg)) << svg;
  EXPECT_THAT(svg, HasSubstr(">&lt;script&gt;alert(1)&lt;/script&gt;</text>"));
  EXPECT_THAT(svg, HasSubstr(">a\\x00b\\xe2\\x80\\xae&amp;</text>"));
  EXPECT_THAT(svg, HasSubstr(">\\xff</text>"));
  EXPECT_THAT(svg, HasSubstr("Per &lt;sport&gt;"));
  EXPECT_THAT(svg, Not(HasSubstr("<script")));
  EXPECT_EQ(svg.find('\0'), std::string::npos);
}

// Returns the number in attribute `name` of the first element of `svg` with class `css_class`.
std::size_t attribute(const std::string& svg, const std::string& css_class,
                      const std::string& name) {
  // The attribute must stand after the class in the same element, since the search runs forward
  // from the class and would otherwise find a later element's value.
  const std::size_t element = svg.find("class=\"" + css_class + "\"");
  const std::size_t value = svg.find(name + "=\"", element) + name.size() + 2;
  // stoul stops at the first character that is not a digit, so "80%" gives 80 and a fraction would
  // be dropped.
  return std::stoul(svg.substr(value));
}

// The chart takes its box's width without scaling: its text keeps its size in any window.
TEST(BarChart, KeepsItsTextSizeAtAnyWidthAndCutsLongLabels) {
  const std::string svg = web::bar_chart_svg("t", {{"abcd", 1}});
  EXPECT_THAT(svg, HasSubstr("width=\"100%\""));
  EXPECT_THAT(svg, Not(HasSubstr("viewBox")));

  const std::string long_label(200, 'x');
  const std::string cut = web::bar_chart_svg("t", {{long_label, 5}});
  // The ellipsis takes one column, so one letter fewer than the limit is shown before it.
  const std::string shown = std::string(web::chart_label_columns - 1, 'x') + "\u2026</text>";
  EXPECT_THAT(cut, HasSubstr(">" + shown));
  EXPECT_THAT(cut, HasSubstr("<title>" + long_label + ": 5</title>"));  // the whole label
  const std::string wide = web::bar_chart_svg("t", {{std::string(40, 'x') + "\u674e", 5}});
  EXPECT_THAT(wide, HasSubstr(">" + shown));  // a wide letter past the cut is cut too
}

TEST(BarChart, BarsAreInProportionAndAnEmptyChartSaysSo) {
  const std::string svg = web::bar_chart_svg("t", {{"a", 10}, {"b", 5}});
  const std::size_t first = attribute(svg, "chart-bar", "width");
  // Starting one character into the first match hides that bar, so the second one is found.
  const std::size_t second = attribute(svg.substr(svg.find("chart-bar") + 1), "chart-bar", "width");
  // The largest count gets 80 percent, so 10 and 5 become 80 and 40.
  EXPECT_EQ(first, 2 * second);
  EXPECT_THAT(svg, HasSubstr("width=\"80%\""));  // the longest, with room for its count
  // A third of 80 is 26.67 when rounded to two decimals.
  EXPECT_THAT(web::bar_chart_svg("t", {{"a", 3}, {"b", 1}}), HasSubstr("width=\"26.67%\""));
  EXPECT_THAT(web::bar_chart_svg("t", {}), HasSubstr("No clients to count"));
  EXPECT_TRUE(tags_nest(web::bar_chart_svg("t", {})));
}

}  // namespace
