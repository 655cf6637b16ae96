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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desk/AccountStore.h"
#include "desk/Store.h"
#include "desk/StoreSchema.h"

struct pg_conn;

namespace club {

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
  std::int64_t rows_read() const { return rows_read_; }

  Contents load(const std::function<void(const Contents&)>& write_mirror = {}) override;
  Update changes_since(std::int64_t revision) override;
  bool wait_for_change(std::chrono::milliseconds timeout) override;
  Change add_client(const Sportsman& record, Mirror& mirror) override;
  Change replace_client(int id, const Sportsman& before, const Sportsman& after,
                        Mirror& mirror) override;
  Change delete_client(int id, const Sportsman& before, Mirror& mirror) override;
  std::vector<Change> history(std::size_t limit) override;
  std::optional<Change> next_undo() override;
  Change undo(const Change& change, Mirror& mirror) override;
  void move_data_file(const Position& from, const Position& to, Mirror& mirror) override;
  // The accounts, in a table of their own; a store that is still empty has none and refuses to
  // make one.
  AccountStore& accounts() override { return *this; }
  std::vector<std::string> account_names() override;
  std::optional<std::string> account_hash(std::string_view name) override;
  bool set_account(std::string_view name, std::string_view hash) override;
  bool remove_account(std::string_view name) override;
  bool read_only() const override { return false; }
  bool shares_data_file() const override { return false; }
  const std::string& name() const override { return conninfo_; }

 private:
  class Params;
  class Result;
  struct Statement;
  // Statements sent together in libpq's pipeline mode: one round trip for all of them.
  using Batch = std::vector<Statement>;
  // What a change's body returns: the change and the position after it.
  struct Made {
    Change change;
    Position position;
  };
  // What a change's body sees inside its transaction.
  struct Locked {
    Position position;          // the position, read under the registry row's lock
    std::int64_t revision = 0;  // the store's revision then
    std::int64_t shown = 0;     // the mirror's revision when the call began
    std::vector<Result> read;   // the answers to the change's own reads, in their order
  };

  PgStore(std::string conninfo, std::string registry);

  // Connects, sets the session up (lock timeout, LISTEN); throws Lost when the server cannot
  // be reached and StoreError for any other failure.
  void connect();
  // Connects again after the connection was lost, with bounded waits, and ends the lost session
  // if the server still holds it; says so through notice(). Throws StoreError when the server
  // stays out of reach.
  void reconnect();
  // Ends `session` (its pid and start, as connect() noted them) if the server still runs it.
  void end_lost_session(const std::string& session);
  // Runs `body` and, when the connection was lost, connects again and runs it again, a bounded
  // number of times.
  template <class Body>
  auto with_connection(Body body);
  // Runs `body` in a read-only transaction that sees one snapshot.
  template <class Body>
  auto read_transaction(Body body);
  // Checks what the schema holds; sets empty_ and schema_. Throws StoreError.
  void check_schema();
  // The statement that takes the lock under which desks make or upgrade the store, one at a
  // time, until their transaction ends.
  static std::string creation_lock();
  // Makes a store of schema 3 one of the current schema, in one transaction; nothing when
  // another desk did it first. Throws StoreError.
  void upgrade();
  // Runs `body`, one statement that changes the accounts of account `name`, with the
  // connection made again when it is lost; a statement that the server refuses throws
  // StoreError.
  template <class Body>
  auto account_change(std::string_view name, Body body);
  Result exec(const char* sql);
  Result run(const char* name, const char* sql, const Params& params);
  // Sends `batch` at once and returns the answer to each statement, in order; throws the first
  // failure once every answer is in.
  std::vector<Result> pipeline(const Batch& batch);
  void rollback();
  Contents read_contents();
  Update read_changes(std::int64_t revision);
  Position read_position(const Result& result, int row, int first) const;
  Change read_change(const Result& result, int row) const;
  std::optional<Change> find_next_undo();
  std::optional<Change> latest_change_of(int id, std::int64_t after);
  std::optional<Sportsman> client(const Result& result, int id) const;
  // Queue the writes of a change's rows into `batch`.
  static void put(Batch& batch, int id, const Sportsman& record);
  static void update(Batch& batch, int id, const Sportsman& record);
  static void drop(Batch& batch, int id);
  static void put_position(Batch& batch, const Position& position);
  static void put_history(Batch& batch, const Change& change, const std::string& token);
  void put_position(const Position& position);
  void put(int id, const Sportsman& record);
  // Makes one change in two round trips: the first locks the registry row and reads the
  // position, the revision, what others committed since the mirror's revision and `reads` (the
  // change's own); the mirror takes in what others committed, `body` checks and queues the
  // change's rows; the second writes them with the position and the history row with a token,
  // notifies and commits. With `guess` (a change that reads nothing and refuses nothing), while
  // the mirror holds what this store last saw, the change is first made on that in one round
  // trip that fails unless the store still holds it. Retries on a serialization failure or a
  // lost connection; a commit cut off is resolved from the token. Calls mirror.write() after
  // the commit.
  template <class Body>
  Made transact(Mirror& mirror, bool records, bool guess, Batch reads, Body body);
  // The client `id` as the store holds it (`current`, read under its lock), when it is `before`
  // and no change of it came after the mirror's revision (`latest`, the latest change of it
  // since); refuses the change (ChangeRefused) otherwise.
  Sportsman check_shown(int id, const Sportsman& before, const Result& latest,
                        const Result& current);
  static Batch shown_reads(int id, std::int64_t shown);
  // Throws when the store holds no registry yet.
  void check_filled() const;
  // Throws when `record` is one the store would not load or `id` no client's.
  void check_record(int id, const std::optional<Sportsman>& record) const;
  // Replaces client `id`, shown as `before`, with `after`, or deletes it without `after`.
  Change change_shown(int id, const Sportsman& before, const std::optional<Sportsman>& after,
                      Mirror& mirror);
  void check_position(const Position& position) const;
  [[noreturn]] void refuse(const std::string& what) const;

  std::string conninfo_;
  std::string shown_name_;  // the conninfo escaped for the terminal
  std::string registry_;
  pg_conn* conn_ = nullptr;
  std::set<std::string> prepared_;  // the statements prepared on this connection
  std::string session_;             // the server's pid and start time of the session
  bool empty_ = false;
  int schema_ = kSchemaVersion;  // the schema version that the store was found at
  bool missed_ = false;          // a reconnect may have missed notifications
  bool listening_ = false;       // whether the session listens for other desks' commits
  std::int64_t rows_read_ = 0;
  // What this store last saw and gave the desk, for the fallback poll of wait_for_change() and
  // the add in one round trip.
  std::int64_t seen_revision_ = -1;
  Position seen_position_;
  // Whether an add is first tried on what this store last saw, in one round trip.
  bool guessing_ = true;
};

}  // namespace club

#endif  // CLUB_PGSTORE_H
