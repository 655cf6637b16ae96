#include "club/View.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "desk/Collation.h"
#include "desk/Fields.h"
#include "termtext/Escape.h"

namespace club {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026, one column
constexpr std::string_view kSeparator = "  ";
// The narrowest screen that club draws for; a narrower terminal wraps its lines.
constexpr std::size_t kNarrowest = 20;

bool is_ascii(std::string_view text) {
  std::uint8_t any = 0;
  for (const char c : text) {
    any |= static_cast<std::uint8_t>(c);
  }
  return (any & 0x80U) == 0;
}

// Whether termtext::escape leaves `text` as it is and every byte takes one column: printable
// ASCII only.
bool is_plain(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) {
      return false;
    }
  }
  return true;
}

// The code point that starts `text` and its length in bytes; a byte that does not start valid
// UTF-8 is taken alone as -1.
std::pair<utf8proc_int32_t, std::size_t> next_point(std::string_view text) {
  const auto byte = static_cast<unsigned char>(text.front());
  if (byte < 0x80) {
    return {byte, 1};
  }
  utf8proc_int32_t code = -1;
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                       static_cast<utf8proc_ssize_t>(text.size()), &code);
  if (n <= 0) {
    return {-1, 1};
  }
  return {code, static_cast<std::size_t>(n)};
}

bool is_regional_indicator(utf8proc_int32_t code) { return code >= 0x1F1E6 && code <= 0x1F1FF; }

// Calls visit(bytes, columns) for each user-perceived character (grapheme cluster) of `text`
// until it returns false. A cluster that starts with a wide character, is a pictograph with the
// emoji presentation selector or is a flag (two regional indicators) takes two columns; any other
// takes the sum of its code points' widths (combining marks 0). A byte that is not valid UTF-8
// takes one column.
template <class Visit>
void for_each_cluster(std::string_view text, Visit visit) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto [code, length] = next_point(text.substr(at));
    const std::size_t start = at;
    at += length;
    if (code < 0) {
      if (!visit(std::size_t{1}, std::size_t{1})) {
        return;
      }
      continue;
    }
    const utf8proc_int32_t first = code;
    const int first_width = utf8proc_charwidth(first);
    std::size_t sum = static_cast<std::size_t>(std::max(first_width, 0));
    bool wide = first_width >= 2;
    // The emoji presentation selector widens a pictograph (U+2764 HEAVY BLACK HEART) and
    // nothing else: a space before a stray selector stays one column.
    const bool pictographic =
        utf8proc_get_property(first)->boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
    std::size_t points = 1;
    utf8proc_int32_t state = 0;
    utf8proc_int32_t previous = first;
    while (at < text.size()) {
      auto [next, next_length] = next_point(text.substr(at));
      if (next < 0 || utf8proc_grapheme_break_stateful(previous, next, &state)) {
        break;
      }
      at += next_length;
      ++points;
      sum += static_cast<std::size_t>(std::max(utf8proc_charwidth(next), 0));
      wide = wide || (next == 0xFE0F && pictographic);
      previous = next;
    }
    if (is_regional_indicator(first) && points > 1) {
      wide = true;
    }
    if (!visit(at - start, wide ? std::size_t{2} : sum)) {
      return;
    }
  }
}

std::size_t cluster_width(std::string_view text) {
  std::size_t width = 0;
  for_each_cluster(text, [&](std::size_t, std::size_t columns) {
    width += columns;
    return true;
  });
  return width;
}

// Appends `text`, whose display width is `text_width`, to `out` cut or padded to exactly
// `width` columns.
void append_cell(std::string& out, std::string_view text, std::size_t text_width, std::size_t width,
                 bool right, bool utf8) {
  std::string cut;
  if (text_width > width && width > 0 && text_width == text.size()) {
    // As many bytes as columns means one byte a column (any other character takes more bytes
    // than columns): cut in place, without a copy.
    out.append(text.substr(0, width - 1));
    out.append(utf8 ? kEllipsis : std::string_view("~"));
    return;
  }
  if (text_width > width) {
    cut = fit(text, width, utf8);
    text = cut;
    text_width = display_width(cut);
  }
  const std::size_t spaces = width > text_width ? width - text_width : 0;
  if (right) {
    out.append(spaces, ' ');
  }
  out.append(text);
  if (!right) {
    out.append(spaces, ' ');
  }
}

// A number written into a buffer of the caller's.
std::string_view format_int(char (&buffer)[48], long long value) {
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return {buffer, static_cast<std::size_t>(result.ptr - buffer)};
}

// The table's columns: the id, then the record's fields in the field table's order.
enum Column : std::size_t { kId, kSurname, kSportCode, kSport, kCoach, kDuration, kStart, kPrice };
constexpr std::size_t kColumns = 1 + kFieldTable.size();
// Each column's heading, and whether it is a number, aligned right.
constexpr std::array<const char*, kColumns> kHeadings = [] {
  std::array<const char*, kColumns> headings{kLabelId};
  for (std::size_t i = 0; i < kFieldTable.size(); ++i) {
    headings[i + 1] = kFieldTable[i].label;
  }
  return headings;
}();
constexpr std::array<bool, kColumns> kRight = [] {
  std::array<bool, kColumns> right{true};
  for (std::size_t i = 0; i < kFieldTable.size(); ++i) {
    right[i + 1] = kFieldTable[i].number;
  }
  return right;
}();
static_assert(kFieldTable[kPrice - 1].field == Field::kPrice, "the columns follow the field table");
// Below this width a table drops the columns that do not fit rather than cut every text to its
// heading.
constexpr std::size_t kFullWidth = 80;
// The columns in the order a narrow table keeps them: the first four always, then each of the
// others while it fits whole.
constexpr std::array<Column, kColumns> kKeptFirst = {kId,        kSurname,  kSport, kCoach,
                                                     kSportCode, kDuration, kStart, kPrice};
constexpr std::size_t kAlwaysKept = 4;

// The cells of one client's line: the texts escaped (a copy only when escaping changes them),
// the numbers formatted into buffers of their own, and the display width of each.
struct Cells {
  std::array<std::string_view, kColumns> text;
  std::array<std::size_t, kColumns> width{};
  std::string escaped[3];
  char id[48];
  char sport_code[48];
  char duration[48];
  char start[48];
  char price[48];

  Cells(int client_id, const Sportsman& record) {
    text[kId] = format_int(id, client_id);
    text[kSportCode] = format_int(sport_code, record.sport_code);
    text[kDuration] = format_int(duration, record.duration);
    text[kStart] = format_date(start, date_of(record));
    text[kPrice] = format_price(price, record.price);
    for (const std::size_t column : {kId, kSportCode, kDuration, kStart, kPrice}) {
      width[column] = text[column].size();
    }
    set_text(kSurname, record.client, escaped[0]);
    set_text(kSport, record.sport, escaped[1]);
    set_text(kCoach, record.coach, escaped[2]);
  }
  Cells(const Cells&) = delete;
  Cells& operator=(const Cells&) = delete;

 private:
  void set_text(std::size_t column, const std::string& value, std::string& copy) {
    if (is_plain(value)) {
      text[column] = value;
      width[column] = value.size();
      return;
    }
    copy = termtext::escape(value);
    text[column] = copy;
    width[column] = display_width(copy);
  }
};

template <class Key>
using Counts = std::vector<std::pair<Key, std::size_t>>;

// `counts` sorted by count, largest first, then by value: texts in the order of people's
// alphabets ("Łukasz" before "Nakamura"), numbers in theirs.
template <class Key>
Counts<Key> by_count(const std::map<Key, std::size_t>& counts) {
  Counts<Key> sorted(counts.begin(), counts.end());
  if constexpr (std::is_same_v<Key, std::string>) {
    std::vector<std::string_view> texts;
    texts.reserve(sorted.size());
    for (const auto& [text, count] : sorted) {
      texts.emplace_back(text);
    }
    const std::vector<std::uint32_t> ranks = club::collation_ranks(texts);
    std::vector<std::size_t> order(sorted.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return sorted[a].second != sorted[b].second ? sorted[a].second > sorted[b].second
                                                  : ranks[a] < ranks[b];
    });
    Counts<Key> collated;
    collated.reserve(order.size());
    for (const std::size_t i : order) {
      collated.push_back(std::move(sorted[i]));
    }
    return collated;
  } else {
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return sorted;
  }
}

// A bar of `count` against `largest` over `width` columns: eighth blocks in UTF-8, '#' otherwise;
// a count above zero gets at least the smallest mark.
void append_bar(std::string& out, std::size_t count, std::size_t largest, std::size_t width,
                bool utf8) {
  if (count == 0 || largest == 0 || width == 0) {
    return;
  }
  const std::uint64_t steps = utf8 ? 8 : 1;
  std::uint64_t units = (static_cast<std::uint64_t>(count) * width * steps + largest / 2) / largest;
  units = std::max<std::uint64_t>(units, 1);
  if (!utf8) {
    out.append(static_cast<std::size_t>(units), '#');
    return;
  }
  // U+2588 full block, then U+2589 (7/8) to U+258F (1/8).
  for (std::uint64_t i = 0; i < units / 8; ++i) {
    out.append("\xE2\x96\x88");
  }
  if (const std::uint64_t rest = units % 8; rest != 0) {
    const char partial[] = {'\xE2', '\x96', static_cast<char>(0x88 + (8 - rest)), '\0'};
    out.append(partial);
  }
}

void append_group(std::string& out, const char* heading, const Counts<std::string>& rows,
                  const Screen& screen) {
  out.append(fit(heading, screen.columns, screen.utf8));
  out.push_back('\n');
  if (rows.empty()) {
    out.append("  (no clients)\n");
    return;
  }
  const std::size_t largest = rows.front().second;
  char buffer[48];
  const std::size_t count_width = format_int(buffer, static_cast<long long>(largest)).size();
  std::size_t value_width = 1;
  for (const auto& row : rows) {
    value_width = std::max(value_width, display_width(row.first));
  }
  // Room for the indent, two separators, the count and a bar of at least 10 columns; a long
  // value takes at most two fifths of the line, so that the bars stay long enough to compare.
  constexpr std::size_t kIndent = 2;
  constexpr std::size_t kBarMin = 10;
  const std::size_t fixed = kIndent + 2 * kSeparator.size() + count_width;
  const std::size_t value_max =
      std::min(screen.columns > fixed + kBarMin ? screen.columns - fixed - kBarMin : 1,
               std::max<std::size_t>(screen.columns * 2 / 5, 20));
  value_width = std::min(value_width, value_max);
  // No bar at all where not even one column is left for it: a line never wraps.
  const std::size_t bar_width =
      screen.columns > fixed + value_width ? screen.columns - fixed - value_width : 0;
  for (const auto& [value, count] : rows) {
    out.append(kIndent, ' ');
    append_cell(out, value, display_width(value), value_width, false, screen.utf8);
    out.append(kSeparator);
    const std::string_view count_text = format_int(buffer, static_cast<long long>(count));
    append_cell(out, count_text, count_text.size(), count_width, true, screen.utf8);
    out.append(kSeparator);
    append_bar(out, count, largest, bar_width, screen.utf8);
    out.push_back('\n');
  }
}

// The number of screen lines that `text` takes at `columns` columns.
std::size_t screen_lines(std::string_view text, std::size_t columns) {
  std::size_t lines = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const std::size_t width = line.size() <= columns ? line.size() : display_width(line);
    lines += width == 0 ? 1 : (width + columns - 1) / std::max<std::size_t>(columns, 1);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

bool write_stdout(const std::string& text) {
  std::cout.flush();
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && written;
}

std::size_t env_size(const char* name) {
  const char* value = std::getenv(name);
  std::size_t number = 0;
  if (value == nullptr) {
    return 0;
  }
  const char* end = value + std::strlen(value);
  const auto result = std::from_chars(value, end, number);
  return result.ec == std::errc{} && result.ptr == end ? number : 0;
}

}  // namespace

Screen current_screen() {
  Screen screen;
  winsize size{};
  std::size_t columns = 0;
  std::size_t rows = 0;
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
    columns = size.ws_col;
    rows = size.ws_row;
  }
  if (columns == 0) {
    columns = env_size("COLUMNS");
  }
  if (rows == 0) {
    rows = env_size("LINES");
  }
  screen.columns = std::max<std::size_t>(columns == 0 ? 80 : columns, kNarrowest);
  screen.rows = rows == 0 ? 24 : rows;
  const char* codeset = ::nl_langinfo(CODESET);
  screen.utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
  return screen;
}

std::size_t display_width(std::string_view text) {
  return is_ascii(text) ? text.size() : cluster_width(text);
}

std::string fit(std::string_view text, std::size_t width, bool utf8) {
  if (display_width(text) <= width) {
    return std::string(text);
  }
  if (width == 0) {
    return {};
  }
  const std::string_view mark = utf8 ? kEllipsis : std::string_view("~");
  const std::size_t budget = width - 1;  // the mark takes one column
  std::string out;
  if (is_ascii(text)) {
    out.reserve(budget + mark.size());
    out.append(text.substr(0, budget));
  } else {
    std::size_t bytes = 0;
    std::size_t used = 0;
    for_each_cluster(text, [&](std::size_t length, std::size_t columns) {
      if (used + columns > budget) {
        return false;
      }
      used += columns;
      bytes += length;
      return true;
    });
    out.append(text.substr(0, bytes));
  }
  out.append(mark);
  return out;
}

std::string pad(std::string_view text, std::size_t width, bool right, bool utf8) {
  std::string out;
  append_cell(out, text, display_width(text), width, right, utf8);
  return out;
}

ClientTable::ClientTable(const std::map<int, Sportsman>& clients, const Screen& screen)
    : clients_(clients), screen_(screen) {
  for (std::size_t c = 0; c < kColumns; ++c) {
    widths_[c] = std::strlen(kHeadings[c]);
  }
  for (const auto& [id, record] : clients_) {
    const Cells cells(id, record);
    for (std::size_t c = 0; c < kColumns; ++c) {
      widths_[c] = std::max(widths_[c], cells.width[c]);
    }
  }
  shown_.fill(true);
  if (screen_.columns < kFullWidth) {
    // The first columns that fit whole, the first four whatever their width.
    std::size_t kept = 0;
    for (std::size_t k = 0; k < kColumns; ++k) {
      const std::size_t c = kKeptFirst[k];
      const std::size_t needs = widths_[c] + (k == 0 ? 0 : kSeparator.size());
      shown_[c] = k < kAlwaysKept || (shown_[kKeptFirst[k - 1]] && kept + needs <= screen_.columns);
      kept += shown_[c] ? needs : 0;
    }
  }
  std::size_t total = 0;
  for (std::size_t c = 0; c < kColumns; ++c) {
    if (!shown_[c]) {
      widths_[c] = 0;
      continue;
    }
    total += (total == 0 ? 0 : kSeparator.size()) + widths_[c];
  }
  // The widest text column gives a column at a time, down to its heading's width; only when
  // that is not enough (numbers of damaged records) do the other columns give too.
  const auto shrink = [&](std::initializer_list<std::size_t> columns, bool to_heading) {
    while (total > screen_.columns) {
      std::size_t widest = kColumns;
      for (const std::size_t c : columns) {
        const std::size_t floor = !shown_[c]   ? widths_[c]
                                  : to_heading ? std::strlen(kHeadings[c])
                                               : 1;
        if (widths_[c] > floor && (widest == kColumns || widths_[c] > widths_[widest])) {
          widest = c;
        }
      }
      if (widest == kColumns) {
        return;
      }
      --widths_[widest];
      --total;
    }
  };
  shrink({kSurname, kSport, kCoach}, true);
  shrink({kId, kSurname, kSportCode, kSport, kCoach, kDuration, kStart, kPrice}, false);
}

std::size_t ClientTable::width(std::size_t column) const {
  return column < kColumns ? widths_[column] : 0;
}

void ClientTable::append_head(std::string& out) const {
  for (std::size_t c = 0; c < kColumns; ++c) {
    if (!shown_[c]) {
      continue;
    }
    if (c != 0) {
      out.append(kSeparator);
    }
    const std::string_view heading = kHeadings[c];
    append_cell(out, heading, heading.size(), widths_[c], kRight[c], screen_.utf8);
  }
  out.push_back('\n');
}

void ClientTable::append_row(std::string& out, int id, const Sportsman& record) const {
  const Cells cells(id, record);
  for (std::size_t c = 0; c < kColumns; ++c) {
    if (!shown_[c]) {
      continue;
    }
    if (c != 0) {
      out.append(kSeparator);
    }
    append_cell(out, cells.text[c], cells.width[c], widths_[c], kRight[c], screen_.utf8);
  }
  out.push_back('\n');
}

std::string ClientTable::head() const {
  std::string out;
  append_head(out);
  return out;
}

std::string ClientTable::row(int id, const Sportsman& record) const {
  std::string out;
  append_row(out, id, record);
  return out;
}

std::string ClientTable::all() const {
  std::size_t line = kSeparator.size() * (kColumns - 1) + 1;
  for (const std::size_t width : widths_) {
    line += width;
  }
  std::string out;
  out.reserve(line * (clients_.size() + 1));
  append_head(out);
  for (const auto& [id, record] : clients_) {
    append_row(out, id, record);
  }
  return out;
}

std::string totals(const std::map<int, Sportsman>& clients, const Screen& screen) {
  return totals_text(totals_of(clients), screen);
}

std::string totals_text(const Totals& counted, const Screen& screen) {
  // Texts that look alike once escaped are one line.
  std::map<std::string, std::size_t> sports;
  std::map<std::string, std::size_t> coaches;
  for (const auto& [sport, count] : counted.sports) {
    sports[termtext::escape(sport)] += count;
  }
  for (const auto& [coach, count] : counted.coaches) {
    coaches[termtext::escape(coach)] += count;
  }
  const std::map<int, std::size_t>& years = counted.years;
  Counts<std::string> year_rows;
  char buffer[48];
  for (const auto& [year, count] : by_count(years)) {
    year_rows.emplace_back(std::string(format_int(buffer, year)), count);
  }
  std::string out;
  append_group(out, "Clients per sport", by_count(sports), screen);
  out.push_back('\n');
  append_group(out, "Clients per coach", by_count(coaches), screen);
  out.push_back('\n');
  append_group(out, "Clients per start year", year_rows, screen);
  return out;
}

bool show_paged(const std::string& text, const Screen& screen) {
  if (::isatty(STDOUT_FILENO) == 0 || screen_lines(text, screen.columns) <= screen.rows) {
    return write_stdout(text);
  }
  const char* pager = std::getenv("PAGER");
  if (pager == nullptr) {
    pager = "less";
  }
  if (*pager == '\0' || std::strcmp(pager, "cat") == 0) {
    return write_stdout(text);
  }
  std::cout.flush();
  std::fflush(stdout);
  const bool set_less = std::getenv("LESS") == nullptr;
  if (set_less) {
    ::setenv("LESS", "FRX", 0);
  }
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &old);
  FILE* pipe = ::popen(pager, "w");
  int status = -1;
  if (pipe != nullptr) {
    // A pager that quits before the end (the user pressed q) closes its end: not an error.
    std::fwrite(text.data(), 1, text.size(), pipe);
    status = ::pclose(pipe);
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  if (set_less) {
    ::unsetenv("LESS");
  }
  // No pager could be started (the shell reports 127 for a command it cannot find): the text
  // goes to standard output as it is.
  if (pipe == nullptr || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) {
    return write_stdout(text);
  }
  return true;
}

}  // namespace club
