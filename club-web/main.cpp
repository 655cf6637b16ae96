// club-web: the registry's desk in a browser. It opens the registry of FILE as club does and
// serves its pages, beside console desks on the same store: the desk takes in what they
// committed before every request, and an event stream tells open pages of it. With accounts in
// the store every page needs a login; beyond the loopback it needs accounts and TLS.
//
//   club-web [--listen=ADDRESS:PORT] [--store=CONNINFO] [--cert=FILE --key=FILE] [--] FILE
//   club-web [--store=CONNINFO] --add-user NAME [--password-stdin] FILE
//   club-web [--store=CONNINFO] --remove-user NAME FILE | --list-users FILE

#include <fcntl.h>
#include <getopt.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <ordered_data/version.h>
#include <sys/stat.h>
#include <termtext/Escape.h>
#include <termtext/Suggest.h>
#include <unistd.h>
#include <web/Accounts.h>
#include <web/Charts.h>
#include <web/Html.h>
#include <web/Security.h>
#include <web/Server.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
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
#include "PgStore.h"
#include "Search.h"
#include "SqliteStore.h"
#include "Startup.h"

namespace {

constexpr const char* kUsage =
    "usage: club-web [--listen=ADDRESS:PORT] [--store=CONNINFO] [--cert=FILE --key=FILE] [--] "
    "FILE\n"
    "       club-web [--store=CONNINFO] --add-user NAME [--password-stdin] FILE\n"
    "       club-web [--store=CONNINFO] --remove-user NAME FILE\n"
    "       club-web [--store=CONNINFO] --list-users FILE\n";
constexpr const char* kHelp =
    "Usage: club-web [OPTION]... FILE\n"
    "The client registry of FILE (its store FILE.db, as club keeps it) as a desk in a web\n"
    "browser: the client list with sorting, paging and search, forms to add and edit clients,\n"
    "delete, undo, the history, charts of the totals and exports. It runs beside console clubs\n"
    "on the same registry, and open pages follow their changes.\n"
    "\n"
    "  --listen=ADDRESS:PORT  where to listen (default 127.0.0.1:8470; port 0 takes a free\n"
    "                         one). An address beyond the loopback needs desk accounts and\n"
    "                         TLS (--cert and --key): passwords must not cross a network in\n"
    "                         the clear. Or listen on 127.0.0.1 behind a reverse proxy that\n"
    "                         speaks TLS\n"
    "  --cert=FILE            the TLS certificate (chain), PEM; serves https://\n"
    "  --key=FILE             its private key, PEM, without a passphrase\n"
    "  --store=CONNINFO       the registry on a PostgreSQL server, as for club; FILE is then\n"
    "                         this desk's own copy of the data file\n"
    "  --help                 show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "Desk accounts (kept in the store, as Argon2id hashes only; these change them and exit):\n"
    "  --add-user NAME        make account NAME, or give it a new password; the password is\n"
    "                         asked twice on the terminal, never echoed\n"
    "  --password-stdin       with --add-user: read the password as one line of standard\n"
    "                         input instead, for scripts\n"
    "  --remove-user NAME     remove account NAME (its sessions end)\n"
    "  --list-users           list the accounts' names\n"
    "\n"
    "Once the store has an account, every page asks for a login; a desk on the loopback\n"
    "without accounts needs none. Accounts added or removed while club-web runs count from\n"
    "the next request.\n"
    "\n"
    "FILE must already be a registry (make it with club). SIGTERM or SIGINT ends it.\n"
    "Exit status: 0 when stopped by a signal or when an account command is done, 1 when the\n"
    "registry, the address, the TLS files or an account command is refused, 2 for a wrong\n"
    "command line.\n";

constexpr std::size_t kPageRows = 50;
constexpr std::size_t kHistoryRows = 50;
// An event stream holds a server thread while open: a quarter of them at most, so that pages
// are always served beside them.
constexpr std::size_t kMaxStreams = web::ServerLimits{}.threads / 4;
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
    {
      std::lock_guard lock(mutex_);
      streams_.erase(ticket);
    }
    changed_.notify_all();
  }
  // After ask_stop(), waits up to `timeout` for every event stream to have ended: a stream that
  // the server's stop met between two of its writes would be cut off without its last chunk.
  void wait_for_streams(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return streams_.empty(); });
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

// --- Accounts and TLS --------------------------------------------------------------------------

// A refusal of an account command or of the start, with what to say.
struct Refused {
  std::string message;
};

// Opens the store of registry `file` for its accounts only, without loading the clients: the
// SQLite store FILE.db, or the PostgreSQL one of `conninfo`. Throws Refused or club::StoreError.
std::unique_ptr<club::Store> open_store(const std::string& file, const std::string& conninfo,
                                        bool read_only) {
  if (!conninfo.empty()) {
    std::string base = std::filesystem::path(file).filename().string();
    std::unique_ptr<club::PgStore> store = club::PgStore::open(conninfo, base);
    if (store->empty()) {
      throw Refused{"the store " + termtext::escape(store->name()) +
                    " holds no registry yet; make one with club --store=CONNINFO " +
                    termtext::escape(file)};
    }
    return store;
  }
  const std::string name = file + ".db";
  for (const std::string& beside : {name, name + "-wal", name + "-shm"}) {
    if (auto why = club::foreign_link(beside)) {
      throw Refused{*why};
    }
  }
  struct stat st;
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Refused{termtext::escape(file) + " has no registry (no store " + termtext::escape(name) +
                  "); make one with club " + termtext::escape(file)};
  }
  if (read_only) {
    return club::SqliteStore::open_read_only(name);
  }
  return club::SqliteStore::open(name);
}

// The store's accounts as the web layer sees them, on a connection of their own that the
// requests of every thread take turns on (each use is one short query).
class StoreAccounts final : public web::AccountStore {
 public:
  explicit StoreAccounts(std::unique_ptr<club::Store> store) : store_(std::move(store)) {}

  std::optional<std::string> get_hash(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    return store_->account_hash(name);
  }
  bool put_hash(std::string_view name, std::string_view hash) override {
    std::lock_guard lock(mutex_);
    return store_->set_account(name, hash);
  }
  bool remove(std::string_view name) override {
    std::lock_guard lock(mutex_);
    return store_->remove_account(name);
  }
  std::vector<std::string> names() const override {
    std::lock_guard lock(mutex_);
    return store_->account_names();
  }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<club::Store> store_;
};

enum class AccountCommand { none, add, remove, list };

// Reads the new password of account `name`: twice from the terminal, which must agree, or one
// line of standard input. Throws web::PasswordError.
std::string new_password(const std::string& name, bool from_stdin) {
  if (from_stdin) {
    return web::read_password(web::PasswordSource::standard_input, "");
  }
  std::string first =
      web::read_password(web::PasswordSource::terminal, "New password for " + name + ": ");
  std::string again = web::read_password(web::PasswordSource::terminal, "The same again: ");
  const bool same = first == again;
  web::forget(again);
  if (!same) {
    web::forget(first);
    throw web::PasswordError("the two passwords differ; nothing was changed");
  }
  return first;
}

// club-web --add-user, --remove-user, --list-users: changes or lists the accounts of the store
// of `file`, and returns the exit status.
int run_account_command(AccountCommand command, const std::string& name, const std::string& file,
                        const std::string& conninfo, bool password_stdin) {
  const std::string shown = termtext::escape(name);
  if (command != AccountCommand::list) {
    if (const auto problem = web::account_name_problem(name)) {
      std::cerr << "club-web: '" << shown << "' is not an account name: " << *problem << std::endl;
      return 2;
    }
  }
  club::prepare_process();
  try {
    const std::unique_ptr<club::Store> store =
        open_store(file, conninfo, command == AccountCommand::list);
    switch (command) {
    case AccountCommand::list: {
      const std::vector<std::string> names = store->account_names();
      for (const std::string& account : names) {
        std::cout << termtext::escape(account) << "\n";
      }
      std::cout << std::flush;
      if (names.empty()) {
        std::cerr << "club-web: " << termtext::escape(file)
                  << " has no desk accounts; add one with club-web --add-user NAME "
                  << termtext::escape(file) << std::endl;
      }
      return std::cout ? 0 : 1;
    }
    case AccountCommand::remove:
      if (!store->remove_account(name)) {
        std::cerr << "club-web: there is no account " << shown << std::endl;
        return 1;
      }
      std::cout << "Removed account " << shown << "; its sessions end at their next request"
                << std::endl;
      return 0;
    case AccountCommand::add: {
      std::string password = new_password(shown, password_stdin);
      std::string hash;
      try {
        hash = web::hash_password(password);
      } catch (...) {
        web::forget(password);
        throw;
      }
      web::forget(password);
      if (store->set_account(name, hash)) {
        std::cout << "Made account " << shown << std::endl;
      } else {
        std::cout << "Gave account " << shown
                  << " a new password; its sessions end at their next request" << std::endl;
      }
      return 0;
    }
    case AccountCommand::none:
      break;
    }
  } catch (const Refused& refused) {
    std::cerr << "club-web: " << refused.message << std::endl;
  } catch (const web::PasswordError& error) {
    std::cerr << "club-web: " << error.what() << std::endl;
  } catch (const club::StoreError& error) {
    std::cerr << "club-web: " << error.what() << std::endl;
  } catch (const std::runtime_error& error) {
    std::cerr << "club-web: " << error.what() << std::endl;
  }
  return 1;
}

// Returns OpenSSL's words for its latest error, and clears its errors.
std::string tls_reason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown reason";
}

// Returns why the certificate and key of `files` cannot serve TLS, or nothing when they can: a
// file that cannot be read, is no PEM certificate or key, a key with a passphrase (never asked
// for: club-web runs without a terminal), or a key that is not the certificate's.
std::optional<std::string> tls_problem(const web::TlsFiles& files) {
  const std::string cert = termtext::escape(files.certificate);
  const std::string key = termtext::escape(files.private_key);
  for (const auto& [path, what] : {std::pair{files.certificate, "the certificate "},
                                   std::pair{files.private_key, "the key "}}) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return "cannot read " + std::string(what) + termtext::escape(path) + ": " +
             std::strerror(errno);
    }
    struct stat st;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) {
      return std::string(what) + termtext::escape(path) + " is not a file";
    }
  }
  const std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_server_method()),
                                                             SSL_CTX_free);
  if (!context) {
    return "cannot start TLS: " + tls_reason();
  }
  SSL_CTX_set_default_passwd_cb(context.get(), [](char*, int, int, void*) { return 0; });
  ERR_clear_error();
  // The key first: loaded after the certificate, a key of another one fails as if unreadable.
  if (SSL_CTX_use_PrivateKey_file(context.get(), files.private_key.c_str(), SSL_FILETYPE_PEM) !=
      1) {
    return "the key " + key + " is not a PEM private key without a passphrase (" + tls_reason() +
           ")";
  }
  if (SSL_CTX_use_certificate_chain_file(context.get(), files.certificate.c_str()) != 1) {
    return "the certificate " + cert + " is not a PEM certificate (" + tls_reason() + ")";
  }
  if (SSL_CTX_check_private_key(context.get()) != 1) {
    ERR_clear_error();
    return "the key " + key + " is not the key of the certificate " + cert;
  }
  return std::nullopt;
}

// --- The list's orders and searches -----------------------------------------------------------

// The list's rows kept while the desk's clients stay as they are (one generation of the desk):
// the clients in id order, their order by each other column, their texts folded for searching,
// and the latest searches' matches, each made when first asked for. It is asked only while the
// desk is held, shared at least, so that the records that it points to stay.
class ListIndex {
 public:
  using Row = const std::pair<const int, Sportsman>*;
  using Order = std::shared_ptr<const std::vector<std::uint32_t>>;

  // The rows that a query shows, in its column's ascending order.
  class View {
   public:
    std::size_t size() const { return order_ ? order_->size() : rows_->size(); }
    Row at(std::size_t i) const { return (*rows_)[order_ ? (*order_)[i] : i]; }

   private:
    friend class ListIndex;
    std::shared_ptr<const std::vector<Row>> rows_;
    Order order_;  // numbers in rows_; none for every row in id order
  };

  View view(const club::Desk& desk, const ListQuery& query);

 private:
  struct Snapshot {
    std::uint64_t generation = 0;
    std::shared_ptr<const std::vector<Row>> rows;
    std::map<std::string, Order, std::less<>> orders;  // by column
    std::shared_ptr<const club::FoldedTexts> folded;
    std::list<std::pair<std::string, Order>> searches;  // by column and query, the latest first
    std::size_t searched_rows = 0;                      // the rows that they hold together
  };

  // The current snapshot, made again when the desk's clients changed.
  Snapshot& snapshot(const club::Desk& desk);
  Order order_by(Snapshot& snapshot, const std::string& column);

  // The searches kept: no more than these, holding no more rows than the registry's size
  // times kSearchedRowsPerClient (the matches of a few searches that find nearly everyone).
  static constexpr std::size_t kSearches = 32;
  static constexpr std::size_t kSearchedRowsPerClient = 4;

  std::mutex mutex_;
  Snapshot snapshot_;
};

ListIndex::Snapshot& ListIndex::snapshot(const club::Desk& desk) {
  if (!snapshot_.rows || snapshot_.generation != desk.generation()) {
    auto rows = std::make_shared<std::vector<Row>>();
    rows->reserve(desk.clients().size());
    for (const auto& entry : desk.clients()) {
      rows->push_back(&entry);
    }
    std::shared_ptr<const club::FoldedTexts> folded = std::move(snapshot_.folded);
    snapshot_ = Snapshot{};
    snapshot_.generation = desk.generation();
    snapshot_.rows = std::move(rows);
    // Kept, not searched, until a search asks for it: its folds are used again.
    snapshot_.folded = std::move(folded);
    snapshot_.searched_rows = static_cast<std::size_t>(-1);
  }
  return snapshot_;
}

ListIndex::Order ListIndex::order_by(Snapshot& snapshot, const std::string& column) {
  const auto found = snapshot.orders.find(column);
  if (found != snapshot.orders.end()) {
    return found->second;
  }
  const std::vector<Row>& rows = *snapshot.rows;
  auto order = std::make_shared<std::vector<std::uint32_t>>(rows.size());
  for (std::uint32_t i = 0; i < order->size(); ++i) {
    (*order)[i] = i;
  }
  std::stable_sort(order->begin(), order->end(), [&](std::uint32_t a, std::uint32_t b) {
    return before_by(column, {rows[a]->first, &rows[a]->second},
                     {rows[b]->first, &rows[b]->second});
  });
  snapshot.orders.emplace(column, order);
  return order;
}

ListIndex::View ListIndex::view(const club::Desk& desk, const ListQuery& query) {
  View view;
  std::shared_ptr<const club::FoldedTexts> folded;
  Order by_column;
  std::uint64_t generation = 0;
  const std::string key = query.sort + '\n' + query.q;
  {
    std::lock_guard lock(mutex_);
    Snapshot& now = snapshot(desk);
    generation = now.generation;
    view.rows_ = now.rows;
    if (query.sort != "id") {
      by_column = order_by(now, query.sort);
    }
    if (query.q.empty()) {
      view.order_ = by_column;
      return view;
    }
    for (auto it = now.searches.begin(); it != now.searches.end(); ++it) {
      if (it->first == key) {
        now.searches.splice(now.searches.begin(), now.searches, it);
        view.order_ = it->second;
        return view;
      }
    }
    if (now.searched_rows == static_cast<std::size_t>(-1)) {
      std::vector<const Sportsman*> records;
      records.reserve(now.rows->size());
      for (const Row row : *now.rows) {
        records.push_back(&row->second);
      }
      now.folded = std::make_shared<const club::FoldedTexts>(records, now.folded.get());
      now.searched_rows = 0;
    }
    folded = now.folded;
  }
  // The search itself runs beside other requests.
  std::vector<std::uint32_t> found = folded->matches(club::Search(query.q));
  if (by_column) {
    std::vector<bool> matched(view.rows_->size());
    for (const std::uint32_t i : found) {
      matched[i] = true;
    }
    found.clear();
    for (const std::uint32_t i : *by_column) {
      if (matched[i]) {
        found.push_back(i);
      }
    }
  }
  view.order_ = std::make_shared<const std::vector<std::uint32_t>>(std::move(found));
  std::lock_guard lock(mutex_);
  Snapshot& now = snapshot_;
  if (now.generation == generation && now.searched_rows != static_cast<std::size_t>(-1)) {
    now.searches.emplace_front(key, view.order_);
    now.searched_rows += view.order_->size();
    while (now.searches.size() > kSearches ||
           (now.searches.size() > 1 &&
            now.searched_rows > kSearchedRowsPerClient * view.rows_->size())) {
      now.searched_rows -= now.searches.back().second->size();
      now.searches.pop_back();
    }
  }
  return view;
}

// --- The desk's web side -----------------------------------------------------------------------

class WebDesk {
 public:
  // `loopback`: whether the desk listens on the loopback only, where it needs no login while
  // the store has no accounts.
  WebDesk(club::Desk& desk, Feed& feed, web::Server& server, std::string name, web::Logins& logins,
          bool loopback)
      : desk_(desk),
        feed_(feed),
        server_(server),
        name_(std::move(name)),
        logins_(logins),
        loopback_(loopback) {}

  void add_routes();
  void add_login_routes();

 private:
  struct Context {
    const httplib::Request& req;
    httplib::Response& res;
    web::SessionTable::Session session;
  };
  using Handler = std::function<void(Context&)>;
  using PostHandler = std::function<void(Context&, const web::Form&)>;

  // Who asks: the request's session (a new visitor's one when it has none) and whether it may
  // use the desk (logged in, or no login needed).
  struct Visit {
    web::SessionTable::Session session;
    bool allowed = false;
  };

  void get(const std::string& pattern, Handler handler);
  void post(const std::string& pattern, PostHandler handler);
  Visit visit(const httplib::Request& req, httplib::Response& res);
  bool secure_request(const httplib::Request& req) const;
  bool form_token_ok(const httplib::Request& req, const web::Form& form, httplib::Response& res);
  void login_page(httplib::Response& res, const web::SessionTable::Session& session,
                  const std::string& next, const std::string& name, const std::string& message,
                  int status);
  // Runs `body` with the desk to itself, up to date with what other desks committed.
  template <class Body>
  void with_desk(Body body) {
    std::lock_guard store_lock(store_mutex_);
    std::unique_lock lock(desk_mutex_);
    const std::uint64_t ticket = ++refreshes_begun_;
    desk_.refresh();
    refreshed_from_.store(ticket);
    body();
  }
  // Runs `body`, which only looks at the desk's clients (never at its store), beside other such
  // bodies, with the desk up to date with what other desks committed before the call. Requests
  // that come together share one look at the store (one that began after a request came has
  // seen all that was committed before it), and the desk is taken from the readers only when
  // there is something to take in.
  template <class Body>
  void reading_desk(Body body) {
    const std::uint64_t came = refreshes_begun_.load();
    if (refreshed_from_.load() <= came) {
      std::lock_guard store_lock(store_mutex_);
      if (refreshed_from_.load() <= came) {
        const std::uint64_t ticket = ++refreshes_begun_;
        const club::Update update = desk_.changes();
        if (!desk_.holds(update)) {
          std::unique_lock lock(desk_mutex_);
          desk_.take_in(update);
        }
        refreshed_from_.store(ticket);
      }
    }
    std::shared_lock lock(desk_mutex_);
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
  // The store's connection is used by one thread at a time, holding store_mutex_ (taken before
  // desk_mutex_). The desk is held shared by requests that only look at the clients, and alone
  // to take in or make changes.
  std::mutex store_mutex_;
  std::shared_mutex desk_mutex_;
  std::atomic<std::uint64_t> refreshes_begun_{0};
  std::atomic<std::uint64_t> refreshed_from_{0};  // the number of the last refresh that ended
  ListIndex list_index_;
  web::Logins& logins_;
  bool loopback_;
  std::mutex notices_mutex_;
  std::map<std::string, std::string> notices_;  // by session id: the line the next page shows
};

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

// Whether `pattern` is fetched by a script or downloaded rather than shown as a page: without a
// login it answers 401, where a page sends the browser to the login page.
bool is_data(const std::string& pattern) {
  return pattern == "/list" || pattern == "/events" || pattern.starts_with("/export.");
}

// Returns the address that a login comes from, for the throttle: the peer's, or behind a
// reverse proxy on the loopback the one that the proxy names last in X-Forwarded-For (else
// every user would share the proxy's address, and one guesser would slow down them all).
bool from_loopback(const httplib::Request& req) {
  const std::string& peer = req.remote_addr;
  return peer.starts_with("127.") || peer == "::1" || peer.starts_with("::ffff:127.");
}

std::string peer_of(const httplib::Request& req) {
  const std::string& peer = req.remote_addr;
  const std::string forwarded = req.get_header_value("X-Forwarded-For");
  if (!from_loopback(req) || forwarded.empty()) {
    return peer;
  }
  std::string last = forwarded.substr(forwarded.rfind(',') + 1);
  last.erase(0, last.find_first_not_of(' '));
  last.erase(last.find_last_not_of(' ') + 1);
  return "forwarded " + last.substr(0, 64);
}

// Returns whether the browser reached the desk over TLS: the desk's own, or that of a reverse
// proxy on the loopback that says so (X-Forwarded-Proto: https). Its cookies are then Secure and
// its pages' origin is https.
bool WebDesk::secure_request(const httplib::Request& req) const {
  return server_.tls() ||
         (from_loopback(req) && req.get_header_value("X-Forwarded-Proto") == "https");
}

constexpr const char* kLogInFirst = "401 Unauthorized: log in first, at /login\n";

WebDesk::Visit WebDesk::visit(const httplib::Request& req, httplib::Response& res) {
  const auto id = web::cookie_value(req.get_header_value("Cookie"), web::session_cookie_name);
  if (id) {
    if (auto session = logins_.logged_in(*id)) {
      return {std::move(*session), true};
    }
  }
  // Read at every request, so that an account made while the desk runs turns logins on.
  const bool open = loopback_ && !logins_.have_accounts();
  if (id) {
    if (auto session = logins_.visitor(*id)) {
      return {std::move(*session), open};
    }
  }
  web::SessionTable::Session session = logins_.start_visit();
  res.set_header("Set-Cookie", web::session_cookie(session.id, secure_request(req)));
  return {std::move(session), open};
}

void WebDesk::get(const std::string& pattern, Handler handler) {
  const bool data = is_data(pattern);
  server_.http().Get(pattern,
                     [this, handler, data](const httplib::Request& req, httplib::Response& res) {
                       answer(res, [&] {
                         Visit v = visit(req, res);
                         if (!v.allowed) {
                           if (data) {
                             res.status = 401;
                             res.set_content(kLogInFirst, "text/plain; charset=utf-8");
                           } else {
                             res.status = 303;
                             res.set_header("Location", "/login?next=" + url_encode(req.target));
                           }
                           return;
                         }
                         Context c{req, res, std::move(v.session)};
                         handler(c);
                       });
                     });
}

// Checks that a form comes from a page of this desk: its CSRF token is its session's, and its
// Origin, when it names one, is the desk's. Answers 403 when not.
bool WebDesk::form_token_ok(const httplib::Request& req, const web::Form& form,
                            httplib::Response& res) {
  const auto id = web::cookie_value(req.get_header_value("Cookie"), web::session_cookie_name);
  const auto token = form.find("csrf");
  if (!id || token == form.end() || !logins_.check_csrf(*id, token->second) ||
      !web::same_origin(req.get_header_value("Origin"), req.get_header_value("Host"),
                        secure_request(req))) {
    res.status = 403;
    res.set_content("403 Forbidden: the form's token is missing or wrong; reload the page\n",
                    "text/plain; charset=utf-8");
    return false;
  }
  return true;
}

void WebDesk::post(const std::string& pattern, PostHandler handler) {
  server_.post_form(pattern, [this, handler](const httplib::Request& req, const web::Form& form,
                                             httplib::Response& res) {
    if (!form_token_ok(req, form, res)) {
      return;
    }
    answer(res, [&] {
      Visit v = visit(req, res);
      if (!v.allowed) {
        res.status = 401;
        res.set_content(kLogInFirst, "text/plain; charset=utf-8");
        return;
      }
      Context c{req, res, std::move(v.session)};
      handler(c, form);
    });
  });
}

void WebDesk::login_page(httplib::Response& res, const web::SessionTable::Session& session,
                         const std::string& next, const std::string& name,
                         const std::string& message, int status) {
  std::string main;
  if (!message.empty()) {
    main +=
        "<p class=\"message\" id=\"notice\" role=\"status\">" + web::html_text(message) + "</p>\n";
  }
  if (!logins_.have_accounts()) {
    main +=
        "<p id=\"no-accounts\">This desk has no accounts yet. Its administrator makes one with "
        "<code>club-web --add-user NAME " +
        web::html_text(name_) + "</code>.</p>\n";
  }
  main += "<form method=\"post\" action=\"/login\" id=\"login\">" +
          web::csrf_field(session.csrf_token) + "<input type=\"hidden\" name=\"next\" value=\"" +
          web::escape_markup(next) +
          "\"><label>Name <input name=\"name\" autocomplete=\"username\" required value=\"" +
          web::html_text(name) +
          "\"></label><label>Password <input type=\"password\" name=\"password\" "
          "autocomplete=\"current-password\" required></label><button type=\"submit\">Log "
          "in</button></form>\n";
  web::Page p;
  p.title = "Log in — " + name_;
  p.main_html = main;
  res.status = status;
  res.set_content(web::render_page(p), "text/html; charset=utf-8");
}

void WebDesk::add_login_routes() {
  server_.http().Get("/login", [this](const httplib::Request& req, httplib::Response& res) {
    answer(res, [&] {
      const std::string next = web::local_path(req.get_param_value("next")).value_or("/");
      Visit v = visit(req, res);
      if (v.allowed) {
        res.status = 303;
        res.set_header("Location", next);
        return;
      }
      login_page(res, v.session, next, "",
                 req.has_param("logged-out") ? "You have logged out." : "", 200);
    });
  });
  server_.post_form("/login", [this](const httplib::Request& req, const web::Form& form,
                                     httplib::Response& res) {
    if (!form_token_ok(req, form, res)) {
      return;
    }
    answer(res, [&] {
      const auto field = [&](const char* key) {
        const auto it = form.find(key);
        return it == form.end() ? std::string() : it->second;
      };
      const std::string next = web::local_path(field("next")).value_or("/");
      const std::string name = field("name");
      Visit v = visit(req, res);
      const web::Logins::Attempt attempt =
          logins_.log_in(name, field("password"), peer_of(req), v.session.id);
      switch (attempt.outcome) {
      case web::Logins::Outcome::logged_in:
        res.status = 303;
        res.headers.erase("Set-Cookie");  // a visitor's id given just now
        res.set_header("Set-Cookie", web::session_cookie(attempt.session.id, secure_request(req)));
        res.set_header("Location", next);
        return;
      case web::Logins::Outcome::throttled: {
        const auto seconds = (attempt.wait.count() + 999) / 1000;
        res.set_header("Retry-After", std::to_string(seconds));
        login_page(res, v.session, next, name,
                   "Too many failed logins: wait " + std::to_string(seconds) +
                       (seconds == 1 ? " second" : " seconds") + " before you try again.",
                   429);
        return;
      }
      case web::Logins::Outcome::busy:
        res.set_header("Retry-After", "1");
        login_page(res, v.session, next, name,
                   "The desk is busy checking other logins: try again in a moment.", 503);
        return;
      case web::Logins::Outcome::wrong:
        login_page(res, v.session, next, name, "Wrong name or password.", 401);
        return;
      }
    });
  });
  post("/logout", [this](Context& c, const web::Form&) {
    logins_.end(c.session.id);
    c.res.status = 303;
    c.res.set_header("Set-Cookie", web::expired_session_cookie(secure_request(c.req)));
    c.res.set_header("Location", "/login?logged-out");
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
  const ListIndex::View rows = list_index_.view(desk_, query);
  const std::size_t count = rows.size();
  const std::size_t pages = std::max<std::size_t>(1, (count + kPageRows - 1) / kPageRows);
  if (query.page > pages) {
    throw HttpError{404, "there is no page " + std::to_string(query.page) + "; the last is " +
                             std::to_string(pages)};
  }
  std::string out = "<p id=\"count\">" + std::to_string(count) +
                    (count == 1 ? " client" : " clients") + (query.q.empty() ? "" : " found") +
                    ", page " + std::to_string(query.page) + " of " + std::to_string(pages) +
                    "</p>\n<table id=\"clients\"><thead><tr>";
  out.reserve(kPageRows * 400 + 2048);
  for (const Column& column : kColumns) {
    const bool sorted = query.sort == column.key;
    const bool next_descending = sorted && !query.descending;
    out += "<th";
    if (sorted) {
      out += query.descending ? " aria-sort=\"descending\"" : " aria-sort=\"ascending\"";
    }
    out += "><a href=\"/";
    out += web::escape_markup(query.link(column.key, next_descending, 1));
    out += "\">";
    out += column.label;
    out += sorted ? (query.descending ? " ↓" : " ↑") : "";
    out += "</a></th>";
  }
  out += "<th></th></tr></thead><tbody>\n";
  auto cell = [&out](std::string_view text, bool number = false) {
    out += number ? "<td class=\"number\">" : "<td>";
    out += web::html_text(text);
    out += "</td>";
  };
  const std::size_t first = (query.page - 1) * kPageRows;
  for (std::size_t i = first; i < std::min(count, first + kPageRows); ++i) {
    // Descending is the ascending order backwards: every order breaks ties by id.
    const ListIndex::Row row = rows.at(query.descending ? count - 1 - i : i);
    const int id = row->first;
    const Sportsman& s = row->second;
    const std::string ids = std::to_string(id);
    out += "<tr data-id=\"";
    out += ids;
    out += "\">";
    cell(ids, true);
    cell(s.client);
    cell(std::to_string(s.sport_code), true);
    cell(s.sport);
    cell(s.coach);
    cell(std::to_string(s.duration), true);
    cell(club::format_date(date_of(s)));
    cell(club::format_price(s.price), true);
    out += "<td><a href=\"/clients/";
    out += ids;
    out += "/edit\">edit</a> <a href=\"/clients/";
    out += ids;
    out += "/delete\">delete</a></td></tr>\n";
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
    std::int64_t shown = 0;
    reading_desk([&] {
      main = list_fragment(query);
      shown = desk_.revision();
    });
    main =
        "<form method=\"get\" action=\"/\" role=\"search\"><label>Find (part of a surname, "
        "coach or sport) <input type=\"search\" id=\"search\" name=\"q\" value=\"" +
        web::html_text(query.q) + "\"></label><input type=\"hidden\" name=\"sort\" value=\"" +
        query.sort + "\"><input type=\"hidden\" name=\"order\" value=\"" +
        (query.descending ? "desc" : "asc") +
        "\"> <button type=\"submit\">Find</button></form>\n<div id=\"list\" "
        "data-fragment=\"/list\" data-events=\"/events?since=" +
        std::to_string(shown) + "\">" + main +
        "</div>\n<p><a href=\"/export.csv\">Export csv</a> <a "
        "href=\"/export.json\">Export json</a></p>\n";
    page(c, "Clients", "/", main);
  });
  get("/list", [this](Context& c) {
    const ListQuery query = list_query(c.req);
    std::string fragment;
    reading_desk([&] { fragment = list_fragment(query); });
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
    reading_desk([&] {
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
    reading_desk([&] {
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
    reading_desk([&] { totals = desk_.totals(); });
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
      reading_desk([&] { club::write_export(desk_.clients(), format, out); });
      c.res.set_header("Content-Disposition", "attachment; filename=\"" + filename + "\"");
      c.res.set_content(out.str(), type);
    });
  }

  // A body of N bytes that no desk work makes, for measuring the pages against the same server,
  // threads, session lookup and headers; only when CLUB_WEB_BENCH_FLOOR is set.
  if (std::getenv("CLUB_WEB_BENCH_FLOOR") != nullptr) {
    get(R"(/bench-floor/([0-9]{1,7}))", [](Context& c) {
      const auto size = number_of<std::size_t>(c.req.matches[1].str());
      c.res.set_content(std::string(std::min<std::size_t>(*size, 1 << 20), 'x'),
                        "text/html; charset=utf-8");
    });
  }

  // Each event carries the revision as its id, which a page that connects again sends back
  // (Last-Event-ID): a change that it missed meanwhile is told at once.
  get("/events", [this](Context& c) {
    auto seen = std::make_shared<std::int64_t>(feed_.revision());
    // The revision that the stream told last (Last-Event-ID, when it connects again), else the
    // one that the page showed (since=, as the page was built): a change after it is told at once.
    std::string told = c.req.get_header_value("Last-Event-ID");
    if (told.empty()) {
      told = c.req.get_param_value("since");
    }
    if (const auto last = number_of<std::int64_t>(told)) {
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
                                    {"cert", required_argument, nullptr, 'c'},
                                    {"key", required_argument, nullptr, 'k'},
                                    {"add-user", required_argument, nullptr, 'a'},
                                    {"remove-user", required_argument, nullptr, 'r'},
                                    {"list-users", no_argument, nullptr, 'u'},
                                    {"password-stdin", no_argument, nullptr, 'p'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  argv[0] = const_cast<char*>("club-web");
  web::ListenAddress address;
  bool listen_given = false;
  std::string store;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  AccountCommand command = AccountCommand::none;
  std::string account;
  bool password_stdin = false;
  const auto set_command = [&](AccountCommand given) {
    if (command != AccountCommand::none) {
      std::cerr << "club-web: give one of --add-user, --remove-user and --list-users" << std::endl;
      return false;
    }
    command = given;
    return true;
  };
  int opt = 0;
  while ((opt = ::getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (opt) {
    case 'l':
      try {
        address = web::parse_listen_address(optarg);
        listen_given = true;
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
    case 'c':
    case 'k':
      if (*optarg == '\0') {
        std::cerr << "club-web: --" << (opt == 'c' ? "cert" : "key") << " needs a file"
                  << std::endl;
        return usage_error();
      }
      (opt == 'c' ? cert : key) = optarg;
      break;
    case 'a':
    case 'r':
      if (!set_command(opt == 'a' ? AccountCommand::add : AccountCommand::remove)) {
        return usage_error();
      }
      account = optarg;
      break;
    case 'u':
      if (!set_command(AccountCommand::list)) {
        return usage_error();
      }
      break;
    case 'p':
      password_stdin = true;
      break;
    case 'h':
      std::cout << kHelp << std::flush;
      return std::cout ? 0 : 1;
    case 'V':
      std::cout << "club-web " ORDERED_DATA_VERSION << std::endl;
      return std::cout ? 0 : 1;
    default:
      if (const auto meant = termtext::meant_option(argc, argv, kOptions)) {
        std::cerr << "club-web: did you mean " << *meant << "?" << std::endl;
      }
      return usage_error();
    }
  }
  if (argc - optind != 1 || *argv[optind] == '\0') {
    std::cerr << "club-web: give one FILE, the registry's data file" << std::endl;
    return usage_error();
  }
  const std::string file = argv[optind];
  if (password_stdin && command != AccountCommand::add) {
    std::cerr << "club-web: --password-stdin goes with --add-user" << std::endl;
    return usage_error();
  }
  if (command != AccountCommand::none) {
    if (listen_given || cert || key) {
      std::cerr << "club-web: --listen, --cert and --key are for serving, not for the account "
                   "commands"
                << std::endl;
      return usage_error();
    }
    return run_account_command(command, account, file, store, password_stdin);
  }
  if (cert.has_value() != key.has_value()) {
    std::cerr << "club-web: --cert and --key go together: the certificate and its private key"
              << std::endl;
    return usage_error();
  }
  std::optional<web::TlsFiles> tls;
  if (cert) {
    tls = web::TlsFiles{*cert, *key};
    if (const auto problem = tls_problem(*tls)) {
      std::cerr << "club-web: " << *problem << std::endl;
      return 1;
    }
  }
  const bool loopback = web::is_loopback(address);
  struct stat st;
  if (store.empty() && ::stat((file + ".db").c_str(), &st) != 0) {
    std::cerr << "club-web: " << termtext::escape(file) << " has no registry (no store "
              << termtext::escape(file + ".db") << "); make one with club "
              << termtext::escape(file) << std::endl;
    return 1;
  }

  club::prepare_process();
  // The accounts' own connection, opened first: a desk that may not listen where it was asked
  // loads nothing.
  std::unique_ptr<StoreAccounts> accounts;
  try {
    accounts = std::make_unique<StoreAccounts>(open_store(file, store, store.empty()));
    if (!loopback) {
      const bool have_accounts = !accounts->names().empty();
      if (!have_accounts || !tls) {
        std::cerr << "club-web: listening on " << termtext::escape(address.text())
                  << " reaches other machines, so it needs desk accounts and TLS: passwords "
                     "must not cross a network in the clear.";
        if (!have_accounts) {
          std::cerr << " The store has no account: add one with club-web --add-user NAME "
                    << termtext::escape(file) << ".";
        }
        if (!tls) {
          std::cerr << " No certificate was given: give --cert=FILE --key=FILE, or listen on "
                       "127.0.0.1 behind a reverse proxy that speaks TLS.";
        }
        std::cerr << std::endl;
        return 1;
      }
    }
  } catch (const Refused& refused) {
    std::cerr << "club-web: " << refused.message << std::endl;
    return 1;
  } catch (const club::StoreError& error) {
    std::cerr << "club-web: " << error.what() << std::endl;
    return 1;
  }

  club::StartOptions options;
  options.file = file;
  options.store = store;
  options.program = "club-web";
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
  std::optional<web::Server> server;
  try {
    server.emplace(web::ServerLimits{}, tls);
  } catch (const std::runtime_error& error) {
    std::cerr << "club-web: " << error.what() << std::endl;
    return 1;
  }
  web::Logins logins(*accounts);
  WebDesk web_desk(*desk, feed, *server, file, logins, loopback);
  web_desk.add_login_routes();
  web_desk.add_routes();
  // Made before any other thread, so that every thread leaves the signals to it.
  web::StopOnSignals stop_on_signals([&] {
    feed.ask_stop();
    feed.wait_for_streams(std::chrono::seconds(1));
    server->stop();
  });
  try {
    server->bind(address);
  } catch (const web::ListenError& error) {
    std::cerr << "club-web: " << error.what() << std::endl;
    return 1;
  }
  web::ListenAddress bound = address;
  bound.port = server->port();
  std::cout << "Serving " << termtext::escape(file) << " at " << (tls ? "https" : "http") << "://"
            << bound.text() << "/" << std::endl;
  feed.start();
  server->run();
  feed.stop();
  return 0;
}
