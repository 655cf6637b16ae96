#ifndef CLUBWEB_ACCOUNTS_H
#define CLUBWEB_ACCOUNTS_H

// The desk accounts' side of club-web: the store opened for its accounts only, those accounts as
// the web layer sees them, the account commands (--add-user, --remove-user, --list-users), and
// the check of the TLS certificate and key.

#include <web/Accounts.h>
#include <web/Server.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/Open.h"
#include "desk/Store.h"

namespace clubweb {

// The program that opens and makes registries, as club-web's refusals name it: the console desk.
inline constexpr const char* kOpener = "club";

// Says `refusal` on standard error, as club-web: its message, and the registry likely meant.
void say(const club::NotOpened& refusal);

// The store's accounts as the web layer sees them, on a connection of their own that the
// requests of every thread take turns on (each use is one short query).
class StoreAccounts final : public web::AccountStore {
 public:
  explicit StoreAccounts(std::unique_ptr<club::Store> store) : store_(std::move(store)) {}

  std::optional<std::string> get_hash(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    return store_->accounts().account_hash(name);
  }
  bool put_hash(std::string_view name, std::string_view hash) override {
    std::lock_guard lock(mutex_);
    return store_->accounts().set_account(name, hash);
  }
  bool remove(std::string_view name) override {
    std::lock_guard lock(mutex_);
    return store_->accounts().remove_account(name);
  }
  std::vector<std::string> names() const override {
    std::lock_guard lock(mutex_);
    return store_->accounts().account_names();
  }
  std::optional<std::int64_t> version() const override {
    std::lock_guard lock(mutex_);
    return store_->accounts().logins_version();
  }
  std::optional<std::int64_t> version_at_once() const override {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock || !store_->answers_at_once()) {
      return std::nullopt;
    }
    return store_->accounts().logins_version();
  }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<club::Store> store_;
};

// What the web desk's logins keep (sessions, the secret, the throttle's counts) in the store,
// on a connection of their own that the requests of every thread take turns on: every club-web
// process on the store shares them, and a restart keeps them.
class StoreLogins final : public web::LoginStore {
 public:
  explicit StoreLogins(std::unique_ptr<club::Store> store) : store_(std::move(store)) {}

  std::string secret() override;
  void put_session(std::string_view key, const StoredSession& session) override;
  std::optional<StoredSession> get_session(std::string_view key) override;
  void set_session_expiry(std::string_view key, Millis expires) override;
  void drop_session(std::string_view key, Millis now) override;
  void change_counts(const std::vector<std::string>& keys, Millis forget_before,
                     const std::function<void(std::vector<Count>&)>& change) override;
  std::optional<std::int64_t> version() override {
    std::lock_guard lock(mutex_);
    return store_->accounts().logins_version();
  }
  std::optional<std::int64_t> version_at_once() override {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock || !store_->answers_at_once()) {
      return std::nullopt;
    }
    return store_->accounts().logins_version();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<club::Store> store_;
};

enum class AccountCommand { kNone, kAdd, kRemove, kList };

// club-web --add-user, --remove-user, --list-users: changes or lists the accounts of the store
// of `file`, and returns the exit status.
int run_account_command(AccountCommand command, const std::string& name, const std::string& file,
                        const std::string& conninfo, bool password_stdin);

// Returns why the certificate and key of `files` cannot serve TLS, or nothing when they can: a
// file that cannot be read, is no PEM certificate or key, a key with a passphrase (never asked
// for: club-web runs without a terminal), or a key that is not the certificate's.
std::optional<std::string> tls_problem(const web::TlsFiles& files);

}  // namespace clubweb

#endif  // CLUBWEB_ACCOUNTS_H
