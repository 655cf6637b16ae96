// The frame of the web desk's pages: the layout of a page, the notices kept for the next page,
// and the small pieces that every page's handler uses.

#include "club-web/Frame.h"

#include <web/Html.h>

#include <utility>
#include <variant>
#include <vector>

#include "desk/Fields.h"

namespace clubweb {
namespace {

// What the web desk adds to a refusal because the data file's next version is taken: the move
// that takes it past is the console desk's.
constexpr const char* kMoveHint =
    ". A console desk moves this registry's data file past it (key m); then try again";

}  // namespace

// A missing form and a missing field both come back as "", so a caller cannot tell them from a
// field that was sent empty.
std::string Context::field(const std::string& name) const {
  if (form == nullptr) {
    return {};
  }
  const auto it = form->find(name);
  return it == form->end() ? std::string() : it->second;
}

// `text` goes through web::html_text, so callers pass plain text here, not markup.
std::string cell(std::string_view text, bool number) {
  return std::string(number ? "<td class=\"number\">" : "<td>") + web::html_text(text) + "</td>";
}

std::string notice_html(std::string_view text) {
  return "<p class=\"notice\" id=\"notice\" role=\"status\">" + web::html_text(text) + "</p>\n";
}

std::string warning_html(std::string_view text) {
  return "<p class=\"warning\" id=\"notice\" role=\"alert\">" + web::html_text(text) + "</p>\n";
}

// Only Tone::kRefused gives a warning; an outcome of another tone becomes a notice.
std::string outcome_html(const club::Outcome& outcome) {
  return outcome.tone == club::Tone::kRefused ? warning_html(outcome.line)
                                              : notice_html(outcome.line);
}

// The route's pattern must have a capture group, since matches[1] is read without a check.
int client_id(const Context& c) {
  const auto id = club::check_id(c.req.matches[1].str());
  if (!id) {
    throw HttpError{400, id.error};
  }
  return *id.value;
}

// The reference points into the desk's own clients, so it holds only while the desk is held: use
// it inside the body given to Context::read or write, and copy what must outlast that.
const Sportsman& client_of(const club::Desk& desk, int id) {
  const auto it = desk.clients().find(id);
  if (it == desk.clients().end()) {
    throw HttpError{404, "there is no client " + std::to_string(id)};
  }
  return it->second;
}

club::Outcome outcome(const club::Result& result, const club::Attempt& attempt) {
  const auto* refused = std::get_if<club::Refused>(&result);
  club::Outcome out = club::outcome_of(result, attempt);
  // kMoveHint begins with a full stop and goes straight onto the end of the line, so it suits only
  // a refusal flagged `whole_line`.
  if (refused != nullptr && refused->whole_line) {
    out.line += kMoveHint;
  }
  return out;
}

// `main` is markup and goes in as it stands; text within it must be escaped by whoever built it.
std::string Frame::document(const web::SessionTable::Session* session, const std::string& title,
                            const std::string& current, std::string main) const {
  static const std::pair<const char*, const char*> links[] = {{"/", "Clients"},
                                                              {"/clients/new", "Add"},
                                                              {"/undo", "Undo"},
                                                              {"/history", "History"},
                                                              {"/totals", "Totals"}};
  web::Page p;
  for (const auto& [href, label] : links) {
    // The whole path is compared: "/history" marks History, and the "" that error_page() passes
    // marks no link.
    p.nav.push_back({href, label, current == href});
  }
  if (!read_only_.empty()) {
    // Said on every page, so that no one fills in a form that cannot be saved.
    p.main_html = "<p class=\"read-only\" id=\"read-only\" role=\"note\">Looking only: " +
                  web::html_text(read_only_) + ".</p>\n";
    p.main_html += main;
  } else {
    p.main_html = std::move(main);  // a page's main part may be large (the list): not copied
  }
  p.title = title + " — " + name_;
  // Logging out is a post, so its form carries the session's CSRF token; a null session or an
  // empty account gets no such form.
  if (session != nullptr && !session->account.empty()) {
    p.header_html = "<form method=\"post\" action=\"/logout\" id=\"account\">Logged in as <b>" +
                    web::html_text(session->account) + "</b> " +
                    web::csrf_field(session->csrf_token) +
                    "<button type=\"submit\">Log out</button></form>\n";
  }
  p.scripts = {"/static/club.js"};
  return web::render_page(p);
}

void Frame::page(Context& c, const std::string& title, const std::string& current, std::string main,
                 int status) {
  // Taking the notice removes it, so a reload no longer shows it. A handler that throws before it
  // calls page() leaves the notice for a later page.
  const std::optional<club::Outcome> notice = take_notice(c.session.id);
  if (notice) {
    main.insert(0, outcome_html(*notice));
  }
  c.res.status = status;
  c.res.set_content(document(&c.session, title, current, std::move(main)),
                    "text/html; charset=utf-8");
}

// The session's notice is not taken here, so it waits for the next page() call. `message` is
// escaped, but `more` is not.
void Frame::error_page(web::Response& res, const web::SessionTable::Session* session, int status,
                       const std::string& message, const std::string& more) {
  // Any other status, such as 400, gets the last title.
  const char* title = status == 404   ? "Not found"
                      : status == 503 ? "The store is out of reach"
                      : status == 403 ? "Form not taken"
                                      : "Request not understood";
  std::string main = warning_html(message) + more +
                     "<p class=\"actions\"><a class=\"button\" href=\"/\" id=\"back\">Back to "
                     "the clients</a></p>\n";
  res.status = status;
  res.set_content(document(session, title, "", main), "text/html; charset=utf-8");
  if (status == 503) {
    res.set_header("Retry-After", "5");
  }
}

// Status 303 makes the browser fetch the list with a GET, so reloading that page does not send the
// form again.
void Frame::redirect_with(Context& c, club::Outcome notice) {
  {
    std::lock_guard lock(notices_mutex_);
    // The test comes before the insert, so the map can reach 10001 entries; the next call then
    // empties it and keeps just its own notice. Other sessions lose an unread line.
    if (notices_.size() > 10000) {
      notices_.clear();  // a bound on what sessions that never come back leave
    }
    // A second notice for the same session replaces one not yet shown.
    notices_[c.session.id] = std::move(notice);
  }
  c.res.status = 303;
  c.res.set_header("Location", "/");
}

// Finding and erasing happen under one lock, so of two pages loaded together by a session only one
// shows the notice.
std::optional<club::Outcome> Frame::take_notice(const std::string& session) {
  std::lock_guard lock(notices_mutex_);
  const auto it = notices_.find(session);
  if (it == notices_.end()) {
    return std::nullopt;
  }
  // Moved out first, because erase() destroys the entry.
  club::Outcome notice = std::move(it->second);
  notices_.erase(it);
  return notice;
}

}  // namespace clubweb
