#ifndef CLUB_STORE_H
#define CLUB_STORE_H

// Where club keeps the registry between runs, with the history of its changes. The menu sees only
// this interface, so another kind of store (a server database) can take the place of the SQLite
// file.

#include <gymbrel/Gymbrel.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace club {

// Where the registry's data file stands and which id an add gives next.
struct Position {
  std::string data_file;  // the data file's name, relative to the store's folder
  int version = 0;        // its version (the number it ends with), 0 when not versioned
  int next_id = 1;        // the id that the next add gives
};

// Everything a store holds but its history.
struct Contents {
  std::map<int, Sportsman> clients;
  Position position;
};

// What a change did.
enum class ChangeKind { kAdd, kReplace, kDelete, kUndo };

// One change in the history. `before` is the client's record before the change and `after` the
// one after it; an add has no `before`, a delete no `after`, and an undo has what it did (an undo
// of an add has only `before`, of a delete only `after`, of a replace both).
struct Change {
  std::int64_t number = 0;  // its place in the history, from 1
  std::int64_t time = 0;    // when it was committed, in seconds since the epoch
  ChangeKind kind = ChangeKind::kAdd;
  int id = 0;  // the client it changed
  std::optional<Sportsman> before;
  std::optional<Sportsman> after;
  std::int64_t undoes = 0;  // for an undo, the number of the change it took back; 0 otherwise
};

// A store that cannot be used or could not commit a change; the message names the store and
// says why.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The registry's store. Each change is one transaction that also records the position and a row
// of the history, and it returns only after the change is durable; a failure throws StoreError
// and leaves the store as it was before the call. A store opened read-only throws StoreError on
// every change.
class Store {
 public:
  virtual ~Store() = default;

  // Returns every client and the position.
  virtual Contents load() = 0;
  // Stores the new client `record` under `id`, which no client has.
  virtual void add_client(int id, const Sportsman& record, const Position& position) = 0;
  // Replaces the client `id`, whose record is `before`, by `after`.
  virtual void replace_client(int id, const Sportsman& before, const Sportsman& after,
                              const Position& position) = 0;
  // Removes the client `id`, whose record is `before`.
  virtual void delete_client(int id, const Sportsman& before, const Position& position) = 0;
  // The latest changes, the newest first, at most `limit` of them.
  virtual std::vector<Change> history(std::size_t limit) = 0;
  // The latest change that an undo takes back: the newest add, replace or delete that no undo
  // has taken back yet. Undos themselves are not taken back.
  virtual std::optional<Change> next_undo() = 0;
  // Takes back `change`, which must still be next_undo() (throws StoreError otherwise): an added
  // client is removed, a replaced one gets its `before` record, a deleted one comes back under its
  // id. Records it as a change of kind kUndo.
  virtual void undo(const Change& change, const Position& position) = 0;
  // Whether the store was opened read-only.
  virtual bool read_only() const = 0;
  // The store's name, as messages show it.
  virtual const std::string& name() const = 0;
};

}  // namespace club

#endif  // CLUB_STORE_H
