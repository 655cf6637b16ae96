#ifndef TESTS_CLUB_TEST_MIRROR_H
#define TESTS_CLUB_TEST_MIRROR_H

// A desk's side of the store's changes, as the store's tests see it: the clients and position it
// took in, and what the store asked it to write.

#include <gymbrel/Gymbrel.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desk/Store.h"

namespace test_support {

// The position after `change` for a desk with a versioned data file: an add moves the next id
// past the new client's, any other change moves the data file on to its next version.
inline club::Position next_position(const club::Change& change, const club::Position& current) {
  if (change.kind == club::ChangeKind::kAdd) {
    return {current.data_file, current.version, change.id + 1};
  }
  const Gymbrel next(Gymbrel(current.data_file).next_file_name());
  return {next.file_name(), next.file_version(), current.next_id};
}

class TestMirror : public club::Mirror {
 public:
  // A mirror of a store at `contents`.
  explicit TestMirror(const club::Contents& contents = {})
      : clients(contents.clients), position(contents.position), revision_(contents.revision) {}

  std::int64_t revision() const override { return revision_; }
  void take_in(const club::Update& update) override {
    for (const club::Change& change : update.changes) {
      apply(change);
    }
    taken_in.insert(taken_in.end(), update.changes.begin(), update.changes.end());
    position = update.position;
    revision_ = update.revision;
  }
  club::Position position_after(const club::Change& change,
                                const club::Position& current) const override {
    return next_position(change, current);
  }
  void write(const club::Change* change, const club::Position& written) override {
    if (on_write) {
      on_write(change);
    }
    ++writes;
    if (change != nullptr) {
      apply(*change);
      revision_ = change->number;
    }
    position = written;
  }

  club::Author author() const override { return who; }
  std::string change_token() const override { return token; }

  std::map<int, Sportsman> clients;
  club::Position position;
  club::Author who;                    // the author that the store records with each change
  std::string token;                   // the token of the changes it makes ("" for the store's)
  std::vector<club::Change> taken_in;  // every change of other desks taken in, oldest first
  int writes = 0;
  // Runs in write(), before the mirror takes the change.
  std::function<void(const club::Change*)> on_write;

 private:
  void apply(const club::Change& change) {
    if (change.after) {
      clients.insert_or_assign(change.id, *change.after);
    } else {
      clients.erase(change.id);
    }
  }

  std::int64_t revision_ = 0;
};

}  // namespace test_support

#endif  // TESTS_CLUB_TEST_MIRROR_H
