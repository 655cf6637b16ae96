/*
 * Builds a web desk in the test's own process and plays the browser to it, handing requests
 * straight to the router. SetUp() writes a store of two clients, and restart() then builds the
 * store, desk, feed, server, logins and web desk, each from those before it. get() and post()
 * shape a request and pass it to send(), which adds the session cookie and keeps the one that
 * comes back. The free functions at the end read answers by plain text search, so they depend on
 * how the pages write their HTML.
 */
#include "web_desk_fixture.h"

#include <web/Security.h>

#include <ctime>
#include <regex>
#include <utility>

#include "club-web/Forms.h"
#include "desk/Store.h"

namespace clubweb_test {

Sportsman make(const std::string& surname, const std::string& sport, const std::string& coach,
               int year) {
  std::tm start{};
  start.tm_year = year;
  start.tm_mon = 3;
  start.tm_mday = 12;
  return Sportsman(surname, 2, sport, coach, 45, &start, 0, 2.5F);
}

const Sportsman kBrown = make("Brown", "swimming", "Lee", 2024);
const Sportsman kSmith = make("Smith", "judo", "Kim", 2023);

// The position's last number is the next id: 3, as clients 1 and 2 are taken.
void WebDeskTest::SetUp() {
  club::SqliteStore::create(store_path(),
                            club::Contents{{{1, kBrown}, {2, kSmith}}, {"team1", 1, 3}});
  restart({});
}

// Takes the old objects down users first: web_ is built from the desk, feed, server and logins,
// and desk_ from the store. The cookie goes too, since its session lived in the old logins_.
// accounts_ is not reset, so accounts made before a restart still count after it.
void WebDeskTest::restart(Options options) {
  web_.reset();
  logins_.reset();
  server_.reset();
  feed_.reset();
  desk_.reset();
  store_.reset();
  cookie_.clear();

  store_ = open_store(false);
  const club::Contents contents = store_->load();
  if (options.read_only) {
    desk_.emplace(contents.clients, *store_, contents.revision);
  } else {
    desk_.emplace(Gymbrel(contents.clients, folder() + contents.position.data_file,
                          contents.position.next_id),
                  *store_, folder(), contents.revision);
  }
  // The feed gets a store of its own and starts at the revision the desk was loaded at.
  feed_ = std::make_unique<clubweb::Feed>(open_store(true), contents.revision);
  server_.emplace();
  server_->names().listen_on("127.0.0.1", 8470);  // the Host and Origin that send() gives
  logins_.emplace(accounts_);
  web_.emplace(*desk_, *feed_, *server_, "team1", *logins_, options.loopback);
  web_->add_login_routes();
  web_->add_routes();
}

std::unique_ptr<club::Store> WebDeskTest::open_store(bool feed) {
  if (feed) {
    return club::SqliteStore::open_read_only(store_path());
  }
  return club::SqliteStore::open(store_path(), {}, std::chrono::milliseconds(100));
}

web::Response WebDeskTest::send(web::Request req) {
  req.remote_addr = "127.0.0.1";
  req.set_header("Host", "127.0.0.1:8470");
  if (!cookie_.empty()) {
    req.set_header("Cookie", cookie_);
  }
  web::Response res;
  web_->router().serve(req, res);
  const std::string set = res.get_header_value("Set-Cookie");
  // Keeps only the name and value: "sid=abc; Path=/" becomes "sid=abc".
  if (!set.empty()) {
    cookie_ = set.substr(0, set.find(';'));
  }
  return res;
}

web::Response WebDeskTest::get(const std::string& target, const web::Headers& headers) {
  web::Request req;
  req.method = "GET";
  req.target = target;
  const std::size_t query = target.find('?');
  // Without a '?' the position is npos, and substr gives the whole target.
  req.path = target.substr(0, query);
  if (query != std::string::npos) {
    const auto params = web::parse_form(target.substr(query + 1));
    EXPECT_TRUE(params) << target;
    if (params) {
      req.params.insert(params->begin(), params->end());
    }
  }
  req.headers = headers;
  return send(std::move(req));
}

web::Response WebDeskTest::post(const std::string& path, web::Form fields,
                                std::optional<std::string> token) {
  if (cookie_.empty()) {
    get("/login");  // a visit, for a session that has a token
  }
  // Read only after the visit above, because token() finds the session through the cookie.
  const std::string csrf = token ? *token : this->token();
  if (!csrf.empty()) {
    fields["csrf"] = csrf;
  }
  std::string body;
  for (const auto& [name, value] : fields) {
    body +=
        (body.empty() ? "" : "&") + clubweb::url_encode(name) + "=" + clubweb::url_encode(value);
  }
  web::Request req;
  req.method = "POST";
  req.target = path;
  req.path = path;
  req.body = body;
  req.set_header("Content-Type", "application/x-www-form-urlencoded");
  return send(std::move(req));
}

std::string WebDeskTest::next_notice() {
  const web::Response list = get("/");
  EXPECT_EQ(list.status, 200);
  return text_of(list.body, "notice").value_or("");
}

void WebDeskTest::add_account(const std::string& name, const std::string& password) {
  accounts_.put_hash(name, web::hash_password(password));
}

// Looks among logged-in sessions first, then visitors. With neither it gives "", and post() then
// adds no csrf field.
std::string WebDeskTest::token() {
  const auto id = web::cookie_value(cookie_, web::session_cookie_name);
  if (!id) {
    return {};
  }
  if (auto session = logins_->logged_in(*id)) {
    return session->csrf_token;
  }
  if (auto session = logins_->visitor(*id)) {
    return session->csrf_token;
  }
  return {};
}

// The desk works on other_store_, so a second call replaces the store under the desk from the
// first; use one at a time.
std::unique_ptr<club::Desk> WebDeskTest::other_desk() {
  other_store_ = club::SqliteStore::open(store_path(), {}, std::chrono::milliseconds(100));
  const club::Contents contents = other_store_->load();
  return std::make_unique<club::Desk>(
      Gymbrel(contents.clients, folder() + contents.position.data_file, contents.position.next_id),
      *other_store_, folder(), contents.revision);
}

std::size_t WebDeskTest::history_size() { return store_->history(1000).size(); }

namespace {

// `text` with the character references that the pages write read.
std::string unescaped(std::string text) {
  // "&amp;" comes last, so that "&amp;lt;" ends as the text "&lt;" and not as "<".
  for (const auto& [reference, character] :
       {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"}, std::pair{"&quot;", "\""},
        std::pair{"&#39;", "'"}, std::pair{"&amp;", "&"}}) {
    for (std::size_t i = text.find(reference); i != std::string::npos;
         i = text.find(reference, i + 1)) {
      text.replace(i, std::string_view(reference).size(), character);
    }
  }
  return text;
}

}  // namespace

std::optional<std::string> text_of(const std::string& html, const std::string& id) {
  // The closing quote is part of the search, so "undo" does not match "undo-whose".
  const std::size_t at = html.find("id=\"" + id + "\"");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t open = html.find('>', at) + 1;
  return unescaped(html.substr(open, html.find('<', open) - open));
}

web::Form inputs_of(const std::string& html) {
  web::Form form;
  // Matches only inputs whose value follows directly after the name, both in double quotes; others
  // are passed over.
  static const std::regex input("<input[^>]*? name=\"([^\"]*)\" value=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), input);
       it != std::sregex_iterator(); ++it) {
    form[unescaped((*it)[1].str())] = unescaped((*it)[2].str());
  }
  return form;
}

}  // namespace clubweb_test
