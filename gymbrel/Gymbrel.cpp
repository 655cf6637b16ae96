#include "Gymbrel.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <tuple>
#include <utility>

#include "DurableFile.h"
#include "TerminalText.h"

namespace {

using ClientMap = std::map<int, Sportsman>;

}  // namespace

// The client record and its image.

void record_image::encode(const Sportsman& record, unsigned char* image) {
  std::memset(image, 0, kSize);
  encode_string(image + kClient, record.client);
  store<std::int32_t>(image + kSportCode, record.sport_code);
  encode_string(image + kSport, record.sport);
  encode_string(image + kCoach, record.coach);
  store<std::int32_t>(image + kDuration, record.duration);
  const std::tm& t = record.start;
  store<std::int32_t>(image + kTmSec, t.tm_sec);
  store<std::int32_t>(image + kTmMin, t.tm_min);
  store<std::int32_t>(image + kTmHour, t.tm_hour);
  store<std::int32_t>(image + kTmMday, t.tm_mday);
  store<std::int32_t>(image + kTmMon, t.tm_mon);
  store<std::int32_t>(image + kTmYear, t.tm_year);
  store<std::int32_t>(image + kTmWday, t.tm_wday);
  store<std::int32_t>(image + kTmYday, t.tm_yday);
  store<std::int32_t>(image + kTmIsdst, t.tm_isdst);
  store<std::int64_t>(image + kTmGmtoff, t.tm_gmtoff);
  store(image + kPrice, record.price);
}

Sportsman::Sportsman() {
  std::cout << "Creating new client" << std::endl;
  std::cout << "Input his surname: ";
  std::cin >> client;
  std::cout << std::endl << "Input code of his sport activity here: ";
  std::cin >> sport_code;
  std::cout << std::endl << "Input his sport activity here: ";
  std::cin >> sport;
  std::cout << std::endl << "Input his coach surname: ";
  std::cin >> coach;
  std::cout << std::endl << "Input his amount of minutes ";
  std::cin >> duration;
  // The three date answers pass through one work integer, so a failed read repeats the last
  // stored answer.
  int work = 0;
  std::cout << std::endl << "Input year he started ";
  std::cin >> work;
  start.tm_year = work;
  std::cout << std::endl << "Input month he started ";
  std::cin >> work;
  start.tm_mon = work;
  std::cout << std::endl << "Input day he started ";
  std::cin >> work;
  start.tm_mday = work;
  std::cout << std::endl << "Input his tariff per minute ";
  std::cin >> price;
}

Sportsman::Sportsman(const std::string& client, int sport_code, const std::string& sport,
                     const std::string& coach, int duration, const std::tm* start, int, float price)
    : client(client),
      sport_code(sport_code),
      sport(sport),
      coach(coach),
      duration(duration),
      start(start != nullptr ? *start : std::tm{}),
      price(price) {}

// The registry and its data file.

namespace {

// The images of `clients` in ascending id order, encoded as the writer asks for them, from the
// front and from the back. Each walk touches the nodes a few steps ahead of the one it encodes,
// so that their memory is on its way by the time they are encoded.
class MapImages {
 public:
  explicit MapImages(const ClientMap& clients)
      : next_(clients.begin()),
        ahead_(clients.begin()),
        back_(clients.end()),
        behind_(clients.end()),
        begin_(clients.begin()),
        end_(clients.end()) {
    for (int i = 0; i < kLookahead && ahead_ != end_; ++i) {
      ++ahead_;
    }
    for (int i = 0; i < kLookahead && behind_ != begin_; ++i) {
      --behind_;
    }
    images_.count = clients.size();
    images_.fill = [this](unsigned char* out, std::size_t room) {
      for (std::size_t i = 0; i < room; ++i, ++next_) {
        if (ahead_ != end_) {
          prefetch(*ahead_);
          ++ahead_;
        }
        record_image::encode(next_->second, out + i * record_image::kSize);
      }
      return room;
    };
    images_.fill_back = [this](unsigned char* out, std::size_t room) {
      for (std::size_t i = room; i > 0; --i) {
        if (behind_ != begin_) {
          --behind_;
          prefetch(*behind_);
        }
        --back_;
        record_image::encode(back_->second, out + (i - 1) * record_image::kSize);
      }
      return room;
    };
  }
  MapImages(const MapImages&) = delete;
  MapImages& operator=(const MapImages&) = delete;

  const durable_file::Images& images() const { return images_; }

 private:
  static constexpr int kLookahead = 8;

  static void prefetch(const ClientMap::value_type& entry) {
    const char* const bytes = reinterpret_cast<const char*>(&entry);
    for (std::size_t line = 0; line < sizeof entry; line += 64) {
      __builtin_prefetch(bytes + line);
    }
  }

  ClientMap::const_iterator next_;    // the next to encode from the front
  ClientMap::const_iterator ahead_;   // a few steps after next_
  ClientMap::const_iterator back_;    // the last encoded from the back
  ClientMap::const_iterator behind_;  // a few steps before back_
  ClientMap::const_iterator begin_;
  ClientMap::const_iterator end_;
  durable_file::Images images_;
};

void report_write_error(const std::string& name) {
  std::cerr << "Error: unable to write file " << gymbrel::escape(name) << std::endl;
}

// Returns the number that `name` ends with, or 0 when it ends with no digit or the number does
// not fit an int.
int trailing_number(const std::string& name) {
  std::size_t first = name.size();
  while (first > 0 && name[first - 1] >= '0' && name[first - 1] <= '9') {
    --first;
  }
  int value = 0;
  const auto [ptr, ec] = std::from_chars(name.data() + first, name.data() + name.size(), value);
  (void)ptr;
  return ec == std::errc() ? value : 0;
}

// Returns the name and version that follow `name` at version `version` (not 0): the digits of
// `version` at the end of the name are replaced by those of `version` + 1. A next number that
// does not fit an int is still taken, and the name stops being versioned (version 0).
std::pair<std::string, int> next_version(const std::string& name, int version) {
  const std::string digits = std::to_string(version);
  std::string next = name.substr(0, name.size() > digits.size() ? name.size() - digits.size() : 0);
  if (version == INT_MAX) {
    return {next + std::to_string(static_cast<long long>(version) + 1), 0};
  }
  return {next + std::to_string(version + 1), version + 1};
}

}  // namespace

void Gymbrel::update_name() { std::tie(file, version) = next_version(file, version); }

std::string Gymbrel::next_file_name() const {
  return version != 0 ? next_version(file, version).first : file;
}

void Gymbrel::rewrite(const std::string& follows) {
  written = durable_file::replace(file, MapImages(clients).images(), follows);
  if (!written) {
    report_write_error(file);
  }
}

void Gymbrel::append(const Sportsman& record) {
  unsigned char image[record_image::kSize];
  record_image::encode(record, image);
  written = durable_file::append(file, image, sizeof image);
  if (!written) {
    report_write_error(file);
  }
}

Gymbrel::Gymbrel(const std::string& name) : file(name), version(trailing_number(name)) {}

Gymbrel::Gymbrel(const std::map<int, Sportsman>& data) : clients(data) {
  std::cout << "Enter name for new file" << std::endl;
  std::cin >> file;
  rewrite();
}

Gymbrel::Gymbrel(const std::map<int, Sportsman>& data, const std::string& name, int next_id)
    : clients(data), file(name), version(trailing_number(name)), ind(next_id) {
  rewrite();
}

void Gymbrel::add_created(const Sportsman& guest) { append(guest); }

void Gymbrel::delete_client(int key) {
  clients.erase(key);
  std::string follows;
  if (version != 0) {
    follows = file;
    update_name();
  }
  rewrite(follows);
}

void Gymbrel::replace(const Sportsman& guest, int key) {
  std::string follows;
  if (version != 0) {
    follows = file;
    update_name();
  }
  clients.insert_or_assign(key, guest);
  rewrite(follows);
}

void Gymbrel::set_client(int key, const Sportsman& record) {
  clients.insert_or_assign(key, record);
}

void Gymbrel::erase_client(int key) { clients.erase(key); }

void Gymbrel::set_file(const std::string& name, int next_id) {
  file = name;
  version = trailing_number(name);
  ind = next_id;
}

void Gymbrel::add_creating() { add_record(Sportsman()); }

void Gymbrel::add_record(const Sportsman& guest) {
  // try_emplace leaves `guest` untouched when the id is taken. A stored record is appended from
  // the map, so the image matches what a full rewrite would write.
  const auto [it, stored] = clients.try_emplace(ind, guest);
  const Sportsman& record = stored ? it->second : guest;
  if (ind < INT_MAX) {
    ++ind;
  }
  append(record);
}

// The report and the query results.

namespace {

[[noreturn]] void fail_open() {
  std::cerr << "Error: unable to open file" << std::endl;
  std::exit(EXIT_FAILURE);
}

// Replaces the output file `name` of the report or a query with what `content` writes, through a
// temporary file as the data file is written; returns whether the file is in place. `size` is its
// length when known, else 0. A name that reaches the registry's data file counts as one that
// cannot be opened (the data file is written by the registry's own operations only), as does
// one that is no regular file this process may replace: those end the process. A failed write
// is reported and leaves the previous file as it was.
bool write_output(const std::string& name, const std::string& data_file, off_t size,
                  const durable_file::Content& content) {
  if (name.empty() || name.find('\0') != std::string::npos ||
      durable_file::same_file(name, data_file)) {
    fail_open();
  }
  switch (durable_file::replace_with(name, size, content)) {
  case durable_file::Outcome::kWritten:
    return true;
  case durable_file::Outcome::kRefused:
    fail_open();
  case durable_file::Outcome::kFailed:
    break;
  }
  report_write_error(name);
  return false;
}

// The report's fixed lines.
constexpr std::string_view kTitle = "                                          All clients ";
constexpr std::string_view kHeading =
    "| id |   Client's name   | code |   activity   |     coach     | duration | started on |"
    " price |";
static_assert(kTitle.size() == 54 && kTitle.substr(41) == " All clients ");
static_assert(kHeading.size() == 96);

void append_right(std::string& line, std::string_view text, std::size_t width) {
  if (text.size() < width) {
    line.append(width - text.size(), ' ');
  }
  line.append(text);
}

void append_number(std::string& line, long long value, std::size_t width) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  append_right(line, std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)),
               width);
}

// Appends the report row of client `id`, line end included.
void append_row(std::string& line, long long id, const Sportsman& s) {
  line += '|';
  append_number(line, id, 3);
  line += " |";
  append_right(line, s.client, 17);
  line += "  |";
  append_number(line, s.sport_code, 4);
  line += "  |";
  append_right(line, s.sport, 12);
  line += "  |";
  append_right(line, s.coach, 12);
  line += "  |";
  append_number(line, s.duration, 10);
  line += " |";
  append_number(line, s.start.tm_mday, 3);
  line += '.';
  append_number(line, s.start.tm_mon, 0);
  line += '.';
  append_number(line, s.start.tm_year, 0);
  line += " |";
  // The stream's default floating-point form is %g with 6 significant digits.
  char price[32];
  const int n = std::snprintf(price, sizeof price, "%g", static_cast<double>(s.price));
  append_right(line, std::string_view(price, static_cast<std::size_t>(n)), 6);
  line += "  |\n";
}

// Writes `selection` to the result file `name`, prints the confirmation `what` + " are written
// to " + `name` (escaped for the terminal) and returns `selection`. A failed write prints the
// error line in place of the confirmation; `written` tells which.
ClientMap save_selection(ClientMap selection, const std::string& name, const std::string& what,
                         const std::string& data_file, bool& written) {
  const MapImages source(selection);
  const durable_file::Images& images = source.images();
  written = write_output(name, data_file, static_cast<off_t>(images.count * record_image::kSize),
                         [&](int fd) { return durable_file::write_images(fd, images); });
  if (written) {
    std::cout << gymbrel::escape(what + " are written to " + name) << std::endl;
  }
  return selection;
}

// A string argument becomes part of a file name in the current directory, so it may hold no
// directory separator and no NUL.
void check_name_part(const std::string& part) {
  if (part.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    fail_open();
  }
}

template <class Pick>
ClientMap pick_clients(const ClientMap& clients, Pick pick) {
  ClientMap selection;
  for (const auto& entry : clients) {
    if (pick(entry.second)) {
      selection.emplace_hint(selection.end(), entry);
    }
  }
  return selection;
}

// The queries on a string field: selects the clients whose `field` equals `value` and writes
// them to `value` + `suffix`, confirmed as `lead` + `value` + " are written to " + the name.
ClientMap select_by_text(const ClientMap& clients, std::string Sportsman::*field,
                         const std::string& value, std::string_view suffix, std::string_view lead,
                         const std::string& data_file, bool& written) {
  check_name_part(value);
  return save_selection(
      pick_clients(clients, [&](const Sportsman& s) { return s.*field == value; }),
      value + std::string(suffix), std::string(lead) + value, data_file, written);
}

}  // namespace

std::string table_row(long long id, const Sportsman& record) {
  std::string line;
  append_row(line, id, record);
  return line;
}

std::string table_head() {
  std::string head;
  head.append(kTitle).append("\n\n").append(kHeading).append("\n");
  return head;
}

void Gymbrel::txt_statement() {
  std::string line;
  std::cout << table_head();
  for (const auto& [id, record] : clients) {
    line.clear();
    append_row(line, id, record);
    // The texts are the clients' own bytes, shown escaped; the line end stays a line end.
    line.pop_back();
    std::cout << gymbrel::escape(line) << '\n';
  }
  std::cout.flush();
}

void Gymbrel::to_txt() {
  // The lines are gathered into pieces of about kReportPiece bytes, each written at once.
  constexpr std::size_t kReportPiece = 1 << 20;
  output_written = write_output(file + "_total.txt", file, 0, [this](int fd) {
    std::string piece = table_head();
    piece.reserve(kReportPiece + 256);
    for (const auto& [id, record] : clients) {
      append_row(piece, id, record);
      if (piece.size() >= kReportPiece) {
        if (!durable_file::write_all(fd, piece.data(), piece.size())) {
          return false;
        }
        piece.clear();
      }
    }
    return durable_file::write_all(fd, piece.data(), piece.size());
  });
}

std::map<int, Sportsman> Gymbrel::find_by_client_surname(const std::string& surname) {
  return select_by_text(clients, &Sportsman::client, surname, "_by_surname.bin",
                        "All clients with surname ", file, output_written);
}

std::map<int, Sportsman> Gymbrel::find_by_coach_surname(const std::string& surname) {
  return select_by_text(clients, &Sportsman::coach, surname, "_clients.bin", "All clients of ",
                        file, output_written);
}

std::map<int, Sportsman> Gymbrel::find_by_sport(const std::string& sport) {
  return select_by_text(clients, &Sportsman::sport, sport, ".bin", "All clients doing ", file,
                        output_written);
}

std::map<int, Sportsman> Gymbrel::find_by_experience_less(int exp) {
  const std::string number = std::to_string(exp);
  return save_selection(pick_clients(clients, [&](const Sportsman& s) { return s.duration < exp; }),
                        "less_than_" + number + "_years_of_visiting.bin",
                        "All clients visiting less than " + number + " years", file,
                        output_written);
}

std::map<int, Sportsman> Gymbrel::find_by_experience_more(int exp) {
  const std::string number = std::to_string(exp);
  return save_selection(pick_clients(clients, [&](const Sportsman& s) { return s.duration > exp; }),
                        "more_than_" + number + "_years_of_visiting.bin",
                        "All clients visiting more than " + number + " years", file,
                        output_written);
}

std::map<int, Sportsman> Gymbrel::find_by_date(int year, int month, int day) {
  const std::string date =
      std::to_string(day) + "." + std::to_string(month) + "." + std::to_string(year);
  return save_selection(pick_clients(clients,
                                     [&](const Sportsman& s) {
                                       return s.start.tm_year == year && s.start.tm_mon == month &&
                                              s.start.tm_mday == day;
                                     }),
                        "started_on_" + date + ".bin", "All clients started on " + date, file,
                        output_written);
}
