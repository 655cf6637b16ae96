// club: a console desk for the client registry. The registry lives in a SQLite store beside its
// data file and is restored from it on every start; a menu then runs the registry's operations
// until the user quits or standard input ends.
//
//   club [--import] [--] [FILE]   FILE's store is FILE.db; a name ending in a number is
//                                 versioned; without FILE the name is asked for

#include <getopt.h>
#include <ordered_data/version.h>

#include <clocale>
#include <iostream>
#include <string>
#include <variant>

#include "Session.h"
#include "Startup.h"

namespace {

constexpr const char* kUsage = "usage: club [--import] [--] [FILE]\n";
constexpr const char* kHelp =
    "Usage: club [OPTION]... [FILE]\n"
    "A console desk for a sports club's client registry. The registry is kept in the store\n"
    "FILE.db and mirrored in the data file FILE; a FILE that ends in a number is versioned, and\n"
    "every replace or delete moves the data file on to the next number. Without FILE, club asks\n"
    "for the name.\n"
    "\n"
    "  --import   take the record images of an existing FILE as clients 1 to n into a new store\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when the user quits or the input ends at the menu, 1 when club refuses a\n"
    "file or a store, an answer cannot be read, the store cannot be written or standard output\n"
    "fails, 2 for a wrong command line.\n";

int usage_error() {
  std::cerr << kUsage << "Try 'club --help' for more information." << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {{"import", no_argument, nullptr, 'i'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  // getopt's messages name the program as users call it.
  argv[0] = const_cast<char*>("club");
  bool import = false;
  int opt = 0;
  while ((opt = ::getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (opt) {
    case 'i':
      import = true;
      break;
    case 'h':
      std::cout << kHelp << std::flush;
      return std::cout ? 0 : 1;
    case 'V':
      std::cout << "club " ORDERED_DATA_VERSION << std::endl;
      return std::cout ? 0 : 1;
    default:
      return usage_error();
    }
  }
  const int names = argc - optind;
  if (names > 1 || (names == 1 && *argv[optind] == '\0')) {
    return usage_error();
  }
  if (import && names == 0) {
    std::cerr << "club: --import needs a FILE" << std::endl;
    return usage_error();
  }

  // Widths, the cut mark and the folding follow the user's locale.
  std::setlocale(LC_ALL, "");
  club::prepare_process();
  club::StartOptions options;
  options.import = import;
  if (names == 1) {
    options.file = argv[optind];
  }
  auto started = club::start(options, std::cin, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&started)) {
    return *status;
  }
  auto& [store, registry, folder] = std::get<club::Started>(started);
  const auto input = club::make_line_input();
  club::Session session(*registry, *store, folder, *input);
  return session.run();
}
