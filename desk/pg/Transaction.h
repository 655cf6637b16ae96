// What a change of the PostgreSQL store asks of PgStore::transact() and what its body sees and
// returns. Internal to the PostgreSQL store.
#ifndef CLUB_PG_TRANSACTION_H
#define CLUB_PG_TRANSACTION_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desk/pg/PgStore.h"
#include "desk/pg/Wire.h"

namespace club {

namespace pg {
// Whole reads and transactions tried again after a lost connection, a serialization failure or
// a deadlock.
inline constexpr int kAttempts = 5;
}  // namespace pg

// What a change's body sees inside its transaction.
struct PgStore::Locked {
  Position position;             // the position, read under the registry row's lock
  std::int64_t revision = 0;     // the store's revision then
  std::vector<pg::Result> read;  // the answers to the plan's own reads, in their order
  // The change that the history holds under the attempt's token: made before, by an earlier
  // send of the same change.
  std::optional<Change> made_before;
};

// What a change's body returns: the change and the position after it.
struct PgStore::Made {
  Change change;
  Position position;
  // Whether the change changes nothing: it is then not written, and the transaction ends
  // without a commit.
  bool nothing = false;
  // Whether the change is the history's own under its token, made before: nothing is written.
  bool made_before = false;
};

// A change, as transact() makes it.
struct PgStore::Plan {
  bool records = true;  // whether it records a history row (a move of the data file does not)
  bool guess = false;   // whether it reads nothing and refuses nothing, so may be made on a guess
  Batch reads;          // its own reads, in the first round trip after the lock
  // Checks the change on what `locked` holds and queues its writes into the batch.
  std::function<Made(const Locked&, Batch&)> body;
};

// One try of a change, and how far it got.
struct PgStore::Attempt {
  std::string token;   // the history row's, to learn how a commit cut off ended
  bool given = false;  // whether the token is the mirror's, which an earlier send may have used
  Made made;
  bool commit_sent = false;
  std::size_t history_at = 0;  // where the history row is in the batch that commits
};

}  // namespace club

#endif  // CLUB_PG_TRANSACTION_H
