#ifndef CLUB_PGSTORE_H
#define CLUB_PGSTORE_H

// The registry's store in a PostgreSQL database, for desks on several machines: the tables of the
// SQLite store (every text as bytea of its exact bytes, the price as its 32 bits), in the schema
// that the connection's search_path names, with a one-row table that marks them as club's. Each
// desk keeps its own data file as a local mirror, written after each commit. Writers queue on
// the registry row; other desks' commits are announced on the channel club_changes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/AccountStore.h"
#include "desk/Store.h"
#include "desk/StoreSchema.h"

namespace club {

namespace pg {
class Connection;
class Result;
struct Statement;
}  // namespace pg

class PgStore final : public Store, public AccountStore {
 public:
  // Connects with `conninfo` (a URI, keywords or a service, as libpq takes them; the PG*
  // environment, ~/.pgpass and pg_service.conf apply) and checks the schema it finds. A
  // connection string that holds a password is refused before connecting. A schema holding
  // anything that club did not make, or a newer schema version, is refused; one of schema 3 is
  // upgraded in place, once, under the lock that create() takes, after `accept` took it. An
  // empty schema gives a store whose empty() is true: create() fills it. `registry` is the data
  // file's name that create() gives when its contents name none. `accept`, when given, sees what
  // a store that is not empty holds; whatever it throws refuses the store. Throws StoreError.
  using Accept = std::function<void(const Contents&)>;
  static std::unique_ptr<PgStore> open(const std::string& conninfo, const std::string& registry,
                                       const Accept& accept = {});

  ~PgStore() override;
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  // Whether the schema held nothing when the store was opened, and no create() filled it since.
  bool empty() const { return empty_; }
  // Makes the tables and writes `contents` in one transaction, while no other desk can do the
  // same. Returns false when another desk made the store first: that one is then checked as
  // open() checks it (`accept` included) and used, and `contents` is not written.
  bool create(const Contents& contents, const Accept& accept = {});
  // How many rows the store has read from its tables since it was opened.
  std::int64_t rows_read() const;

  Contents load(const std::function<void(const Contents&)>& write_mirror = {}) override;
  Update changes_since(std::int64_t revision) override;
  bool wait_for_change(std::chrono::milliseconds timeout) override;
  Change add_client(const Sportsman& record, Mirror& mirror) override;
  Change replace_client(int id, const Sportsman& before, const Sportsman& after,
                        Mirror& mirror) override;
  Change delete_client(int id, const Sportsman& before, Mirror& mirror) override;
  std::vector<Change> history(std::size_t limit) override;
  std::optional<Change> change_with_token(const std::string& token) override;
  std::optional<Change> latest_change_after(int id, std::int64_t revision) override;
  using Store::next_undo;
  std::optional<Change> next_undo(const Author& by) override;
  Change undo(const Change& change, Mirror& mirror) override;
  void move_data_file(const Position& from, const Position& to, Mirror& mirror) override;
  // The accounts, in a table of their own; a store that is still empty has none and refuses to
  // make one.
  AccountStore& accounts() override { return *this; }
  std::vector<std::string> account_names() override;
  std::optional<std::string> account_hash(std::string_view name) override;
  bool set_account(std::string_view name, std::string_view hash) override;
  bool remove_account(std::string_view name) override;
  std::string web_secret(std::string_view made) override;
  void put_web_session(std::string_view key, const WebSession& session) override;
  std::optional<WebSession> web_session(std::string_view key) override;
  void set_web_session_expiry(std::string_view key, std::int64_t expires) override;
  void drop_web_session(std::string_view key, std::int64_t now) override;
  void change_login_counts(const std::vector<std::string>& keys, std::int64_t forget_before,
                           const std::function<void(std::vector<LoginCount>&)>& change) override;
  bool read_only() const override { return false; }
  bool shares_data_file() const override { return false; }
  const std::string& name() const override { return conninfo_; }
  int change_socket() const override;

 private:
  // What a change asks of transact(), and what its body sees and returns (Transaction.h).
  struct Plan;
  struct Locked;
  struct Made;
  struct Attempt;
  using Batch = std::vector<pg::Statement>;

  PgStore(std::string conninfo, std::string registry);

  // The connection and its losses (PgStore.cpp).
  // Connects; throws pg::Lost when the server cannot be reached and StoreError for any other
  // failure.
  void connect();
  // Connects again after the connection was lost and ends the lost session if the server still
  // holds it; marks the notifications that it may have missed and says so through notice().
  // Without a front end's waiting it tries for a bounded time; with one, with growing waits for
  // as long as that says. Throws StoreAway when the server stays out of reach.
  void reconnect();
  [[noreturn]] void refuse_away(const std::string& what) const;
  // Runs `body` and, when the connection was lost, connects again and runs it again, a bounded
  // number of times; a statement that the server refuses throws StoreError.
  void with_connection(const std::function<void()>& body);
  // Runs `body` in a read-only transaction that sees one snapshot.
  void read_transaction(const std::function<void()>& body);
  [[noreturn]] void refuse(const std::string& what) const;
  // Throws when the store holds no registry yet.
  void check_filled() const;
  // Throws when `record` is one the store would not load or `id` no client's.
  void check_record(int id, const std::optional<Sportsman>& record) const;
  // Throws when the store would not take `position`.
  void check_position(const Position& position) const;

  // The schema, its check, its making and its upgrade (PgSchema.cpp).
  // Checks what the schema holds; sets empty_ and schema_. Throws StoreError.
  void check_schema();
  // Reads the identity row; the schema version that it names. Throws StoreError.
  int read_identity();
  // Checks that the schema holds the relations of schema_, and only those.
  void check_relations(const pg::Result& relations);
  void check_columns();
  void check_indexes();
  // Makes the tables and writes `contents`, inside create()'s transaction.
  void fill(const Contents& contents);
  // Checks the store that another desk made first, as open() does.
  void take_made(const Accept& accept);
  // Makes a store of an older schema one of the current schema, in one transaction; nothing
  // when another desk did it first. Throws StoreError.
  void upgrade();

  // The reading of what the store holds (PgFeed.cpp).
  Contents read_contents();
  Update read_changes(std::int64_t revision);
  Position read_position(const pg::Result& result, int row, int first) const;
  Change read_change(const pg::Result& result, int row) const;
  std::optional<Change> first_change(const pg::Result& result) const;
  std::optional<Sportsman> client(const pg::Result& result, int id) const;
  // Whether the revision or the position differs from what this store last saw.
  bool moved_since_seen();

  // Transactions and their retries (PgTransaction.cpp).
  // Makes one change in two round trips: the first locks the registry row and reads the
  // position, the revision, what others committed since the mirror's revision and the plan's
  // reads; the mirror takes in what others committed, the plan's body checks and queues the
  // change's rows; the second writes them with the position and the history row with a token,
  // notifies and commits; a change that the body finds changes nothing ends there, and
  // nothing is written. A plan that guesses is first made, while the mirror holds what this
  // store last saw, on that in one round trip that fails unless the store still holds it.
  // Retries on a serialization failure, a deadlock or a lost connection; a commit cut off is
  // resolved from the token. Calls mirror.write() after the commit.
  Made transact(Mirror& mirror, const Plan& plan);
  // One try of transact(); `attempt` says how far it got.
  void try_change(Mirror& mirror, const Plan& plan, Attempt& attempt);
  // The change made in one round trip on what this store last saw; no answers when the store
  // holds something else.
  std::vector<pg::Result> try_on_seen(Mirror& mirror, const Plan& plan, Attempt& attempt);
  // The first round trip of a change: the registry row locked, what others committed taken in,
  // and the change that the history holds under a token that the mirror gave.
  Locked lock_and_take_in(Mirror& mirror, const Plan& plan, const Attempt& attempt);
  // Queues the history row, the notification and the commit after a change's writes.
  void finish(Batch& batch, const Plan& plan, Attempt& attempt) const;
  // Connects again after the answer to a sent commit was lost; whether the change was
  // committed.
  bool committed_before_loss(const Plan& plan, const Attempt& attempt);

  // The changes and their rules (PgChanges.cpp).
  // Replaces client `id`, shown as `before`, with `after`, or deletes it without `after`.
  Change change_shown(int id, const Sportsman& before, const std::optional<Sportsman>& after,
                      Mirror& mirror);
  // The client as the store holds it, refused (ChangeRefused) when another desk changed it
  // since the desk showed it as `before`.
  Sportsman check_shown(int id, const Sportsman& before, const Locked& locked);
  std::optional<Change> latest_change_of(int id);
  // The change that an undo by `by` takes back (Store::next_undo).
  std::optional<Change> find_next_undo(const Author& by);

  // The accounts (PgAccounts.cpp): runs `body`, one statement that changes account `name`.
  template <class Body>
  auto account_change(std::string_view name, Body body);
  // Runs `body`, the statements of one change of the web logins, in a transaction of its own;
  // refused on a store that keeps none.
  void web_logins_change(const std::function<void()>& body);

  std::string conninfo_;
  std::string shown_name_;  // the conninfo escaped for the terminal
  std::string registry_;
  std::unique_ptr<pg::Connection> conn_;
  bool empty_ = false;
  int schema_ = kSchemaVersion;  // the schema version that the store was found at
  bool missed_ = false;          // a reconnect may have missed notifications
  // What this store last saw and gave the desk, for the fallback poll of wait_for_change() and
  // the add in one round trip.
  std::int64_t seen_revision_ = -1;
  Position seen_position_;
  // Whether an add is first tried on what this store last saw, in one round trip.
  bool guessing_ = true;
};

}  // namespace club

#endif  // CLUB_PGSTORE_H
