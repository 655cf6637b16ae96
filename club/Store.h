#ifndef CLUB_STORE_H
#define CLUB_STORE_H

// Where club keeps the registry between runs. The menu sees only this interface, so another
// kind of store (a server database) can take the place of the SQLite file.

#include <gymbrel/Gymbrel.h>

#include <map>
#include <stdexcept>
#include <string>

namespace club {

// Where the registry's data file stands and which id an add gives next.
struct Position {
  std::string data_file;  // the data file's name, relative to the store's folder
  int version = 0;        // its version (the number it ends with), 0 when not versioned
  int next_id = 1;        // the id that the next add gives
};

// Everything a store holds.
struct Contents {
  std::map<int, Sportsman> clients;
  Position position;
};

// A store that cannot be used or could not commit a change; the message names the store and
// says why.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The registry's store. Each change is one transaction that also records the position, and it
// returns only after the change is durable; a failure throws StoreError and leaves the store as
// it was before the call.
class Store {
 public:
  virtual ~Store() = default;

  // Returns every client and the position.
  virtual Contents load() = 0;
  // Stores `record` under `id`, replacing a client of that id.
  virtual void save_client(int id, const Sportsman& record, const Position& position) = 0;
  // Removes the client `id`, if there is one.
  virtual void delete_client(int id, const Position& position) = 0;
  // The store's name, as messages show it.
  virtual const std::string& name() const = 0;
};

}  // namespace club

#endif  // CLUB_STORE_H
