#include "Session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termtext/Escape.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string_view>
#include <utility>

namespace club {
namespace {

constexpr std::string_view kMenu =
    "a - add a client\n"
    "r - replace a client\n"
    "d - delete a client\n"
    "t - write the report file\n"
    "s - show all clients\n"
    "1 - find by client surname\n"
    "2 - find by coach surname\n"
    "3 - find by sport\n"
    "4 - find by duration less than\n"
    "5 - find by duration more than\n"
    "6 - find by start date\n"
    "q - quit\n";

// Drops the rest of the input line, so that answers typed ahead for a refused action never run
// as menu keys.
void drop_line() { std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n'); }

void report_unread() {
  if (std::cin.eof()) {
    std::cerr << "Error: the input ended before an answer was read" << std::endl;
  } else {
    // A number beyond an int fails like a word, and the message says why for both.
    std::cerr << "Error: expected a whole number from " << INT_MIN << " to " << INT_MAX
              << std::endl;
  }
}

// Prints `prompt` on a line of its own and reads one int; reports a missing answer.
std::optional<int> read_number(std::string_view prompt) {
  std::cout << prompt << std::endl;
  int value = 0;
  if (std::cin >> value) {
    return value;
  }
  report_unread();
  return std::nullopt;
}

// Prints `prompt` on a line of its own and reads one word; reports a missing answer.
std::optional<std::string> read_word(std::string_view prompt) {
  std::cout << prompt << std::endl;
  std::string word;
  if (std::cin >> word) {
    return word;
  }
  report_unread();
  return std::nullopt;
}

// The row of a client as the terminal shows it: texts with control bytes escaped.
std::string shown_row(int id, const Sportsman& record) {
  Sportsman shown = record;
  shown.client = termtext::escape(record.client);
  shown.sport = termtext::escape(record.sport);
  shown.coach = termtext::escape(record.coach);
  return table_row(id, shown);
}

// Runs `save`, a change to the store; a failure says which change was lost, since the session
// ends there.
template <class Save>
void save_or_say(Save save, int id, const char* not_done) {
  try {
    save();
  } catch (const StoreError& error) {
    throw StoreError(std::string(error.what()) + "; client " + std::to_string(id) + " " + not_done);
  }
}

void show_selection(const std::map<int, Sportsman>& selection) {
  std::cout << selection.size() << (selection.size() == 1 ? " client" : " clients")
            << " selected\n";
  for (const auto& [id, record] : selection) {
    std::cout << shown_row(id, record);
  }
  std::cout.flush();
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  if (fs::path(a).lexically_normal() == fs::path(b).lexically_normal()) {
    return true;
  }
  struct stat sa, sb;
  // stat opens nothing, so the store's locks are safe.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool is_store_file(const std::string& name, const std::string& store) {
  return same_file(name, store) || same_file(name, store + "-wal") ||
         same_file(name, store + "-shm") || same_file(name, store + "-journal");
}

std::string folder_of(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

std::string base_of(const std::string& file) { return file.substr(folder_of(file).size()); }

int version_of(const std::string& name) { return Gymbrel(name).file_version(); }

Position position_of(const Gymbrel& registry, const std::string& folder) {
  return Position{registry.file_name().substr(folder.size()), registry.file_version(),
                  registry.next_id()};
}

Session::Session(Gymbrel& registry, Store& store, std::string folder)
    : registry_(registry), store_(store), folder_(std::move(folder)) {}

int Session::run() {
  std::cout << kMenu;
  Outcome outcome = Outcome::kGoOn;
  try {
    while (outcome == Outcome::kGoOn) {
      std::cout << "Choose an action" << std::endl;
      if (!std::cout) {
        break;
      }
      char key = 0;
      if (!(std::cin >> key)) {
        outcome = Outcome::kQuit;
        break;
      }
      outcome = act(key);
    }
  } catch (const StoreError& error) {
    std::cerr << "club: " << error.what() << std::endl;
    return 1;
  }
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "club: standard output cannot be written" << std::endl;
    return 1;
  }
  return outcome == Outcome::kFail ? 1 : 0;
}

Session::Outcome Session::act(char key) {
  switch (key) {
  case 'a':
    return add();
  case 'r':
    return replace();
  case 'd':
    return remove();
  case 't':
    return report();
  case 's':
    return show();
  case '1':
    return find_by_word("Enter client surname", "_by_surname.bin",
                        &Gymbrel::find_by_client_surname);
  case '2':
    return find_by_word("Enter coach surname", "_clients.bin", &Gymbrel::find_by_coach_surname);
  case '3':
    return find_by_word("Enter sport", ".bin", &Gymbrel::find_by_sport);
  case '4':
    return find_by_number(true);
  case '5':
    return find_by_number(false);
  case '6':
    return find_by_date();
  case 'q':
    return Outcome::kQuit;
  default:
    drop_line();
    std::cout << "Unknown key " << termtext::escape(std::string(1, key)) << '\n'
              << kMenu << std::flush;
    return Outcome::kGoOn;
  }
}

Session::Outcome Session::add() {
  const int id = registry_.next_id();
  const bool free = !registry_.client_map().contains(id);
  const std::optional<Sportsman> old =
      free ? std::nullopt : std::optional<Sportsman>(registry_.client_map().at(id));
  registry_.add_creating();
  // The entry dialogue leaves its last prompt open.
  std::cout << std::endl;
  const bool answered = static_cast<bool>(std::cin);
  // The registry holds the record now, so the store takes it too, with what was answered.
  save_or_say(
      [&] {
        const Sportsman& record = registry_.client_map().at(id);
        if (old) {
          store_.replace_client(id, *old, record, position_of(registry_, folder_));
        } else {
          store_.add_client(id, record, position_of(registry_, folder_));
        }
      },
      id, "was not added");
  if (!answered) {
    std::cerr << "Error: an answer could not be read; client " << id
              << " was added with the answers read so far" << std::endl;
    return Outcome::kFail;
  }
  if (!free) {
    std::cout << "Id " << id << " is taken; the record was only appended to the data file"
              << std::endl;
  } else if (!registry_.last_write_ok()) {
    std::cout << "Client " << id << " added to the store; the data file could not be written"
              << std::endl;
  } else {
    std::cout << "Client " << id << " added" << std::endl;
  }
  return Outcome::kGoOn;
}

std::optional<int> Session::changed_id(Outcome& outcome) {
  const auto id = read_number("Enter client id");
  if (!id) {
    outcome = Outcome::kFail;
    return std::nullopt;
  }
  outcome = Outcome::kGoOn;
  if (!registry_.client_map().contains(*id)) {
    drop_line();
    std::cout << "No client with id " << *id << std::endl;
    return std::nullopt;
  }
  // A versioned data file moves on to its next name, which must not be a file that this
  // registry did not write.
  const std::string next = registry_.next_file_name();
  struct stat st;
  if (next != registry_.file_name() && ::lstat(next.c_str(), &st) == 0) {
    drop_line();
    std::cout << "The next data file " << termtext::escape(next)
              << " already exists and is not this registry's; client " << *id << " is unchanged"
              << std::endl;
    return std::nullopt;
  }
  // A registry with no clients yet has a store but no data file.
  if (next != registry_.file_name() && ::lstat((next + ".db").c_str(), &st) == 0) {
    drop_line();
    std::cout << "The next data file " << termtext::escape(next)
              << " is the data file of the registry in " << termtext::escape(next + ".db")
              << "; client " << *id << " is unchanged" << std::endl;
    return std::nullopt;
  }
  return id;
}

// The position after a replace or delete: the data file on its next name.
namespace {
Position moved_position(const Gymbrel& registry, const std::string& folder) {
  const std::string next = registry.next_file_name();
  return Position{next.substr(folder.size()), version_of(next), registry.next_id()};
}
}  // namespace

Session::Outcome Session::replace() {
  Outcome outcome = Outcome::kGoOn;
  const auto id = changed_id(outcome);
  if (!id) {
    return outcome;
  }
  const Sportsman record;
  std::cout << std::endl;
  // A half-read record would overwrite a good one, so it is dropped.
  if (!std::cin) {
    std::cerr << "Error: an answer could not be read; client " << *id << " is unchanged"
              << std::endl;
    return Outcome::kFail;
  }
  save_or_say(
      [&] {
        store_.replace_client(*id, registry_.client_map().at(*id), record,
                              moved_position(registry_, folder_));
      },
      *id, "is unchanged");
  registry_.replace(record, *id);
  if (registry_.last_write_ok()) {
    std::cout << "Client " << *id << " replaced" << std::endl;
  } else {
    std::cout << "Client " << *id << " replaced in the store; the data file could not be written"
              << std::endl;
  }
  return Outcome::kGoOn;
}

Session::Outcome Session::remove() {
  Outcome outcome = Outcome::kGoOn;
  const auto id = changed_id(outcome);
  if (!id) {
    return outcome;
  }
  save_or_say(
      [&] {
        store_.delete_client(*id, registry_.client_map().at(*id),
                             moved_position(registry_, folder_));
      },
      *id, "was not deleted");
  registry_.delete_client(*id);
  if (registry_.last_write_ok()) {
    std::cout << "Client " << *id << " deleted" << std::endl;
  } else {
    std::cout << "Client " << *id << " deleted from the store; the data file could not be written"
              << std::endl;
  }
  return Outcome::kGoOn;
}

bool Session::output_allowed(const std::string& name) {
  const std::string& store = store_.name();
  const char* what = nullptr;
  if (same_file(name, registry_.file_name())) {
    what = "the registry's data file";
  } else if (is_store_file(name, store)) {
    what = "the registry's store";
  }
  if (what != nullptr) {
    drop_line();
    std::cout << "Refused: " << termtext::escape(name) << " is " << what << std::endl;
    return false;
  }
  // The library ends the process when it cannot open its file, so the file is made here first;
  // an existing one keeps its content until the library replaces it.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) {
    const int error = errno;
    drop_line();
    std::cout << "Cannot create " << termtext::escape(name) << ": " << std::strerror(error)
              << std::endl;
    return false;
  }
  ::close(fd);
  return true;
}

Session::Outcome Session::report() {
  if (output_allowed(registry_.file_name() + "_total.txt")) {
    registry_.to_txt();
    std::cout << "Report written" << std::endl;
  }
  return Outcome::kGoOn;
}

Session::Outcome Session::show() {
  std::cout << table_head();
  for (const auto& [id, record] : registry_.client_map()) {
    std::cout << shown_row(id, record);
  }
  std::cout.flush();
  return Outcome::kGoOn;
}

// The word becomes part of a result file name in the current directory.
Session::Outcome Session::find_by_word(
    const char* prompt, const char* suffix,
    std::map<int, Sportsman> (Gymbrel::*query)(const std::string&)) {
  const auto word = read_word(prompt);
  if (!word) {
    return Outcome::kFail;
  }
  if (word->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    drop_line();
    std::cout << "A name may not contain '/' or NUL" << std::endl;
    return Outcome::kGoOn;
  }
  if (output_allowed(*word + suffix)) {
    show_selection((registry_.*query)(*word));
  }
  return Outcome::kGoOn;
}

Session::Outcome Session::find_by_number(bool less) {
  const auto number = read_number("Enter duration");
  if (!number) {
    return Outcome::kFail;
  }
  const std::string name =
      (less ? "less_than_" : "more_than_") + std::to_string(*number) + "_years_of_visiting.bin";
  if (output_allowed(name)) {
    show_selection(less ? registry_.find_by_experience_less(*number)
                        : registry_.find_by_experience_more(*number));
  }
  return Outcome::kGoOn;
}

Session::Outcome Session::find_by_date() {
  const auto year = read_number("Enter year");
  if (!year) {
    return Outcome::kFail;
  }
  const auto month = read_number("Enter month");
  if (!month) {
    return Outcome::kFail;
  }
  const auto day = read_number("Enter day");
  if (!day) {
    return Outcome::kFail;
  }
  const std::string name = "started_on_" + std::to_string(*day) + "." + std::to_string(*month) +
                           "." + std::to_string(*year) + ".bin";
  if (output_allowed(name)) {
    show_selection(registry_.find_by_date(*year, *month, *day));
  }
  return Outcome::kGoOn;
}

}  // namespace club
