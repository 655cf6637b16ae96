// club-web: the registry's desk in a browser. It opens the registry of FILE as club does and
// serves its pages on the loopback, beside console desks on the same store: the desk takes in
// what they committed before every request, and an event stream tells open pages of it.
//
//   club-web [--listen=ADDRESS:PORT] [--store=CONNINFO] [--] FILE

#include <getopt.h>
#include <ordered_data/version.h>
#include <sys/stat.h>
#include <termtext/Escape.h>
#include <web/Charts.h>
#include <web/Html.h>
#include <web/Security.h>
#include <web/Server.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "Changes.h"
#include "Desk.h"
#include "Export.h"
#include "Fields.h"
#include "Startup.h"

namespace {

constexpr const char* kUsage =
    "usage: club-web [--listen=ADDRESS:PORT] [--store=CONNINFO] [--] FILE\n";
constexpr const char* kHelp =
    "Usage: club-web [OPTION]... FILE\n"
    "The client registry of FILE (its store FILE.db, as club keeps it) as a desk in a web\n"
    "browser: the client list with sorting, paging and search, forms to add and edit clients,\n"
    "delete, undo, the history, charts of the totals and exports. It runs beside console clubs\n"
    "on the same registry, and open pages follow their changes.\n"
    "\n"
    "  --listen=ADDRESS:PORT  where to listen (default 127.0.0.1:8470; port 0 takes a free\n"
    "                         one). Only loopback addresses: this version has no desk\n"
    "                         accounts, so anyone who reaches the port could change the\n"
    "                         registry; to serve others, listen on 127.0.0.1 and put it behind\n"
    "                         a reverse proxy that authenticates them\n"
    "  --store=CONNINFO       the registry on a PostgreSQL server, as for club; FILE is then\n"
    "                         this desk's own copy of the data file\n"
    "  --help                 show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "FILE must already be a registry (make it with club). SIGTERM or SIGINT ends it.\n"
    "Exit status: 0 when stopped by a signal, 1 when the registry or the address is refused,\n"
    "2 for a wrong command line.\n";

constexpr std::size_t kPageRows = 50;
constexpr std::size_t kHistoryRows = 50;
constexpr std::size_t kMaxStreams = 16;
constexpr auto kPing = std::chrono::seconds(15);

int usage_error() {
  std::cerr << kUsage << "Try 'club-web --help' for more information." << std::endl;
  return 2;
}

// --- The change feed ---------------------------------------------------------------------------

// Watches the store for other desks' commits on a connection of its own (the store opened again
// read-only), so that the waiting never touches the desk's connection, and wakes the event
// streams with the new revision.
class Feed {
 public:
  Feed(std::unique_ptr<club::Store> store, std::int64_t revision)
      : store_(std::move(store)), revision_(revision) {}
  ~Feed() { stop(); }

  void start() {
    thread_ = std::thread([this] { watch(); });
  }
  // Asks the watch to end and wakes every stream, which then ends; returns at once, so that a
  // stop is not held up by the watch, which may be in the store's tries to reach its server.
  void ask_stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }
  // ask_stop(), then waits for the watch to end.
  void stop() {
    ask_stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    }
  }

  std::int64_t revision() {
    std::lock_guard lock(mutex_);
    return revision_;
  }
  // Opens an event stream; returns its ticket. At the limit the oldest stream is told to end:
  // most often that of a page that was left, which the server notices only at its next write.
  // A page still open connects again, and is told of what it missed.
  std::uint64_t open_stream() {
    std::lock_guard lock(mutex_);
    const auto going_on = [](const auto& stream) { return !stream.second; };
    if (static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(), going_on)) >=
        kMaxStreams) {
      std::find_if(streams_.begin(), streams_.end(), going_on)->second = true;
      changed_.notify_all();
    }
    streams_.emplace(++tickets_, false);
    return tickets_;
  }
  void close_stream(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    streams_.erase(ticket);
  }
  // Waits until the revision passes `seen`, the feed stops or stream `ticket` is told to end,
  // or `timeout`; returns the revision, or nothing once the stream is to end.
  std::optional<std::int64_t> wait_past(std::int64_t seen, std::chrono::seconds timeout,
                                        std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    const auto ending = [&] {
      const auto it = streams_.find(ticket);
      return stopping_ || it == streams_.end() || it->second;
    };
    changed_.wait_for(lock, timeout, [&] { return ending() || revision_ > seen; });
    if (ending()) {
      return std::nullopt;
    }
    return revision_;
  }

 private:
  void watch() {
    std::int64_t seen = revision();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          return;
        }
      }
      try {
        if (!store_->wait_for_change(std::chrono::milliseconds(500))) {
          continue;
        }
        const std::int64_t now = store_->changes_since(seen).revision;
        if (now == seen) {
          continue;
        }
        seen = now;
        {
          std::lock_guard lock(mutex_);
          revision_ = now;
        }
        changed_.notify_all();
      } catch (const std::exception& error) {
        // The pages still reload on their own actions; the feed tries again after a pause.
        std::cerr << "club-web: the change feed: " << error.what() << std::endl;
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return stopping_; });
      }
    }
  }

  std::unique_ptr<club::Store> store_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t revision_;
  bool stopping_ = false;
  std::map<std::uint64_t, bool> streams_;  // the open streams by ticket: whether told to end
  std::uint64_t tickets_ = 0;
  std::thread thread_;
};

// --- Helpers -----------------------------------------------------------------------------------

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) {
      return std::nullopt;
    }
    out += static_cast<char>(value);
  }
  return out;
}

template <class T>
std::optional<T> number_of(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

club::Date date_of(const Sportsman& s) {
  return {s.start.tm_year, s.start.tm_mon, s.start.tm_mday};
}

std::uint32_t bits_of(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The record that a form showed, carried whole in one hidden field so that a change refers to
// exactly what the page showed (texts as hex: any bytes survive).
std::string encode_record(const Sportsman& s) {
  const club::Date d = date_of(s);
  return to_hex(s.client) + "." + std::to_string(s.sport_code) + "." + to_hex(s.sport) + "." +
         to_hex(s.coach) + "." + std::to_string(s.duration) + "." + std::to_string(d.year) + "." +
         std::to_string(d.month) + "." + std::to_string(d.day) + "." +
         std::to_string(bits_of(s.price));
}

std::optional<Sportsman> decode_record(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t dot = text.find('.', from);
    parts.push_back(text.substr(from, dot == std::string_view::npos ? dot : dot - from));
    if (dot == std::string_view::npos) {
      break;
    }
    from = dot + 1;
  }
  if (parts.size() != 9) {
    return std::nullopt;
  }
  const auto client = from_hex(parts[0]);
  const auto code = number_of<int>(parts[1]);
  const auto sport = from_hex(parts[2]);
  const auto coach = from_hex(parts[3]);
  const auto duration = number_of<int>(parts[4]);
  const auto year = number_of<int>(parts[5]);
  const auto month = number_of<int>(parts[6]);
  const auto day = number_of<int>(parts[7]);
  const auto bits = number_of<std::uint32_t>(parts[8]);
  if (!client || !code || !sport || !coach || !duration || !year || !month || !day || !bits) {
    return std::nullopt;
  }
  std::tm start{};
  start.tm_year = *year;
  start.tm_mon = *month;
  start.tm_mday = *day;
  float price = 0;
  std::memcpy(&price, &*bits, sizeof price);
  return Sportsman(*client, *code, *sport, *coach, *duration, &start, 0, price);
}

std::string url_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// A response that stops a handler: a status with a short message.
struct HttpError {
  int status;
  std::string message;
};

// The columns of the list, in their order.
struct Column {
  const char* key;
  const char* label;
};
constexpr Column kColumns[] = {{"id", club::kLabelId},
                               {"surname", club::kLabelSurname},
                               {"sport_code", club::kLabelSportCode},
                               {"sport", club::kLabelSport},
                               {"coach", club::kLabelCoach},
                               {"duration", club::kLabelDuration},
                               {"start", club::kLabelStart},
                               {"price", club::kLabelPrice}};

// Whether client `a` goes before `b` by column `key` (ties by id).
bool before_by(std::string_view key, const std::pair<int, const Sportsman*>& a,
               const std::pair<int, const Sportsman*>& b) {
  const Sportsman& x = *a.second;
  const Sportsman& y = *b.second;
  auto order = [&](const auto& u, const auto& v) {
    if (u < v) {
      return true;
    }
    if (v < u) {
      return false;
    }
    return a.first < b.first;
  };
  if (key == "surname") {
    return order(x.client, y.client);
  }
  if (key == "sport_code") {
    return order(x.sport_code, y.sport_code);
  }
  if (key == "sport") {
    return order(x.sport, y.sport);
  }
  if (key == "coach") {
    return order(x.coach, y.coach);
  }
  if (key == "duration") {
    return order(x.duration, y.duration);
  }
  if (key == "start") {
    const club::Date dx = date_of(x);
    const club::Date dy = date_of(y);
    return order(std::tuple(dx.year, dx.month, dx.day), std::tuple(dy.year, dy.month, dy.day));
  }
  if (key == "price") {
    return order(x.price, y.price);
  }
  return a.first < b.first;
}

// The list's query: what to show, as the request asked for it.
struct ListQuery {
  std::string sort = "id";
  bool descending = false;
  std::size_t page = 1;
  std::string q;

  std::string link(std::string_view new_sort, bool new_descending, std::size_t new_page) const {
    std::string out = "?sort=" + std::string(new_sort) +
                      "&order=" + (new_descending ? "desc" : "asc") +
                      "&page=" + std::to_string(new_page);
    if (!q.empty()) {
      out += "&q=" + url_encode(q);
    }
    return out;
  }
};

ListQuery list_query(const httplib::Request& req) {
  ListQuery query;
  if (req.has_param("sort")) {
    query.sort = req.get_param_value("sort");
    if (std::none_of(std::begin(kColumns), std::end(kColumns),
                     [&](const Column& c) { return query.sort == c.key; })) {
      throw HttpError{400, "no column to sort by is named " + web::display_text(query.sort)};
    }
  }
  if (req.has_param("order")) {
    const std::string order = req.get_param_value("order");
    if (order != "asc" && order != "desc") {
      throw HttpError{400, "the order is asc or desc"};
    }
    query.descending = order == "desc";
  }
  if (req.has_param("page")) {
    const auto page = number_of<std::size_t>(req.get_param_value("page"));
    if (!page || *page == 0) {
      throw HttpError{400, "the page is a number from 1"};
    }
    query.page = *page;
  }
  if (req.has_param("q")) {
    query.q = req.get_param_value("q");
    if (query.q.size() > club::kTextMax) {
      throw HttpError{400, "the search is too long"};
    }
  }
  return query;
}

std::string cell(std::string_view text, bool number = false) {
  return std::string(number ? "<td class=\"number\">" : "<td>") + web::html_text(text) + "</td>";
}

// The field values of a client form as typed, and the messages beside them.
struct FormState {
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> errors;
};

struct FieldSpec {
  const char* name;
  const char* label;
  const char* hint;
};
constexpr FieldSpec kFields[] = {{"surname", club::kLabelSurname, ""},
                                 {"sport_code", club::kLabelSportCode, ""},
                                 {"sport", club::kLabelSport, ""},
                                 {"coach", club::kLabelCoach, ""},
                                 {"duration", "Duration (minutes)", ""},
                                 {"start", club::kLabelStart, " (2024-03-12 or 12.03.2024)"},
                                 {"price", "Price (per minute)", ""}};

FormState state_of(const Sportsman& s) {
  FormState state;
  state.values = {{"surname", s.client},
                  {"sport_code", std::to_string(s.sport_code)},
                  {"sport", s.sport},
                  {"coach", s.coach},
                  {"duration", std::to_string(s.duration)},
                  {"start", club::format_date(date_of(s))},
                  {"price", club::format_price(s.price)}};
  return state;
}

// Checks the fields of a submitted client form as the console's form does; the record, or the
// state with the messages. An edit gives the record it showed (`shown`): a text sent back as the
// form showed it keeps its stored bytes, which the form shows escaped when they hold control
// characters.
std::variant<Sportsman, FormState> check_form(const web::Form& form,
                                              const Sportsman* shown = nullptr) {
  FormState state;
  auto value = [&](const char* name) -> std::string {
    const auto it = form.find(name);
    state.values[name] = it == form.end() ? "" : it->second;
    return state.values[name];
  };
  auto text = [&](const char* name, std::string Sportsman::*field, const char* label) {
    const std::string sent = value(name);
    if (shown != nullptr && sent == web::display_text(shown->*field)) {
      return club::Checked<std::string>{shown->*field, {}};
    }
    return club::check_text(sent, label);
  };
  const auto surname = text("surname", &Sportsman::client, club::kLabelSurname);
  const auto code = club::check_sport_code(value("sport_code"));
  const auto sport = text("sport", &Sportsman::sport, club::kLabelSport);
  const auto coach = text("coach", &Sportsman::coach, club::kLabelCoach);
  const auto duration = club::check_duration(value("duration"));
  const auto date = club::check_date(value("start"));
  const auto price = club::check_price(value("price"));
  auto note = [&](const char* name, const auto& checked) {
    if (!checked) {
      state.errors[name] = checked.error;
    }
  };
  note("surname", surname);
  note("sport_code", code);
  note("sport", sport);
  note("coach", coach);
  note("duration", duration);
  note("start", date);
  note("price", price);
  if (!state.errors.empty()) {
    return state;
  }
  std::tm start{};
  start.tm_year = date.value->year;
  start.tm_mon = date.value->month;
  start.tm_mday = date.value->day;
  return Sportsman(*surname.value, *code.value, *sport.value, *coach.value, *duration.value, &start,
                   0, *price.value);
}

// --- The desk's web side -----------------------------------------------------------------------

class WebDesk {
 public:
  WebDesk(club::Desk& desk, Feed& feed, web::Server& server, std::string name)
      : desk_(desk),
        feed_(feed),
        server_(server),
        name_(std::move(name)),
        sessions_(std::chrono::hours(12), std::chrono::hours(24)) {}

  void add_routes();

 private:
  struct Context {
    const httplib::Request& req;
    httplib::Response& res;
    web::SessionTable::Session session;
  };
  using Handler = std::function<void(Context&)>;
  using PostHandler = std::function<void(Context&, const web::Form&)>;

  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, PostHandler handler);
  web::SessionTable::Session session_of(const httplib::Request& req, httplib::Response& res);
  // Runs `body` with the desk to itself, up to date with what other desks committed.
  template <class Body>
  void with_desk(Body body) {
    std::lock_guard lock(desk_mutex_);
    desk_.refresh();
    body();
  }

  void page(Context& c, const std::string& title, const std::string& current,
            const std::string& main, int status = 200);
  void redirect_with(Context& c, const std::string& notice);
  std::string take_notice(const std::string& session);
  std::string list_fragment(const ListQuery& query);
  std::string client_form(const Context& c, const std::string& action, const FormState& state,
                          const std::string& hidden, const std::string& button);
  // The edit form of client `id` with `state`, carrying `shown`, the record it showed as the
  // form encodes it.
  void edit_page(Context& c, int id, const FormState& state, const std::string& shown, int status) {
    page(c, "Edit client " + std::to_string(id), "",
         client_form(
             c, "/clients/" + std::to_string(id) + "/edit", state,
             "<input type=\"hidden\" name=\"shown\" value=\"" + web::escape_markup(shown) + "\">",
             "Save"),
         status);
  }
  std::string outcome(const club::Result& result, const std::string& done);
  int id_of(const Context& c);
  const Sportsman& client(int id);

  club::Desk& desk_;
  Feed& feed_;
  web::Server& server_;
  std::string name_;
  std::mutex desk_mutex_;
  web::SessionTable sessions_;
  std::mutex notices_mutex_;
  std::map<std::string, std::string> notices_;  // by session id: the line the next page shows
};

web::SessionTable::Session WebDesk::session_of(const httplib::Request& req,
                                               httplib::Response& res) {
  if (const auto id = web::cookie_value(req.get_header_value("Cookie"), web::session_cookie_name)) {
    if (auto session = sessions_.find(*id)) {
      return *session;
    }
  }
  web::SessionTable::Session session = sessions_.start("desk");
  res.set_header("Set-Cookie", web::session_cookie(session.id, server_.tls()));
  return session;
}

// Runs `handle`, which answers the request in `res`; a refusal of the request or a store that
// cannot be used is answered with its status and message instead.
template <class Handle>
void answer(httplib::Response& res, Handle handle) {
  try {
    handle();
  } catch (const HttpError& error) {
    res.status = error.status;
    res.set_content(error.message + "\n", "text/plain; charset=utf-8");
  } catch (const club::StoreError& error) {
    res.status = 503;
    res.set_content(web::display_text(error.what()) + "\n", "text/plain; charset=utf-8");
  }
}

void WebDesk::get(const std::string& pattern, Handler handler) {
  server_.http().Get(pattern, [this, handler](const httplib::Request& req, httplib::Response& res) {
    Context c{req, res, session_of(req, res)};
    answer(res, [&] { handler(c); });
  });
}

void WebDesk::post(const std::string& pattern, PostHandler handler) {
  server_.post_form(pattern, [this, handler](const httplib::Request& req, const web::Form& form,
                                             httplib::Response& res) {
    const auto id = web::cookie_value(req.get_header_value("Cookie"), web::session_cookie_name);
    const auto token = form.find("csrf");
    if (!id || token == form.end() || !sessions_.check_csrf(*id, token->second) ||
        !web::same_origin(req.get_header_value("Origin"), req.get_header_value("Host"),
                          server_.tls())) {
      res.status = 403;
      res.set_content("403 Forbidden: the form's token is missing or wrong; reload the page\n",
                      "text/plain; charset=utf-8");
      return;
    }
    auto session = sessions_.find(*id);
    if (!session) {
      res.status = 403;
      res.set_content("403 Forbidden: the session has ended; reload the page\n",
                      "text/plain; charset=utf-8");
      return;
    }
    Context c{req, res, *session};
    answer(res, [&] { handler(c, form); });
  });
}

void WebDesk::page(Context& c, const std::string& title, const std::string& current,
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
  if (!notice.empty()) {
    body =
        "<p class=\"message\" id=\"notice\" role=\"status\">" + web::html_text(notice) + "</p>\n";
  }
  body += main;
  web::Page p;
  p.title = title + " — " + name_;
  p.nav = nav;
  p.main_html = body;
  p.scripts = {"/static/club.js"};
  c.res.status = status;
  c.res.set_content(web::render_page(p), "text/html; charset=utf-8");
}

void WebDesk::redirect_with(Context& c, const std::string& notice) {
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

std::string WebDesk::take_notice(const std::string& session) {
  std::lock_guard lock(notices_mutex_);
  const auto it = notices_.find(session);
  if (it == notices_.end()) {
    return {};
  }
  std::string notice = std::move(it->second);
  notices_.erase(it);
  return notice;
}

std::string WebDesk::list_fragment(const ListQuery& query) {
  const std::map<int, Sportsman> found = query.q.empty() ? desk_.clients() : desk_.search(query.q);
  std::vector<std::pair<int, const Sportsman*>> rows;
  rows.reserve(found.size());
  for (const auto& [id, s] : found) {
    rows.emplace_back(id, &s);
  }
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    return query.descending ? before_by(query.sort, b, a) : before_by(query.sort, a, b);
  });
  const std::size_t pages = std::max<std::size_t>(1, (rows.size() + kPageRows - 1) / kPageRows);
  if (query.page > pages) {
    throw HttpError{404, "there is no page " + std::to_string(query.page) + "; the last is " +
                             std::to_string(pages)};
  }
  std::string out = "<p id=\"count\">" + std::to_string(rows.size()) +
                    (rows.size() == 1 ? " client" : " clients") +
                    (query.q.empty() ? "" : " found") + ", page " + std::to_string(query.page) +
                    " of " + std::to_string(pages) + "</p>\n<table id=\"clients\"><thead><tr>";
  for (const Column& column : kColumns) {
    const bool sorted = query.sort == column.key;
    const bool next_descending = sorted && !query.descending;
    out += "<th";
    if (sorted) {
      out += query.descending ? " aria-sort=\"descending\"" : " aria-sort=\"ascending\"";
    }
    out += "><a href=\"/" + web::escape_markup(query.link(column.key, next_descending, 1)) + "\">" +
           column.label + (sorted ? (query.descending ? " ↓" : " ↑") : "") + "</a></th>";
  }
  out += "<th></th></tr></thead><tbody>\n";
  const std::size_t first = (query.page - 1) * kPageRows;
  for (std::size_t i = first; i < std::min(rows.size(), first + kPageRows); ++i) {
    const int id = rows[i].first;
    const Sportsman& s = *rows[i].second;
    const std::string ids = std::to_string(id);
    out += "<tr data-id=\"" + ids + "\">" + cell(ids, true) + cell(s.client) +
           cell(std::to_string(s.sport_code), true) + cell(s.sport) + cell(s.coach) +
           cell(std::to_string(s.duration), true) + cell(club::format_date(date_of(s))) +
           cell(club::format_price(s.price), true) + "<td><a href=\"/clients/" + ids +
           "/edit\">edit</a> <a href=\"/clients/" + ids + "/delete\">delete</a></td></tr>\n";
  }
  out += "</tbody></table>\n<p class=\"pages\">";
  if (query.page > 1) {
    out += "<a rel=\"prev\" href=\"/" +
           web::escape_markup(query.link(query.sort, query.descending, query.page - 1)) +
           "\">previous</a> ";
  }
  if (query.page < pages) {
    out += "<a rel=\"next\" href=\"/" +
           web::escape_markup(query.link(query.sort, query.descending, query.page + 1)) +
           "\">next</a>";
  }
  out += "</p>\n";
  return out;
}

std::string WebDesk::client_form(const Context& c, const std::string& action,
                                 const FormState& state, const std::string& hidden,
                                 const std::string& button) {
  std::string out = "<form method=\"post\" action=\"" + action + "\">" +
                    web::csrf_field(c.session.csrf_token) + hidden;
  for (const FieldSpec& field : kFields) {
    const auto value = state.values.find(field.name);
    const auto error = state.errors.find(field.name);
    out += std::string("<label>") + field.label + field.hint + " <input name=\"" + field.name +
           "\" value=\"" + (value == state.values.end() ? "" : web::html_text(value->second)) +
           "\"";
    if (error != state.errors.end()) {
      out += " aria-invalid=\"true\"> <span class=\"error\" id=\"error-" + std::string(field.name) +
             "\">" + web::html_text(error->second) + "</span>";
    } else {
      out += ">";
    }
    out += "</label>\n";
  }
  out += "<button type=\"submit\">" + button + "</button> <a href=\"/\">cancel</a></form>\n";
  return out;
}

std::string WebDesk::outcome(const club::Result& result, const std::string& done) {
  if (std::holds_alternative<club::Done>(result)) {
    const auto& d = std::get<club::Done>(result);
    return done + (d.file_written ? "" : " (the store has it; the data file was not written)");
  }
  if (const auto* refused = std::get_if<club::Refused>(&result)) {
    return refused->whole_line ? refused->message : "Refused: " + refused->message;
  }
  return "Busy: " + std::get<club::Busy>(result).message;
}

int WebDesk::id_of(const Context& c) {
  const auto id = club::check_id(c.req.matches[1].str());
  if (!id) {
    throw HttpError{400, "not a client id: " + id.error};
  }
  return *id.value;
}

const Sportsman& WebDesk::client(int id) {
  const auto it = desk_.clients().find(id);
  if (it == desk_.clients().end()) {
    throw HttpError{404, "there is no client " + std::to_string(id)};
  }
  return it->second;
}

std::string capitalized(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  }
  return text;
}

void WebDesk::add_routes() {
  get("/", [this](Context& c) {
    const ListQuery query = list_query(c.req);
    std::string main;
    with_desk([&] { main = list_fragment(query); });
    main =
        "<form method=\"get\" action=\"/\" role=\"search\"><label>Find (part of a surname, "
        "coach or sport) <input type=\"search\" id=\"search\" name=\"q\" value=\"" +
        web::html_text(query.q) + "\"></label><input type=\"hidden\" name=\"sort\" value=\"" +
        query.sort + "\"><input type=\"hidden\" name=\"order\" value=\"" +
        (query.descending ? "desc" : "asc") +
        "\"> <button type=\"submit\">Find</button></form>\n<div id=\"list\" "
        "data-fragment=\"/list\" data-events=\"/events\">" +
        main +
        "</div>\n<p><a href=\"/export.csv\">Export csv</a> <a "
        "href=\"/export.json\">Export json</a></p>\n";
    page(c, "Clients", "/", main);
  });
  get("/list", [this](Context& c) {
    const ListQuery query = list_query(c.req);
    std::string fragment;
    with_desk([&] { fragment = list_fragment(query); });
    c.res.set_content(fragment, "text/html; charset=utf-8");
  });

  get("/clients/new", [this](Context& c) {
    page(c, "Add a client", "/clients/new", client_form(c, "/clients/new", {}, "", "Add"));
  });
  post("/clients/new", [this](Context& c, const web::Form& form) {
    auto checked = check_form(form);
    if (auto* state = std::get_if<FormState>(&checked)) {
      page(c, "Add a client", "/clients/new", client_form(c, "/clients/new", *state, "", "Add"),
           422);
      return;
    }
    std::string notice;
    with_desk([&] {
      const club::Result result = desk_.add(std::get<Sportsman>(checked));
      const auto* done = std::get_if<club::Done>(&result);
      notice = outcome(result, done ? "Client " + std::to_string(done->change.id) + " added" : "");
    });
    redirect_with(c, notice);
  });

  get(R"(/clients/([^/]+)/edit)", [this](Context& c) {
    const int id = id_of(c);
    FormState state;
    std::string shown;
    with_desk([&] {
      const Sportsman& s = client(id);
      state = state_of(s);
      shown = encode_record(s);
    });
    edit_page(c, id, state, shown, 200);
  });
  post(R"(/clients/([^/]+)/edit)", [this](Context& c, const web::Form& form) {
    const int id = id_of(c);
    const auto shown = form.find("shown");
    const auto before = shown == form.end() ? std::nullopt : decode_record(shown->second);
    if (!before) {
      throw HttpError{400, "the form does not say which record it showed"};
    }
    auto checked = check_form(form, &*before);
    if (auto* state = std::get_if<FormState>(&checked)) {
      edit_page(c, id, *state, shown->second, 422);
      return;
    }
    std::string notice;
    with_desk([&] {
      notice = outcome(desk_.replace(id, *before, std::get<Sportsman>(checked)),
                       "Client " + std::to_string(id) + " edited");
    });
    redirect_with(c, notice);
  });

  get(R"(/clients/([^/]+)/delete)", [this](Context& c) {
    const int id = id_of(c);
    std::string main;
    with_desk([&] {
      const Sportsman& s = client(id);
      main = "<p>Delete " + web::html_text(club::named(id, s)) + "?</p>\n" +
             "<form method=\"post\" action=\"/clients/" + std::to_string(id) + "/delete\">" +
             web::csrf_field(c.session.csrf_token) +
             "<input type=\"hidden\" name=\"shown\" value=\"" + encode_record(s) +
             "\"><button type=\"submit\">Delete</button> <a href=\"/\">cancel</a></form>\n";
    });
    page(c, "Delete client " + std::to_string(id), "", main);
  });
  post(R"(/clients/([^/]+)/delete)", [this](Context& c, const web::Form& form) {
    const int id = id_of(c);
    const auto shown = form.find("shown");
    const auto before = shown == form.end() ? std::nullopt : decode_record(shown->second);
    if (!before) {
      throw HttpError{400, "the form does not say which record it showed"};
    }
    std::string notice;
    with_desk([&] {
      const club::Result result = desk_.remove(id, *before);
      const auto* done = std::get_if<club::Done>(&result);
      notice = outcome(result, done ? capitalized(club::describe(done->change)) : "");
    });
    redirect_with(c, notice);
  });

  get("/undo", [this](Context& c) {
    std::string main;
    with_desk([&] {
      const auto change = desk_.read_only() ? std::nullopt : desk_.next_undo();
      if (!change) {
        main = "<p id=\"undo\">There is no change to undo.</p>\n";
        return;
      }
      main = "<p id=\"undo\">Undo change " + std::to_string(change->number) + ": " +
             web::html_text(club::describe(*change)) + " (" +
             web::html_text(club::local_time(change->time)) + ")?</p>\n" +
             "<form method=\"post\" action=\"/undo\">" + web::csrf_field(c.session.csrf_token) +
             "<input type=\"hidden\" name=\"change\" value=\"" + std::to_string(change->number) +
             "\"><button type=\"submit\">Undo</button> <a href=\"/\">cancel</a></form>\n";
    });
    page(c, "Undo", "/undo", main);
  });
  post("/undo", [this](Context& c, const web::Form& form) {
    const auto field = form.find("change");
    const auto number = field == form.end() ? std::nullopt : number_of<std::int64_t>(field->second);
    if (!number) {
      throw HttpError{400, "the form does not say which change to undo"};
    }
    std::string notice;
    with_desk([&] {
      if (desk_.read_only()) {
        notice = "Refused: " + desk_.read_only_refusal();
        return;
      }
      const auto change = desk_.next_undo();
      if (!change || change->number != *number) {
        notice = "Refused: the change to undo is no longer change " + std::to_string(*number) +
                 " (another desk changed the registry); look again";
        return;
      }
      const club::Result result = desk_.undo(*change);
      notice = outcome(result,
                       "Undid change " + std::to_string(*number) + ": " + club::describe(*change));
    });
    redirect_with(c, notice);
  });

  get("/history", [this](Context& c) {
    std::string main =
        "<table id=\"history\"><thead><tr><th>Change</th><th>Time</th><th>What"
        "</th></tr></thead><tbody>\n";
    with_desk([&] {
      for (const club::Change& change : desk_.history(kHistoryRows)) {
        main += "<tr>" + cell(std::to_string(change.number), true) +
                cell(club::local_time(change.time)) + cell(club::describe(change)) + "</tr>\n";
      }
    });
    main += "</tbody></table>\n";
    page(c, "History", "/history", main);
  });

  get("/totals", [this](Context& c) {
    club::Totals totals;
    with_desk([&] { totals = desk_.totals(); });
    std::vector<web::Bar> sports(totals.sports.begin(), totals.sports.end());
    std::vector<web::Bar> coaches(totals.coaches.begin(), totals.coaches.end());
    std::vector<web::Bar> years;
    for (const auto& [year, count] : totals.years) {
      years.emplace_back(std::to_string(year), count);
    }
    page(c, "Totals", "/totals",
         "<figure class=\"chart\" id=\"sports\">" +
             web::bar_chart_svg("Clients per sport", sports) +
             "</figure>\n<figure class=\"chart\" id=\"coaches\">" +
             web::bar_chart_svg("Clients per coach", coaches) +
             "</figure>\n<figure class=\"chart\" id=\"years\">" +
             web::bar_chart_svg("Clients per start year", years) + "</figure>\n");
  });

  struct Export {
    const char* path;
    club::ExportFormat format;
    const char* type;
  };
  for (const Export& e :
       {Export{"/export.csv", club::ExportFormat::kCsv, "text/csv; charset=utf-8"},
        Export{"/export.json", club::ExportFormat::kJson, "application/json"}}) {
    const std::string filename = std::string("clients") + (e.path + 7);
    const club::ExportFormat format = e.format;
    const char* type = e.type;
    get(e.path, [this, format, type, filename](Context& c) {
      std::ostringstream out;
      with_desk([&] { club::write_export(desk_.clients(), format, out); });
      c.res.set_header("Content-Disposition", "attachment; filename=\"" + filename + "\"");
      c.res.set_content(out.str(), type);
    });
  }

  // Each event carries the revision as its id, which a page that connects again sends back
  // (Last-Event-ID): a change that it missed meanwhile is told at once.
  get("/events", [this](Context& c) {
    auto seen = std::make_shared<std::int64_t>(feed_.revision());
    if (const auto last = number_of<std::int64_t>(c.req.get_header_value("Last-Event-ID"))) {
      *seen = std::min(*seen, *last);
    }
    auto greeted = std::make_shared<bool>(false);
    const std::uint64_t ticket = feed_.open_stream();
    c.res.set_chunked_content_provider(
        "text/event-stream",
        [this, seen, greeted, ticket](std::size_t, httplib::DataSink& sink) {
          if (!*greeted) {
            *greeted = true;
            const std::string hello = ": open\nretry: 3000\nid: " + std::to_string(*seen) + "\n\n";
            return sink.write(hello.data(), hello.size());
          }
          const auto now = feed_.wait_past(*seen, kPing, ticket);
          if (!now) {
            sink.done();
            return true;
          }
          std::string message;
          if (*now > *seen) {
            *seen = *now;
            message = "id: " + std::to_string(*now) +
                      "\nevent: change\ndata: " + std::to_string(*now) + "\n\n";
          } else {
            message = ": ping\n\n";
          }
          return sink.write(message.data(), message.size());
        },
        [this, ticket](bool) { feed_.close_stream(ticket); });
  });
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {{"listen", required_argument, nullptr, 'l'},
                                    {"store", required_argument, nullptr, 's'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  argv[0] = const_cast<char*>("club-web");
  web::ListenAddress address;
  std::string store;
  int opt = 0;
  while ((opt = ::getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (opt) {
    case 'l':
      try {
        address = web::parse_listen_address(optarg);
      } catch (const std::invalid_argument& error) {
        std::cerr << "club-web: " << error.what() << std::endl;
        return usage_error();
      }
      break;
    case 's':
      if (*optarg == '\0') {
        std::cerr << "club-web: --store needs a connection string" << std::endl;
        return usage_error();
      }
      store = optarg;
      break;
    case 'h':
      std::cout << kHelp << std::flush;
      return std::cout ? 0 : 1;
    case 'V':
      std::cout << "club-web " ORDERED_DATA_VERSION << std::endl;
      return std::cout ? 0 : 1;
    default:
      return usage_error();
    }
  }
  if (argc - optind != 1 || *argv[optind] == '\0') {
    std::cerr << "club-web: give one FILE, the registry's data file" << std::endl;
    return usage_error();
  }
  const std::string file = argv[optind];
  if (!web::is_loopback(address)) {
    std::cerr << "club-web: listening on " << termtext::escape(address.text())
              << " needs desk accounts, which this version does not have yet; listen on "
                 "127.0.0.1 and put it behind a reverse proxy"
              << std::endl;
    return 1;
  }
  struct stat st;
  if (store.empty() && ::stat((file + ".db").c_str(), &st) != 0) {
    std::cerr << "club-web: " << termtext::escape(file) << " has no registry (no store "
              << termtext::escape(file + ".db") << "); make one with club "
              << termtext::escape(file) << std::endl;
    return 1;
  }

  club::prepare_process();
  club::StartOptions options;
  options.file = file;
  options.store = store;
  std::istringstream no_answers;
  std::ostringstream said;
  auto started = club::start(options, no_answers, said, std::cerr);
  if (const int* status = std::get_if<int>(&started)) {
    return *status;
  }
  club::Started& desk_start = std::get<club::Started>(started);
  desk_start.store->set_notices(
      [](const std::string& text) { std::cerr << "club-web: " << text << std::endl; });
  // The change feed's own connection: the same store opened again, to look only.
  options.read_only = true;
  std::ostringstream feed_said;
  auto feed_started = club::start(options, no_answers, feed_said, std::cerr);
  if (const int* status = std::get_if<int>(&feed_started)) {
    return *status;
  }
  club::Started& feed_start = std::get<club::Started>(feed_started);

  std::optional<club::Desk> desk;
  if (desk_start.registry) {
    desk.emplace(std::move(*desk_start.registry), *desk_start.store, desk_start.folder,
                 desk_start.revision);
  } else {
    desk.emplace(std::move(desk_start.view_only), *desk_start.store, desk_start.revision);
  }
  Feed feed(std::move(feed_start.store), feed_start.revision);
  web::Server server;
  WebDesk web_desk(*desk, feed, server, file);
  web_desk.add_routes();
  // Made before any other thread, so that every thread leaves the signals to it.
  web::StopOnSignals stop_on_signals([&] {
    feed.ask_stop();
    server.stop();
  });
  try {
    server.bind(address);
  } catch (const web::ListenError& error) {
    std::cerr << "club-web: " << error.what() << std::endl;
    return 1;
  }
  web::ListenAddress bound = address;
  bound.port = server.port();
  std::cout << "Serving " << termtext::escape(file) << " at http://" << bound.text() << "/"
            << std::endl;
  feed.start();
  server.run();
  feed.stop();
  return 0;
}
