#include "Session.h"

#include <sys/stat.h>
#include <termtext/Escape.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <utility>

#include "Changes.h"
#include "Search.h"

namespace club {
namespace {

// A change refused because the data file's next version is a file that is not the registry's;
// its message is the whole line that the desk shows.
class NextFileTaken : public ChangeRefused {
 public:
  using ChangeRefused::ChangeRefused;
};

constexpr std::string_view kMenu =
    "a - add a client\n"
    "r - edit a client\n"
    "d - delete a client\n"
    "u - undo the latest change\n"
    "h - show the history of changes\n"
    "f - find clients by part of a surname, coach or sport\n"
    "s - show all clients\n"
    "c - count clients per sport, coach and start year\n"
    "t - write the report file\n"
    "1 - select by surname, into a result file\n"
    "2 - select by coach, into a result file\n"
    "3 - select by sport, into a result file\n"
    "4 - select by duration less than, into a result file\n"
    "5 - select by duration more than, into a result file\n"
    "6 - select by start date, into a result file\n"
    "m - move the data file past versions that other files hold\n"
    "? - show this menu\n"
    "q - quit\n";

// Keys that take their first answer on the menu line ("d 7"); the others stand alone.
constexpr std::string_view kKeysWithAnswers = "rdf123456";
constexpr std::string_view kKeysAlone = "aushctmq?";

// How many changes the history view shows.
constexpr std::size_t kHistoryShown = 20;

// How many versions the move skips at most.
constexpr int kMostSkipped = 1000;

// Whether the data file name `name` is held by a file, or is the name of another registry
// (whose store exists).
bool taken(const std::string& name) {
  struct stat st;
  return ::lstat(name.c_str(), &st) == 0 || ::lstat((name + ".db").c_str(), &st) == 0;
}

std::string shown(std::string_view text) { return termtext::escape(text); }

Date date_of(const Sportsman& record) {
  return Date{record.start.tm_year, record.start.tm_mon, record.start.tm_mday};
}

void set_date(Sportsman& record, const Date& date) {
  record.start = std::tm{};
  record.start.tm_year = date.year;
  record.start.tm_mon = date.month;
  record.start.tm_mday = date.day;
}

// The size of the data file `name`: 0 when there is none, -1 when it cannot be examined.
off_t size_of(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) == 0) {
    return st.st_size;
  }
  return errno == ENOENT ? 0 : -1;
}

// Applies `change` to `clients` (a map or a registry) without writing anything.
template <class Set, class Erase>
void apply_quietly(const Change& change, Set set, Erase erase) {
  // Every kind leaves the client as `after` has it, or gone when it has none.
  if (change.after) {
    set(change.id, *change.after);
  } else {
    erase(change.id);
  }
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

Session::Session(Gymbrel registry, Store& store, std::string folder, LineInput& input,
                 std::int64_t revision)
    : registry_(std::move(registry)),
      store_(store),
      folder_(std::move(folder)),
      input_(input),
      screen_(current_screen()),
      revision_(revision) {}

Session::Session(std::map<int, Sportsman> clients, Store& store, LineInput& input,
                 std::int64_t revision)
    : view_only_(std::move(clients)),
      store_(store),
      input_(input),
      screen_(current_screen()),
      revision_(revision) {}

void Session::refresh() { take_in(store_.changes_since(revision_)); }

void Session::take_in(const Update& update) {
  if (!registry_) {
    for (const Change& change : update.changes) {
      apply_quietly(
          change, [&](int id, const Sportsman& record) { view_only_.insert_or_assign(id, record); },
          [&](int id) { view_only_.erase(id); });
    }
  } else if (store_.shares_data_file()) {
    // The desk that committed each change wrote the data file: only the map and the name follow.
    for (const Change& change : update.changes) {
      apply_quietly(
          change, [&](int id, const Sportsman& record) { registry_->set_client(id, record); },
          [&](int id) { registry_->erase_client(id); });
      unsure_of_file_ = unsure_of_file_ || (change.before && change.after);
    }
    registry_->set_file(in_folder(update.position.data_file), update.position.next_id);
  } else {
    // This desk's own data file takes each change as the library writes it.
    for (const Change& change : update.changes) {
      if (change.kind == ChangeKind::kAdd) {
        registry_->set_file(registry_->file_name(), change.id);
        registry_->add_record(*change.after);
      } else if (change.after) {
        registry_->replace(*change.after, change.id);
      } else {
        registry_->delete_client(change.id);
      }
    }
    const std::string data_file = in_folder(update.position.data_file);
    if (data_file != registry_->file_name()) {
      const std::map<int, Sportsman> kept = registry_->client_map();
      registry_.emplace(kept, data_file, update.position.next_id);
    } else {
      registry_->set_file(data_file, update.position.next_id);
    }
  }
  revision_ = update.revision;
}

Position Session::position_after(const Change& change, const Position& current) const {
  if (change.kind == ChangeKind::kAdd) {
    return Position{current.data_file, current.version, change.id + 1};
  }
  // A replace, a delete or an undo moves a versioned data file on to its next name.
  const std::string next = Gymbrel(current.data_file).next_file_name();
  if (registry_ && store_.shares_data_file() && next != current.data_file) {
    const std::string why = next_file_taken(in_folder(next), change.id);
    if (!why.empty()) {
      throw NextFileTaken(why);
    }
  }
  return Position{next, version_of(next), current.next_id};
}

void Session::write(const Change* change, const Position& position) {
  const std::string data_file = in_folder(position.data_file);
  const bool unsure = std::exchange(unsure_of_file_, false);
  if (change != nullptr) {
    revision_ = change->number;
  }
  if (change == nullptr) {
    const std::map<int, Sportsman> kept = registry_->client_map();
    registry_.emplace(kept, data_file, position.next_id);
    return;
  }
  if (change->kind == ChangeKind::kAdd) {
    // A desk killed after its commit may have left the data file without its change: then the
    // whole file is written, not one image more.
    const auto expected = static_cast<off_t>(registry_->client_map().size() * record_image::kSize);
    if (unsure || size_of(registry_->file_name()) != expected) {
      registry_->set_client(change->id, *change->after);
      const std::map<int, Sportsman> kept = registry_->client_map();
      registry_.emplace(kept, data_file, position.next_id);
      return;
    }
    registry_->set_file(registry_->file_name(), change->id);
    registry_->add_record(*change->after);
  } else if (change->after) {
    registry_->replace(*change->after, change->id);
  } else {
    registry_->delete_client(change->id);
  }
  if (registry_->file_name() != data_file || registry_->next_id() != position.next_id) {
    const std::map<int, Sportsman> kept = registry_->client_map();
    registry_.emplace(kept, data_file, position.next_id);
  }
}

template <class Save>
bool Session::commit(Save save, const std::string& not_done) {
  try {
    save();
    return true;
  } catch (const StoreBusy& busy) {
    std::cout << "Refused: " << busy.what() << "; " << not_done << "; try again\n";
  } catch (const NextFileTaken& taken) {
    std::cout << taken.what() << '\n';
  } catch (const ChangeRefused& refused) {
    std::cout << "Refused: " << refused.what() << "; " << not_done << '\n';
  } catch (const StoreError& error) {
    throw StoreError(std::string(error.what()) + "; " + not_done);
  }
  return false;
}

const std::map<int, Sportsman>& Session::clients() const {
  return registry_ ? registry_->client_map() : view_only_;
}

int Session::run() {
  std::cout << kMenu;
  if (!registry_) {
    std::cout << "The store " << shown(store_.name())
              << " is open read-only: views, search and history work, changes are refused\n";
  }
  Outcome outcome = Outcome::kGoOn;
  try {
    while (outcome == Outcome::kGoOn) {
      std::cout.flush();
      if (!std::cout) {
        break;
      }
      typed_ahead_.reset();
      std::string line;
      const Read read =
          input_.read(input_.interactive() ? "Choose an action: " : "Choose an action", line);
      if (read == Read::kEnd) {
        if (input_.interactive()) {
          std::cout << '\n';
        }
        break;
      }
      if (read == Read::kCancel) {
        continue;
      }
      const std::string_view text = trimmed(line);
      if (text.empty()) {
        continue;
      }
      input_.remember(std::string(text));
      const char key = text.front();
      const bool alone = text.size() == 1;
      const bool with_answer = !alone && (text[1] == ' ' || text[1] == '\t') &&
                               kKeysWithAnswers.find(key) != std::string_view::npos;
      if ((!alone && !with_answer) ||
          (alone && kKeysWithAnswers.find(key) == std::string_view::npos &&
           kKeysAlone.find(key) == std::string_view::npos)) {
        std::cout << "Unknown key " << shown(text) << '\n' << kMenu;
        continue;
      }
      if (with_answer) {
        typed_ahead_ = std::string(trimmed(text.substr(1)));
      }
      // The terminal may have changed its size while the menu waited.
      screen_ = current_screen();
      // Other desks may have committed while the menu waited.
      refresh();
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
  // Changes and the actions that write files need a desk that writes.
  if (std::string_view("ardutm123456").find(key) != std::string_view::npos && !writable()) {
    return Outcome::kGoOn;
  }
  switch (key) {
  case 'a':
    return add();
  case 'r':
    return edit();
  case 'd':
    return remove();
  case 'u':
    return undo();
  case 'h':
    return history();
  case 'f':
    return search();
  case 's':
    return show();
  case 'c':
    return counts();
  case 't':
    return report();
  case 'm':
    return move();
  case '1':
    return find_by_word(kLabelSurname, "_by_surname.bin", &Gymbrel::find_by_client_surname);
  case '2':
    return find_by_word(kLabelCoach, "_clients.bin", &Gymbrel::find_by_coach_surname);
  case '3':
    return find_by_word(kLabelSport, ".bin", &Gymbrel::find_by_sport);
  case '4':
    return find_by_number(true);
  case '5':
    return find_by_number(false);
  case '6':
    return find_by_date();
  case '?':
    std::cout << kMenu;
    return Outcome::kGoOn;
  default:
    return Outcome::kQuit;
  }
}

Session::Asked Session::ask(const std::string& label, std::string& answer,
                            const std::string& current) {
  std::string prompt = label;
  if (!current.empty()) {
    prompt += " [" + shown(current) + "]";
  }
  if (typed_ahead_) {
    answer = std::move(*typed_ahead_);
    typed_ahead_.reset();
    std::cout << prompt << (input_.interactive() ? ": " + shown(answer) : std::string()) << '\n';
    return Asked::kAnswer;
  }
  std::cout.flush();
  switch (input_.read(input_.interactive() ? prompt + ": " : prompt, answer)) {
  case Read::kLine:
    if (!trimmed(answer).empty()) {
      input_.remember(answer);
    }
    return Asked::kAnswer;
  case Read::kCancel:
    return Asked::kCancel;
  case Read::kEnd:
    break;
  }
  if (input_.interactive()) {
    std::cout << '\n';
    return Asked::kCancel;
  }
  std::cerr << "club: the input ended before the form was complete; nothing was stored"
            << std::endl;
  return Asked::kFail;
}

template <class T, class Check>
Session::Asked Session::ask_field(const std::string& label, Check check, T& value,
                                  const std::optional<T>& current,
                                  const std::string& shown_current) {
  while (true) {
    std::string answer;
    const Asked asked = ask(label, answer, current ? shown_current : std::string());
    if (asked != Asked::kAnswer) {
      return asked;
    }
    if (current && trimmed(answer).empty()) {
      value = *current;
      return Asked::kAnswer;
    }
    auto checked = check(answer);
    if (checked) {
      value = std::move(*checked.value);
      return Asked::kAnswer;
    }
    std::cout << checked.error << '\n';
  }
}

Session::Asked Session::confirm(const std::string& question, bool& yes) {
  std::string answer;
  const Asked asked = ask(question + " [y/N]", answer);
  const std::string_view word = trimmed(answer);
  yes = asked == Asked::kAnswer && (word == "y" || word == "Y" || word == "yes" || word == "Yes");
  return asked;
}

Session::Asked Session::fill(Sportsman& record, const Sportsman* current) {
  const auto keep = [current](auto member) {
    using T = std::decay_t<decltype(current->*member)>;
    return current != nullptr ? std::optional<T>(current->*member) : std::nullopt;
  };
  const auto text_of = [](const char* field) {
    return [field](std::string_view answer) { return check_text(answer, field); };
  };
  Asked asked =
      ask_field(kLabelSurname, text_of("surname"), record.client, keep(&Sportsman::client),
                current != nullptr ? current->client : std::string());
  if (asked != Asked::kAnswer) {
    return asked;
  }
  asked =
      ask_field(kLabelSportCode, check_sport_code, record.sport_code, keep(&Sportsman::sport_code),
                current != nullptr ? std::to_string(current->sport_code) : std::string());
  if (asked != Asked::kAnswer) {
    return asked;
  }
  // A code that a client already has offers that client's sport; an edit that keeps its code
  // offers its own.
  std::optional<std::string> sport = keep(&Sportsman::sport);
  if (current == nullptr || current->sport_code != record.sport_code) {
    sport.reset();
    for (const auto& [id, other] : clients()) {
      if (other.sport_code == record.sport_code) {
        sport = other.sport;
        break;
      }
    }
  }
  asked = ask_field(kLabelSport, text_of("sport"), record.sport, sport, sport.value_or(""));
  if (asked != Asked::kAnswer) {
    return asked;
  }
  asked = ask_field(kLabelCoach, text_of("coach"), record.coach, keep(&Sportsman::coach),
                    current != nullptr ? current->coach : std::string());
  if (asked != Asked::kAnswer) {
    return asked;
  }
  asked = ask_field(std::string(kLabelDuration) + " (minutes)", check_duration, record.duration,
                    keep(&Sportsman::duration),
                    current != nullptr ? std::to_string(current->duration) : std::string());
  if (asked != Asked::kAnswer) {
    return asked;
  }
  Date date;
  asked = ask_field(kLabelStart, check_date, date,
                    current != nullptr ? std::optional<Date>(date_of(*current)) : std::nullopt,
                    current != nullptr ? format_date(date_of(*current)) : std::string());
  if (asked != Asked::kAnswer) {
    return asked;
  }
  set_date(record, date);
  return ask_field(std::string(kLabelPrice) + " (per minute)", check_price, record.price,
                   keep(&Sportsman::price),
                   current != nullptr ? format_price(current->price) : std::string());
}

Session::Outcome Session::ended(Asked asked) {
  if (asked == Asked::kFail) {
    return Outcome::kFail;
  }
  std::cout << "Cancelled; nothing was changed\n";
  return Outcome::kGoOn;
}

void Session::show_card(int id, const Sportsman& record) {
  constexpr std::size_t kLabelWidth = 12;
  const std::size_t width =
      screen_.columns > kLabelWidth + 2 ? screen_.columns - kLabelWidth - 2 : 1;
  const auto line = [&](const char* label, const std::string& value) {
    std::cout << "  " << pad(label, kLabelWidth, false, screen_.utf8)
              << fit(shown(value), width, screen_.utf8) << '\n';
  };
  std::cout << "Client " << id << '\n';
  line(kLabelSurname, record.client);
  line(kLabelSportCode, std::to_string(record.sport_code));
  line(kLabelSport, record.sport);
  line(kLabelCoach, record.coach);
  line(kLabelDuration, std::to_string(record.duration));
  line(kLabelStart, format_date(date_of(record)));
  line(kLabelPrice, format_price(record.price));
}

bool Session::writable() {
  if (registry_) {
    return true;
  }
  std::cout << "Refused: the store " << shown(store_.name())
            << " is open read-only, so nothing can be changed or written\n";
  return false;
}

Session::Outcome Session::add() {
  const int id = registry_->next_id();
  // The next id after the largest int would not fit, and a store must always have one.
  if (id == INT_MAX || clients().contains(id)) {
    std::cout << "Refused: no id is left for a new client (ids end at " << INT_MAX - 1 << ")\n";
    return Outcome::kGoOn;
  }
  std::cout << "New client " << id << (input_.interactive() ? " (Ctrl-C cancels)\n" : "\n");
  Sportsman record("", 0, "", "", 0, nullptr, 0, 0.0F);
  const Asked asked = fill(record, nullptr);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  show_card(id, record);
  Change added;
  if (!commit([&] { added = store_.add_client(record, *this); },
              "client " + std::to_string(id) + " was not added")) {
    return Outcome::kGoOn;
  }
  const bool written = registry_->last_write_ok();
  std::cout << "Client " << added.id << (written ? " added" : " added to the store");
  if (added.id == id + 1) {
    std::cout << " (another desk took " << id << " meanwhile)";
  } else if (added.id != id) {
    std::cout << " (other desks took " << id << " to " << added.id - 1 << " meanwhile)";
  }
  if (!written) {
    std::cout << "; the data file could not be written";
  }
  std::cout << '\n';
  return Outcome::kGoOn;
}

std::string Session::next_file_taken(const std::string& next, int id) const {
  // A versioned data file moves on to its next name, which must not be a file that this
  // registry did not write.
  const char* whose = nullptr;
  struct stat st;
  if (::lstat(next.c_str(), &st) == 0) {
    whose = " already exists and is not this registry's";
  } else if (::lstat((next + ".db").c_str(), &st) == 0) {
    // A registry with no clients yet has a store but no data file.
    whose = " is the data file of another registry";
  }
  if (whose == nullptr) {
    return "";
  }
  return "The next data file " + shown(next) + whose + "; client " + std::to_string(id) +
         " is unchanged. Press m to move this registry's data file past it, then try again";
}

template <class Look>
void Session::between_changes(Look look) {
  try {
    store_.between_changes([&] {
      if (store_.shares_data_file()) {
        refresh();
      }
      look();
    });
  } catch (const StoreBusy&) {
    // Looked at as it is: the change itself looks again under the lock.
    look();
  }
}

bool Session::may_move_on(int id) {
  // Another desk may be writing the next version of a change that this desk has not taken in
  // yet: the files are looked at between changes, with what they committed taken in.
  std::string why;
  between_changes([&] {
    const std::string next = registry_->next_file_name();
    why = next == registry_->file_name() ? "" : next_file_taken(next, id);
  });
  if (why.empty()) {
    return true;
  }
  std::cout << why << '\n';
  return false;
}

std::optional<int> Session::changed_id(Asked& asked) {
  int id = 0;
  asked = ask_field(kLabelId, check_id, id);
  if (asked != Asked::kAnswer) {
    return std::nullopt;
  }
  if (!clients().contains(id)) {
    std::cout << "No client with id " << id << '\n';
    return std::nullopt;
  }
  if (!may_move_on(id)) {
    return std::nullopt;
  }
  // may_move_on() took in what other desks committed meanwhile.
  if (!clients().contains(id)) {
    std::cout << "No client with id " << id << '\n';
    return std::nullopt;
  }
  return id;
}

Session::Outcome Session::edit() {
  Asked asked = Asked::kAnswer;
  const auto id = changed_id(asked);
  if (!id) {
    return asked == Asked::kAnswer ? Outcome::kGoOn : ended(asked);
  }
  const Sportsman before = clients().at(*id);
  show_card(*id, before);
  std::cout << "An empty answer keeps the value in brackets"
            << (input_.interactive() ? " (Ctrl-C cancels)\n" : "\n");
  Sportsman after = before;
  asked = fill(after, &before);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  if (same_record(before, after)) {
    std::cout << "Client " << *id << " is unchanged\n";
    return Outcome::kGoOn;
  }
  show_card(*id, after);
  if (!commit([&] { store_.replace_client(*id, before, after, *this); },
              "client " + std::to_string(*id) + " is unchanged")) {
    if (clients().contains(*id)) {
      show_card(*id, clients().at(*id));
    }
    return Outcome::kGoOn;
  }
  if (registry_->last_write_ok()) {
    std::cout << "Client " << *id << " replaced\n";
  } else {
    std::cout << "Client " << *id << " replaced in the store; the data file could not be written\n";
  }
  return Outcome::kGoOn;
}

Session::Outcome Session::remove() {
  Asked asked = Asked::kAnswer;
  const auto id = changed_id(asked);
  if (!id) {
    return asked == Asked::kAnswer ? Outcome::kGoOn : ended(asked);
  }
  const Sportsman before = clients().at(*id);
  show_card(*id, before);
  bool yes = false;
  asked = confirm("Delete " + named(*id, before) + "?", yes);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  if (!yes) {
    std::cout << "Client " << *id << " is kept\n";
    return Outcome::kGoOn;
  }
  if (!commit([&] { store_.delete_client(*id, before, *this); },
              "client " + std::to_string(*id) + " was not deleted")) {
    if (clients().contains(*id)) {
      show_card(*id, clients().at(*id));
    }
    return Outcome::kGoOn;
  }
  std::cout << "Deleted " << named(*id, before);
  if (!registry_->last_write_ok()) {
    std::cout << " from the store; the data file could not be written";
  }
  std::cout << '\n';
  return Outcome::kGoOn;
}

Session::Outcome Session::undo() {
  const std::optional<Change> change = store_.next_undo();
  if (!change) {
    std::cout << "Nothing to undo\n";
    return Outcome::kGoOn;
  }
  if (!may_move_on(change->id)) {
    return Outcome::kGoOn;
  }
  bool yes = false;
  const Asked asked = confirm("Undo change " + std::to_string(change->number) + " (" +
                                  local_time(change->time) + "): " + describe(*change) + "?",
                              yes);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  if (!yes) {
    std::cout << "Nothing was undone\n";
    return Outcome::kGoOn;
  }
  if (!commit([&] { store_.undo(*change, *this); }, "nothing was undone")) {
    return Outcome::kGoOn;
  }
  std::string done;
  if (change->kind == ChangeKind::kAdd) {
    done = "Undone: " + named(change->id, *change->after) + " is removed";
  } else {
    done = "Undone: " + named(change->id, *change->before) +
           (change->kind == ChangeKind::kDelete ? " is back" : " has its earlier record");
  }
  std::cout << done;
  if (!registry_->last_write_ok()) {
    std::cout << " in the store; the data file could not be written";
  }
  std::cout << '\n';
  return Outcome::kGoOn;
}

Session::Outcome Session::history() {
  // One more than is shown tells whether older changes exist.
  std::vector<Change> changes = store_.history(kHistoryShown + 1);
  if (changes.empty()) {
    std::cout << "No changes yet\n";
    return Outcome::kGoOn;
  }
  const bool older = changes.size() > kHistoryShown;
  changes.resize(std::min(changes.size(), kHistoryShown));
  const std::size_t number_width = std::to_string(changes.front().number).size();
  std::string text = "The latest changes, newest first:\n";
  for (const Change& change : changes) {
    const std::string line = pad(std::to_string(change.number), number_width, true, screen_.utf8) +
                             "  " + local_time(change.time) + "  " + describe(change);
    text += fit(line, screen_.columns, screen_.utf8) + '\n';
  }
  if (older) {
    text += "(older changes are not shown)\n";
  }
  return show_text(text) ? Outcome::kGoOn : Outcome::kFail;
}

Session::Outcome Session::search() {
  std::string query;
  const Asked asked = ask_field(
      "Find (part of a surname, coach or sport)",
      [](std::string_view answer) { return check_text(answer); }, query);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  const Search search(query);
  std::map<int, Sportsman> found;
  for (const auto& [id, record] : clients()) {
    if (search.matches(record)) {
      found.emplace_hint(found.end(), id, record);
    }
  }
  std::string text =
      std::to_string(found.size()) + (found.size() == 1 ? " client" : " clients") + " found\n";
  if (!found.empty()) {
    text += ClientTable(found, screen_).all();
  }
  return show_text(text) ? Outcome::kGoOn : Outcome::kFail;
}

bool Session::show_text(const std::string& text) {
  std::cout.flush();
  if (input_.interactive()) {
    return show_paged(text, screen_);
  }
  std::cout << text;
  return static_cast<bool>(std::cout);
}

Session::Outcome Session::show() {
  if (clients().empty()) {
    std::cout << "No clients yet\n";
    return Outcome::kGoOn;
  }
  return show_text(ClientTable(clients(), screen_).all()) ? Outcome::kGoOn : Outcome::kFail;
}

Session::Outcome Session::counts() {
  if (clients().empty()) {
    std::cout << "No clients yet\n";
    return Outcome::kGoOn;
  }
  return show_text(totals(clients(), screen_)) ? Outcome::kGoOn : Outcome::kFail;
}

bool Session::output_allowed(const std::string& name) {
  const std::string& store = store_.name();
  const char* what = nullptr;
  if (same_file(name, registry_->file_name())) {
    what = "the registry's data file";
  } else if (is_store_file(name, store)) {
    what = "the registry's store";
  }
  if (what != nullptr) {
    std::cout << "Refused: " << shown(name) << " is " << what << '\n';
    return false;
  }
  const std::string base = base_of(name);
  if (base.size() > NAME_MAX) {
    std::cout << "Cannot write " << shown(name) << ": the name is longer than " << NAME_MAX
              << " bytes\n";
    return false;
  }
  struct stat st;
  if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    std::cout << "Cannot write " << shown(name) << ": it is not a regular file\n";
    return false;
  }
  // The library writes a temporary file beside the name and renames it into place, and ends the
  // process when it cannot; so the folder must take new files.
  const std::string folder = folder_of(name).empty() ? "." : folder_of(name);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    const int error = errno;
    std::cout << "Cannot write " << shown(name) << ": " << std::strerror(error) << '\n';
    return false;
  }
  return true;
}

Session::Outcome Session::report() {
  const std::string name = registry_->file_name() + "_total.txt";
  if (output_allowed(name)) {
    registry_->to_txt();
    if (registry_->last_output_ok()) {
      std::cout << "Report written to " << shown(name) << '\n';
    } else {
      std::cout << "The report " << shown(name) << " could not be written\n";
    }
  }
  return Outcome::kGoOn;
}

void Session::show_selection(const std::map<int, Sportsman>& selection) {
  std::string text = std::to_string(selection.size()) +
                     (selection.size() == 1 ? " client" : " clients") + " selected\n";
  if (!selection.empty()) {
    text += ClientTable(selection, screen_).all();
  }
  std::cout << text;
}

template <class Query>
void Session::select_into(const std::string& name, Query query) {
  if (!output_allowed(name)) {
    return;
  }
  const std::map<int, Sportsman> selection = query();
  if (registry_->last_output_ok()) {
    show_selection(selection);
  } else {
    std::cout << "The result file " << shown(name) << " could not be written\n";
  }
}

// The word becomes part of a result file name in the current folder.
Session::Outcome Session::find_by_word(
    const char* label, const char* suffix,
    std::map<int, Sportsman> (Gymbrel::*query)(const std::string&)) {
  std::string word;
  const auto check = [](std::string_view answer) {
    Checked<std::string> checked = check_text(answer);
    if (checked && checked.value->find('/') != std::string::npos) {
      return Checked<std::string>{std::nullopt, "a name for a result file may not contain '/'"};
    }
    return checked;
  };
  const Asked asked = ask_field(label, check, word);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  select_into(word + suffix, [&] { return (*registry_.*query)(word); });
  return Outcome::kGoOn;
}

Session::Outcome Session::find_by_number(bool less) {
  int number = 0;
  const Asked asked = ask_field(kLabelDuration, check_duration, number);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  const std::string name =
      (less ? "less_than_" : "more_than_") + std::to_string(number) + "_years_of_visiting.bin";
  select_into(name, [&] {
    return less ? registry_->find_by_experience_less(number)
                : registry_->find_by_experience_more(number);
  });
  return Outcome::kGoOn;
}

Session::Outcome Session::find_by_date() {
  Date date;
  const Asked asked = ask_field(kLabelStart, check_date, date);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  const std::string name = "started_on_" + std::to_string(date.day) + "." +
                           std::to_string(date.month) + "." + std::to_string(date.year) + ".bin";
  select_into(name, [&] { return registry_->find_by_date(date.year, date.month, date.day); });
  return Outcome::kGoOn;
}

Session::Outcome Session::move() {
  bool versioned = true;
  std::string current, next;
  int skipped = 0;
  // The versions that other files hold, as they are between changes; the store refuses the move
  // if another desk moved the data file on since.
  between_changes([&] {
    current = registry_->file_name();
    versioned = registry_->next_file_name() != current;
    next = registry_->next_file_name();
    skipped = 0;
    while (versioned && taken(next) && skipped < kMostSkipped) {
      const Gymbrel probe(next);
      if (probe.next_file_name() == next) {
        break;  // past the largest version
      }
      next = probe.next_file_name();
      ++skipped;
    }
  });
  if (!versioned) {
    std::cout << "The data file " << shown(current)
              << " is not versioned: it keeps its name, so there is nothing to skip\n";
    return Outcome::kGoOn;
  }
  if (skipped == 0) {
    std::cout << "The next data file " << shown(next) << " is free; there is nothing to skip\n";
    return Outcome::kGoOn;
  }
  if (taken(next)) {
    std::cout << "Refused: no free version of the data file follows " << shown(current)
              << "; the data file stays where it is\n";
    return Outcome::kGoOn;
  }
  const Position from = position_of(*registry_, folder_);
  const Position to{next.substr(folder_.size()), version_of(next), registry_->next_id()};
  if (!commit([&] { store_.move_data_file(from, to, *this); }, "the data file did not move")) {
    return Outcome::kGoOn;
  }
  std::cout << "The data file is now " << shown(next) << ", past " << skipped
            << (skipped == 1 ? " version that is not this registry's"
                             : " versions that are not this registry's");
  if (!registry_->last_write_ok()) {
    std::cout << "; it could not be written, the store keeps every client";
  }
  std::cout << '\n';
  return Outcome::kGoOn;
}

}  // namespace club
