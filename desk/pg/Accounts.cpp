// The PostgreSQL store's desk accounts: a table of their own beside the registry, each change
// one statement that commits on its own.
#include <termtext/Escape.h>

#include <algorithm>
#include <cstdlib>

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

constexpr const char* kGetWebSecret = "SELECT secret FROM web_secret";
constexpr const char* kPutWebSecret =
    "INSERT INTO web_secret (id, secret) VALUES (1, $1) ON CONFLICT (id) DO NOTHING";
constexpr const char* kPutWebSession =
    "INSERT INTO web_sessions (key, account, csrf_token, stamp, started, expires)"
    " VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (key) DO UPDATE SET account = EXCLUDED.account,"
    " csrf_token = EXCLUDED.csrf_token, stamp = EXCLUDED.stamp, started = EXCLUDED.started,"
    " expires = EXCLUDED.expires";
constexpr const char* kGetWebSession =
    "SELECT account, csrf_token, stamp, started::text, expires::text FROM web_sessions"
    " WHERE key = $1";
constexpr const char* kSetWebSessionExpiry = "UPDATE web_sessions SET expires = $2 WHERE key = $1";
constexpr const char* kDropWebSession = "DELETE FROM web_sessions WHERE key = $1 OR expires <= $2";
// Count changes take turns under this lock: a count not yet made has no row to lock.
constexpr const char* kLockLoginCounts =
    "SELECT pg_advisory_xact_lock(1668052322, hashtext(current_schema()))";
constexpr const char* kForgetLoginCounts = "DELETE FROM login_counts WHERE last_failure < $1";
constexpr const char* kGetLoginCount =
    "SELECT failures::text, last_failure::text FROM login_counts WHERE key = $1";
constexpr const char* kPutLoginCount =
    "INSERT INTO login_counts (key, failures, last_failure) VALUES ($1, $2, $3)"
    " ON CONFLICT (key) DO UPDATE SET failures = EXCLUDED.failures,"
    " last_failure = EXCLUDED.last_failure";
constexpr const char* kDropLoginCount = "DELETE FROM login_counts WHERE key = $1";

std::int64_t number_of(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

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

void PgStore::web_logins_change(const std::function<void()>& body) {
  check_filled();
  if (schema_ < kWebLoginsSchema) {
    refuse("keeps no web logins: open it with a web desk that may change it, to upgrade it");
  }
  with_connection([&] {
    conn_->exec("BEGIN");
    try {
      body();
      if (conn_->exec("COMMIT").command() != "COMMIT") {
        refuse("could not keep the web desk's logins: the server rolled the transaction back");
      }
    } catch (const pg::SqlFailure& failure) {
      conn_->rollback();
      refuse("could not keep the web desk's logins: " + failure.message);
    } catch (...) {
      conn_->rollback();
      throw;
    }
  });
}

std::string PgStore::web_secret(std::string_view made) {
  std::string secret;
  web_logins_change([&] {
    conn_->run("put_web_secret", kPutWebSecret, pg::Params().bytes(made));
    const pg::Result kept = conn_->run("get_web_secret", kGetWebSecret, pg::Params());
    secret = kept.rows() == 1 ? kept.text(0, 0) : std::string(made);
  });
  return secret;
}

void PgStore::put_web_session(std::string_view key, const WebSession& session) {
  web_logins_change([&] {
    conn_->run("put_web_session", kPutWebSession,
               pg::Params()
                   .bytes(key, pg::kText)
                   .bytes(session.account, pg::kText)
                   .bytes(session.csrf_token, pg::kText)
                   .bytes(session.stamp, pg::kText)
                   .int8(session.started)
                   .int8(session.expires));
  });
}

std::optional<AccountStore::WebSession> PgStore::web_session(std::string_view key) {
  if (empty_ || schema_ < kWebLoginsSchema) {
    return std::nullopt;
  }
  std::optional<WebSession> found;
  with_connection([&] {
    const pg::Result row =
        conn_->run("get_web_session", kGetWebSession, pg::Params().bytes(key, pg::kText));
    found.reset();
    if (row.rows() == 1) {
      found = WebSession{row.text(0, 0), row.text(0, 1), row.text(0, 2), number_of(row.text(0, 3)),
                         number_of(row.text(0, 4))};
    }
  });
  return found;
}

void PgStore::set_web_session_expiry(std::string_view key, std::int64_t expires) {
  web_logins_change([&] {
    conn_->run("set_web_session_expiry", kSetWebSessionExpiry,
               pg::Params().bytes(key, pg::kText).int8(expires));
  });
}

void PgStore::drop_web_session(std::string_view key, std::int64_t now) {
  web_logins_change([&] {
    conn_->run("drop_web_session", kDropWebSession, pg::Params().bytes(key, pg::kText).int8(now));
  });
}

void PgStore::change_login_counts(const std::vector<std::string>& keys, std::int64_t forget_before,
                                  const std::function<void(std::vector<LoginCount>&)>& change) {
  web_logins_change([&] {
    conn_->run("lock_login_counts", kLockLoginCounts, pg::Params());
    conn_->run("forget_login_counts", kForgetLoginCounts, pg::Params().int8(forget_before));
    std::vector<LoginCount> counts(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const pg::Result row =
          conn_->run("get_login_count", kGetLoginCount, pg::Params().bytes(keys[i], pg::kText));
      if (row.rows() == 1) {
        counts[i] = {
            static_cast<unsigned>(std::clamp<std::int64_t>(number_of(row.text(0, 0)), 0, 1 << 30)),
            number_of(row.text(0, 1))};
      }
    }
    change(counts);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (counts[i].failures == 0) {
        conn_->run("drop_login_count", kDropLoginCount, pg::Params().bytes(keys[i], pg::kText));
      } else {
        conn_->run("put_login_count", kPutLoginCount,
                   pg::Params()
                       .bytes(keys[i], pg::kText)
                       .int4(static_cast<int>(counts[i].failures))
                       .int8(counts[i].last_failure));
      }
    }
  });
}

}  // namespace club
