#ifndef CLUB_STORE_H
#define CLUB_STORE_H

// Where club keeps the registry between runs, with the history of its changes. Several desks
// may use one store at once: each keeps the revision it has taken in, takes in what the others
// committed since, and makes its own changes as transactions that see the store as it is. The
// menu sees only this interface, whichever store (a SQLite file, a PostgreSQL server) is behind
// it.

#include <gymbrel/Gymbrel.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desk/AccountStore.h"

namespace club {

// Where the registry's data file stands and which id an add gives next.
struct Position {
  std::string data_file;  // the data file's name, relative to the store's folder
  int version = 0;        // its version (the number it ends with), 0 when not versioned
  int next_id = 1;        // the id that the next add gives

  bool operator==(const Position&) const = default;
};

// Everything a store holds but its history, and the revision it holds it at.
struct Contents {
  std::map<int, Sportsman> clients;
  Position position;
  std::int64_t revision = 0;  // the number of the latest change in the history, 0 when none
};

// The size of a change's token (Mirror::change_token).
inline constexpr std::size_t kChangeTokenSize = 16;

// Who made a change: the operating-system user and host of a console desk, the account of a web
// desk, or a web desk without accounts and the address of the browser that asked. A change
// recorded before authors were kept has an unknown one.
struct Author {
  enum class Kind { kUnknown, kConsole, kAccount, kWeb };
  Kind kind = Kind::kUnknown;
  std::string name;  // the user, the account, or the browser's address
  std::string host;  // the console's or the web desk's host; "" for an account

  static Author console(std::string user, std::string host) {
    return {Kind::kConsole, std::move(user), std::move(host)};
  }
  static Author account(std::string name) { return {Kind::kAccount, std::move(name), ""}; }
  static Author web(std::string address, std::string host) {
    return {Kind::kWeb, std::move(address), std::move(host)};
  }
  bool known() const { return kind != Kind::kUnknown; }
  bool operator==(const Author&) const = default;
};

// What a change did.
enum class ChangeKind { kAdd, kReplace, kDelete, kUndo };

// One change in the history. `before` is the client's record before the change and `after` the
// one after it; an add has no `before`, a delete no `after`, and an undo has what it did (an undo
// of an add has only `before`, of a delete only `after`, of a replace both).
struct Change {
  std::int64_t number = 0;  // its place in the history, from 1; the store's revision after it
  std::int64_t time = 0;    // when it was committed, in seconds since the epoch
  ChangeKind kind = ChangeKind::kAdd;
  int id = 0;  // the client it changed
  std::optional<Sportsman> before;
  std::optional<Sportsman> after;
  std::int64_t undoes = 0;  // for an undo, the number of the change it took back; 0 otherwise
  Author author;            // who made it
};

// What other desks committed after a revision that a desk had taken in.
struct Update {
  std::vector<Change> changes;  // oldest first
  Position position;            // the position after them (a move of the data file has no change)
  std::int64_t revision = 0;    // the store's revision after them
};

// A store that cannot be used or could not commit a change; the message names the store and
// says why. The desk cannot go on.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A store whose server cannot be reached now (it is away, or the network to it is down): what the
// call would have read or changed was not done, unless the message says that whether a change
// was committed is not known. Trying again once the server is back may succeed.
class StoreAway : public StoreError {
 public:
  explicit StoreAway(const std::string& what, bool in_doubt = false)
      : StoreError(what), in_doubt_(in_doubt) {}
  // Whether a change's commit had been sent, so that whether it was made is not known (the
  // history tells, once the server is back).
  bool in_doubt() const { return in_doubt_; }

 private:
  bool in_doubt_;
};

// A change that the store did not make because of another desk: that desk changed or deleted
// the client since this desk showed it, or held the store's write lock for longer than the
// store waits. The message says what happened; the store is unchanged and the desk goes on.
class ChangeRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A change refused because another desk held the store's write lock for longer than the store
// waits; trying again later may succeed.
class StoreBusy : public ChangeRefused {
 public:
  using ChangeRefused::ChangeRefused;
};

// The desk's side of a change: what it has taken in of the store, and what it does while its
// change is being made.
class Mirror {
 public:
  virtual ~Mirror() = default;
  // The revision of the store that the desk has taken in.
  virtual std::int64_t revision() const = 0;
  // Takes in `update`, what other desks committed after revision(); afterwards revision() is
  // update.revision. A change runs it first, inside its transaction, so that the desk sees the
  // store as the change finds it.
  virtual void take_in(const Update& update) = 0;
  // The position after `change`, made at `current`: the data file on its next version for a
  // replace, a delete or an undo, and the id after an add's. Runs inside the change, after
  // take_in(); a ChangeRefused that it throws refuses the change.
  virtual Position position_after(const Change& change, const Position& current) const = 0;
  // Writes the data file for `change` (nullptr for a move of the data file to `position`), after
  // the commit. A store whose desks share one data file calls it while it still holds its desks'
  // lock, which every desk that changes the store takes before its transaction and keeps until
  // its data file is written, so that the data file follows the commits one by one; a store
  // whose desks each keep their own needs no such lock. A change that did not commit never calls
  // it; a desk killed between its commit and this leaves the data file one change behind, which
  // the next change of any desk, or a start, writes whole again.
  virtual void write(const Change* change, const Position& position) = 0;
  // Who makes the desk's changes: the store records it with each of them.
  virtual Author author() const { return {}; }
  // The token of 16 bytes that the next change is recorded with, so that a front end that sends
  // one change twice (a form sent again after its first send's answer was lost) has it made
  // once; "" for a token of the store's own.
  virtual std::string change_token() const { return {}; }
};

// The registry's store. Each change is one transaction that also records the position and a row
// of the history, and it returns only after the change is durable; a failure throws StoreError
// and leaves the store as it was before the call. A store opened read-only throws StoreError on
// every change.
class Store {
 public:
  virtual ~Store() = default;

  // Returns every client, the position and the revision. `write_mirror`, when given, writes
  // the data file from them while no other desk can change the store (a start uses it).
  virtual Contents load(const std::function<void(const Contents&)>& write_mirror = {}) = 0;
  // What other desks committed after `revision`, reading only the rows that changed (none when
  // nothing did).
  virtual Update changes_since(std::int64_t revision) = 0;
  // Waits at most `timeout` for another desk to commit something; true when one may have.
  virtual bool wait_for_change(std::chrono::milliseconds timeout) = 0;

  // Every change below first gives `mirror` what other desks committed after its revision.
  // A change whose mirror gives a change_token() that a change of the history already has is
  // not made again: the store returns that change as it was committed, writes nothing and
  // calls no mirror.write() (the change, taken in, is in the mirror already). A token that is
  // not 16 bytes is refused (ChangeRefused).
  // A change of a client that a desk shows refers to what the desk showed: the record `before`
  // at the mirror's revision when the call begins; it is refused (ChangeRefused) when another
  // desk changed or deleted that client after that revision.

  // Stores `record` as a new client under the store's next id; returns the change, whose id is
  // the new client's.
  virtual Change add_client(const Sportsman& record, Mirror& mirror) = 0;
  // Replaces client `id`, shown as `before`, by `after`; if equal it writes nothing (number 0).
  virtual Change replace_client(int id, const Sportsman& before, const Sportsman& after,
                                Mirror& mirror) = 0;
  // Removes the client `id`, whose record is `before`.
  virtual Change delete_client(int id, const Sportsman& before, Mirror& mirror) = 0;
  // The latest changes, the newest first, at most `limit` of them.
  virtual std::vector<Change> history(std::size_t limit) = 0;
  // The change recorded with `token` (Mirror::change_token), or none.
  virtual std::optional<Change> change_with_token(const std::string& token) = 0;
  // The newest change of client `id` after revision `revision`, or none; found by an index of
  // the history by client, so that an old revision (a form's, which a browser may forge) costs
  // no read of the changes since.
  virtual std::optional<Change> latest_change_after(int id, std::int64_t revision) = 0;
  // The change that an undo by `by` takes back. A change may be taken back while it is live (an
  // add, replace or delete that no undo has taken back) and the newest live change of its
  // client. The undo offers the newest live change that `by` made; when another author changed
  // that client later, that later change, which must go first; when `by` made none (or is
  // unknown), the newest live change of the store. Undos themselves are not taken back.
  virtual std::optional<Change> next_undo(const Author& by) = 0;
  // The newest live change of the store, whoever made it.
  std::optional<Change> next_undo() { return next_undo(Author{}); }
  // Takes back `change`, which must still be live and the newest live change of its client
  // (refused otherwise): an added client is removed, a replaced one gets its `before` record, a
  // deleted one comes back under its id. Records it as a change of kind kUndo, which it returns.
  virtual Change undo(const Change& change, Mirror& mirror) = 0;
  // Moves the data file from `from` to `to` (a new name chosen by the user), without changing
  // any client; refused when the position is no longer `from`.
  virtual void move_data_file(const Position& from, const Position& to, Mirror& mirror) = 0;

  // Runs `look` while no other desk is inside a change, so that the data file and its versions
  // are as the store's last commit left them (a store whose desks share one data file takes its
  // desks' lock for it; the others just run it). Throws StoreBusy when the lock is not got in
  // time.
  virtual void between_changes(const std::function<void()>& look) { look(); }

  // The store's desk accounts (AccountStore), kept beside the registry.
  virtual AccountStore& accounts() = 0;

  // Whether the store was opened read-only.
  virtual bool read_only() const = 0;
  // Whether changes_since() and the accounts' logins_version() read this machine's files
  // without waiting for another desk (SQLite in WAL mode: a reader never waits for a writer),
  // so that a server may call them on a thread that must not wait; not over a network.
  virtual bool answers_at_once() const { return false; }
  // Whether every desk of the store writes one data file (the desks of a SQLite store share its
  // folder), rather than each desk its own copy.
  virtual bool shares_data_file() const = 0;
  // The store's name, as messages show it (never with a password).
  virtual const std::string& name() const = 0;

  // The socket on which the store hears of other desks' commits, for a front end to watch beside
  // its input; -1 when there is none (the store is then asked every little while).
  virtual int change_socket() const { return -1; }

  // What a call waits for while its server does not answer: the server out of reach (a change is
  // kept and sent once it is back), or a commit that the server has not confirmed.
  struct Wait {
    enum class Kind {
      kUnreachable,  // the server cannot be reached; the store tries again with growing waits
      kUnanswered,   // the server has not answered a statement (a commit) for some seconds
    };
    Kind kind = Kind::kUnreachable;
    std::string reason;                   // what is waited for, in words for the user
    std::chrono::milliseconds waited{0};  // how long this wait has lasted
  };
  // `waiting` is asked every few hundred milliseconds while a call waits for the server: true
  // waits on, false gives the call up (StoreAway, or ChangeRefused when nothing was sent). Without
  // it a store gives up after a bounded wait of its own.
  using Waiting = std::function<bool(const Wait&)>;
  void set_waiting(Waiting waiting) { waiting_ = std::move(waiting); }

  // What the user should know that is no failure: a lost connection made again, how a change
  // whose commit was cut off ended. Each goes to `notices` when one is set, the moment it
  // happens; otherwise it is kept until take_notices() returns it. The store never prints.
  void set_notices(std::function<void(const std::string&)> notices) {
    notices_ = std::move(notices);
  }
  // The notices kept since the last call, the oldest first.
  std::vector<std::string> take_notices() { return std::exchange(kept_notices_, {}); }

 protected:
  // Whether a front end said how to wait; and whether to wait on through `wait`.
  bool has_waiting() const { return static_cast<bool>(waiting_); }
  bool wait_on(const Wait& wait) const { return waiting_ && waiting_(wait); }
  void notice(const std::string& text) {
    if (notices_) {
      notices_(text);
    } else {
      kept_notices_.push_back(text);
    }
  }

 private:
  std::function<void(const std::string&)> notices_;
  Waiting waiting_;
  std::vector<std::string> kept_notices_;
};

}  // namespace club

#endif  // CLUB_STORE_H
