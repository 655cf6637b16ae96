// The actions of club's menu: the changes, the views, the report and result files, and the
// move of the data file.

#include <termtext/Escape.h>

#include <algorithm>
#include <iostream>
#include <string_view>
#include <utility>
#include <variant>

#include "club/Session.h"
#include "desk/ChangeRules.h"
#include "desk/Changes.h"

namespace club {
namespace {

// What the console adds to a refusal because the data file's next version is taken.
constexpr const char* kMoveHint =
    ". Press m to move this registry's data file past it, then try again";

// How many changes the history view shows.
constexpr std::size_t kHistoryShown = 20;

}  // namespace

// Puts the question again until `check` accepts the answer, printing each refusal's reason.
// `check` returns something that tests true when it holds a `value` and otherwise carries an
// `error`. When ask() gives anything but an answer, that goes back to the caller and `value` stays
// as it was.
template <class T, class Check>
Session::Asked Session::ask_value(const std::string& label, Check check, T& value) {
  while (true) {
    std::string answer;
    const Asked asked = ask(label, answer);
    if (asked != Asked::kAnswer) {
      return asked;
    }
    auto checked = check(answer);
    if (checked) {
      value = std::move(*checked.value);
      return Asked::kAnswer;
    }
    std::cout << checked.error << '\n';
  }
}

// Runs `make` as one change and returns its Done, or nullopt when it was not made or its fate is
// unknown. The reason is then already printed, so callers add only their own follow-up.
// `not_made`, if given, receives the result that was not Done; when the server goes out of reach
// it is left untouched, so callers set it beforehand. A StoreError leaves here as an exception.
template <class Make>
std::optional<Done> Session::commit(Make make, const Attempt& attempt, Result* not_made) {
  // A change waits for a server out of reach, or for its commit's confirmation, until it is
  // made or given up.
  committing_ = true;
  // wait_on() speaks once for each kind of wait it has not just named; forgetting the last kind
  // lets a new change announce its wait again.
  said_wait_.reset();
  // Clears committing_ on every way out, the early return and the rethrow included. Left set, it
  // would make wait_on() treat later reads as a change that waits for the server.
  struct EndOfChange {
    bool& committing;
    ~EndOfChange() { committing = false; }
  } end_of_change{committing_};
  try {
    Result result = make();
    if (Done* done = std::get_if<Done>(&result)) {
      return std::move(*done);
    }
    const auto* refused = std::get_if<Refused>(&result);
    // The hint follows only a whole_line refusal, the kind that moving the data file can get past.
    std::cout << outcome_of(result, attempt).line
              << (refused != nullptr && refused->whole_line ? kMoveHint : "") << '\n';
    // Moved only after the line is printed, because `refused` points into `result`.
    if (not_made != nullptr) {
      *not_made = std::move(result);
    }
  } catch (const StoreAway& away) {
    // The desk goes on: the user may try again once the server is back.
    if (away_) {
      // went_away() speaks only when the desk was not yet away, so a change tried during an outage
      // gets its message here. The test must come before went_away() sets away_.
      say(away.what());
    }
    went_away(away);
    // While the commit is in doubt it may have reached the store, so the line that says it was not
    // done is held back.
    if (!away.in_doubt()) {
      std::cout << not_done(attempt) << '\n';
    }
  } catch (const StoreError& error) {
    // Carries the change's fate along with the store's message, as nothing after this prints it.
    throw StoreError(std::string(error.what()) + "; " + not_done(attempt));
  }
  return std::nullopt;
}

// For changes that are not offered again: after a failure it shows the client as the desk now
// holds it, or no card if the client is gone.
template <class Make>
void Session::commit_shown(Make make, const Attempt& attempt) {
  if (const std::optional<Done> done = commit(make, attempt)) {
    std::cout << outcome_of(*done, attempt).line << '\n';
  } else if (desk_.clients().contains(attempt.id)) {
    show_card(attempt.id, desk_.clients().at(attempt.id));
  }
}

Session::Outcome Session::add() {
  // Asked before the form, so that nobody fills in a record for which no id is left.
  const std::optional<int> next = desk_.next_id();
  if (!next) {
    std::cout << no_id_left_line() << '\n';
    return Outcome::kGoOn;
  }
  const int id = *next;
  std::cout << "New client " << id << (input_.interactive() ? " (Ctrl-C cancels)\n" : "\n");
  // An empty record to fill. The null passed to fill() means that there is no earlier record whose
  // values an empty answer could keep, unlike in edit().
  Sportsman record("", 0, "", "", 0, nullptr, 0, 0.0F);
  const Asked asked = fill(record, nullptr);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  show_card(id, record);
  // A refused or busy add keeps the answers for another try, while the user wants one.
  for (int offered = id;;) {
    // desk_.add() is not given this id: `offered` serves the wording of the outcome and of the
    // questions.
    const Attempt attempt{Attempt::Kind::kAdd, offered};
    // If the server goes out of reach, commit() leaves this as Unchanged; again() then sees
    // neither Refused nor Busy and the add is not offered again.
    Result not_made = Unchanged{};
    if (const std::optional<Done> done =
            commit([&] { return desk_.add(record); }, attempt, &not_made)) {
      std::cout << outcome_of(*done, attempt).line << '\n';
      return Outcome::kGoOn;
    }
    const std::string client = "client " + std::to_string(offered);
    Asked asked = Asked::kAnswer;
    // Only a failed question ends with kFail; a refusal to retry, or a cancelled question, returns
    // to the menu and drops the answers.
    if (!again(not_made, "Add " + client + " again with these answers?", "add " + client + " again",
               asked)) {
      return asked == Asked::kFail ? Outcome::kFail : Outcome::kGoOn;
    }
    // again() has taken in other desks' changes, so the id offered before may be in use: if
    // another desk added client 7 meanwhile, the next try has to go by a later id.
    const std::optional<int> next = desk_.next_id();
    if (!next) {
      std::cout << no_id_left_line() << '\n';
      return Outcome::kGoOn;
    }
    offered = *next;
  }
}

// Tells whether the caller should make its change once more. True comes only after the user
// agreed, the data file was moved if that was needed, and the desk was refreshed. `asked` is
// written only when the question is put, so callers must set it to kAnswer first.
bool Session::again(const Result& not_made, const std::string& question, const std::string& retry,
                    Asked& asked) {
  const auto* refused = std::get_if<Refused>(&not_made);
  if (!input_.interactive() || (refused == nullptr && !std::holds_alternative<Busy>(not_made))) {
    return false;  // a script cannot foresee the question
  }
  // A whole_line refusal would meet the same taken version again, so the question then covers both
  // the move and the retry.
  const bool move_first = refused != nullptr && refused->whole_line;
  bool yes = false;
  asked = confirm(move_first ? "Move the data file past it and " + retry + "?" : question, yes);
  if (asked != Asked::kAnswer || !yes) {
    return false;
  }
  // Having nothing to skip also counts as success here, so the retry goes ahead if the version
  // became free meanwhile.
  if (move_first && !move_data_file_on()) {
    return false;
  }
  // What other desks committed meanwhile, before the change is made again.
  desk_.refresh();
  return true;
}

// An empty reason means that the change may go on. changed_id() and undo() call this before they
// ask anything further, so that the user does not answer questions for a change that would be
// refused.
bool Session::may_move_on(int id) {
  const std::string why = desk_.may_move_on(id);
  if (why.empty()) {
    return true;
  }
  std::cout << why << kMoveHint << '\n';
  return false;
}

// Returns nullopt for two cases that `asked` tells apart: if it is kAnswer, the id was refused and
// the reason is printed; otherwise the question itself ended and the caller passes that to
// ended().
std::optional<int> Session::changed_id(Asked& asked) {
  int id = 0;
  asked = ask_value(kLabelId, check_id, id);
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
  // A copy, not a reference into clients(), whose record may change or go during the form. With
  // shown_at it tells desk_.replace() what the user's answers were based on.
  const Sportsman before = desk_.clients().at(*id);
  // The desk takes in other desks' changes while the form is filled.
  const std::int64_t shown_at = desk_.revision();
  show_card(*id, before);
  std::cout << "An empty answer keeps the value in brackets"
            << (input_.interactive() ? " (Ctrl-C cancels)\n" : "\n");
  // Starts from the old values, so that a field whose answer is empty keeps its own.
  Sportsman after = before;
  asked = fill(after, &before);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  // Answers that leave the record as it was make no commit at all.
  if (rules::changes_nothing(before, after)) {
    std::cout << unchanged_line(*id) << '\n';
    return Outcome::kGoOn;
  }
  show_card(*id, after);
  return make_edit(*id, before, after, shown_at);
}

namespace {

// `current` with the fields that an edit changed from `before` to `after`: what the edit's
// answers make of a record that another desk changed meanwhile.
Sportsman with_edit(const Sportsman& before, const Sportsman& after, Sportsman current) {
  // Fields are compared by their text, so two values that are written alike count as unchanged and
  // leave the other desk's value in place.
  const auto differ = [&](Field field) {
    return field_text(before, field) != field_text(after, field);
  };
  // Say `before` has coach A and price 10, `after` has coach A and price 12, and `current` has
  // coach B and price 10: the result has coach B and price 12. Where both desks changed the same
  // field, this edit's answer wins.
  if (differ(Field::kSurname)) {
    current.client = after.client;
  }
  if (differ(Field::kSportCode)) {
    current.sport_code = after.sport_code;
  }
  if (differ(Field::kSport)) {
    current.sport = after.sport;
  }
  if (differ(Field::kCoach)) {
    current.coach = after.coach;
  }
  if (differ(Field::kDuration)) {
    current.duration = after.duration;
  }
  if (differ(Field::kStart)) {
    current.start = after.start;
  }
  if (differ(Field::kPrice)) {
    current.price = after.price;
  }
  return current;
}

}  // namespace

// Tries the edit until it is made, given up or pointless. After Busy or a taken file version the
// same answers are sent again; after a conflict `before`, `after` and `shown_at` are first rebased
// onto the store's record, which is why they are taken by value.
Session::Outcome Session::make_edit(int id, Sportsman before, Sportsman after,
                                    std::int64_t shown_at) {
  const std::string client = "client " + std::to_string(id);
  while (true) {
    const Attempt attempt{Attempt::Kind::kEdit, id, &before};
    // Stays Unchanged when the server goes out of reach: the desk's own copy is then shown and
    // again() declines the retry.
    Result not_made = Unchanged{};
    if (const std::optional<Done> done = commit(
            [&] { return desk_.replace(id, before, after, shown_at); }, attempt, &not_made)) {
      std::cout << outcome_of(*done, attempt).line << '\n';
      return Outcome::kGoOn;
    }
    // A refusal brings the record it was judged against, or none if the client is gone; after any
    // other result the desk's copy stands in.
    const auto* refused = std::get_if<Refused>(&not_made);
    std::optional<Sportsman> current;
    if (refused != nullptr) {
      current = refused->current;
    } else if (desk_.clients().contains(id)) {
      current = desk_.clients().at(id);
    }
    if (!current) {
      return Outcome::kGoOn;  // the client is gone: there is nothing to apply the answers to
    }
    std::cout << "As the store now has it:\n";
    show_card(id, *current);
    // Another desk changed the client: the answers' changes go onto its record as it is now.
    const bool conflict = refused != nullptr && !refused->whole_line;
    std::string question = "Make the edit of " + client + " again?";
    if (conflict) {
      const Sportsman applied = with_edit(before, after, *current);
      // Both desks may have made the same edit: if each changed the price from 10 to 12, applying
      // the answers alters nothing and there is nothing left to commit.
      if (rules::changes_nothing(*current, applied)) {
        std::cout << "It already holds your answers\n";
        return Outcome::kGoOn;
      }
      // again() would decline for a script anyway; leaving here spares it a card for an edit that
      // will not be made.
      if (!input_.interactive()) {
        return Outcome::kGoOn;
      }
      std::cout << "With your answers:\n";
      show_card(id, applied);
      // Must follow with_edit(), which needs the old pair to tell which fields the user changed.
      // From here on the edit is the difference between the store's record and the merged one.
      before = *current;
      after = applied;
      question = "Apply your answers to " + client + " as it is now?";
    }
    Asked asked = Asked::kAnswer;
    if (!again(not_made, question, "make the edit of " + client + " again", asked)) {
      return asked == Asked::kFail ? Outcome::kFail : Outcome::kGoOn;
    }
    // The refresh in again() may have brought another desk's deletion of this client.
    if (!desk_.clients().contains(id)) {
      std::cout << "No client with id " << id << '\n';
      return Outcome::kGoOn;
    }
    // Without a conflict `before` is still the record shown at the old revision, so shown_at must
    // stay with it.
    if (conflict) {
      shown_at = desk_.revision();
    }
  }
}

Session::Outcome Session::remove() {
  Asked asked = Asked::kAnswer;
  const auto id = changed_id(asked);
  if (!id) {
    return asked == Asked::kAnswer ? Outcome::kGoOn : ended(asked);
  }
  // The record and revision behind the card are kept, so that desk_.remove() is told exactly what
  // the user agreed to delete, whatever arrives during the question.
  const Sportsman before = desk_.clients().at(*id);
  const std::int64_t shown_at = desk_.revision();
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
  commit_shown([&] { return desk_.remove(*id, before, shown_at); },
               Attempt{Attempt::Kind::kDelete, *id, &before});
  return Outcome::kGoOn;
}

Session::Outcome Session::undo() {
  // This one change is held through the questions and handed to desk_.undo(), so that what is
  // undone is what the user read, even if a newer change arrives meanwhile.
  const std::optional<Change> change = desk_.next_undo();
  if (!change) {
    std::cout << kNothingToUndo << '\n';
    return Outcome::kGoOn;
  }
  if (!may_move_on(change->id)) {
    return Outcome::kGoOn;
  }
  // Another desk's change (or one older than the store's authors) is taken back only after the
  // user has read whose it is.
  if (change->author != desk_.author()) {
    std::cout << "Change " << change->number << " was made by " << author_words(change->author)
              << ", not at this desk.\n";
  }
  bool yes = false;
  const Asked asked =
      confirm("Undo change " + std::to_string(change->number) + " (" + local_time(change->time) +
                  "): " + describe_with_fields(*change, arrow()) + "?",
              yes);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  if (!yes) {
    std::cout << kNothingUndone << '\n';
    return Outcome::kGoOn;
  }
  // The attempt points into `change`, which must outlive it.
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
  // With 21 changes fetched, `older` is true and the list is cut to 20; with 5 it is false, and
  // the minimum keeps resize() from padding the list with empty changes.
  const bool older = changes.size() > kHistoryShown;
  changes.resize(std::min(changes.size(), kHistoryShown));
  // The newest change comes first and has the highest number, so its width suits all rows: with
  // 120 in front, 98 is padded to three columns.
  const std::size_t number_width = std::to_string(changes.front().number).size();
  std::string text = "The latest changes, newest first:\n";
  for (const Change& change : changes) {
    const std::string head = pad(std::to_string(change.number), number_width, true, screen_.utf8) +
                             "  " + local_time(change.time) + "  ";
    const std::string what = describe_with_fields(change, arrow());
    const std::string by = "by " + author_words(change.author);
    const std::string line = head + what + ", " + by;
    // Measured in screen columns rather than bytes, since names may hold multibyte characters. A
    // line exactly as wide as the screen still stays whole.
    if (display_width(line) <= screen_.columns) {
      text += line + '\n';
    } else {
      // Who made it goes under what it did rather than being cut off.
      text += fit(head + what + ",", screen_.columns, screen_.utf8) + '\n';
      text += fit(std::string(display_width(head), ' ') + by, screen_.columns, screen_.utf8) + '\n';
    }
  }
  if (older) {
    text += "(older changes are not shown)\n";
  }
  return show_text(text) ? Outcome::kGoOn : Outcome::kFail;
}

Session::Outcome Session::search() {
  std::string query;
  const Asked asked = ask_value(
      "Find (part of a surname, coach or sport)",
      [](std::string_view answer) { return check_text(answer); }, query);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  const std::map<int, Sportsman> found = desk_.search(query);
  // The count is printed even for no match, where the table is left out.
  std::string text =
      std::to_string(found.size()) + (found.size() == 1 ? " client" : " clients") + " found\n";
  if (!found.empty()) {
    text += ClientTable(found, screen_).all();
  }
  return show_text(text) ? Outcome::kGoOn : Outcome::kFail;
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

// Asked before anything is written, so that a name the desk refuses is never opened for output;
// the reason is printed here and callers simply return to the menu.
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
      std::cout << "Report written to " << termtext::escape(name) << '\n';
    } else {
      std::cout << "The report " << termtext::escape(name) << " could not be written\n";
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

// Checks the name, lets the desk run the query, then shows what was selected. `name` serves only
// the check and the message and is not passed to the query, so callers must build the same name
// that the query's own file gets.
template <class Query>
void Session::select_into(const std::string& name, Query query) {
  if (!output_allowed(name)) {
    return;
  }
  // No value means that the file was not written; an empty map is a selection that matched nobody.
  const std::optional<std::map<int, Sportsman>> selection = desk_.select(query);
  if (selection) {
    show_selection(*selection);
  } else {
    std::cout << "The result file " << termtext::escape(name) << " could not be written\n";
  }
}

// The word becomes part of a result file name in the current folder.
Session::Outcome Session::find_by_word(
    const char* label, const char* suffix,
    std::map<int, Sportsman> (Gymbrel::*query)(const std::string&)) {
  std::string word;
  const auto check = [](std::string_view answer) {
    Checked<std::string> checked = check_text(answer);
    // The value exists only if check_text() accepted the answer, so that is tested first. A '/'
    // would turn the name into a path out of the current folder.
    if (checked && checked.value->find('/') != std::string::npos) {
      return Checked<std::string>{std::nullopt, "a name for a result file may not contain '/'"};
    }
    return checked;
  };
  const Asked asked = ask_value(label, check, word);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  // The word Smith gives "Smith_by_surname.bin" as a surname and "Smith_clients.bin" as a coach.
  select_into(word + suffix, [&](Gymbrel& registry) { return (registry.*query)(word); });
  return Outcome::kGoOn;
}

Session::Outcome Session::find_by_number(bool less) {
  int number = 0;
  const Asked asked = ask_value(kLabelDuration, check_duration, number);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  // For 3 this gives "less_than_3_years_of_visiting.bin" or "more_than_3_years_of_visiting.bin";
  // the same flag picks the query below, so name and selection agree.
  const std::string name =
      (less ? "less_than_" : "more_than_") + std::to_string(number) + "_years_of_visiting.bin";
  select_into(name, [&](Gymbrel& registry) {
    return less ? registry.find_by_experience_less(number)
                : registry.find_by_experience_more(number);
  });
  return Outcome::kGoOn;
}

Session::Outcome Session::select_by_surname() {
  return find_by_word(kLabelSurname, "_by_surname.bin", &Gymbrel::find_by_client_surname);
}

Session::Outcome Session::select_by_coach() {
  return find_by_word(kLabelCoach, "_clients.bin", &Gymbrel::find_by_coach_surname);
}

Session::Outcome Session::select_by_sport() {
  return find_by_word(kLabelSport, ".bin", &Gymbrel::find_by_sport);
}

Session::Outcome Session::select_shorter() { return find_by_number(true); }

Session::Outcome Session::select_longer() { return find_by_number(false); }

Session::Outcome Session::select_by_date() {
  Date date;
  const Asked asked = ask_value(kLabelStart, check_date, date);
  if (asked != Asked::kAnswer) {
    return ended(asked);
  }
  // Day and month are not padded with zeros: 5 March 2024 gives "started_on_5.3.2024.bin". The
  // name runs day, month, year, while find_by_date() takes year, month, day.
  const std::string name = "started_on_" + std::to_string(date.day) + "." +
                           std::to_string(date.month) + "." + std::to_string(date.year) + ".bin";
  select_into(name, [&](Gymbrel& registry) {
    return registry.find_by_date(date.year, date.month, date.day);
  });
  return Outcome::kGoOn;
}

// The result is not needed: move_data_file_on() has printed how it went, and the menu goes on
// either way.
Session::Outcome Session::move() {
  move_data_file_on();
  return Outcome::kGoOn;
}

// True means that the data file's next version is no obstacle, whether it was moved or had nothing
// to skip; again() relies on this to retry. False means that the file stayed where it was.
bool Session::move_data_file_on() {
  const FreeVersion free = desk_.free_version();
  if (!free.versioned) {
    std::cout << "The data file " << termtext::escape(free.current)
              << " is not versioned: it keeps its name, so there is nothing to skip\n";
    return true;
  }
  // Tested before `found`, so that a refusal for want of a free version is given only when some
  // version was in the way.
  if (free.skipped == 0) {
    std::cout << "The next data file " << termtext::escape(free.next)
              << " is free; there is nothing to skip\n";
    return true;
  }
  if (!free.found) {
    std::cout << "Refused: no free version of the data file follows "
              << termtext::escape(free.current) << "; the data file stays where it is\n";
    return false;
  }
  const Result result = desk_.move_data_file(free.next);
  const Done* done = std::get_if<Done>(&result);
  if (const auto* busy = std::get_if<Busy>(&result)) {
    std::cout << "Refused: " << busy->message << "; the data file did not move; try again\n";
  } else if (const auto* refused = std::get_if<Refused>(&result)) {
    std::cout << "Refused: " << refused->message << "; the data file did not move\n";
  }
  // Busy and Refused have printed their reasons above; only a Done goes on to the success line.
  if (done == nullptr) {
    return false;
  }
  std::cout << "The data file is now " << termtext::escape(free.next) << ", past " << free.skipped
            << (free.skipped == 1 ? " version that is not this registry's"
                                  : " versions that are not this registry's");
  // The move still counts as made when the file could not be written, because the store holds the
  // clients; hence the true below.
  if (!done->file_written) {
    std::cout << "; it could not be written, the store keeps every client";
  }
  std::cout << '\n';
  return true;
}

}  // namespace club
