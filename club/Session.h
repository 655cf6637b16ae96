#ifndef CLUB_SESSION_H
#define CLUB_SESSION_H

// The menu of club: one key per action, forms that check every answer before anything is
// stored, and each change committed to the store (through the desk's logic, Desk) before it is
// reported. The menu is one table of keys, words and actions, from which its text, the dispatch
// and `?` all come.

#include <gymbrel/Gymbrel.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "club/LineInput.h"
#include "club/View.h"
#include "desk/Desk.h"
#include "desk/Fields.h"
#include "desk/Outcomes.h"
#include "desk/Store.h"

namespace club {

// The console desk: the menu over a Desk, which takes in what other desks committed before each
// action, so that every view and form shows the store as it is, and makes every change through
// the store, which refuses a change of a client that another desk changed meanwhile.
class Session {
 public:
  // The menu over `desk`; a read-only desk refuses changes, the report and the queries (which
  // write files) with a message.
  Session(Desk& desk, LineInput& input);

  // Shows the menu and runs actions until the user quits or the input ends at the menu (status
  // 0), or until the input ends inside a form when it is not a terminal, the store cannot be
  // written or standard output fails (status 1, with a message on standard error).
  int run();

  // The menu's text, one "KEY - WORDS" line per entry.
  static std::string menu_text();

 private:
  enum class Outcome { kGoOn, kQuit, kFail };
  // What asking for one answer gave: an answer, or the form is to end.
  enum class Asked { kAnswer, kCancel, kFail };

  // One entry of the menu.
  struct Entry {
    char key;
    const char* words;  // what the menu says it does
    bool with_answer;   // its first answer may follow the key on the menu line ("d 7")
    bool writes;        // it needs a desk that writes (a change, or a file written)
    Outcome (Session::*action)();
  };
  static const std::array<Entry, 18> kMenu;
  // The entry of `key`, or nullptr.
  static const Entry* entry_of(char key);

  // Runs one line of the menu; kGoOn for an unknown key, which is said.
  Outcome dispatch(std::string_view text);

  // The actions (club/Actions.cpp).
  Outcome add();
  Outcome edit();
  Outcome remove();
  Outcome undo();
  Outcome history();
  Outcome search();
  Outcome show();
  Outcome counts();
  Outcome report();
  Outcome move();
  Outcome select_by_surname();
  Outcome select_by_coach();
  Outcome select_by_sport();
  Outcome select_shorter();
  Outcome select_longer();
  Outcome select_by_date();
  Outcome show_menu();
  Outcome quit();
  Outcome find_by_word(const char* label, const char* suffix,
                       std::map<int, Sportsman> (Gymbrel::*query)(const std::string&));
  Outcome find_by_number(bool less);

  // Shows `label` (with `current` in brackets when there is one) and reads one answer into
  // `answer`: the answer typed ahead on the menu line first, then lines of input. kCancel on
  // Ctrl-C or Ctrl-D at a terminal; kFail, said on standard error, when the input ends elsewhere.
  Asked ask(const std::string& label, std::string& answer, const std::string& current = {});
  // Asks until `check` takes the answer.
  template <class T, class Check>
  Asked ask_value(const std::string& label, Check check, T& value);
  // Asks for `field` of `record` until its check takes the answer; an empty answer keeps
  // `kept`, the text shown in brackets, when there is one.
  Asked ask_field(const FieldInfo& field, Sportsman& record, const std::optional<std::string>& kept,
                  const Sportsman* current);
  // Asks "`question` [y/N]"; `yes` is true for y or yes.
  Asked confirm(const std::string& question, bool& yes);
  // Runs the fields of a client form; `current`, when given, is what `record` holds now, and
  // gives each field's value to keep.
  Asked fill(Sportsman& record, const Sportsman* current);
  // Reads the id of a client to change; nothing when there is no such client or the data file
  // may not move on (both said), or when the form ended (`asked`).
  std::optional<int> changed_id(Asked& asked);
  // Whether the data file may move on to its next name; says why not, for client `id`. A change
  // on a shared data file asks it again, under the store's lock.
  bool may_move_on(int id);
  // Whether a change may be made; says why not on a read-only desk.
  bool writable();
  // Whether `name` may be made as a report or result file: it is neither the data file nor
  // the store, and it can be created. Says why not when it may not.
  bool output_allowed(const std::string& name);
  // The outcome of a form that ended with `asked` without storing anything.
  Outcome ended(Asked asked);
  // Prints the record of client `id`, one field a line.
  void show_card(int id, const Sportsman& record);
  void show_selection(const std::map<int, Sportsman>& selection);
  // Runs `query`, a query of the library that writes the result file `name`, when that file may
  // be written, and shows what it selected or that the file could not be written.
  template <class Query>
  void select_into(const std::string& name, Query query);
  // Runs `make`, the change `attempt` of the desk's. A change that was not made is said in the
  // desk's words and gives nothing, its result put in `not_made` when given; a failure of the
  // store ends the session with what was not done added.
  template <class Make>
  std::optional<Done> commit(Make make, const Attempt& attempt, Result* not_made = nullptr);
  // After a change that was refused (`not_made`) or met a busy store, on a terminal: asks
  // `question` ("Add client 7 again with these answers?"), or whether to move the data file past
  // the taken version first and then `retry` ("add client 7 again") when that was the refusal,
  // and moves it. True when the change is to be made again with the answers given.
  bool again(const Result& not_made, const std::string& question, const std::string& retry,
             Asked& asked);
  // Moves the data file past the versions that other files hold, saying how it went; true when
  // the next version is free afterwards.
  bool move_data_file_on();
  // Makes the edit of client `id` from `before` to `after`; when it is refused because another
  // desk changed the client, offers the fields that the answers changed on the record as the
  // store now has it.
  // `shown_at` is the desk's revision when it showed `before`.
  Outcome make_edit(int id, Sportsman before, Sportsman after, std::int64_t shown_at);
  // commit() for a client the desk showed: says what was done, or shows the client's card as
  // the store now has it after a refusal.
  template <class Make>
  void commit_shown(Make make, const Attempt& attempt);
  // Says what `text` could not be written, when standard output has failed.
  bool show_text(const std::string& text);
  // The arrow between a field's old and new text: "→", or "->" when the screen is not UTF-8.
  const char* arrow() const { return screen_.utf8 ? "→" : "->"; }

  // The desk while it waits for its user (club/Follow.cpp): takes in other desks' changes as
  // the store tells of them, and while the store's server cannot be reached tries it again with
  // growing pauses, saying when it went and when it is back. Whether it printed.
  bool follow();
  // Takes in what other desks committed, before an action; false when the store's server cannot
  // be reached (said once), the desk then going on with its own copy.
  bool refresh();
  // Notes that the store's server cannot be reached, as `away` says, and says so once.
  void went_away(const StoreAway& away);
  // Whether a call to the store waits on for its server (Store::Waiting): only a change does,
  // until the user gives it up with Ctrl-C; said once per change and reason.
  bool wait_on(const Store::Wait& wait);
  // Says `text`, a line about the store, on standard error.
  void say(const std::string& text);

  Desk& desk_;
  LineInput& input_;
  // Whether the store's server could not be reached when last asked, and when to ask again.
  bool away_ = false;
  std::chrono::steady_clock::time_point next_try_;
  std::chrono::milliseconds pause_{0};
  // Whether a change is being made, and what its wait has said.
  bool committing_ = false;
  std::optional<Store::Wait::Kind> said_wait_;
  Screen screen_;
  // The rest of the menu line after its key: the first answer of the action.
  std::optional<std::string> typed_ahead_;
};

}  // namespace club

#endif  // CLUB_SESSION_H
