// club-web: the registry's desk in a browser. It opens the registry of FILE as club does and
// serves its pages, beside console desks on the same store: the desk takes in what they
// committed before every request, and an event stream tells open pages of it. With accounts in
// the store every page needs a login; beyond the loopback it needs accounts and TLS.
//
//   club-web [--listen=ADDRESS:PORT] [--store=CONNINFO] [--cert=FILE --key=FILE] [--] FILE
//   club-web [--store=CONNINFO] --add-user NAME [--password-stdin] FILE
//   club-web [--store=CONNINFO] --remove-user NAME FILE | --list-users FILE

#include <arpa/inet.h>
#include <getopt.h>
#include <malloc.h>
#include <netinet/in.h>
#include <ordered_data/version.h>
#include <termtext/Escape.h>
#include <termtext/Suggest.h>
#include <web/Accounts.h>
#include <web/Server.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "club-web/Accounts.h"
#include "club-web/Feed.h"
#include "club-web/WebDesk.h"
#include "desk/Desk.h"
#include "desk/Open.h"

namespace {

using clubweb::AccountCommand;
using clubweb::Feed;
using clubweb::run_account_command;
using clubweb::StoreAccounts;
using clubweb::StoreLogins;
using clubweb::tls_problem;
using clubweb::WebDesk;

constexpr const char* kUsage =
    "usage: club-web [--listen=ADDRESS:PORT] [--server-name=NAME]... [--trusted-proxy=ADDRESS]...\n"
    "                [--store=CONNINFO] [--cert=FILE --key=FILE] [--] "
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
    "  --server-name=NAME     a name that browsers reach the desk by, as a reverse proxy's\n"
    "                         public name (repeatable). Requests that name any other host are\n"
    "                         answered 421: the desk's address, IP addresses and localhost are\n"
    "                         always its names\n"
    "  --trusted-proxy=ADDRESS  believe X-Forwarded-For and X-Forwarded-Proto from the reverse\n"
    "                         proxy that connects from ADDRESS (repeatable); from any other\n"
    "                         peer they are ignored\n"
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

// The caller prints the particular complaint first, then returns this function's value from main,
// so the 2 becomes the exit status.
int usage_error() {
  std::cerr << kUsage << "Try 'club-web --help' for more information." << std::endl;
  return 2;
}

// Says the warnings of an opening, as club-web; what it reports goes nowhere, since club-web
// says only where it serves.
void say_warnings(const std::vector<club::Said>& said) {
  for (const club::Said& line : said) {
    if (line.kind == club::Said::Kind::kWarning) {
      std::cerr << "club-web: " << line.text << std::endl;
    }
  }
}

// Says why the registry was not opened, after the warnings said before it.
void say_refusal(const club::NotOpened& refusal) {
  say_warnings(refusal.said);
  std::cerr << "club-web: " << refusal.message << std::endl;
}

// What club-web serves, and where.
struct Serving {
  std::string file;
  std::string store;  // a PostgreSQL store's connection string, or empty
  web::ListenAddress address;
  std::optional<web::TlsFiles> tls;
  bool loopback = true;
  std::vector<std::string> server_names;     // the names of --server-name
  std::vector<std::string> trusted_proxies;  // the addresses of --trusted-proxy
};

void notice(const std::string& text) { std::cerr << "club-web: " << text << std::endl; }

// The accounts of the store on a connection of their own, checked against where club-web is to
// listen; nullptr when it may not serve (said on standard error).
std::unique_ptr<StoreAccounts> accounts_for(const Serving& serving) {
  // The accounts' own connection, opened first: a desk that may not listen where it was asked
  // loads nothing.
  std::variant<std::unique_ptr<club::Store>, club::NotOpened> account_store = club::open_accounts(
      serving.file, serving.store, serving.store.empty(), clubweb::kOpener, notice);
  if (const auto* refusal = std::get_if<club::NotOpened>(&account_store)) {
    clubweb::say(*refusal);
    return nullptr;
  }
  std::unique_ptr<StoreAccounts> accounts =
      std::make_unique<StoreAccounts>(std::move(std::get<0>(account_store)));
  try {
    // Read at every start, so that accounts that cannot be read refuse it, not every request.
    const bool have_accounts = !accounts->names().empty();
    if (!serving.loopback && (!have_accounts || !serving.tls)) {
      std::cerr << "club-web: listening on " << termtext::escape(serving.address.text())
                << " reaches other machines, so it needs desk accounts and TLS: passwords "
                   "must not cross a network in the clear.";
      if (!have_accounts) {
        std::cerr << " The store has no account: add one with club-web --add-user NAME "
                  << termtext::escape(serving.file) << ".";
      }
      if (!serving.tls) {
        std::cerr << " No certificate was given: give --cert=FILE --key=FILE, or listen on "
                     "127.0.0.1 behind a reverse proxy that speaks TLS.";
      }
      std::cerr << std::endl;
      return nullptr;
    }
  } catch (const club::StoreError& error) {
    std::cerr << "club-web: " << error.what() << std::endl;
    return nullptr;
  }
  return accounts;
}

// Serves the registry until a signal stops it; the exit status.
int serve(const Serving& serving) {
  std::unique_ptr<StoreAccounts> accounts = accounts_for(serving);
  if (!accounts) {
    return 1;
  }
  club::OpenOptions options;
  options.opener = clubweb::kOpener;
  options.file = serving.file;
  options.conninfo = serving.store;
  options.notices = notice;
  auto opened = club::open_registry(options);
  if (const auto* refusal = std::get_if<club::NotOpened>(&opened)) {
    say_refusal(*refusal);
    return 1;
  }
  club::Opened& desk_start = std::get<club::Opened>(opened);
  say_warnings(desk_start.said);
  // The change feed's own connection: the same store opened again, to look only.
  options.read_only = true;
  auto feed_opened = club::open_registry(options);
  if (const auto* refusal = std::get_if<club::NotOpened>(&feed_opened)) {
    say_refusal(*refusal);
    return 1;
  }
  club::Opened& feed_start = std::get<club::Opened>(feed_opened);
  say_warnings(feed_start.said);
  // The feed needs only the store's connection: the clients that its opening loaded go now,
  // before the desk is made, rather than stay beside the desk's own for the server's life.
  feed_start.registry.reset();
  std::map<int, Sportsman>().swap(feed_start.view_only);
  // The logins' own connection, to write: opened after the desk, which upgrades an old store. A
  // store that may only be read keeps them in this process instead, until it stops.
  std::unique_ptr<StoreLogins> login_state;
  if (!desk_start.store->read_only()) {
    std::variant<std::unique_ptr<club::Store>, club::NotOpened> logins_opened =
        club::open_accounts(serving.file, serving.store, false, clubweb::kOpener, notice);
    if (const auto* refusal = std::get_if<club::NotOpened>(&logins_opened)) {
      clubweb::say(*refusal);
      return 1;
    }
    login_state = std::make_unique<StoreLogins>(std::move(std::get<0>(logins_opened)));
  }

  {
    club::Desk desk = club::desk_of(desk_start);
    // What the openings held only while they ran (the clients as each store gave them) goes
    // back to the system, rather than stay in the heap for the server's life.
    ::malloc_trim(0);
    Feed feed(std::move(feed_start.store), feed_start.revision);
    std::optional<web::Server> server;
    try {
      server.emplace(web::ServerLimits{}, serving.tls);
      for (const std::string& name : serving.server_names) {
        server->names().add(name);
      }
      server->trusted_proxies() = serving.trusted_proxies;
    } catch (const std::runtime_error& error) {
      std::cerr << "club-web: " << error.what() << std::endl;
      return 1;
    }
    std::optional<web::Logins> logins_made;
    try {
      if (login_state) {
        logins_made.emplace(*accounts, *login_state, web::Logins::Settings{});
      } else {
        logins_made.emplace(*accounts, web::Logins::Settings{});
      }
    } catch (const club::StoreError& error) {
      std::cerr << "club-web: " << error.what() << std::endl;
      return 1;
    }
    web::Logins& logins = *logins_made;
    WebDesk web_desk(desk, feed, *server, serving.file, logins, serving.loopback);
    web_desk.add_login_routes();
    web_desk.add_routes();
    // Made before any other thread, so that every thread leaves the signals to it.
    web::StopOnSignals stop_on_signals([&] {
      feed.ask_stop();
      feed.wait_for_streams(std::chrono::seconds(1));
      server->stop();
    });
    try {
      server->bind(serving.address);
    } catch (const web::ListenError& error) {
      std::cerr << "club-web: " << error.what() << std::endl;
      return 1;
    }
    web::ListenAddress bound = serving.address;
    bound.port = server->port();
    std::cout << "Serving " << termtext::escape(serving.file) << " at "
              << (serving.tls ? "https" : "http") << "://" << bound.text() << "/" << std::endl;
    feed.start();
    server->run();
    feed.stop();
  }
  // The read-only connections close before the desk's own, which then gives the store's log
  // back into its file and removes it, as a console club does when it quits.
  accounts.reset();
  return 0;
}

// Whether `name` can be a name that browsers give in Host: a host name or an address, without a
// scheme, a path or a port.
bool valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter && c != '.' && c != '-' && c != '[' && c != ']' && c != ':') {
      return false;
    }
  }
  // A port is the listening address's, not the name's: "name:8443" is refused, "[::1]" is not.
  return name.front() == '[' || name.find(':') == std::string_view::npos;
}

// Whether `text` is an IPv4 or IPv6 address, as a peer's address is written.
bool is_ip_address(const char* text) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, text, &v4) == 1 || ::inet_pton(AF_INET6, text, &v6) == 1;
}

// What the command line asks for.
struct CommandLine {
  web::ListenAddress address;
  bool listen_given = false;
  std::string store;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  AccountCommand command = AccountCommand::kNone;
  std::string account;
  bool password_stdin = false;
  std::vector<std::string> server_names;
  std::vector<std::string> trusted_proxies;
  std::string file;
};

// Reads the options into `line`; an exit status when the program is to end at once (a wrong
// option, --help, --version), with what it said.
std::optional<int> read_options(int argc, char** argv, CommandLine& line) {
  static const option kOptions[] = {{"listen", required_argument, nullptr, 'l'},
                                    {"store", required_argument, nullptr, 's'},
                                    {"cert", required_argument, nullptr, 'c'},
                                    {"key", required_argument, nullptr, 'k'},
                                    {"add-user", required_argument, nullptr, 'a'},
                                    {"remove-user", required_argument, nullptr, 'r'},
                                    {"list-users", no_argument, nullptr, 'u'},
                                    {"password-stdin", no_argument, nullptr, 'p'},
                                    {"server-name", required_argument, nullptr, 'n'},
                                    {"trusted-proxy", required_argument, nullptr, 't'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  const auto set_command = [&](AccountCommand given) {
    if (line.command != AccountCommand::kNone) {
      std::cerr << "club-web: give one of --add-user, --remove-user and --list-users" << std::endl;
      return false;
    }
    line.command = given;
    return true;
  };
  int opt = 0;
  while ((opt = ::getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (opt) {
    case 'l':
      try {
        line.address = web::parse_listen_address(optarg);
        line.listen_given = true;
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
      line.store = optarg;
      break;
    case 'c':
    case 'k':
      if (*optarg == '\0') {
        std::cerr << "club-web: --" << (opt == 'c' ? "cert" : "key") << " needs a file"
                  << std::endl;
        return usage_error();
      }
      (opt == 'c' ? line.cert : line.key) = optarg;
      break;
    case 'a':
    case 'r':
      if (!set_command(opt == 'a' ? AccountCommand::kAdd : AccountCommand::kRemove)) {
        return usage_error();
      }
      line.account = optarg;
      break;
    case 'u':
      if (!set_command(AccountCommand::kList)) {
        return usage_error();
      }
      break;
    case 'p':
      line.password_stdin = true;
      break;
    case 'n':
      if (!valid_server_name(optarg)) {
        std::cerr << "club-web: --server-name takes a host name or address as a browser gives it "
                     "(letters, digits, '.', '-', ':', '[', ']'), without a scheme or port"
                  << std::endl;
        return usage_error();
      }
      line.server_names.emplace_back(optarg);
      break;
    case 't':
      if (!is_ip_address(optarg)) {
        std::cerr << "club-web: --trusted-proxy takes the IP address that the proxy connects "
                     "from, such as 127.0.0.1"
                  << std::endl;
        return usage_error();
      }
      line.trusted_proxies.emplace_back(optarg);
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
  return std::nullopt;
}

// Checks what the options ask for together, and takes FILE; an exit status when they do not go
// together.
std::optional<int> check_command_line(int argc, char** argv, CommandLine& line) {
  if (argc - optind != 1 || *argv[optind] == '\0') {
    std::cerr << "club-web: give one FILE, the registry's data file" << std::endl;
    return usage_error();
  }
  line.file = argv[optind];
  if (line.password_stdin && line.command != AccountCommand::kAdd) {
    std::cerr << "club-web: --password-stdin goes with --add-user" << std::endl;
    return usage_error();
  }
  if (line.command != AccountCommand::kNone &&
      (line.listen_given || line.cert || line.key || !line.server_names.empty() ||
       !line.trusted_proxies.empty())) {
    std::cerr << "club-web: --listen, --cert, --key, --server-name and --trusted-proxy are for "
                 "serving, not for the account commands"
              << std::endl;
    return usage_error();
  }
  if (line.cert.has_value() != line.key.has_value()) {
    std::cerr << "club-web: --cert and --key go together: the certificate and its private key"
              << std::endl;
    return usage_error();
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  argv[0] = const_cast<char*>("club-web");
  CommandLine line;
  if (const auto status = read_options(argc, argv, line)) {
    return *status;
  }
  if (const auto status = check_command_line(argc, argv, line)) {
    return *status;
  }
  if (line.command != AccountCommand::kNone) {
    return run_account_command(line.command, line.account, line.file, line.store,
                               line.password_stdin);
  }
  std::optional<web::TlsFiles> tls;
  if (line.cert) {
    tls = web::TlsFiles{*line.cert, *line.key};
    if (const auto problem = tls_problem(*tls)) {
      std::cerr << "club-web: " << *problem << std::endl;
      return 1;
    }
  }
  club::prepare_process();
  // glibc would give each of the server's threads (64 workers and its I/O threads) an arena of
  // its own, each keeping what the pages it made freed: under load that held about 1.7 times
  // the memory that 8 arenas hold, which cost about 4 % of the requests per second on 2 cores.
  ::mallopt(M_ARENA_MAX, 8);
  return serve(Serving{line.file, line.store, line.address, tls, web::is_loopback(line.address),
                       line.server_names, line.trusted_proxies});
}
