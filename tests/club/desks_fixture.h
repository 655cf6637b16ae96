// Several desks on one SQLite store in a scratch folder: three records, and the store made and
// opened as desks make and open it. Shared by the store's own desk tests and the console's.
#ifndef TESTS_CLUB_DESKS_FIXTURE_H
#define TESTS_CLUB_DESKS_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "club/test_mirror.h"
#include "desk/sqlite/SqliteStore.h"
#include "support/work_dir.h"

namespace test_support {

inline Sportsman make(const std::string& surname, float price = 2.5F) {
  std::tm start{};
  start.tm_year = 2024;
  start.tm_mon = 3;
  start.tm_mday = 12;
  return Sportsman(surname, 2, "swimming", "Lee", 45, &start, 0, price);
}

inline const Sportsman kBrown = make("Brown");
inline const Sportsman kSmith = make("Smith", 3.0F);
inline const Sportsman kGreen = make("Green", 1.5F);

class Desks : public ::testing::Test {
 protected:
  std::string store_path() const { return (dir_.path() / "team1.db").string(); }
  std::string folder() const { return dir_.path().string() + "/"; }
  // A store of `clients` with the data file team1 and the next id after them.
  void make_store(const std::map<int, Sportsman>& clients = {}) {
    const int next = clients.empty() ? 1 : clients.rbegin()->first + 1;
    club::SqliteStore::create(store_path(), club::Contents{clients, {"team1", 1, next}});
  }
  // Opens a desk's connection and its mirror at the store's revision.
  std::unique_ptr<club::SqliteStore> open(TestMirror& mirror) {
    auto store = club::SqliteStore::open(store_path(), {}, std::chrono::milliseconds(200));
    mirror = TestMirror(store->load());
    return store;
  }

  ScratchDir dir_;
};

}  // namespace test_support

#endif  // TESTS_CLUB_DESKS_FIXTURE_H
