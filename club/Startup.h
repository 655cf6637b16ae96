#ifndef CLUB_STARTUP_H
#define CLUB_STARTUP_H

// The start-up dialogue of club: the name of the registry, asked for when it is not given, then
// what the opening (desk/Open.h) said or why it refused, after club's name where it goes. What it
// says goes to the streams it is given, so that the menu takes over standard input where the
// start left it.

#include <iosfwd>
#include <string>
#include <variant>

#include "desk/Export.h"
#include "desk/Open.h"

namespace club {

struct StartOptions {
  std::string file;        // FILE; empty to ask for the name
  bool import = false;     // take FILE's record images into a new store
  bool read_only = false;  // open the store to look only, writing nothing
  // The connection string of a PostgreSQL store; empty for the SQLite store FILE.db.
  std::string store;
  // Whether a new registry is made only after a yes on `in` (on a terminal); otherwise it is
  // made at once, as a script expects.
  bool ask_new = false;
};

// Starts the registry of `options.file`, asking its name on `in` (a whole line) when it is
// empty, and with `options.ask_new` whether a registry that does not exist is to be made. Says what
// it restored, imported or made on `out`, and why it refuses on `err`; a refusal gives the exit
// status (1), having changed nothing on disk.
std::variant<Opened, int> start(const StartOptions& options, std::istream& in, std::ostream& out,
                                std::ostream& err);

// club --export: writes every client of the store of `file` to `out` in `format`, opening the
// store read-only; the store is the PostgreSQL one of `conninfo` when it is given, which must
// hold the registry `file`. Returns the exit status: 0, or 1 with the reason on `err`.
int export_store(const std::string& file, ExportFormat format, std::ostream& out, std::ostream& err,
                 const std::string& conninfo = {});

}  // namespace club

#endif  // CLUB_STARTUP_H
