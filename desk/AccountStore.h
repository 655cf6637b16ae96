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
};

}  // namespace club

#endif  // CLUB_ACCOUNT_STORE_H
