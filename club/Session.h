#ifndef CLUB_SESSION_H
#define CLUB_SESSION_H

// The menu of club: one key per action, forms that check every answer before anything is
// stored, each change committed to the store before it is reported, and the library's data file
// kept as the store's mirror.

#include <gymbrel/Gymbrel.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Fields.h"
#include "LineInput.h"
#include "Store.h"
#include "View.h"

namespace club {

// The folder part of `file` ("" or a prefix ending in '/'), and the rest.
std::string folder_of(const std::string& file);
std::string base_of(const std::string& file);

// Whether `a` and `b` name the same file: the same name, or the same file on disk.
bool same_file(const std::string& a, const std::string& b);
// Whether `name` is the store `store` or one of SQLite's files beside it.
bool is_store_file(const std::string& name, const std::string& store);

// The version that the registry gives a data file named `name`: the number it ends with, or 0.
int version_of(const std::string& name);

// Returns the position of `registry`: its data file's name relative to `folder`, its version and
// its next id.
Position position_of(const Gymbrel& registry, const std::string& folder);

// The desk: the menu over the registry, and the store's mirror. Before each action it takes in
// what other desks committed since it last looked, so that every view and form shows the store
// as it is; its own changes go through the store, which refuses a change of a client that
// another desk changed meanwhile.
class Session : public Mirror {
 public:
  // A desk that writes: `registry` and `store` hold the same clients, at the store's revision
  // `revision`; the data file names of `store` are relative to `folder`.
  Session(Gymbrel registry, Store& store, std::string folder, LineInput& input,
          std::int64_t revision);
  // A desk that only looks: the clients of a store opened read-only, at `revision`. Changes,
  // the report and the queries (which write files) are refused with a message.
  Session(std::map<int, Sportsman> clients, Store& store, LineInput& input, std::int64_t revision);

  // Shows the menu and runs actions until the user quits or the input ends at the menu (status
  // 0), or until the input ends inside a form when it is not a terminal, the store cannot be
  // written or standard output fails (status 1, with a message on standard error).
  int run();

  // Takes in what other desks committed since revision().
  void refresh();
  // The clients that the desk shows.
  const std::map<int, Sportsman>& clients() const;

  // The store's mirror.
  std::int64_t revision() const override { return revision_; }
  void take_in(const Update& update) override;
  Position position_after(const Change& change, const Position& current) const override;
  void write(const Change* change, const Position& position) override;

 private:
  enum class Outcome { kGoOn, kQuit, kFail };
  // What asking for one answer gave: an answer, or the form is to end.
  enum class Asked { kAnswer, kCancel, kFail };

  Outcome act(char key);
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
  Outcome find_by_word(const char* label, const char* suffix,
                       std::map<int, Sportsman> (Gymbrel::*query)(const std::string&));
  Outcome find_by_number(bool less);
  Outcome find_by_date();

  // Shows `label` (with `current` in brackets when there is one) and reads one answer into
  // `answer`: the answer typed ahead on the menu line first, then lines of input. kCancel on
  // Ctrl-C or Ctrl-D at a terminal; kFail, said on standard error, when the input ends elsewhere.
  Asked ask(const std::string& label, std::string& answer, const std::string& current = {});
  // Asks until `check` takes the answer; an empty answer takes `current` when there is one.
  template <class T, class Check>
  Asked ask_field(const std::string& label, Check check, T& value,
                  const std::optional<T>& current = std::nullopt,
                  const std::string& shown_current = {});
  // Asks "`question` [y/N]"; `yes` is true for y or yes.
  Asked confirm(const std::string& question, bool& yes);
  // Runs the fields of a client form; `current` gives each field's value to keep.
  Asked fill(Sportsman& record, const Sportsman* current);
  // Reads the id of a client to change; nothing when there is no such client or the data file
  // may not move on (both said), or when the form ended (`asked`).
  std::optional<int> changed_id(Asked& asked);
  // Whether the data file may move on to its next name; says why not, for client `id`. A change
  // on a shared data file asks it again (position_after()), under the store's lock.
  bool may_move_on(int id);
  // Runs `look` between other desks' changes (Store::between_changes), with what they committed
  // taken in; as things are when the lock is not got in time.
  template <class Look>
  void between_changes(Look look);
  // Why the data file may not move on to `next` (a full name), for client `id`; "" when it may.
  std::string next_file_taken(const std::string& next, int id) const;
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
  // Runs `save`, a change to the store. A change refused because of another desk is said, with
  // `not_done` ("client 7 is unchanged"), and gives false; a failure of the store ends the
  // session with `not_done` added.
  template <class Save>
  bool commit(Save save, const std::string& not_done);
  // The full name of the data file `name` of the store.
  std::string in_folder(const std::string& name) const { return folder_ + name; }
  // Says what `text` could not be written, when standard output has failed.
  bool show_text(const std::string& text);

  std::optional<Gymbrel> registry_;
  std::map<int, Sportsman> view_only_;
  Store& store_;
  std::string folder_;
  LineInput& input_;
  Screen screen_;
  // The rest of the menu line after its key: the first answer of the action.
  std::optional<std::string> typed_ahead_;
  // The store's revision that the desk has taken in.
  std::int64_t revision_ = 0;
  // Whether the shared data file may hold a record that the store no longer has: the desk took
  // in another desk's change that keeps the file's size (an edit, an undo of one), and that desk
  // may have been killed before it wrote it. The next add then writes the file whole.
  bool unsure_of_file_ = false;
};

}  // namespace club

#endif  // CLUB_SESSION_H
