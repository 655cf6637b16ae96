// club: a console desk for the client registry. The registry lives in a SQLite store beside its
// data file and is restored from it on every start; a menu then runs the registry's operations
// until the user quits or standard input ends.
//
//   club [--import | --read-only] [--] [FILE]   FILE's store is FILE.db; a name ending in a
//                                               number is versioned; without FILE the name is
//                                               asked for
//   club --export=csv|json [--] FILE            every client of FILE.db on standard output
//   club --store=CONNINFO [...] [--] [FILE]     the registry on a PostgreSQL server; FILE is
//                                               this desk's own copy of its data file

#include <getopt.h>
#include <ordered_data/version.h>
#include <termtext/Escape.h>
#include <termtext/Suggest.h>
#include <unistd.h>

#include <clocale>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "club/LineInput.h"
#include "club/Session.h"
#include "club/Startup.h"
#include "desk/Changes.h"
#include "desk/Export.h"

namespace {

constexpr const char* kUsage =
    "usage: club [--store=CONNINFO] [--import | --read-only] [--] [FILE]\n"
    "       club [--store=CONNINFO] --export=csv|json [--] FILE\n";
constexpr const char* kHelp =
    "Usage: club [OPTION]... [FILE]\n"
    "A console desk for a sports club's client registry. The registry is kept in the store\n"
    "FILE.db and mirrored in the data file FILE; a FILE that ends in a number is versioned, and\n"
    "every replace or delete moves the data file on to the next number. Without FILE, club asks\n"
    "for the name.\n"
    "\n"
    "  --store=CONNINFO  keep the registry in a PostgreSQL database, for desks on several\n"
    "                    machines: CONNINFO is a libpq URI (postgresql://host/club), keywords\n"
    "                    (host=db dbname=club) or service=NAME, never with a password (use\n"
    "                    ~/.pgpass or pg_service.conf); FILE is then this desk's own copy of\n"
    "                    the data file, and no FILE.db is made or used\n"
    "  --import          take the record images of an existing FILE as clients 1 to n into a\n"
    "                    new store (or an empty PostgreSQL one)\n"
    "  --read-only       open the store to look only: views, search, history and totals work,\n"
    "                    changes are refused and nothing is written (also when the store or\n"
    "                    its folder may not be written)\n"
    "  --export=FORMAT   write every client of the store to standard output as csv or json,\n"
    "                    reading the store only\n"
    "  --help            show this help and exit\n"
    "  --version         show the version and exit\n"
    "\n"
    "Exit status: 0 when the user quits or the input ends at the menu, 1 when club refuses a\n"
    "file or a store, an answer cannot be read, the store cannot be written or standard output\n"
    "fails, 2 for a wrong command line.\n";

// Says `problem` (when there is one) and the usage on standard error; the exit status 2.
int usage_error(const std::string& problem = {}) {
  if (!problem.empty()) {
    std::cerr << "club: " << problem << std::endl;
  }
  std::cerr << kUsage << "Try 'club --help' for more information." << std::endl;
  return 2;
}

// What the command line asks for.
struct CommandLine {
  bool import = false;
  bool read_only = false;
  std::optional<club::ExportFormat> export_format;
  std::optional<std::string> store;
  std::string file;  // empty when not given
};

// Reads the command line; an exit status instead when club ends at once (--help, --version, a
// wrong command line, said on standard error).
std::variant<CommandLine, int> read_command_line(int argc, char** argv) {
  static const option kOptions[] = {{"import", no_argument, nullptr, 'i'},
                                    {"read-only", no_argument, nullptr, 'r'},
                                    {"export", required_argument, nullptr, 'e'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {"store", required_argument, nullptr, 's'},
                                    {nullptr, 0, nullptr, 0}};
  // getopt's messages name the program as users call it.
  argv[0] = const_cast<char*>("club");
  CommandLine line;
  int opt = 0;
  while ((opt = ::getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (opt) {
    case 'i':
      line.import = true;
      break;
    case 'r':
      line.read_only = true;
      break;
    case 'e':
      line.export_format = club::export_format(optarg);
      if (!line.export_format) {
        return usage_error("--export takes csv or json, not " + termtext::escape(optarg));
      }
      break;
    case 's':
      if (*optarg == '\0') {
        return usage_error("--store needs a connection string");
      }
      if (line.store) {
        return usage_error("--store is given once");
      }
      line.store = optarg;
      break;
    case 'h':
      std::cout << kHelp << std::flush;
      return std::cout ? 0 : 1;
    case 'V':
      std::cout << "club " ORDERED_DATA_VERSION << std::endl;
      return std::cout ? 0 : 1;
    default:
      if (const auto meant = termtext::meant_option(argc, argv, kOptions)) {
        return usage_error("did you mean " + *meant + "?");
      }
      return usage_error();
    }
  }
  const int names = argc - optind;
  if (names > 1) {
    return usage_error("one FILE at most, not " + std::to_string(names));
  }
  if (names == 1 && *argv[optind] == '\0') {
    return usage_error("the FILE name is empty");
  }
  if (static_cast<int>(line.import) + static_cast<int>(line.read_only) +
          static_cast<int>(line.export_format.has_value()) >
      1) {
    return usage_error("--import, --read-only and --export go one at a time");
  }
  if ((line.import || line.export_format) && names == 0) {
    return usage_error(std::string(line.import ? "--import" : "--export") + " needs a FILE");
  }
  if (names == 1) {
    line.file = argv[optind];
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  const std::variant<CommandLine, int> read = read_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&read)) {
    return *status;
  }
  const CommandLine& line = std::get<CommandLine>(read);
  if (line.export_format) {
    return club::export_store(line.file, *line.export_format, std::cout, std::cerr,
                              line.store.value_or(""));
  }

  // The terminal's character set, for widths, line editing and drawing; numbers keep the C
  // locale's form whatever the user's is.
  std::setlocale(LC_CTYPE, "");
  club::prepare_process();
  club::StartOptions options;
  options.file = line.file;
  options.import = line.import;
  options.read_only = line.read_only;
  options.store = line.store.value_or("");
  // A mistyped name makes no new registry on a terminal without a yes; a script's does.
  options.ask_new = ::isatty(STDIN_FILENO) != 0 && ::isatty(STDOUT_FILENO) != 0;
  auto started = club::start(options, club::standard_input(), std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&started)) {
    return *status;
  }
  club::Opened& opened = std::get<club::Opened>(started);
  // What the store tells that is no failure (a connection made again, how a change whose
  // commit was cut off ended) goes where club's other messages go.
  opened.store->set_notices(
      [](const std::string& text) { std::cerr << "club: " << text << std::endl; });
  const std::unique_ptr<club::LineInput> input = club::make_line_input();
  club::Desk desk = club::desk_of(opened);
  // A console desk's changes are its user's at its host.
  desk.set_author(club::Author::console(club::user_name(), club::host_name()));
  club::Session session(desk, *input);
  return session.run();
}
