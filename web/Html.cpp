/*
 * Builds HTML as strings, from single escaped texts up to the whole page around a handler's
 * markup. render_page first checks the style and script paths, then writes title and links through
 * html_text, while header_html and main_html go in as they are: escaping what is in those two is
 * the caller's part. html_text makes bytes visible through termtext::escape and then hands the
 * result to escape_markup.
 */
#include "web/Html.h"

#include <stdexcept>

#include "termtext/Escape.h"

namespace web {

namespace {

// Returns whether `path` is one of our static assets: /static/ and then letters, digits, '.',
// '-' and '_' only, so that it needs no escaping and cannot leave the folder.
bool is_static_path(std::string_view path) {
  constexpr std::string_view prefix = "/static/";
  // The bare folder "/static/" names no file and is refused too.
  if (!path.starts_with(prefix) || path.size() == prefix.size()) {
    return false;
  }
  for (char c : path.substr(prefix.size())) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) {
      return false;
    }
  }
  // Dots pass the loop above, so "/static/.." is stopped here; a name such as "a..b.css" is
  // refused along with it.
  return path.find("..") == std::string_view::npos;
}

void require_static(const std::string& path) {
  if (!is_static_path(path)) {
    throw std::invalid_argument("a page may only link files under /static/, not '" +
                                termtext::escape(path) + "'");
  }
}

}  // namespace

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the '&' of a reference just written is not escaped again: "<"
  // gives "&lt;", not "&amp;lt;".
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

std::string html_text(std::string_view bytes) { return escape_markup(termtext::escape(bytes)); }

std::string render_page(const Page& page) {
  // The paths go into href and src below without escaping, which holds only because this check has
  // passed them.
  for (const std::string& path : page.styles) {
    require_static(path);
  }
  for (const std::string& path : page.scripts) {
    require_static(path);
  }
  const std::string title = html_text(page.title);
  std::string out;
  out.reserve(page.main_html.size() + page.header_html.size() + 1024);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  out += title;
  out += "</title>\n";
  for (const std::string& path : page.styles) {
    out += "<link rel=\"stylesheet\" href=\"" + path + "\">\n";
  }
  for (const std::string& path : page.scripts) {
    out += "<script src=\"" + path + "\" defer></script>\n";
  }
  out += "</head>\n<body>\n<header><h1>" + title + "</h1>\n";
  if (!page.nav.empty()) {
    out += "<nav><ul>\n";
    for (const NavLink& link : page.nav) {
      // Appended piece by piece: g++ 12 -O2 warns falsely (-Wrestrict) on "..." + string.
      out += "<li><a href=\"";
      out += html_text(link.href);
      // Both branches also close the quote of href opened above.
      out += link.current ? "\" aria-current=\"page\">" : "\">";
      out += html_text(link.label);
      out += "</a></li>\n";
    }
    out += "</ul></nav>\n";
  }
  out += page.header_html;
  out += "</header>\n<main>\n";
  out += page.main_html;
  out += "\n</main>\n</body>\n</html>\n";
  return out;
}

std::string csrf_field(std::string_view token) {
  return "<input type=\"hidden\" name=\"csrf\" value=\"" + html_text(token) + "\">";
}

}  // namespace web
