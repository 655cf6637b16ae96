// The web desk's readers of what a browser sends, and its writers of client texts, on any bytes:
// a form body, a Cookie header, a login's next= path, an Origin and Host pair, a listen address
// and a request's head are read without crashing and as their rules say, and a client text reaches
// the page as clean, escaped text.

#include <termtext/Escape.h>
#include <web/Accounts.h>
#include <web/Html.h>
#include <web/Security.h>
#include <web/Server.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Check.h"

namespace {

// Undoes escape_markup; nothing when `html` holds markup or a reference it does not write.
std::optional<std::string> unescape_markup(std::string_view html) {
  // Each reference starts with '&' and ends at its only ';', so none is a prefix of another and
  // the order of the table does not matter.
  static constexpr std::pair<std::string_view, char> kReferences[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string text;
  for (std::size_t i = 0; i < html.size();) {
    const char c = html[i];
    // A bare markup character means that the escaping missed one. The empty result equals no
    // string, so the comparison in check_texts fails on it.
    if (c == '<' || c == '>' || c == '"' || c == '\'') {
      return std::nullopt;
    }
    if (c != '&') {
      text += c;
      ++i;
      continue;
    }
    bool known = false;
    for (const auto& [reference, replaced] : kReferences) {
      // The scan moves past the whole reference and never reads its own output again: "&amp;lt;"
      // gives the text "&lt;", not "<". The loop header has no step, so each branch that goes on
      // must advance i itself.
      if (html.substr(i).starts_with(reference)) {
        text += replaced;
        i += reference.size();
        known = true;
        break;
      }
    }
    // An '&' that starts none of the five references, as in "&nbsp;" or a lone "&", is refused
    // too.
    if (!known) {
      return std::nullopt;
    }
  }
  return text;
}

void check_texts(std::string_view in) {
  const std::string shown = termtext::escape(in);
  fuzz::require(fuzz::clean_text(shown), "a shown text is clean");
  // Written as an implication: input that is not clean may be shown differently, clean input may
  // not.
  fuzz::require(!fuzz::clean_text(in) || shown == in, "clean text is shown as it is");
  fuzz::require(termtext::escape(shown) == shown, "a shown text is shown again unchanged");
  const std::string html = web::html_text(in);
  fuzz::require(fuzz::clean_text(html), "HTML text is clean");
  fuzz::require(unescape_markup(html) == shown, "HTML text is the shown text, escaped");
}

// Works out the rule byte by byte and holds web::local_path to it in both directions, so that
// taking too much fails as well as taking too little. "/" and "/a?b=1" are local. "//host" is not,
// since a browser reads it as another host, and browsers treat '\' like '/'. Space (0x20) and DEL
// (0x7f) lie just outside the allowed range.
void check_local_path(std::string_view in) {
  bool local = !in.empty() && in[0] == '/' && !(in.size() > 1 && (in[1] == '/' || in[1] == '\\'));
  for (const char c : in) {
    const auto byte = static_cast<unsigned char>(c);
    local = local && byte >= 0x21 && byte <= 0x7e && c != '\\';
  }
  const std::optional<std::string> path = web::local_path(in);
  fuzz::require(path.has_value() == local, "a path is taken exactly when it is local");
  fuzz::require(!path || *path == in, "a local path is taken as it is");
}

// Every byte as %HH, so that nothing in it can be read as form syntax.
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte of 0x80 or more would be negative and index outside kHex. As
    // unsigned, 0xC3 gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

// A refused body passes. For one that is read, the only bare '&' and '=' in the rebuilt body are
// the separators put in here, so names and values holding those characters must still come back in
// the same order.
void check_form(std::string_view in) {
  const std::optional<web::Form> form = web::parse_form(in);
  if (!form) {
    return;
  }
  std::string again;
  for (const auto& [name, value] : *form) {
    // After one field the body holds at least "=", even if name and value are both empty, so the
    // test for empty is true for the first field only.
    again += (again.empty() ? "" : "&") + percent_encoded(name) + "=" + percent_encoded(value);
  }
  fuzz::require(web::parse_form(again) == form, "a form encoded again reads the same");
}

void check_cookie(std::string_view in) {
  const std::optional<std::string> id = web::cookie_value(in, web::session_cookie_name);
  // The value must be one unbroken piece of the header, which rules out decoding or joining.
  // Finding no cookie passes.
  fuzz::require(!id || in.find(*id) != std::string_view::npos,
                "a cookie's value comes from the header");
  fuzz::require(!id || id->find(';') == std::string::npos, "a cookie's value holds no ';'");
}

void check_origin(std::string_view in) {
  // The first newline parts Origin from Host: "a\nb" gives origin "a" and host "b". Without one,
  // substr takes the whole input as the origin and the host is empty.
  const std::size_t newline = in.find('\n');
  const std::string_view origin = in.substr(0, newline);
  const std::string_view host = newline == std::string_view::npos ? "" : in.substr(newline + 1);
  web::ServedNames names;
  names.listen_on("127.0.0.1", 8470);
  names.add(host);
  for (const bool tls : {false, true}) {
    // The verdict on an arbitrary origin is not judged; the call only has to return.
    names.accepts_origin(origin, tls);
    fuzz::require(names.accepts_origin("", tls) && names.accepts_origin("null", tls),
                  "no Origin and Origin null pass");
  }
  // The host added above may be empty, and even then an empty Host must not be accepted.
  if (names.accepts_host(origin)) {
    fuzz::require(!origin.empty(), "an empty Host names no desk");
  }
}

void check_listen_address(std::string_view in) {
  web::ListenAddress address;
  try {
    address = web::parse_listen_address(in);
  } catch (const std::invalid_argument& refused) {
    // Only invalid_argument counts as a refusal. The second parse below stands outside the try, so
    // an address that cannot read its own text back ends the run.
    fuzz::require(fuzz::clean_text(refused.what()), "a refused address is said in clean text");
    return;
  }
  fuzz::require(address.port >= 0 && address.port <= 65535, "a port is 0 to 65535");
  const web::ListenAddress again = web::parse_listen_address(address.text());
  fuzz::require(again.host == address.host && again.port == address.port,
                "an address as shown reads the same");
}

// A request's head as a connection hands it over: up to and with its first blank line.
void check_head(std::string_view in) {
  // Without a blank line, find gives npos and the whole input is taken. Otherwise the bytes after
  // the first blank line are dropped, and the ending is put back in both cases.
  std::string bytes(in.substr(0, in.find("\r\n\r\n")));
  bytes += "\r\n\r\n";
  const web::ServerLimits limits;
  const web::Head head = web::read_head(bytes, limits);
  if (head.refusal != 0) {
    const int s = head.refusal;
    fuzz::require(s == 400 || s == 411 || s == 413 || s == 414 || s == 431,
                  "a head is refused with a status of its own");
    fuzz::require(!head.keep_alive, "a refused head closes its connection");
    return;
  }
  const web::Request& req = head.request;
  fuzz::require(head.content_length <= limits.payload_bytes, "a body taken is within the limit");
  // The count is tested first because std::stoull throws on an empty text.
  fuzz::require(req.get_header_value_count("Content-Length") == 0 ||
                    head.content_length == std::stoull(req.get_header_value("Content-Length")),
                "the length taken is the one given");
  fuzz::require(!req.has_header("Transfer-Encoding"), "no body without its length is taken");
  fuzz::require(req.headers.size() <= limits.header_count, "no more fields than the limit");
  // Starts at 1 because each further length is compared with the first. Differing lengths would
  // leave it open where the body ends.
  for (std::size_t i = 1; i < req.get_header_value_count("Content-Length"); ++i) {
    fuzz::require(
        req.get_header_value("Content-Length", i) == req.get_header_value("Content-Length"),
        "every length given is the same");
  }
  for (const auto& [name, value] : req.headers) {
    fuzz::require(value.find_first_of("\r\n") == std::string::npos, "no field is folded");
    fuzz::require(!name.empty(), "every field has a name");
  }
  // Looks at the raw bytes, since a parser could join a folded line and leave no trace of it in
  // the field values.
  fuzz::require(
      bytes.find("\r\n ") == std::string::npos && bytes.find("\r\n\t") == std::string::npos,
      "no head with a folded line is taken");
}

}  // namespace

// Every check gets the same whole input and keeps no state between calls, so their order does not
// matter.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check_texts(in);
  check_local_path(in);
  check_form(in);
  check_cookie(in);
  check_origin(in);
  check_listen_address(in);
  check_head(in);
  return 0;
}
