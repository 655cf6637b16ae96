#ifndef CLUB_SESSION_H
#define CLUB_SESSION_H

// The menu of club: one key per operation of the registry, each change committed to the store
// before it is reported, and the library's data file kept as the store's mirror.

#include <gymbrel/Gymbrel.h>

#include <map>
#include <optional>
#include <string>

#include "Store.h"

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

class Session {
 public:
  // `registry` and `store` hold the same clients; the data file names of `store` are relative to
  // `folder`.
  Session(Gymbrel& registry, Store& store, std::string folder);

  // Shows the menu and runs actions until the user quits or the input ends at the menu (status
  // 0), or until an answer cannot be read, the store cannot be written or standard output fails
  // (status 1, with a message on standard error).
  int run();

 private:
  enum class Outcome { kGoOn, kQuit, kFail };

  Outcome act(char key);
  Outcome add();
  Outcome replace();
  Outcome remove();
  Outcome report();
  Outcome show();
  Outcome find_by_word(const char* prompt, const char* suffix,
                       std::map<int, Sportsman> (Gymbrel::*query)(const std::string&));
  Outcome find_by_number(bool less);
  Outcome find_by_date();

  // Reads the client id of a replace or delete; kGoOn in `outcome` when the id is a client's
  // and the data file may move on to its next name.
  std::optional<int> changed_id(Outcome& outcome);
  // Whether `name` may be made as a report or result file: it is neither the data file nor
  // the store, and it can be created. Says why not when it may not.
  bool output_allowed(const std::string& name);

  Gymbrel& registry_;
  Store& store_;
  std::string folder_;
};

}  // namespace club

#endif  // CLUB_SESSION_H
