#ifndef WEB_ACCOUNTS_H
#define WEB_ACCOUNTS_H

// The desk's accounts: Argon2id password hashes, the reading of a password, account names,
// where the hashes are kept (an interface: the store's tables give the real one), and logins.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/Security.h"

namespace web {

// A password that cannot be read or is not accepted; what() says why.
class PasswordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A password is 1 to this many bytes.
inline constexpr std::size_t max_password_bytes = 1024;
// A new account's password has at least this many characters (UTF-8 code points).
inline constexpr std::size_t min_password_characters = 8;

// Returns the Argon2id hash of `password` in libsodium's string form ($argon2id$...), with its
// interactive limits (OPSLIMIT_INTERACTIVE, MEMLIMIT_INTERACTIVE). Throws PasswordError for an
// empty or too long password, std::runtime_error when the memory for hashing is not there.
std::string hash_password(std::string_view password);

// Returns whether `password` is the one `hash` was made from. A hash that is not one of ours
// (empty, cut, another algorithm) gives false.
bool verify_password(std::string_view hash, std::string_view password);

// Returns why `name` is not an account name, or nothing when it is one: 1 to 64 bytes of ASCII
// letters, digits, '.', '_' and '-', starting with a letter or a digit.
std::optional<std::string> account_name_problem(std::string_view name);

// Where the hashes of the accounts are kept. A server calls it from several threads at once.
class AccountStore {
 public:
  virtual ~AccountStore() = default;
  // Returns the hash of account `name`, or nothing when there is no such account.
  virtual std::optional<std::string> get_hash(std::string_view name) const = 0;
  // Sets the hash of account `name`, making the account when it is new; returns whether it is.
  virtual bool put_hash(std::string_view name, std::string_view hash) = 0;
  // Removes account `name`; returns whether there was one.
  virtual bool remove(std::string_view name) = 0;
  // Returns the names of the accounts, sorted.
  virtual std::vector<std::string> names() const = 0;
  // Returns a number, cheap to read, that is another after any change of the accounts (by this
  // process or another), so that what was read of them may be kept until it moves; nothing when
  // there is none, and then every look asks the store.
  virtual std::optional<std::int64_t> version() const { return std::nullopt; }
  // Returns version() when it can be read without waiting for another thread's use of the
  // store; nothing otherwise.
  virtual std::optional<std::int64_t> version_at_once() const { return std::nullopt; }
};

// Accounts kept in memory, for tests.
class MemoryAccountStore final : public AccountStore {
 public:
  std::optional<std::string> get_hash(std::string_view name) const override;
  bool put_hash(std::string_view name, std::string_view hash) override;
  bool remove(std::string_view name) override;
  std::vector<std::string> names() const override;
  std::optional<std::int64_t> version() const override;
  std::optional<std::int64_t> version_at_once() const override { return version(); }

 private:
  mutable std::mutex mutex_;
  std::int64_t version_ = 0;  // moved by each change
  std::map<std::string, std::string, std::less<>> hashes_;
};

// Returns whether `password` is account `name`'s. An unknown name costs the same work as a
// known one (a dummy hash is checked), so that the time taken does not tell which names exist.
bool check_login(const AccountStore& accounts, std::string_view name, std::string_view password);

// Overwrites a password's bytes (sodium_memzero) and empties it, once it is no longer needed.
void forget(std::string& secret);

// Returns `next` when it is a path of this server that a login may send the browser on to: '/'
// and then printable ASCII, with no backslash and no second '/' at the start ("/",
// "/history?x=1"). Nothing for what could lead elsewhere ("//host", "/\\host", "http:...",
// control bytes, bytes over 0x7e), so that a link to the login page cannot send a user away.
std::optional<std::string> local_path(std::string_view next);

// The desk's logins: the accounts of an AccountStore, the sessions of those logged in and the
// slowing down of failed tries (LoginThrottle), both kept in a LoginStore, and a bound on the
// Argon2id checks run at once (each takes 64 MiB; more wait, up to a bound, so that a flood of
// tries cannot hold every thread of the server), shared fairly between peer addresses: each
// has at most `checks_per_peer` tries running or waiting. Visitors who have not logged in keep
// nothing on the server: a visitor's id is a random cookie and its CSRF token a keyed hash of
// it (a signed double-submit token), so that no number of them can push out a pending login;
// its id is marked apart from a session's, so that a visitor's request looks nothing up.
// Safe to use from several threads.
class Logins {
 public:
  struct Settings {
    std::chrono::seconds idle_lifetime{std::chrono::hours(12)};
    std::chrono::seconds max_lifetime{std::chrono::hours(24)};
    std::size_t max_sessions = 10000;  // of the memory store of its own
    LoginThrottle::Limits throttle;
    std::size_t checks_at_once = 2;
    std::size_t checks_waiting = 8;   // a try beyond these many waiting is answered busy
    std::size_t checks_per_peer = 1;  // running or waiting, from one address; more are busy
  };

  // Logins that keep their sessions and counts in a memory store of their own.
  explicit Logins(const AccountStore& accounts);
  Logins(const AccountStore& accounts, Settings settings);
  // Logins that keep them in `state` (the registry's store, shared by every process on it).
  Logins(const AccountStore& accounts, LoginStore& state, Settings settings);

  // Returns whether the store has any account, as the accounts are now. With `at_once`, only
  // what is known without waiting for the stores: throws NeedsWorker (web/Http.h) otherwise.
  bool have_accounts(bool at_once = false) const;

  // Returns the logged-in session `id`, when it is live and its account still has the password
  // it logged in with; a session whose account was removed or got a new password is ended.
  // A session found is kept in memory while neither store's version() moves (so that a request
  // costs two reads of a number, not two lookups), and looked up again when it needs its expiry
  // pushed on; with a store that has no version every call looks it up. With `at_once`, only
  // what is known without waiting for the stores: throws NeedsWorker otherwise.
  std::optional<SessionTable::Session> logged_in(std::string_view id, bool at_once = false);

  // Returns whether the logged-in session `id` is live and its account still has the password it
  // logged in with, without pushing the session's expiry on.
  bool still_logged_in(std::string_view id) const;

  // Returns the visitor's session of id `id` (one not logged in: its account is empty, its CSRF
  // token the one its id is signed with), or nothing when `id` is not one that start_visit()
  // could have made.
  std::optional<SessionTable::Session> visitor(std::string_view id) const;
  // Starts a visit of one not logged in: a fresh id and its token, kept nowhere.
  SessionTable::Session start_visit() const;

  enum class Outcome { kLoggedIn, kWrong, kThrottled, kBusy };
  struct Attempt {
    Outcome outcome = Outcome::kWrong;
    SessionTable::Session session;      // the new session, when logged in
    std::chrono::milliseconds wait{0};  // how long to wait, when throttled
  };
  // Tries to log `name` in with `password`, from address `peer`. A throttled try is not
  // checked, nor one that finds too many others waiting for a check, or its address's share of
  // the checks taken (busy: try again soon). A good one ends session `previous` and starts a new
  // session, so that no id given before the login is the logged-in one.
  Attempt log_in(std::string_view name, std::string_view password, std::string_view peer,
                 std::string_view previous);

  // Ends session `id`, logged in or not.
  void end(std::string_view id);

  // Returns whether `token` is the CSRF token of the live session `id`, or of visitor `id`.
  bool check_csrf(std::string_view id, std::string_view token);

  // Returns the number of tries waiting for a check to be free.
  std::size_t checks_waiting() const;

 private:
  Logins(const AccountStore& accounts, std::unique_ptr<MemoryLoginStore> own, LoginStore* state,
         Settings settings);

  const AccountStore& accounts_;
  // Whether the account of `session` still has the password it logged in with.
  bool password_unchanged(const SessionTable::Session& session) const;
  bool begin_check(const std::string& peer);
  void end_check(const std::string& peer);
  std::string visitor_token(std::string_view id) const;

  std::size_t checks_at_once_;
  std::size_t max_waiting_;
  std::size_t checks_per_peer_;
  std::unique_ptr<MemoryLoginStore> own_state_;
  LoginStore& state_;
  std::string visitor_key_;
  SessionTable sessions_;
  LoginThrottle throttle_;
  mutable std::mutex checks_mutex_;
  std::condition_variable check_done_;
  std::size_t checks_running_ = 0;
  std::size_t checks_waiting_ = 0;
  std::map<std::string, std::size_t, std::less<>> checks_of_peer_;  // running or waiting

  // What was read of the stores at their versions `known_versions_`: whether there are
  // accounts, and the logged-in sessions found (at most `max_known_`), by id.
  using Versions = std::pair<std::int64_t, std::int64_t>;
  std::optional<Versions> versions(bool at_once) const;
  // Forgets what was known when `now` is other versions than it was read at.
  void know_at(const Versions& now) const;
  std::chrono::seconds idle_lifetime_;
  std::chrono::seconds max_lifetime_;
  std::size_t max_known_;
  mutable std::mutex known_mutex_;
  mutable std::optional<Versions> known_versions_;
  mutable std::optional<bool> known_have_accounts_;
  mutable std::unordered_map<std::string, SessionTable::Session> known_sessions_;
};

// Where a password is read from.
enum class PasswordSource {
  kTerminal,       // the terminal on standard input, with echo off; refused when it is not one
  kStandardInput,  // one line of standard input, for scripts (the option --password-stdin)
};

// Reads one password, ended by a newline (or the end of input), from file descriptor `in_fd`
// (standard input). From a terminal the prompt goes to `prompt_fd` and echo is off while the
// line is typed (restored after, also when reading fails, and before a Ctrl-C, Ctrl-\, hang-up
// or SIGTERM ends the program as it would have). Never from the command line. Throws
// PasswordError when the source is the terminal but `in_fd` is not one (naming --password-stdin),
// when nothing was given, or when the password is under min_password_characters, over
// max_password_bytes or holds a NUL.
std::string read_password(PasswordSource source, std::string_view prompt, int in_fd = 0,
                          int prompt_fd = 2);

}  // namespace web

#endif  // WEB_ACCOUNTS_H
