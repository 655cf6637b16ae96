// The web desk's accounts: rows of their own beside the registry, changed in short write
// transactions of their own, with no history, no revision and no data file.

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/sqlite/Handles.h"
#include "desk/sqlite/Rows.h"
#include "desk/sqlite/SqliteStore.h"

namespace club {

using namespace sqlite_detail;

bool SqliteStore::has_accounts() {
  follow_desks();
  if (schema_ >= 4) {
    return true;
  }
  // An old store opened read-only: a desk may have upgraded it since.
  std::int64_t version = 0;
  if (!pragma_int(db_, "PRAGMA user_version", version)) {
    fail_read();
  }
  if (version == schema_) {
    return false;
  }
  read_schema_again();
  return schema_ >= 4;
}

std::string SqliteStore::account_text(sqlite3_stmt* stmt) const {
  if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) {
    refuse("is damaged: an account row has a field of the wrong type");
  }
  const unsigned char* text = sqlite3_column_text(stmt, 0);
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
}

std::vector<std::string> SqliteStore::account_names() {
  std::vector<std::string> names;
  if (!has_accounts()) {
    return names;
  }
  // Asked at every request of the web desk: what was read stands while no other connection
  // committed (the version is read first, so a commit during the reading is read again).
  const std::int64_t version = data_version();
  if (version == account_names_version_) {
    return account_names_;
  }
  {
    const ReadTransaction reading(db_);
    step_rows(get_account_names_, [&](sqlite3_stmt* row) { names.push_back(account_text(row)); });
    // A damaged table can list a name that a lookup by it does not find (keys out of order in
    // a page, or a wrong key above them): such an account could never log in, so the store is
    // refused. Accounts are few, and the lookups are made once per commit of another desk.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if ((i > 0 && names[i - 1] >= names[i]) || !find_account(names[i])) {
        refuse("is damaged: its accounts' names are out of order");
      }
    }
  }
  account_names_ = names;
  account_names_version_ = version;
  return names;
}

std::optional<std::string> SqliteStore::account_hash(std::string_view name) {
  if (!has_accounts()) {
    return std::nullopt;
  }
  return find_account(name);
}

std::optional<std::string> SqliteStore::find_account(std::string_view name) {
  bind_exact_text(get_account_, 1, name);
  std::optional<std::string> hash;
  // The name is the key: one row at most.
  step_rows(get_account_, [&](sqlite3_stmt* row) { hash = account_text(row); });
  sqlite3_clear_bindings(get_account_);
  return hash;
}

bool SqliteStore::change_accounts(const std::function<bool()>& body) {
  check_writable();
  // The write lock alone: the desks' lock keeps the data file in the order of the commits, and
  // an account change writes no data file, so it need not wait for a desk that writes one.
  busy_since_ = std::chrono::steady_clock::now();
  begin_write();
  // This connection's own commits leave its data version as it was.
  account_names_version_ = -1;
  bool result = false;
  try {
    result = body();
    commit_write();
  } catch (...) {
    roll_back();
    throw;
  }
  return result;
}

bool SqliteStore::set_account(std::string_view name, std::string_view hash) {
  return change_accounts([&] {
    bind_exact_text(update_account_, 1, name);
    bind_exact_text(update_account_, 2, hash);
    run(update_account_);
    sqlite3_clear_bindings(update_account_);
    if (sqlite3_changes(db_) == 1) {
      return false;
    }
    bind_exact_text(insert_account_, 1, name);
    bind_exact_text(insert_account_, 2, hash);
    run(insert_account_);
    sqlite3_clear_bindings(insert_account_);
    return true;
  });
}

bool SqliteStore::remove_account(std::string_view name) {
  return change_accounts([&] {
    bind_exact_text(drop_account_, 1, name);
    run(drop_account_);
    sqlite3_clear_bindings(drop_account_);
    return sqlite3_changes(db_) == 1;
  });
}

}  // namespace club
