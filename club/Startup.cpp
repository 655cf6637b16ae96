/*
 * Turns the start options into an open registry or an exit status, and exports a store without the
 * dialogue. Both paths hand the opening to the desk functions and get back either a result or a
 * refusal, which is printed the same way and becomes status 1. A missing name is settled first,
 * because the opening needs it. The caller supplies the streams, and prompts and answers share
 * them with whatever runs next.
 */
#include "club/Startup.h"

#include <termtext/Escape.h>

#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <vector>

namespace club {

namespace {

// What club's own messages begin with.
constexpr const char* kPrefix = "club: ";

// Reads the name asked for: a whole line, trimmed; nothing when none was read.
std::optional<std::string> ask_name(std::istream& in, std::ostream& out) {
  // The library's prompt, before any file is touched.
  out << "Enter name for new file" << std::endl;
  std::string line;
  // Fails only when not even a line end could be read; a last line without one still counts.
  if (!std::getline(in, line)) {
    return std::nullopt;
  }
  constexpr const char* kBlank = " \t\r\f\v";
  const std::size_t first = line.find_first_not_of(kBlank);
  if (first == std::string::npos) {
    return std::nullopt;
  }
  // Inner blanks stay: for "  my club " first is 2 and the last non-blank is at 8, so 7 characters
  // are kept.
  return line.substr(first, line.find_last_not_of(kBlank) - first + 1);
}

// Says what the opening said: reports as they are, the rest after club's name.
void tell(const std::vector<Said>& lines, std::ostream& out, std::ostream& err) {
  for (const Said& said : lines) {
    switch (said.kind) {
    case Said::Kind::kReport:
      out << said.text << std::endl;
      break;
    case Said::Kind::kNotice:
      out << kPrefix << said.text << std::endl;
      break;
    case Said::Kind::kWarning:
      err << kPrefix << said.text << std::endl;
      break;
    }
  }
}

void say_refusal(const NotOpened& refusal, std::ostream& err) {
  err << kPrefix << refusal.message << std::endl;
  if (refusal.meant) {
    err << kPrefix << "did you mean " << termtext::escape(*refusal.meant) << "?" << std::endl;
  }
}

}  // namespace

std::variant<Opened, int> start(const StartOptions& options, std::istream& in, std::ostream& out,
                                std::ostream& err) {
  OpenOptions open;
  open.file = options.file;
  if (open.file.empty()) {
    std::optional<std::string> asked = ask_name(in, out);
    if (!asked) {
      say_refusal(NotOpened{"no file name was read"}, err);
      return 1;
    }
    open.file = std::move(*asked);
  }
  open.import = options.import;
  open.read_only = options.read_only;
  open.conninfo = options.store;
  open.opener = "club";
  open.notices = [&err](const std::string& text) { err << kPrefix << text << std::endl; };
  if (options.ask_new) {
    open.confirm_new = [&in, &out](const std::string& question) {
      out << question << " [y/N]: " << std::flush;
      std::string answer;
      // End of input counts as a no. The line end is written here because no Enter key ended the
      // prompt's line.
      if (!std::getline(in, answer)) {
        out << '\n';
        return false;
      }
      // A blank answer must skip substr, which throws when given npos; the empty word then counts
      // as a no.
      const std::size_t first = answer.find_first_not_of(" \t\r");
      const std::string word =
          first == std::string::npos
              ? ""
              : answer.substr(first, answer.find_last_not_of(" \t\r") - first + 1);
      return word == "y" || word == "Y" || word == "yes" || word == "Yes";
    };
  }
  std::variant<Opened, NotOpened> opened = open_registry(open);
  if (const NotOpened* refusal = std::get_if<NotOpened>(&opened)) {
    // What was said before the refusal comes first, so the reason is the last thing printed.
    tell(refusal->said, out, err);
    say_refusal(*refusal, err);
    return 1;
  }
  Opened& done = std::get<Opened>(opened);
  tell(done.said, out, err);
  // The move is needed because `done` is a reference, which a plain return would copy from.
  return std::move(done);
}

int export_store(const std::string& file, ExportFormat format, std::ostream& out, std::ostream& err,
                 const std::string& conninfo) {
  // Notices go to `err`, so `out` carries nothing but the export.
  const auto notices = [&err](const std::string& text) { err << kPrefix << text << std::endl; };
  const std::variant<std::map<int, Sportsman>, NotOpened> clients =
      open_clients(file, conninfo, notices);
  if (const NotOpened* refusal = std::get_if<NotOpened>(&clients)) {
    say_refusal(*refusal, err);
    return 1;
  }
  write_export(std::get<std::map<int, Sportsman>>(clients), format, out);
  // A write error on buffered output may show only at the flush, so the stream is tested after it.
  out.flush();
  if (!out) {
    say_refusal(NotOpened{"standard output cannot be written"}, err);
    return 1;
  }
  return 0;
}

}  // namespace club
