#ifndef WEB_ACCOUNTS_H
#define WEB_ACCOUNTS_H

// The desk's accounts: Argon2id password hashes, the reading of a password, account names, and
// where the hashes are kept (an interface: the store's tables give the real one).

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace web {

// A password that cannot be read or is not accepted; what() says why.
class PasswordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A password is 1 to this many bytes.
inline constexpr std::size_t max_password_bytes = 1024;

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

// Where the hashes of the accounts are kept.
class AccountStore {
 public:
  virtual ~AccountStore() = default;
  // Returns the hash of account `name`, or nothing when there is no such account.
  virtual std::optional<std::string> get_hash(std::string_view name) const = 0;
  // Sets the hash of account `name`, making the account when it is new.
  virtual void put_hash(std::string_view name, std::string_view hash) = 0;
};

// Accounts kept in memory, for tests.
class MemoryAccountStore final : public AccountStore {
 public:
  std::optional<std::string> get_hash(std::string_view name) const override;
  void put_hash(std::string_view name, std::string_view hash) override;

 private:
  std::map<std::string, std::string, std::less<>> hashes_;
};

// Returns whether `password` is account `name`'s. An unknown name costs the same work as a
// known one (a dummy hash is checked), so that the time taken does not tell which names exist.
bool check_login(const AccountStore& accounts, std::string_view name, std::string_view password);

// Where a password is read from.
enum class PasswordSource {
  terminal,        // the terminal on standard input, with echo off; refused when it is not one
  standard_input,  // one line of standard input, for scripts (the option --password-stdin)
};

// Reads one password, ended by a newline (or the end of input), from file descriptor `in_fd`
// (standard input). From a terminal the prompt goes to `prompt_fd` and echo is off while the
// line is typed (restored after, also when reading fails, and before a Ctrl-C, Ctrl-\, hang-up
// or SIGTERM ends the program as it would have). Never from the command line. Throws
// PasswordError when the source is the terminal but `in_fd` is not one (naming --password-stdin),
// when nothing was given, or when the password is over max_password_bytes or holds a NUL.
std::string read_password(PasswordSource source, std::string_view prompt, int in_fd = 0,
                          int prompt_fd = 2);

}  // namespace web

#endif  // WEB_ACCOUNTS_H
