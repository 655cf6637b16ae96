#ifndef CLUB_SQLITESTORE_H
#define CLUB_SQLITESTORE_H

// The registry's store in a SQLite database file that club owns: one row per client, every text
// as a BLOB of its exact bytes, the price as its 32 bits, one row for the position, and one row
// per change in the history, with the records before and after it in the same form. Several
// clubs use one store at once: each change is a short transaction that takes the write lock at
// its start and waits a bounded time for it; readers never wait for writers (write-ahead log).

#include <chrono>
#include <cstddef>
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

struct sqlite3;
struct sqlite3_stmt;

namespace club {

// How long a change waits for the write lock that another desk holds before it is refused.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

class SqliteStore final : public Store, public AccountStore {
 public:
  // Opens the existing store at `path`. Throws StoreError when it cannot be opened or read, is
  // not club's, has a newer schema, is damaged or may not be written; nothing in it is changed
  // then. A store of schema 1, 2 or 3 is upgraded to the current one, in one transaction under the
  // write lock, before it is used (once, when several clubs open it at the same moment).
  // `accept`, when given, sees what the store holds before anything is written to it (the
  // upgrade, the switch to the log); whatever it throws refuses the store, which is then closed
  // as it was. `busy_timeout` is how long a change waits for the write lock.
  using Accept = std::function<void(const Contents&)>;
  static std::unique_ptr<SqliteStore> open(const std::string& path, const Accept& accept = {},
                                           std::chrono::milliseconds busy_timeout = kBusyTimeout);
  // Opens the existing store at `path` to read it only: nothing is written to it or beside it
  // (a store whose log was left behind by a stopped club may get its index file, -shm), so a
  // read-only file, folder or medium does. It sees what other clubs commit. The same checks as
  // open(); a store of schema 1, 2 or 3 is read as it is (schema 1 with an empty history, those
  // below 4 with no accounts). Every change throws StoreError.
  static std::unique_ptr<SqliteStore> open_read_only(const std::string& path,
                                                     const Accept& accept = {});
  // Creates a store at `path` holding `contents`, in one transaction. The file is made private
  // (mode 0600). On failure what was made is removed and StoreError is thrown. ":memory:" makes a
  // store in memory. When `path` exists by then, as when another club made the store at the same
  // moment, that store is opened instead (with `accept`, as open() does) and found_existing() is
  // true.
  static std::unique_ptr<SqliteStore> create(const std::string& path, const Contents& contents,
                                             const Accept& accept = {});
  // Removes from `folder` what a create() that was stopped left behind: files named
  // ".club-XXXXXX" (and their "-journal") that no live create() holds. create() and open() run
  // it on the store's folder; errors are ignored, since a leftover only takes room.
  static void sweep_leftovers(const std::string& folder);

  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  Contents load(const std::function<void(const Contents&)>& write_mirror = {}) override;
  // Forgets what the opening read for load(), for a connection that will never load (one kept
  // for the accounts alone): it holds every client.
  void forget_loaded() { loaded_.reset(); }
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
  void between_changes(const std::function<void()>& look) override;
  // The accounts are rows of their own, changed in short write transactions of their own; see
  // Store.h.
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
  std::optional<std::int64_t> logins_version() override;
  bool read_only() const override { return read_only_; }
  bool answers_at_once() const override { return true; }
  bool shares_data_file() const override { return true; }
  const std::string& name() const override { return path_; }
  // The schema version of the file: kSchemaVersion, or 1 to 4 for an old store opened read-only.
  int schema_version() const { return schema_; }
  // Whether create() opened a store that another club made meanwhile.
  bool found_existing() const { return found_existing_; }
  // How many rows load() and changes_since() have read so far (a measure for tests and
  // benchmarks of what taking in other desks' changes costs).
  std::uint64_t rows_read() const { return rows_read_; }

 private:
  explicit SqliteStore(std::string path);

  // ---- Errors and statements (SqliteStore.cpp) ----
  [[noreturn]] void fail(const std::string& what) const;
  // Throws "the store NAME " + `what`, without SQLite's message.
  [[noreturn]] void refuse(const std::string& what) const;
  // Fails with what the last read says: damaged, not a database, or unreadable.
  [[noreturn]] void fail_read() const;
  // The message of a lock not got in time.
  std::string busy_message() const;
  // Runs `sql`, which returns no rows; throws with `what` on failure.
  void exec(const char* sql, const char* what);
  // Steps `stmt` once, expecting no row; throws on error.
  void run(sqlite3_stmt* stmt);
  // Steps `stmt`, a statement kept for reuse, through all its rows, calling `read_row(stmt)` on
  // each, and resets it, also when `read_row` throws StoreError; fails unless every row was read.
  void step_rows(sqlite3_stmt* stmt, const std::function<void(sqlite3_stmt*)>& read_row);
  // Steps `stmt`, a query of at most one history row, reads the change it finds and resets it.
  std::optional<Change> step_one_change(sqlite3_stmt* stmt);
  // Every prepared statement of the store: its SQL and the member that holds it.
  struct StatementSlot {
    const char* sql;
    sqlite3_stmt* SqliteStore::*slot;
  };
  static const StatementSlot kStatements[];
  void finalize_statements();
  // Prepares every statement that the schema has tables for, finalizing any prepared before.
  void prepare_statements();
  // PRAGMA data_version: changes when another connection committed.
  std::int64_t data_version();
  // Throws when the store was opened read-only.
  void check_writable() const;
  // Throws when the store may not be changed or `record` is one it would not load.
  void check_change(int id, const std::optional<Sportsman>& record) const;
  // Throws StoreError when `position` is not one the store takes (rules::bad_position).
  void check_position(const Position& position) const;

  // ---- The schema and its check (Schema.cpp, Upgrade.cpp) ----
  // Checks that the database is club's and of a schema this program knows; sets schema_.
  void check_identity();
  // Checks that the database holds exactly the tables and indexes of its schema version.
  void check_objects();
  // Refuses a store that SQLite's integrity check finds damaged; reads every page.
  void check_whole();
  // Reads the store's identity and objects again (a desk may have upgraded it), and prepares
  // the statements of its schema.
  void read_schema_again();
  // Makes the schema and writes `contents` in one transaction.
  void fill(const Contents& contents);
  // Makes a store of an older schema one of the current schema, in one transaction under the
  // write lock; nothing when another club did it first.
  void upgrade();

  // ---- Opening (Open.cpp) ----
  // What a look at a store that no desk uses found, on a connection that writes nothing.
  struct FirstLook {
    std::optional<Contents> contents;  // none when the store changed under the look
    bool checked_whole = false;        // whether an old store was checked whole
  };
  static FirstLook look_first(const std::string& path, bool& identified);
  static std::unique_ptr<SqliteStore> open_checked(const std::string& path, const Accept& accept,
                                                   std::chrono::milliseconds busy_timeout,
                                                   bool& identified);
  // Refuses a store, or a folder, that this desk may not write.
  void check_access() const;
  // Checks the store on this connection, in one read transaction, and keeps what it holds
  // (`looked`, when no desk changed it since the first look) for the first load(); shows it to
  // `accept` unless the first look did.
  void read_at_open(std::optional<Contents> looked, const Accept& accept, bool& identified);
  // Upgrades an old store and switches it to the log, once it is known to be club's.
  void set_up_for_desks(bool checked_whole);
  // Opens the connection with `flags` and sets the busy timeout; throws on failure.
  void connect(int flags, std::chrono::milliseconds busy_timeout);
  // Opens the read-only connection, as immutable when `immutable`; throws on failure.
  void connect_read_only(bool immutable);
  // Opens an immutable connection again as one that sees commits, once a desk uses the store.
  void follow_desks();
  // Switches the store to write-ahead logging, unless it is already; throws on failure.
  void switch_to_log();

  // ---- Creating (Create.cpp) ----
  // Makes the store whole in the file `draft`, whose messages name `path`.
  static void fill_draft(const std::string& draft, const std::string& path,
                         const Contents& contents);

  // ---- Transactions and the desks' lock (Transactions.cpp) ----
  // SQLite's busy handler: waits for the lock in steps of 0.1 to 1.6 ms, up to busy_timeout_.
  static int wait_for_lock(void* self, int attempts);
  // Takes the desks' lock (see desk_lock_), waiting in short steps up to the busy timeout; a
  // lock not got in time throws StoreBusy. Returns what gives it back; nothing for a store in
  // memory.
  class DeskLock;
  DeskLock lock_desks();
  // Takes the write lock (BEGIN IMMEDIATE) within what is left of the busy timeout; a lock not
  // got in time throws StoreBusy.
  void begin_write();
  // Rolls back the open transaction, if any.
  void roll_back();
  // Commits the open write transaction; a commit that fails is rolled back and throws StoreError
  // with SQLite's message.
  void commit_write();
  // What the body of a change made: the change for the history, or none for a move of the data
  // file; `writes` is false for a change that changes nothing, which commits nothing.
  struct Made {
    std::optional<Change> change;
    bool writes = true;
  };
  // The body of a change: given the mirror's revision before the change, what other desks
  // committed since and the position, it writes the rows, sets the position after it and says
  // what it made.
  using Body = std::function<Made(std::int64_t shown, const Update& since, Position& position)>;
  // Runs one change: takes the desks' lock and the write lock, gives `mirror` what other desks
  // committed, runs `body`, writes the position and the history row, commits, and then has
  // `mirror` write the data file before it gives the desks' lock back. A change that the
  // history holds under the mirror's token is returned as it is, with nothing written.
  Change change(Mirror& mirror, const Body& body);

  // ---- The changes and the history (Changes.cpp) ----
  // Replaces client `id`, shown as `before`, with `after`, or deletes it without `after`.
  Change change_shown(int id, const Sportsman& before, const std::optional<Sportsman>& after,
                      Mirror& mirror);
  // Refuses a change of client `id`, whose record the desk showed as `before` at revision
  // `shown`, when another desk changed it since (in `since`) or the store holds another record.
  void check_unchanged(int id, const Sportsman& before, std::int64_t shown, const Update& since);
  // The stored record of client `id`, or none.
  std::optional<Sportsman> get(int id);
  void put(int id, const Sportsman& record);
  void update(int id, const Sportsman& record);
  void drop(int id);
  void put_position(const Position& position);
  // Writes the history row of `change` (whose number and time it sets), with `token` ("" for
  // none).
  void put_history(Change& change, const std::string& token);
  // The change recorded with `token`, or none.
  std::optional<Change> made_with(const std::string& token);
  // The latest change of client `id` in the whole history.
  std::optional<Change> latest_of(int id);
  // The newest live change (ChangeRules.h), of `id` when given.
  std::optional<Change> find_next_undo(std::optional<int> id = std::nullopt);
  // Reads the change that `stmt`, a query of the history, is on; throws when it is damaged.
  Change read_change(sqlite3_stmt* stmt) const;

  // ---- The change feed (Feed.cpp) ----
  // Reads every client, the position and the revision in one read transaction (unless one is
  // open); throws when the store is damaged.
  Contents read_contents();
  // Reads every client, the position and the revision, and remembers them as what this
  // connection knows of the store.
  Contents read_known();
  // Reads the position row; throws when it is damaged.
  Position read_position();
  // The number of the latest history row, 0 when there is none.
  std::int64_t read_revision();

  // ---- The accounts (Accounts.cpp) ----
  // Whether the store has the tables of schema `version` (the accounts', the web logins'); an
  // old store opened read-only is looked at again, since a desk may have upgraded it meanwhile.
  bool has_schema(int version);
  bool has_accounts() { return has_schema(4); }
  // Refuses a change of the web logins on a store that keeps none.
  void check_web_logins();
  // The hash of account `name` by a lookup of its key, or nothing when there is none.
  std::optional<std::string> find_account(std::string_view name);
  // The text of the account row's first column; throws when it is not a text.
  std::string account_text(sqlite3_stmt* stmt) const;
  // Runs `body`, which changes the accounts and returns what the change returns, in a write
  // transaction of its own.
  bool change_accounts(const std::function<bool()>& body);

  std::string path_;
  sqlite3* db_ = nullptr;
  // A descriptor of the store file, whose flock every desk that changes the store holds from
  // before its transaction until it has written the data file after the commit, so that the
  // data file is written by one desk at a time, in the order of the commits. A desk killed
  // meanwhile loses it with its life. It is opened with the connection and closed only after
  // it: closing any descriptor of the database file drops every POSIX lock that the process
  // holds on it, SQLite's included (so several stores of one file in one process drop each
  // other's when one of them closes). flock and SQLite's fcntl locks do not meet on Linux.
  int desk_lock_ = -1;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
  sqlite3_stmt* put_client_ = nullptr;
  sqlite3_stmt* update_client_ = nullptr;
  sqlite3_stmt* drop_client_ = nullptr;
  sqlite3_stmt* get_client_ = nullptr;
  sqlite3_stmt* put_position_ = nullptr;
  sqlite3_stmt* put_history_ = nullptr;
  sqlite3_stmt* get_history_ = nullptr;
  sqlite3_stmt* get_since_ = nullptr;
  sqlite3_stmt* get_latest_of_ = nullptr;
  sqlite3_stmt* get_by_token_ = nullptr;
  sqlite3_stmt* get_latest_after_ = nullptr;
  sqlite3_stmt* get_next_undo_ = nullptr;
  sqlite3_stmt* get_own_undo_ = nullptr;
  sqlite3_stmt* get_client_undo_ = nullptr;
  sqlite3_stmt* get_account_names_ = nullptr;
  sqlite3_stmt* get_account_ = nullptr;
  sqlite3_stmt* insert_account_ = nullptr;
  sqlite3_stmt* update_account_ = nullptr;
  sqlite3_stmt* drop_account_ = nullptr;
  sqlite3_stmt* get_web_secret_ = nullptr;
  sqlite3_stmt* put_web_secret_ = nullptr;
  sqlite3_stmt* put_web_session_ = nullptr;
  sqlite3_stmt* get_web_session_ = nullptr;
  sqlite3_stmt* set_web_session_expiry_ = nullptr;
  sqlite3_stmt* drop_web_session_ = nullptr;
  sqlite3_stmt* get_login_count_ = nullptr;
  sqlite3_stmt* put_login_count_ = nullptr;
  sqlite3_stmt* drop_login_count_ = nullptr;
  sqlite3_stmt* forget_login_counts_ = nullptr;
  sqlite3_stmt* get_data_version_ = nullptr;
  // The accounts' names as read at data version `account_names_version_`, or -1 for none.
  std::vector<std::string> account_names_;
  std::int64_t account_names_version_ = -1;
  // For logins_version(): the data version moves at other connections' commits only, so this
  // one's own are counted apart, and a connection made again starts its data version anew.
  std::int64_t own_commits_ = 0;
  std::int64_t reconnections_ = 0;
  bool read_only_ = false;
  bool found_existing_ = false;
  bool immutable_ = false;  // read as a file that no desk uses
  int schema_ = kSchemaVersion;
  std::chrono::milliseconds busy_timeout_ = kBusyTimeout;
  std::chrono::steady_clock::time_point busy_since_;  // when the current wait for the lock began
  bool waiting_ = false;  // busy_since_ was set by a change that waited for the desks' lock
  // What open() read to check the store, until the first load() or change; valid while the
  // data version is still loaded_version_.
  std::optional<Contents> loaded_;
  std::int64_t loaded_version_ = 0;
  // What this connection last knew of the store: the data version then, the revision and the
  // position. changes_since() of that revision reads nothing while the data version stays.
  std::int64_t known_version_ = -1;
  std::int64_t known_revision_ = 0;
  Position known_position_;
  std::uint64_t rows_read_ = 0;
};

}  // namespace club

#endif  // CLUB_SQLITESTORE_H
