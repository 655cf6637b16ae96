// The web desk's accounts: rows of their own beside the registry, changed in short write
// transactions of their own, with no history, no revision and no data file.

#include <sqlite3.h>

#include <algorithm>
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

bool SqliteStore::has_schema(int wanted) {
  follow_desks();
  if (schema_ >= wanted) {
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
  return schema_ >= wanted;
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

std::optional<std::int64_t> SqliteStore::logins_version() {
  follow_desks();
  const std::int64_t version = data_version();
  if (version < 0) {
    return std::nullopt;
  }
  // Each term only grows, and one of them grows at every commit of any connection.
  return version + own_commits_ + (reconnections_ << 40);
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

void SqliteStore::check_web_logins() {
  check_writable();
  if (!has_schema(kWebLoginsSchema)) {
    refuse("keeps no web logins: open it with a web desk that may change it, to upgrade it");
  }
}

namespace {

std::string column_text(sqlite3_stmt* stmt, int column) {
  const void* data = sqlite3_column_blob(stmt, column);
  return std::string(data != nullptr ? static_cast<const char*>(data) : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace

std::string SqliteStore::web_secret(std::string_view made) {
  check_web_logins();
  std::string secret;
  const auto read = [&] {
    step_rows(get_web_secret_, [&](sqlite3_stmt* row) { secret = column_text(row, 0); });
  };
  read();
  if (secret.empty()) {
    change_accounts([&] {
      sqlite3_bind_blob(put_web_secret_, 1, made.data(), static_cast<int>(made.size()),
                        SQLITE_TRANSIENT);
      run(put_web_secret_);
      sqlite3_clear_bindings(put_web_secret_);
      read();  // another web desk's, when it kept one first
      return true;
    });
  }
  return secret;
}

void SqliteStore::put_web_session(std::string_view key, const WebSession& session) {
  check_web_logins();
  change_accounts([&] {
    bind_exact_text(put_web_session_, 1, key);
    bind_exact_text(put_web_session_, 2, session.account);
    bind_exact_text(put_web_session_, 3, session.csrf_token);
    bind_exact_text(put_web_session_, 4, session.stamp);
    sqlite3_bind_int64(put_web_session_, 5, session.started);
    sqlite3_bind_int64(put_web_session_, 6, session.expires);
    run(put_web_session_);
    sqlite3_clear_bindings(put_web_session_);
    return true;
  });
}

std::optional<AccountStore::WebSession> SqliteStore::web_session(std::string_view key) {
  if (!has_schema(kWebLoginsSchema)) {
    return std::nullopt;
  }
  std::optional<WebSession> found;
  bind_exact_text(get_web_session_, 1, key);
  step_rows(get_web_session_, [&](sqlite3_stmt* row) {
    found = WebSession{column_text(row, 0), column_text(row, 1), column_text(row, 2),
                       sqlite3_column_int64(row, 3), sqlite3_column_int64(row, 4)};
  });
  sqlite3_clear_bindings(get_web_session_);
  return found;
}

void SqliteStore::set_web_session_expiry(std::string_view key, std::int64_t expires) {
  check_web_logins();
  change_accounts([&] {
    bind_exact_text(set_web_session_expiry_, 1, key);
    sqlite3_bind_int64(set_web_session_expiry_, 2, expires);
    run(set_web_session_expiry_);
    sqlite3_clear_bindings(set_web_session_expiry_);
    return true;
  });
}

void SqliteStore::drop_web_session(std::string_view key, std::int64_t now) {
  check_web_logins();
  change_accounts([&] {
    bind_exact_text(drop_web_session_, 1, key);
    sqlite3_bind_int64(drop_web_session_, 2, now);
    run(drop_web_session_);
    sqlite3_clear_bindings(drop_web_session_);
    return true;
  });
}

void SqliteStore::change_login_counts(const std::vector<std::string>& keys,
                                      std::int64_t forget_before,
                                      const std::function<void(std::vector<LoginCount>&)>& change) {
  check_web_logins();
  change_accounts([&] {
    sqlite3_bind_int64(forget_login_counts_, 1, forget_before);
    run(forget_login_counts_);
    std::vector<LoginCount> counts(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      bind_exact_text(get_login_count_, 1, keys[i]);
      step_rows(get_login_count_, [&](sqlite3_stmt* row) {
        counts[i] = {static_cast<unsigned>(
                         std::clamp<std::int64_t>(sqlite3_column_int64(row, 0), 0, 1 << 30)),
                     sqlite3_column_int64(row, 1)};
      });
      sqlite3_clear_bindings(get_login_count_);
    }
    change(counts);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      sqlite3_stmt* stmt = counts[i].failures == 0 ? drop_login_count_ : put_login_count_;
      bind_exact_text(stmt, 1, keys[i]);
      if (counts[i].failures != 0) {
        sqlite3_bind_int64(stmt, 2, counts[i].failures);
        sqlite3_bind_int64(stmt, 3, counts[i].last_failure);
      }
      run(stmt);
      sqlite3_clear_bindings(stmt);
    }
    return true;
  });
}

}  // namespace club
