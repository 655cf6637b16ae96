/*
 * Hands single texts straight to the gymbrel library, and splits messages at their line feeds so
 * that escaping each line leaves the breaks intact.
 */
#include "termtext/Escape.h"

#include <gymbrel/TerminalText.h>

namespace termtext {

std::string escape(std::string_view bytes) { return gymbrel::escape(bytes); }

std::string escape_lines(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r' || bytes.back() == ' ')) {
    bytes.remove_suffix(1);
  }
  std::string out;
  std::string line;
  while (true) {
    const std::size_t end = bytes.find('\n');
    // On the last line `end` is npos, so this takes all that is left.
    std::string_view part = bytes.substr(0, end);
    if (part.ends_with('\r')) {
      part.remove_suffix(1);
    }
    // Tabs must become spaces before escape(), which would write each as \x09.
    line.clear();
    for (const char c : part) {
      line.append(c == '\t' ? std::string_view("  ") : std::string_view(&c, 1));
    }
    out += escape(line);
    if (end == std::string_view::npos) {
      return out;
    }
    out += '\n';
    bytes.remove_prefix(end + 1);
  }
}

}  // namespace termtext
