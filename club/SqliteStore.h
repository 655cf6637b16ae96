#ifndef CLUB_SQLITESTORE_H
#define CLUB_SQLITESTORE_H

// The registry's store in a SQLite database file that club owns: one row per client, every text
// as a BLOB of its exact bytes, the price as its 32 bits, and one row for the position. The
// connection holds the file's lock for its whole life, so only one club uses a store at a time.

#include <memory>
#include <optional>
#include <string>

#include "Store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace club {

// Marks the database as club's (PRAGMA application_id) and its schema (PRAGMA user_version).
inline constexpr int kApplicationId = 0x636c7562;  // "club"
inline constexpr int kSchemaVersion = 1;

class SqliteStore final : public Store {
 public:
  // Opens the existing store at `path`. Throws StoreError when it cannot be opened or read, is
  // not club's, has a newer schema, is damaged, may not be written or is in use by another
  // process; nothing in it is changed then.
  static std::unique_ptr<SqliteStore> open(const std::string& path);
  // Creates a store at `path`, which must not exist, holding `contents`, in one transaction.
  // The file is made private (mode 0600). On failure what was made is removed and StoreError is
  // thrown. ":memory:" makes a store in memory.
  static std::unique_ptr<SqliteStore> create(const std::string& path, const Contents& contents);

  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  Contents load() override;
  void save_client(int id, const Sportsman& record, const Position& position) override;
  void delete_client(int id, const Position& position) override;
  const std::string& name() const override { return path_; }

 private:
  // Reads every client and the position; throws when the store is damaged.
  Contents read_contents();
  explicit SqliteStore(std::string path);
  static std::unique_ptr<SqliteStore> open_checked(const std::string& path);

  // Opens the connection with `flags`, takes the lock and sets the journal; throws on failure.
  void connect(int flags);
  // Checks that the database is club's and of a schema this program knows.
  void check_identity();
  void prepare_statements();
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
  void put_position(const Position& position);
  [[noreturn]] void fail(const std::string& what) const;
  // Fails with what the last read says: damaged, not a database, or unreadable.
  [[noreturn]] void fail_read() const;

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
  sqlite3_stmt* put_client_ = nullptr;
  sqlite3_stmt* drop_client_ = nullptr;
  sqlite3_stmt* put_position_ = nullptr;
  // What open() read to check the store, until the first load() or change.
  std::optional<Contents> loaded_;
};

}  // namespace club

#endif  // CLUB_SQLITESTORE_H
