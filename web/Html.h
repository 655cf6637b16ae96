#ifndef WEB_HTML_H
#define WEB_HTML_H

// HTML output: escaping of client texts, and the layout of every page of the desk.

#include <string>
#include <string_view>
#include <vector>

namespace web {

// Returns `text` with & < > " ' written as character references, safe inside HTML text and
// inside a quoted attribute value (single or double quotes), and inside XML (SVG) likewise.
// The other bytes are kept as they are: give it valid UTF-8 (see termtext::escape).
std::string escape_markup(std::string_view text);

// Returns escape_markup(termtext::escape(bytes)): any client text, shown as the console shows it
// (control bytes, the marks that turn the direction of text and invalid UTF-8 written visibly as
// \xHH), ready for HTML text or a quoted attribute value.
std::string html_text(std::string_view bytes);

// A link of the page's navigation bar; `current` marks the page shown (aria-current="page").
struct NavLink {
  std::string href;
  std::string label;
  bool current = false;
};

// What a page holds. `main_html` is markup the caller built (every client text in it through
// html_text). Styles and scripts must be paths under /static/, so that the Content-Security-
// Policy (no inline script or style) holds for every page.
struct Page {
  std::string title = {};
  std::vector<NavLink> nav = {};
  std::string header_html = {};  // markup after the nav, in the header (who is logged in)
  std::string main_html = {};
  std::vector<std::string> styles = {"/static/desk.css"};
  std::vector<std::string> scripts = {"/static/desk.js"};
};

// Returns a complete HTML5 document (UTF-8) for `page`: <title> and an <h1> with its title, a
// <nav> of its links, then <main>. Throws std::invalid_argument when a style or script path is
// not under /static/ or holds characters that a path of ours never has.
std::string render_page(const Page& page);

// Returns the hidden form field that carries the session's CSRF token (named "csrf").
std::string csrf_field(std::string_view token);

}  // namespace web

#endif  // WEB_HTML_H
