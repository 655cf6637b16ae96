#include "club/Session.h"

#include <termtext/Escape.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <iostream>
#include <string_view>
#include <utility>
#include <variant>

#include "desk/ChangeRules.h"
#include "desk/Changes.h"

namespace club {
namespace {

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

// What the console adds to a refusal because the data file's next version is taken.
constexpr const char* kMoveHint =
    ". Press m to move this registry's data file past it, then try again";

// How many changes the history view shows.
constexpr std::size_t kHistoryShown = 20;

std::string shown(std::string_view text) { return termtext::escape(text); }

void set_date(Sportsman& record, const Date& date) { record.start = tm_of(date); }

}  // namespace

Session::Session(Desk& desk, LineInput& input)
    : desk_(desk), input_(input), screen_(current_screen()) {}

template <class Make>
std::optional<Done> Session::commit(Make make, const Attempt& attempt) {
  try {
    Result result = make();
    if (Done* done = std::get_if<Done>(&result)) {
      return std::move(*done);
    }
    const auto* refused = std::get_if<Refused>(&result);
    std::cout << outcome_of(result, attempt).line
              << (refused != nullptr && refused->whole_line ? kMoveHint : "") << '\n';
  } catch (const StoreError& error) {
    throw StoreError(std::string(error.what()) + "; " + not_done(attempt));
  }
  return std::nullopt;
}

int Session::run() {
  std::cout << kMenu;
  if (desk_.read_only()) {
    std::cout << "The store " << shown(desk_.store_name())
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
      desk_.refresh();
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
    sport = desk_.sport_of_code(record.sport_code);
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
  for (const auto& [label, value] : card_of(record)) {
    line(label, value);
  }
}

bool Session::writable() {
  if (!desk_.read_only()) {
    return true;
  }
  std::cout << "Refused: " << desk_.read_only_refusal() << '\n';
  return false;
}

Session::Outcome Session::add() {
  const std::optional<int> next = desk_.next_id();
  if (!next) {
    std::cout << no_id_left_line() << '\n';
    return Outcome::kGoOn;
  }
  const int id = *next;
  std::cout << "New client " << id << (input_.interactive() ? " (Ctrl-C cancels)\n" : "\n");
  Sportsman record("", 0, "", "", 0, nullptr, 0, 0.0F);
  const Asked asked = fill(record, nullptr);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  show_card(id, record);
  const Attempt attempt{Attempt::Kind::kAdd, id};
  if (const std::optional<Done> done = commit([&] { return desk_.add(record); }, attempt)) {
    std::cout << outcome_of(*done, attempt).line << '\n';
  }
  return Outcome::kGoOn;
}

bool Session::may_move_on(int id) {
  const std::string why = desk_.may_move_on(id);
  if (why.empty()) {
    return true;
  }
  std::cout << why << kMoveHint << '\n';
  return false;
}

std::optional<int> Session::changed_id(Asked& asked) {
  int id = 0;
  asked = ask_field(kLabelId, check_id, id);
  if (asked != Asked::kAnswer) {
    return std::nullopt;
  }
  if (!desk_.clients().contains(id)) {
    std::cout << "No client with id " << id << '\n';
    return std::nullopt;
  }
  if (!may_move_on(id)) {
    return std::nullopt;
  }
  // may_move_on() took in what other desks committed meanwhile.
  if (!desk_.clients().contains(id)) {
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
  const Sportsman before = desk_.clients().at(*id);
  show_card(*id, before);
  std::cout << "An empty answer keeps the value in brackets"
            << (input_.interactive() ? " (Ctrl-C cancels)\n" : "\n");
  Sportsman after = before;
  asked = fill(after, &before);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  if (rules::changes_nothing(before, after)) {
    std::cout << unchanged_line(*id) << '\n';
    return Outcome::kGoOn;
  }
  show_card(*id, after);
  const Attempt attempt{Attempt::Kind::kEdit, *id, &before};
  const std::optional<Done> done =
      commit([&] { return desk_.replace(*id, before, after); }, attempt);
  if (!done) {
    if (desk_.clients().contains(*id)) {
      show_card(*id, desk_.clients().at(*id));
    }
    return Outcome::kGoOn;
  }
  std::cout << outcome_of(*done, attempt).line << '\n';
  return Outcome::kGoOn;
}

Session::Outcome Session::remove() {
  Asked asked = Asked::kAnswer;
  const auto id = changed_id(asked);
  if (!id) {
    return asked == Asked::kAnswer ? Outcome::kGoOn : ended(asked);
  }
  const Sportsman before = desk_.clients().at(*id);
  show_card(*id, before);
  bool yes = false;
  asked = confirm("Delete " + named(*id, before) + "?", yes);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  if (!yes) {
    std::cout << kept_line(*id) << '\n';
    return Outcome::kGoOn;
  }
  const Attempt attempt{Attempt::Kind::kDelete, *id, &before};
  const std::optional<Done> done = commit([&] { return desk_.remove(*id, before); }, attempt);
  if (!done) {
    if (desk_.clients().contains(*id)) {
      show_card(*id, desk_.clients().at(*id));
    }
    return Outcome::kGoOn;
  }
  std::cout << outcome_of(*done, attempt).line << '\n';
  return Outcome::kGoOn;
}

Session::Outcome Session::undo() {
  const std::optional<Change> change = desk_.next_undo();
  if (!change) {
    std::cout << kNothingToUndo << '\n';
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
    std::cout << kNothingUndone << '\n';
    return Outcome::kGoOn;
  }
  const Attempt attempt{Attempt::Kind::kUndo, change->id, nullptr, &*change};
  if (const std::optional<Done> done = commit([&] { return desk_.undo(*change); }, attempt)) {
    std::cout << outcome_of(*done, attempt).line << '\n';
  }
  return Outcome::kGoOn;
}

Session::Outcome Session::history() {
  // One more than is shown tells whether older changes exist.
  std::vector<Change> changes = desk_.history(kHistoryShown + 1);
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
  const std::map<int, Sportsman> found = desk_.search(query);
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
  if (desk_.clients().empty()) {
    std::cout << "No clients yet\n";
    return Outcome::kGoOn;
  }
  return show_text(ClientTable(desk_.clients(), screen_).all()) ? Outcome::kGoOn : Outcome::kFail;
}

Session::Outcome Session::counts() {
  if (desk_.clients().empty()) {
    std::cout << "No clients yet\n";
    return Outcome::kGoOn;
  }
  return show_text(totals_text(desk_.totals(), screen_)) ? Outcome::kGoOn : Outcome::kFail;
}

bool Session::output_allowed(const std::string& name) {
  const std::string why = desk_.output_refused(name);
  if (why.empty()) {
    return true;
  }
  std::cout << why << '\n';
  return false;
}

Session::Outcome Session::report() {
  const std::string name = desk_.report_name();
  if (output_allowed(name)) {
    if (desk_.write_report()) {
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
  const std::optional<std::map<int, Sportsman>> selection = desk_.select(query);
  if (selection) {
    show_selection(*selection);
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
  select_into(word + suffix, [&](Gymbrel& registry) { return (registry.*query)(word); });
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
  select_into(name, [&](Gymbrel& registry) {
    return less ? registry.find_by_experience_less(number)
                : registry.find_by_experience_more(number);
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
  select_into(name, [&](Gymbrel& registry) {
    return registry.find_by_date(date.year, date.month, date.day);
  });
  return Outcome::kGoOn;
}

Session::Outcome Session::move() {
  const FreeVersion free = desk_.free_version();
  if (!free.versioned) {
    std::cout << "The data file " << shown(free.current)
              << " is not versioned: it keeps its name, so there is nothing to skip\n";
    return Outcome::kGoOn;
  }
  if (free.skipped == 0) {
    std::cout << "The next data file " << shown(free.next)
              << " is free; there is nothing to skip\n";
    return Outcome::kGoOn;
  }
  if (!free.found) {
    std::cout << "Refused: no free version of the data file follows " << shown(free.current)
              << "; the data file stays where it is\n";
    return Outcome::kGoOn;
  }
  const Result result = desk_.move_data_file(free.next);
  const Done* done = std::get_if<Done>(&result);
  if (const auto* busy = std::get_if<Busy>(&result)) {
    std::cout << "Refused: " << busy->message << "; the data file did not move; try again\n";
  } else if (const auto* refused = std::get_if<Refused>(&result)) {
    std::cout << "Refused: " << refused->message << "; the data file did not move\n";
  }
  if (done == nullptr) {
    return Outcome::kGoOn;
  }
  std::cout << "The data file is now " << shown(free.next) << ", past " << free.skipped
            << (free.skipped == 1 ? " version that is not this registry's"
                                  : " versions that are not this registry's");
  if (!done->file_written) {
    std::cout << "; it could not be written, the store keeps every client";
  }
  std::cout << '\n';
  return Outcome::kGoOn;
}

}  // namespace club
