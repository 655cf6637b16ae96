/*
 * Runs the menu loop and the question-and-answer forms of the console desk. run() reads a line,
 * dispatch() finds its first character in kMenu and calls that action through a member pointer,
 * and the Outcome it returns decides whether the loop goes on. Forms are built on ask(); its Asked
 * result passes up through ask_field() and fill(), and ended() turns a form that stopped early
 * into an Outcome. typed_ahead_ links the two halves: dispatch() sets it, the first ask() uses it
 * up, and run() clears it before the next menu line.
 */
#include "club/Session.h"

#include <termtext/Escape.h>

#include <iostream>
#include <string_view>
#include <utility>

namespace club {
namespace {

// How often a desk waiting for its user asks the store whether other desks committed, beside
// the store's socket, which tells at once.
constexpr std::chrono::milliseconds kFollowEvery{250};

}  // namespace

// The flags are with_answer, then writes: 'f' takes an answer but writes nothing, so a read-only
// desk still runs it. Of two rows with one key only the first would be reached. The 18 must follow
// the number of rows, because a missing row would leave null words for menu_text() to append.
const std::array<Session::Entry, 18> Session::kMenu = {{
    {'a', "add a client", false, true, &Session::add},
    {'r', "edit a client", true, true, &Session::edit},
    {'d', "delete a client", true, true, &Session::remove},
    {'u', "undo the latest change", false, true, &Session::undo},
    {'h', "show the history of changes", false, false, &Session::history},
    {'f', "find clients by part of a surname, coach or sport", true, false, &Session::search},
    {'s', "show all clients", false, false, &Session::show},
    {'c', "count clients per sport, coach and start year", false, false, &Session::counts},
    {'t', "write the report file", false, true, &Session::report},
    {'1', "select by surname, into a result file", true, true, &Session::select_by_surname},
    {'2', "select by coach, into a result file", true, true, &Session::select_by_coach},
    {'3', "select by sport, into a result file", true, true, &Session::select_by_sport},
    {'4', "select by duration less than, into a result file", true, true, &Session::select_shorter},
    {'5', "select by duration more than, into a result file", true, true, &Session::select_longer},
    {'6', "select by start date, into a result file", true, true, &Session::select_by_date},
    {'m', "move the data file past versions that other files hold", false, true, &Session::move},
    {'?', "show this menu", false, false, &Session::show_menu},
    {'q', "quit", false, false, &Session::quit},
}};

std::string Session::menu_text() {
  std::string text;
  for (const Entry& entry : kMenu) {
    // The key is made a string first, since adding a char to a literal would move a pointer
    // instead of joining text.
    text += std::string(1, entry.key) + " - " + entry.words + "\n";
  }
  return text;
}

const Session::Entry* Session::entry_of(char key) {
  for (const Entry& entry : kMenu) {
    if (entry.key == key) {
      return &entry;
    }
  }
  return nullptr;
}

Session::Session(Desk& desk, LineInput& input)
    : desk_(desk), input_(input), screen_(current_screen()) {
  // This callback and the idle ones below capture this, so none may be called once the session is
  // gone.
  desk_.store().set_waiting([this](const Store::Wait& wait) { return wait_on(wait); });
  input_.set_idle({[this] { return desk_.store().change_socket(); }, [this] { return follow(); },
                   kFollowEvery});
}

int Session::run() {
  std::cout << menu_text();
  if (desk_.read_only()) {
    std::cout << "The store " << termtext::escape(desk_.store_name())
              << " is open read-only: views, search and history work, changes are refused\n";
  }
  Outcome outcome = Outcome::kGoOn;
  try {
    while (outcome == Outcome::kGoOn) {
      std::cout.flush();
      // Checked before each read, so that no action runs when its output would be lost; the test
      // after the loop then gives status 1.
      if (!std::cout) {
        break;
      }
      // An action may end without asking, as "d 7" does on a read-only desk; its "7" would
      // otherwise answer the next action's first question.
      typed_ahead_.reset();
      std::string line;
      const Read read =
          input_.read(input_.interactive() ? "Choose an action: " : "Choose an action", line);
      if (read == Read::kEnd) {
        break;
      }
      if (read == Read::kCancel) {
        continue;
      }
      const std::string_view text = trimmed(line);
      if (!text.empty()) {
        input_.remember(std::string(text));
        outcome = dispatch(text);
      }
    }
  } catch (const StoreError& error) {
    std::cerr << "club: " << error.what() << std::endl;
    return 1;
  }
  // Flushed before the test, because a failed write may show only when the buffer is emptied.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "club: standard output cannot be written" << std::endl;
    return 1;
  }
  return outcome == Outcome::kFail ? 1 : 0;
}

Session::Outcome Session::dispatch(std::string_view text) {
  const Entry* entry = entry_of(text.front());
  const bool alone = text.size() == 1;
  // "d 7" passes with "7" as the answer; "d7" has no blank after the key and "s 7" names an action
  // that takes no answer, so both are unknown. `alone` is tested first, which keeps text[1] within
  // the line.
  const bool with_answer =
      !alone && (text[1] == ' ' || text[1] == '\t') && entry != nullptr && entry->with_answer;
  if (entry == nullptr || (!alone && !with_answer)) {
    std::cout << "Unknown key " << termtext::escape(text) << '\n' << menu_text();
    return Outcome::kGoOn;
  }
  if (with_answer) {
    typed_ahead_ = std::string(trimmed(text.substr(1)));
  }
  // The terminal may have changed its size while the menu waited.
  screen_ = current_screen();
  // Other desks may have committed while the menu waited.
  if (!refresh()) {
    // Only a notice: the action still runs, on the desk's own copy.
    std::cout << "The store's server cannot be reached: this desk shows its own copy, which may "
                 "be behind; a change is sent once the server is back\n";
  }
  // Changes and the actions that write files need a desk that writes.
  if (entry->writes && !writable()) {
    return Outcome::kGoOn;
  }
  try {
    return (this->*entry->action)();
  } catch (const StoreAway& away) {
    // A view that needs the store (the history, the next undo) waits for the server's return.
    went_away(away);
    std::cout << "Not shown while the store's server cannot be reached\n";
    return Outcome::kGoOn;
  }
}

Session::Outcome Session::show_menu() {
  std::cout << menu_text();
  return Outcome::kGoOn;
}

Session::Outcome Session::quit() { return Outcome::kQuit; }

Session::Asked Session::ask(const std::string& label, std::string& answer,
                            const std::string& current) {
  std::string prompt = label;
  if (!current.empty()) {
    prompt += " [" + termtext::escape(current) + "]";
  }
  // Moved out and reset, so that a second question, or the same one after a refused answer, reads
  // real input. It is not remembered here, since run() has put the whole menu line in the history.
  if (typed_ahead_) {
    answer = std::move(*typed_ahead_);
    typed_ahead_.reset();
    std::cout << prompt << (input_.interactive() ? ": " + termtext::escape(answer) : std::string())
              << '\n';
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
  // A terminal can read on after Ctrl-D, so only the form ends; a pipe has nothing more to give,
  // and kFail ends the session with status 1.
  if (input_.interactive()) {
    return Asked::kCancel;  // the input has ended the prompt's line
  }
  std::cerr << "club: the input ended before the form was complete; nothing was stored"
            << std::endl;
  return Asked::kFail;
}

Session::Asked Session::ask_field(const FieldInfo& field, Sportsman& record,
                                  const std::optional<std::string>& kept,
                                  const Sportsman* current) {
  const std::string label = std::string(field.label) + field.unit;
  while (true) {
    std::string answer;
    const Asked asked = ask(label, answer, kept.value_or(""));
    if (asked != Asked::kAnswer) {
      return asked;
    }
    // A missing and an empty `kept` both show no brackets, but only a present one lets a blank
    // answer pass; otherwise the blank goes to set_field() like any answer.
    if (kept && trimmed(answer).empty()) {
      if (field.field == Field::kSport) {
        record.sport = *kept;  // the sport of the code, which may be another client's
      } else if (field.field == Field::kStart) {
        // `current` is not null here: fill() gives a start date to keep only when it has a current
        // record.
        record.start = tm_of(date_of(*current));  // the date alone, as a form sets it
      }
      // Any other field already holds the current value.
      return Asked::kAnswer;
    }
    const std::string error = set_field(record, field.field, answer);
    if (error.empty()) {
      return Asked::kAnswer;
    }
    std::cout << error << '\n';
  }
}

Session::Asked Session::confirm(const std::string& question, bool& yes) {
  std::string answer;
  const Asked asked = ask(question + " [y/N]", answer);
  const std::string_view word = trimmed(answer);
  // Anything else, "YES" or a blank included, counts as no, and so does a cancelled question.
  yes = asked == Asked::kAnswer && (word == "y" || word == "Y" || word == "yes" || word == "Yes");
  return asked;
}

Session::Asked Session::fill(Sportsman& record, const Sportsman* current) {
  for (const FieldInfo& field : kFieldTable) {
    std::optional<std::string> kept;
    if (current != nullptr) {
      kept = field_text(*current, field.field);
    }
    // A code that a client already has offers that client's sport; an edit that keeps its code
    // offers its own.
    if (field.field == Field::kSport &&
        (current == nullptr || current->sport_code != record.sport_code)) {
      // Uses the code just answered, so the code must come before the sport in kFieldTable.
      // Changing code 3 to 5 offers the sport of 5; keeping 3 leaves the client's own sport on
      // offer.
      kept = desk_.sport_of_code(record.sport_code);
    }
    const Asked asked = ask_field(field, record, kept, current);
    if (asked != Asked::kAnswer) {
      return asked;
    }
  }
  return Asked::kAnswer;
}

Session::Outcome Session::ended(Asked asked) {
  // ask() has already said why on standard error, so nothing is printed for kFail.
  if (asked == Asked::kFail) {
    return Outcome::kFail;
  }
  std::cout << "Cancelled; nothing was changed\n";
  return Outcome::kGoOn;
}

void Session::show_card(int id, const Sportsman& record) {
  constexpr std::size_t kLabelWidth = 12;
  // 80 columns leave 66 for the value. At 14 or fewer the width is 1, as the unsigned subtraction
  // would reach zero or wrap round.
  const std::size_t width =
      screen_.columns > kLabelWidth + 2 ? screen_.columns - kLabelWidth - 2 : 1;
  std::cout << "Client " << id << '\n';
  for (const auto& [label, value] : card_of(record)) {
    // Escaped before it is fitted, so that the width counts the characters really printed.
    std::cout << "  " << pad(label, kLabelWidth, false, screen_.utf8)
              << fit(termtext::escape(value), width, screen_.utf8) << '\n';
  }
}

bool Session::writable() {
  if (!desk_.read_only()) {
    return true;
  }
  std::cout << "Refused: " << desk_.read_only_refusal() << '\n';
  return false;
}

bool Session::show_text(const std::string& text) {
  // Sends out what was printed so far before the pager shows its text.
  std::cout.flush();
  if (input_.interactive()) {
    return show_paged(text, screen_);
  }
  std::cout << text;
  return static_cast<bool>(std::cout);
}

}  // namespace club
