// The PostgreSQL store's desk accounts: a table of their own beside the registry, each change
// one statement that commits on its own.
#include <termtext/Escape.h>

#include "desk/pg/Connection.h"
#include "desk/pg/PgStore.h"

namespace club {
namespace {

// The names sorted by their bytes, as the SQLite store sorts them, whatever the collation.
constexpr const char* kGetAccountNames = "SELECT name FROM accounts ORDER BY name COLLATE \"C\"";
constexpr const char* kGetAccount = "SELECT hash FROM accounts WHERE name = $1";
// Returns whether the row is new: a row that the statement inserted has no xmax, one that it
// updated has the transaction's own.
constexpr const char* kSetAccount =
    "INSERT INTO accounts AS a (name, hash) VALUES ($1, $2)"
    " ON CONFLICT (name) DO UPDATE SET hash = EXCLUDED.hash RETURNING a.xmax = 0";
constexpr const char* kDropAccount = "DELETE FROM accounts WHERE name = $1 RETURNING name";
// The SQLSTATEs of a text that the database's encoding cannot hold (a NUL byte, bytes that are
// not of the encoding): no account can have such a name.
bool is_untextable(const std::string& state) { return state == "22021" || state == "22P05"; }

}  // namespace

template <class Body>
auto PgStore::account_change(std::string_view name, Body body) {
  check_filled();
  // Each statement commits on its own, apart from the registry: no registry row, no history
  // row, no notification. Setting a hash and removing an account give the same end when run
  // again, so a lost connection is made again and the statement run again (what it returns
  // may then be that of the second run).
  decltype(body()) result{};
  with_connection([&] {
    try {
      result = body();
    } catch (const pg::SqlFailure& failure) {
      refuse("could not change the account " + termtext::escape(name) + ": " + failure.message);
    }
  });
  return result;
}

std::vector<std::string> PgStore::account_names() {
  if (empty_) {
    return {};
  }
  std::vector<std::string> read;
  with_connection([&] {
    const pg::Result names = conn_->run("get_account_names", kGetAccountNames, pg::Params());
    read.clear();
    for (int i = 0; i < names.rows(); ++i) {
      read.push_back(names.text(i, 0));
    }
  });
  return read;
}

std::optional<std::string> PgStore::account_hash(std::string_view name) {
  if (empty_) {
    return std::nullopt;
  }
  std::optional<std::string> hash;
  with_connection([&] {
    try {
      const pg::Result found =
          conn_->run("get_account", kGetAccount, pg::Params().bytes(name, pg::kText));
      hash = found.rows() == 0 ? std::nullopt : std::optional<std::string>(found.text(0, 0));
    } catch (const pg::SqlFailure& failure) {
      // A name that the database cannot hold is no account's.
      if (!is_untextable(failure.state)) {
        throw;
      }
      hash.reset();
    }
  });
  return hash;
}

bool PgStore::set_account(std::string_view name, std::string_view hash) {
  return account_change(name, [&] {
    const pg::Result made = conn_->run("set_account", kSetAccount,
                                       pg::Params().bytes(name, pg::kText).bytes(hash, pg::kText));
    // A boolean in binary form is one byte.
    return made.rows() == 1 && PQgetlength(made.get(), 0, 0) == 1 &&
           PQgetvalue(made.get(), 0, 0)[0] != 0;
  });
}

bool PgStore::remove_account(std::string_view name) {
  return account_change(name, [&] {
    try {
      return conn_->run("drop_account", kDropAccount, pg::Params().bytes(name, pg::kText)).rows() ==
             1;
    } catch (const pg::SqlFailure& failure) {
      // A name that the database cannot hold is no account's.
      if (is_untextable(failure.state)) {
        return false;
      }
      throw;
    }
  });
}

}  // namespace club
