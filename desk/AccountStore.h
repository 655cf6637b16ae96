#ifndef CLUB_ACCOUNT_STORE_H
#define CLUB_ACCOUNT_STORE_H

// The web desk's accounts as a store keeps them beside the registry: for each account name, the
// hash of its password (libsodium's Argon2id string form; the password itself is never kept).
// They are no clients: no history, no revision, no data file. Each change is a short write
// transaction of its own, and every call reads the store as the last commit of any desk left it.
// Names and hashes are kept byte for byte (the caller checks names; a PostgreSQL store refuses a
// name its texts cannot hold, a NUL byte or bytes not of the database's encoding, and finds no
// account of it). Reading works on a read-only store; a change there throws StoreError, and so
// does one on a store of a schema that keeps no accounts (which has none).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace club {

class AccountStore {
 public:
  virtual ~AccountStore() = default;
  // The names of the accounts, sorted.
  virtual std::vector<std::string> account_names() = 0;
  // The hash of account `name`, or nothing when there is no such account.
  virtual std::optional<std::string> account_hash(std::string_view name) = 0;
  // Makes account `name` with `hash`, or gives the account of that name the new hash; returns
  // whether the account is new.
  virtual bool set_account(std::string_view name, std::string_view hash) = 0;
  // Removes account `name`; returns whether there was one.
  virtual bool remove_account(std::string_view name) = 0;
  // A number, cheap to read, that is another at each call after any connection (this one or
  // another desk's) committed a change to the accounts or the web desk's logins, so that what
  // was read of them may be kept until it moves; nothing when the store has none (every look
  // then asks the store).
  virtual std::optional<std::int64_t> logins_version() { return std::nullopt; }

  // What the web desk keeps of its logins beside the accounts, so that every web desk on the
  // store serves every logged-in user and a restart logs no one out: a secret, the sessions of
  // logged-in users and the login throttle's counts. Keys are the web desk's (hashes), times
  // milliseconds since the Unix epoch. A store of a schema that keeps none of them reads no
  // session and refuses the rest with StoreError.
  struct WebSession {
    std::string account;
    std::string csrf_token;
    std::string stamp;
    std::int64_t started = 0;
    std::int64_t expires = 0;
  };
  struct LoginCount {
    unsigned failures = 0;
    std::int64_t last_failure = 0;
  };
  // The secret kept, keeping `made` first when there is none yet (the first of several web
  // desks at once to keep one is the one that all of them get).
  virtual std::string web_secret(std::string_view made) = 0;
  // Keeps session `key`, replacing one of that key.
  virtual void put_web_session(std::string_view key, const WebSession& session) = 0;
  // Session `key`, or nothing.
  virtual std::optional<WebSession> web_session(std::string_view key) = 0;
  // Sets when session `key` expires.
  virtual void set_web_session_expiry(std::string_view key, std::int64_t expires) = 0;
  // Removes session `key`, and every session expired by `now`.
  virtual void drop_web_session(std::string_view key, std::int64_t now) = 0;
  // Calls `change` with the counts of `keys` (a key with none, or one whose last failure is
  // before `forget_before`, as a zero count) and keeps what it leaves (a zero count removed),
  // in one write transaction; counts older than `forget_before` are removed with it.
  virtual void change_login_counts(const std::vector<std::string>& keys, std::int64_t forget_before,
                                   const std::function<void(std::vector<LoginCount>&)>& change) = 0;
};

}  // namespace club

#endif  // CLUB_ACCOUNT_STORE_H
