#ifndef CLUB_VIEW_H
#define CLUB_VIEW_H

// What club shows: texts measured in display columns, the client table fitted to a width, the
// totals as bars, and the pager that long output goes through on a terminal.

#include <gymbrel/Gymbrel.h>

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "desk/Desk.h"

namespace club {

// How output is drawn: the width in columns and whether the locale takes UTF-8 (otherwise the
// cut mark and the bars are ASCII).
struct Screen {
  std::size_t columns = 80;
  std::size_t rows = 24;
  bool utf8 = true;
};

// The screen of standard output: its width and height from the terminal (TIOCGWINSZ), else
// COLUMNS and LINES, else 80 by 24, and at least 20 columns; UTF-8 from the locale's codeset
// (setlocale must have run).
Screen current_screen();

// The display width of `text`, valid UTF-8 without controls (as termtext::escape leaves it):
// combining marks 0, wide and emoji 2, others 1.
std::size_t display_width(std::string_view text);

// `text` cut to at most `width` columns: as it is when it fits, otherwise cut at a character
// boundary and ended with a mark ("…", or "~" when `utf8` is false) within the width.
std::string fit(std::string_view text, std::size_t width, bool utf8);

// `text` cut or padded with spaces to exactly `width` columns; `right` pads on the left.
std::string pad(std::string_view text, std::size_t width, bool right, bool utf8);

// Writes the client table: a heading line, then one line per client of `clients`, in id order,
// every line at most screen.columns wide, each column sized to its widest value and the texts cut
// with a mark when the row would not fit. Texts are escaped (termtext::escape) before they are
// measured. Columns: Id, Surname, Sport code, Sport, Coach, Duration, Start date, Price. Below 80
// columns the table keeps Id, Surname, Sport and Coach, then each of Sport code, Duration, Start
// date and Price while it fits whole, and drops the rest.
class ClientTable {
 public:
  ClientTable(const std::map<int, Sportsman>& clients, const Screen& screen);
  // The heading line, line end included.
  std::string head() const;
  // The line of one client, line end included.
  std::string row(int id, const Sportsman& record) const;
  // The heading and every client's line.
  std::string all() const;
  // head() and row() appended to `out`, for a caller that builds or streams many lines in one
  // buffer.
  void append_head(std::string& out) const;
  void append_row(std::string& out, int id, const Sportsman& record) const;
  // The width of column `column` (0 for Id to 7 for Price) in display columns; 0 past the last
  // and for a column that a narrow screen drops.
  std::size_t width(std::size_t column) const;

 private:
  const std::map<int, Sportsman>& clients_;
  Screen screen_;
  std::size_t widths_[8] = {};
  std::array<bool, 8> shown_{};
};

// The totals view: the number of clients per sport, per coach and per start year, each group a
// heading and one line per value with a horizontal bar (Unicode block characters, or '#' when
// not UTF-8) scaled to the largest count, every line within screen.columns.
std::string totals(const std::map<int, Sportsman>& clients, const Screen& screen);
// The same view of totals already counted (Desk::totals()).
std::string totals_text(const Totals& counted, const Screen& screen);

// Writes `text` to standard output, through a pager when standard output is a terminal and the
// text has more lines than the screen: $PAGER (none when empty or "cat"), else "less" with LESS=FRX
// when LESS is unset. SIGPIPE is ignored while the pager runs. Returns false when standard output
// could not be written.
bool show_paged(const std::string& text, const Screen& screen);

}  // namespace club

#endif  // CLUB_VIEW_H
