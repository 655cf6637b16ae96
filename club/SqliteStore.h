#ifndef CLUB_SQLITESTORE_H
#define CLUB_SQLITESTORE_H

// The registry's store in a SQLite database file that club owns: one row per client, every text
// as a BLOB of its exact bytes, the price as its 32 bits, one row for the position, and one row
// per change in the history, with the records before and after it in the same form. The
// connection holds the file's lock for its whole life, so only one club uses a store at a time.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace club {

// Marks the database as club's (PRAGMA application_id) and its schema (PRAGMA user_version).
inline constexpr int kApplicationId = 0x636c7562;  // "club"
// Schema 1 has no history; open() upgrades such a store to 2 in place.
inline constexpr int kSchemaVersion = 2;
// The longest text a store takes or loads, in bytes.
inline constexpr std::size_t kStoreTextMax = 4096;

class SqliteStore final : public Store {
 public:
  // Opens the existing store at `path`. Throws StoreError when it cannot be opened or read, is
  // not club's, has a newer schema, is damaged, may not be written or is in use by another
  // process; nothing in it is changed then.
  // A store of schema 1 is upgraded to the current one, in one transaction, before it is used.
  // `accept`, when given, sees what the store holds before anything is written to it (the
  // upgrade, the log's checkpoint); whatever it throws refuses the store, which is then closed
  // as it was.
  using Accept = std::function<void(const Contents&)>;
  static std::unique_ptr<SqliteStore> open(const std::string& path, const Accept& accept = {});
  // Opens the existing store at `path` to read it only: nothing is written to it or beside it
  // (a store whose log was left behind by a stopped club may get its index file, -shm), so a
  // read-only file, folder or medium does. The same checks as open(); a store of schema 1 is
  // read as it is, with an empty history. Every change throws StoreError.
  static std::unique_ptr<SqliteStore> open_read_only(const std::string& path,
                                                     const Accept& accept = {});
  // Creates a store at `path`, which must not exist, holding `contents`, in one transaction.
  // The file is made private (mode 0600). On failure what was made is removed and StoreError is
  // thrown. ":memory:" makes a store in memory.
  static std::unique_ptr<SqliteStore> create(const std::string& path, const Contents& contents);
  // Removes from `folder` what a create() that was stopped left behind: files named
  // ".club-XXXXXX" (and their "-journal") that no live create() holds. create() and open() run
  // it on the store's folder; errors are ignored, since a leftover only takes room.
  static void sweep_leftovers(const std::string& folder);

  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  Contents load() override;
  void add_client(int id, const Sportsman& record, const Position& position) override;
  void replace_client(int id, const Sportsman& before, const Sportsman& after,
                      const Position& position) override;
  void delete_client(int id, const Sportsman& before, const Position& position) override;
  std::vector<Change> history(std::size_t limit) override;
  std::optional<Change> next_undo() override;
  void undo(const Change& change, const Position& position) override;
  void move_data_file(const Position& position) override;
  bool read_only() const override { return read_only_; }
  const std::string& name() const override { return path_; }
  // The schema version of the file: kSchemaVersion, or 1 for an old store opened read-only.
  int schema_version() const { return schema_; }

 private:
  // Reads every client and the position; throws when the store is damaged.
  Contents read_contents();
  explicit SqliteStore(std::string path);
  static std::unique_ptr<SqliteStore> open_checked(const std::string& path, const Accept& accept);

  // Opens the connection with `flags`, takes the lock and sets the journal; throws on failure.
  void connect(int flags);
  // Checks that the database is club's and of a schema this program knows; sets schema_.
  void check_identity();
  // Checks that the database holds exactly the tables and indexes of its schema version.
  void check_objects();
  // Makes a store of schema 1 one of the current schema, in one transaction.
  void upgrade();
  void prepare_statements();
  // Throws when the store was opened read-only.
  void check_writable() const;
  // Throws when the store may not be changed or `record` is one it would not load.
  void check_change(int id, const std::optional<Sportsman>& record) const;
  // Makes the schema and writes `contents` in one transaction.
  void fill(const Contents& contents);
  // Runs `sql`, which returns no rows; throws with `what` on failure.
  void exec(const char* sql, const char* what);
  // Runs `body` between BEGIN and COMMIT; rolls back and throws on any error.
  template <class Body>
  void transaction(Body body);
  // Steps `stmt` once, expecting no row; throws on error.
  void run(sqlite3_stmt* stmt);
  void put(int id, const Sportsman& record);
  void update(int id, const Sportsman& record);
  void drop(int id);
  void put_position(const Position& position);
  void put_history(ChangeKind kind, int id, const std::optional<Sportsman>& before,
                   const std::optional<Sportsman>& after, std::int64_t undoes);
  // Reads the change that `stmt`, a query of the history, is on; throws when it is damaged.
  Change read_change(sqlite3_stmt* stmt) const;
  std::optional<Change> find_next_undo();
  [[noreturn]] void fail(const std::string& what) const;
  // Throws "the store NAME " + `what`, without SQLite's message.
  [[noreturn]] void refuse(const std::string& what) const;
  // Fails with what the last read says: damaged, not a database, or unreadable.
  [[noreturn]] void fail_read() const;

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
  sqlite3_stmt* put_client_ = nullptr;
  sqlite3_stmt* update_client_ = nullptr;
  sqlite3_stmt* drop_client_ = nullptr;
  sqlite3_stmt* put_position_ = nullptr;
  sqlite3_stmt* put_history_ = nullptr;
  sqlite3_stmt* get_history_ = nullptr;
  sqlite3_stmt* get_next_undo_ = nullptr;
  bool read_only_ = false;
  int schema_ = kSchemaVersion;
  // What open() read to check the store, until the first load() or change.
  std::optional<Contents> loaded_;
};

}  // namespace club

#endif  // CLUB_SQLITESTORE_H
