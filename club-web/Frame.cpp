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

std::string Context::field(const std::string& name) const {
  if (form == nullptr) {
    return {};
  }
  const auto it = form->find(name);
  return it == form->end() ? std::string() : it->second;
}

std::string cell(std::string_view text, bool number) {
  return std::string(number ? "<td class=\"number\">" : "<td>") + web::html_text(text) + "</td>";
}

std::string notice_html(std::string_view text) {
  return "<p class=\"message\" id=\"notice\" role=\"status\">" + web::html_text(text) + "</p>\n";
}

int client_id(const Context& c) {
  const auto id = club::check_id(c.req.matches[1].str());
  if (!id) {
    throw HttpError{400, id.error};
  }
  return *id.value;
}

const Sportsman& client_of(const club::Desk& desk, int id) {
  const auto it = desk.clients().find(id);
  if (it == desk.clients().end()) {
    throw HttpError{404, "there is no client " + std::to_string(id)};
  }
  return it->second;
}

std::string outcome(const club::Result& result, const club::Attempt& attempt) {
  const auto* refused = std::get_if<club::Refused>(&result);
  return club::outcome_of(result, attempt).line +
         (refused != nullptr && refused->whole_line ? kMoveHint : "");
}

void Frame::page(Context& c, const std::string& title, const std::string& current,
                 const std::string& main, int status) {
  static const std::pair<const char*, const char*> links[] = {{"/", "Clients"},
                                                              {"/clients/new", "Add"},
                                                              {"/undo", "Undo"},
                                                              {"/history", "History"},
                                                              {"/totals", "Totals"}};
  std::vector<web::NavLink> nav;
  for (const auto& [href, label] : links) {
    nav.push_back({href, label, current == href});
  }
  std::string notice = take_notice(c.session.id);
  std::string body;
  if (!read_only_.empty()) {
    // Said on every page, so that no one fills in a form that cannot be saved.
    body = "<p class=\"read-only\" id=\"read-only\" role=\"note\">Looking only: " +
           web::html_text(read_only_) + ".</p>\n";
  }
  if (!notice.empty()) {
    body += notice_html(notice);
  }
  body += main;
  web::Page p;
  p.title = title + " — " + name_;
  p.nav = nav;
  p.main_html = body;
  if (!c.session.account.empty()) {
    p.header_html = "<form method=\"post\" action=\"/logout\" id=\"account\">Logged in as <b>" +
                    web::html_text(c.session.account) + "</b> " +
                    web::csrf_field(c.session.csrf_token) +
                    "<button type=\"submit\">Log out</button></form>\n";
  }
  p.scripts = {"/static/club.js"};
  c.res.status = status;
  c.res.set_content(web::render_page(p), "text/html; charset=utf-8");
}

void Frame::redirect_with(Context& c, const std::string& notice) {
  {
    std::lock_guard lock(notices_mutex_);
    if (notices_.size() > 10000) {
      notices_.clear();  // a bound on what sessions that never come back leave
    }
    notices_[c.session.id] = notice;
  }
  c.res.status = 303;
  c.res.set_header("Location", "/");
}

std::string Frame::take_notice(const std::string& session) {
  std::lock_guard lock(notices_mutex_);
  const auto it = notices_.find(session);
  if (it == notices_.end()) {
    return {};
  }
  std::string notice = std::move(it->second);
  notices_.erase(it);
  return notice;
}

}  // namespace clubweb
