#ifndef CLUB_DESK_H
#define CLUB_DESK_H

// The desk's logic, apart from any front end: the registry that a desk shows, kept as the
// store's mirror, and every decision and change that a desk makes on it. The console menu
// (Session) and any other front end ask it, so that every rule is checked in one place.

#include <gymbrel/Gymbrel.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "desk/Copy.h"
#include "desk/Files.h"
#include "desk/SearchIndex.h"
#include "desk/Store.h"

namespace club {

// Returns the position of `registry`: its data file's name relative to `folder`, its version and
// its next id.
Position position_of(const Gymbrel& registry, const std::string& folder);

// A change that the store committed.
struct Done {
  Change change;             // as committed; for an add, its id is the id actually given
  bool file_written = true;  // whether the data file was written (the store has it either way)
  // Whether an earlier send of the change (under its token, set_change_token) made it, and this
  // one made nothing.
  bool made_before = false;
};

// An edit that changes nothing: nothing was written, to the store or the data file.
struct Unchanged {};

// A change that was not made because of another desk, or because the data file's next version
// is a file that is not the registry's.
struct Refused {
  std::string message;
  // The message is the whole line to show (the next data file is taken: a front end adds how its
  // user moves the data file past it), rather than the reason alone.
  bool whole_line = false;
  // The changed client's record as the store now has it, when it still has that client.
  std::optional<Sportsman> current;
};

// A change that was not made because another desk held the store's write lock for too long;
// trying again later may succeed.
struct Busy {
  std::string message;
};

// What a change gave. A failure of the store (StoreError) is thrown instead: the desk cannot go
// on.
using Result = std::variant<Done, Unchanged, Refused, Busy>;

// The number of clients per sport, per coach and per start year.
struct Totals {
  std::map<std::string, std::size_t> sports;
  std::map<std::string, std::size_t> coaches;
  std::map<int, std::size_t> years;
};

// The totals of `clients`.
Totals totals_of(const std::map<int, Sportsman>& clients);

// Where the `m` move would take the data file: past the versions that other files hold.
struct FreeVersion {
  bool versioned = true;  // false: the data file keeps its name, there is nothing to skip
  std::string current;    // the data file's full name now
  std::string next;       // the first version that no file holds, or the last one looked at
  int skipped = 0;        // how many versions are held by other files
  bool found = true;      // false: no free version follows within the versions looked at
};

// One desk on a store: a desk that writes keeps the registry and its data file as the store's
// mirror; a desk on a store opened read-only keeps only the clients. Before each action a front
// end calls refresh(); each change goes through the store, which refuses a change of a client
// that another desk changed since this desk showed it.
class Desk : public Mirror {
 public:
  // A desk that writes: `registry` and `store` hold the same clients, at the store's revision
  // `revision`; the data file names of `store` are relative to `folder`.
  Desk(Gymbrel registry, Store& store, std::string folder, std::int64_t revision);
  // A desk that only looks: the clients of a store opened read-only, at `revision`.
  Desk(std::map<int, Sportsman> clients, Store& store, std::int64_t revision);

  // Whether the desk only looks: changes, the report and the result files are refused, with
  // read_only_refusal() as the reason.
  bool read_only() const { return !registry_; }
  std::string read_only_refusal() const;
  // The store's name, as messages show it.
  const std::string& store_name() const { return store_.name(); }
  // The store, for a front end that follows it while it waits for its user (the socket that
  // tells of other desks' commits, the wait for one) and says how to wait for its server.
  Store& store() { return store_; }

  // Who makes the desk's changes from now on, as the front end names its user: the store
  // records it with each change, and next_undo() offers that author's latest change.
  void set_author(Author author) { author_ = std::move(author); }
  Author author() const override { return author_; }

  // Takes in what other desks committed since revision().
  void refresh();
  // refresh() in two steps, so that a front end can ask the store while others still read the
  // clients: what other desks committed since revision(), and whether taking it in (take_in)
  // would leave the desk as it is.
  Update changes() { return store_.changes_since(revision_); }
  bool holds(const Update& update) const;
  // The clients that the desk shows.
  const std::map<int, Sportsman>& clients() const;
  // A number that changes whenever the clients may have changed or been rebuilt in memory: a
  // view of clients() made at one generation holds until it changes.
  std::uint64_t generation() const { return generation_; }

  // The id that the next add would give; none when no id is left or the desk only looks.
  std::optional<int> next_id() const;
  // The sport of a client whose sport code is `code`, the first in id order; none when no
  // client has it.
  std::optional<std::string> sport_of_code(int code) const;
  // Why client `id` may not be changed now because the data file cannot move on to its next
  // version (the whole line to show, to which a front end adds how its user moves the data file
  // past it); "" when it may. Looks at the files between other desks'
  // changes, with what they committed taken in.
  std::string may_move_on(int id);

  // The token of 16 bytes that the next change (add, replace, remove or undo) is recorded with:
  // a front end that may send one change twice (a web form sent again) gives each change the
  // token of its form, and a second send finds the change made (Done::made_before) rather than
  // making it again; a token of another kind of change is refused. Only the next change has it.
  void set_change_token(std::string token) { change_token_ = std::move(token); }
  std::string change_token() const override { return change_token_; }
  // The change that the store recorded with `token`, or none.
  std::optional<Change> change_with_token(const std::string& token) {
    return store_.change_with_token(token);
  }

  // The changes; each is refused on a desk that only looks. A replace whose `after` is `before`
  // field by field gives Unchanged and writes nothing.
  Result add(const Sportsman& record);
  // A front end that showed `before` at an earlier revision than the desk's (a web form shown
  // before the desk took in other desks' changes) gives that revision as `shown_at`: a change of
  // the client made after it is a conflict, even when the client's record was changed back.
  Result replace(int id, const Sportsman& before, const Sportsman& after,
                 std::optional<std::int64_t> shown_at = std::nullopt);
  Result remove(int id, const Sportsman& before,
                std::optional<std::int64_t> shown_at = std::nullopt);
  Result undo(const Change& change);
  // Where the `m` move would take the data file, as the files are between other desks' changes.
  FreeVersion free_version();
  // Moves the data file to `next`, a full name that free_version() gave.
  Result move_data_file(const std::string& next);

  // The change that an undo by the desk's author would take back (Store::next_undo), and the
  // latest changes, the newest first.
  std::optional<Change> next_undo();
  std::vector<Change> history(std::size_t limit);

  // The clients that `query` finds (Search), and their ids alone, in id order: looked up in the
  // index of the clients' folded texts, which follows every change.
  std::map<int, Sportsman> search(const std::string& query) const;
  std::vector<int> find(const std::string& query) const { return index_.find(Search(query)); }
  // The places in clients() (in id order: place i is the i-th client) of those it finds.
  std::vector<std::uint32_t> find_places(const std::string& query) const {
    return index_.places(Search(query));
  }
  // The totals of the clients.
  Totals totals() const { return totals_of(clients()); }

  // Why `name` may not be made as a report or result file (the whole line to show): it is the
  // data file or the store, or it cannot be created, or the desk only looks; "" when it may.
  std::string output_refused(const std::string& name) const;
  // The report file's name.
  std::string report_name() const;
  // Writes the report file (when output_refused(report_name()) is ""); false when it could not
  // be written.
  bool write_report();
  // Runs `query`, a query of the library that writes its result file (when output_refused() of
  // its name is ""); none when the file could not be written.
  std::optional<std::map<int, Sportsman>> select(
      const std::function<std::map<int, Sportsman>(Gymbrel&)>& query);

  // The store's mirror.
  std::int64_t revision() const override { return revision_; }
  void take_in(const Update& update) override;
  Position position_after(const Change& change, const Position& current) const override;
  void write(const Change* change, const Position& position) override;

 private:
  // Runs `save`, a change to the store, and says how it went.
  // `fits` tells whether a change that the store found under the change's token is this one.
  template <class Save>
  Result commit(Save save, std::optional<int> id,
                const std::function<bool(const Change&)>& fits = {});
  // Throws ChangeRefused when another desk changed client `id` after `shown_at` (a revision
  // this desk had taken in when it showed `before`); nothing when it showed it at revision().
  // A change since that an earlier send of this one made (under its token) is returned instead.
  std::optional<Change> refuse_changed_since(int id, const Sportsman& before,
                                             std::optional<std::int64_t> shown_at);
  // Runs `look` between other desks' changes (Store::between_changes), with what they committed
  // taken in; as things are when the lock is not got in time.
  void between_changes(const std::function<void()>& look);
  // Why the data file may not move on to `next` (a full name), for client `id`; "" when it may.
  std::string next_file_taken(const std::string& next, int id) const;
  // Takes `change` into the search index.
  void index_change(const Change& change);
  // The full name of the data file `name` of the store.
  std::string in_folder(const std::string& name) const { return folder_ + name; }

  // Writes the copy of the data file for `change`, which the registry has not taken yet: an
  // edit writes one image (write_image), an add appends one, and the rest, or a copy that does
  // not hold what the desk expects of it, is written whole by the library.
  void copy_change(const Change& change);
  // Writes client `id`'s image as `after` in place in the copy, or into a clone of it for a
  // versioned name, and takes `after` into the registry; false when it was not written so.
  bool write_image(int id, const Sportsman& after);
  // The images that the copy must hold before this desk writes into it: those that other desks
  // wrote since this desk last wrote it; none when there are too many to look at.
  std::optional<std::vector<copy::Image>> images_to_check();
  // Writes the copy whole from the registry, named `name`, with `next_id` as the id that the next
  // add gives. `name` is taken by value: it may be the name of the registry that it replaces.
  void rewrite_whole(std::string name, int next_id);
  // Notes how a write of the library went: the whole file, or an append (`whole` false).
  void library_wrote(bool whole = true);
  // The position of client `id`'s image in the copy: its rank in id order.
  std::size_t index_of(int id);
  // Notes that client `id` was added, or that the ids changed otherwise (id none).
  void ids_changed(std::optional<int> added);

  std::optional<Gymbrel> registry_;
  std::map<int, Sportsman> view_only_;
  Store& store_;
  std::string folder_;
  // The store's revision that the desk has taken in.
  std::int64_t revision_ = 0;
  // Whether the copy of the data file holds the clients in id order as far as this desk wrote
  // it: false after a write of it failed, until it is written whole.
  bool copy_known_ = true;
  // Whether the last write of the copy succeeded, as a change reports it.
  bool file_written_ = true;
  // The clients whose images other desks wrote in place in the shared data file since this desk
  // last wrote it (a desk killed after its commit may not have written it); the next write
  // looks at them first. Past kMostChecked, the next write is a whole one.
  std::set<int> written_by_others_;
  bool too_many_by_others_ = false;
  // The ids in id order, the order of the images in the copy; built when first needed after
  // the ids changed other than by an add of the largest id.
  std::vector<int> order_;
  bool order_known_ = false;
  // Whether cloning failed here because the file system cannot clone: then a versioned edit
  // writes the next version whole.
  bool cannot_clone_ = false;
  // How many versions were made by cloning since the data file was last written whole, by this
  // desk or another: each clone splits the file's extents further, and cloning costs a step per
  // extent, so past a number that grows with the clients the next version is written whole.
  int clones_ = 0;
  std::uint64_t generation_ = 0;
  SearchIndex index_;
  Author author_;
  // The next change's token (set_change_token), and whether the store wrote the data file for
  // the change being made (it does not for one made before).
  std::string change_token_;
  bool wrote_change_ = false;
};

}  // namespace club

#endif  // CLUB_DESK_H
