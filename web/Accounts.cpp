#include "web/Accounts.h"

#include <signal.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "web/Http.h"
#include "web/SodiumInit.h"

namespace web {

namespace {

// The limit is in bytes, not characters, so a letter that takes two bytes in UTF-8 counts twice.
void check_length(std::string_view password) {
  if (password.empty()) {
    throw PasswordError("the password is empty");
  }
  if (password.size() > max_password_bytes) {
    throw PasswordError("the password is longer than " + std::to_string(max_password_bytes) +
                        " bytes");
  }
}

// Writes all of `text` to `fd`, as far as it goes: a prompt that cannot be shown is no reason to
// refuse the password.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    // write() may take only part of the text, so the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads up to a newline or the end of input, one byte at a time so that nothing after the line
// is taken from the descriptor. Reads at most max_password_bytes + 1 bytes.
std::string read_line(int fd) {
  std::string line;
  // Room for the longest line at once: a growing string would leave copies of the password in
  // memory that nothing wipes.
  line.reserve(max_password_bytes + 1);
  // Tells a line that ended from one cut off by the limit, which can have the same length when the
  // loop stops.
  bool ended = false;
  // One byte past the maximum is let in to tell the two cases apart. With a maximum of 3, "abc"
  // and its newline are read and pass, while "abcd" fills the fourth place and is refused.
  while (line.size() <= max_password_bytes) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      sodium_memzero(line.data(), line.size());
      throw PasswordError(std::string("cannot read the password: ") + std::strerror(errno));
    }
    // The end of input closes the line just as a newline does, so piped text needs no final
    // newline.
    if (n == 0 || c == '\n') {
      ended = true;
      break;
    }
    line += c;
  }
  if (!ended) {
    sodium_memzero(line.data(), line.size());
    throw PasswordError("the password is longer than " + std::to_string(max_password_bytes) +
                        " bytes");
  }
  // Input with CR LF line ends leaves a carriage return, which would otherwise become part of the
  // password.
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

// The terminal whose echo is off, for the signal handler that turns it back on.
int quiet_fd = -1;
// The settings from before the echo went off. They are global because a signal handler receives
// nothing but the signal's number; for the same reason only one EchoOff may be alive at a time, as
// a second would overwrite them.
termios quiet_saved{};

// The signals that end a program at a prompt (Ctrl-C, Ctrl-\, a hang-up, kill).
constexpr int ending_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// Turns the echo back on and ends the program as the signal would have.
extern "C" void restore_echo_and_end(int signal) {
  ::tcsetattr(quiet_fd, TCSAFLUSH, &quiet_saved);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Turns echo off on a terminal for as long as it lives. A signal that ends the program in the
// meantime turns it back on first, so that the shell is never left without echo.
class EchoOff {
 public:
  // The order is the point: settings and descriptor are stored first, then the handlers go in, and
  // the echo goes off last. A signal at any moment after that finds both a handler and something
  // to restore.
  explicit EchoOff(int fd) {
    if (::tcgetattr(fd, &quiet_saved) != 0) {
      throw PasswordError(std::string("cannot read the terminal's settings: ") +
                          std::strerror(errno));
    }
    quiet_fd = fd;
    struct sigaction restore {};
    restore.sa_handler = restore_echo_and_end;
    sigemptyset(&restore.sa_mask);
    for (std::size_t i = 0; i < std::size(ending_signals); ++i) {
      ::sigaction(ending_signals[i], &restore, &old_actions_[i]);
    }
    termios quiet = quiet_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still shows the newline, so that after Enter the next output starts on a line of its
    // own.
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
      // Kept aside because the sigaction calls in restore_actions may change errno before the
      // message is made.
      const int error = errno;
      // A constructor that throws gets no destructor call, so the handlers have to be put back
      // here.
      restore_actions();
      throw PasswordError(std::string("cannot turn the terminal's echo off: ") +
                          std::strerror(error));
    }
  }
  ~EchoOff() {
    ::tcsetattr(quiet_fd, TCSAFLUSH, &quiet_saved);
    // Comes after the echo is on again: a signal in between still meets our handler, not one that
    // knows nothing of the terminal.
    restore_actions();
  }
  // A copy would put the terminal and the handlers back a second time, at the wrong moment.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  void restore_actions() {
    for (std::size_t i = 0; i < std::size(ending_signals); ++i) {
      ::sigaction(ending_signals[i], &old_actions_[i], nullptr);
    }
  }

  // What each signal did before, at the same index as in ending_signals.
  struct sigaction old_actions_[std::size(ending_signals)]{};
};

}  // namespace

// The text returned holds the salt and the cost settings along with the hash, so verify_password
// needs nothing else. The salt is random: hashing the same password twice gives two different
// texts.
std::string hash_password(std::string_view password) {
  check_length(password);
  detail::start_sodium();
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw std::runtime_error("not enough memory to hash the password");
  }
  return hash;
}

// A hash that is malformed or of another kind gives false, not an exception, just like a wrong
// password.
bool verify_password(std::string_view hash, std::string_view password) {
  detail::start_sodium();
  // libsodium wants a NUL-terminated hash of at most crypto_pwhash_STRBYTES - 1 bytes.
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES ||
      hash.find('\0') != std::string_view::npos || !hash.starts_with("$argon2id$")) {
    return false;
  }
  // A string_view need not end in a NUL, so the copy supplies one for c_str().
  const std::string text(hash);
  return crypto_pwhash_str_verify(text.c_str(), password.data(), password.size()) == 0;
}

// Returns nothing for a good name, otherwise a message that can be shown as it is. "a-1" passes,
// "-a1" fails on its first character.
std::optional<std::string> account_name_problem(std::string_view name) {
  constexpr std::size_t max_bytes = 64;
  const std::string accepted =
      "an account name is 1 to 64 letters (a-z, A-Z), digits, '.', '_' or '-', starting with a "
      "letter or a digit";
  if (name.empty() || name.size() > max_bytes) {
    return accepted;
  }
  const auto alnum = [](char c) {
    // Comparing plain ranges keeps the locale out of it and refuses every byte of a non-ASCII
    // letter.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name.front())) {
    return accepted;
  }
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') {
      return accepted;
    }
  }
  return std::nullopt;
}

// Hands out a copy, so the caller holds nothing inside the map once the lock is released.
std::optional<std::string> MemoryAccountStore::get_hash(std::string_view name) const {
  std::lock_guard lock(mutex_);
  const auto it = hashes_.find(name);
  if (it == hashes_.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool MemoryAccountStore::put_hash(std::string_view name, std::string_view hash) {
  std::lock_guard lock(mutex_);
  ++version_;
  return hashes_.insert_or_assign(std::string(name), std::string(hash)).second;
}

bool MemoryAccountStore::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  const auto it = hashes_.find(name);
  if (it == hashes_.end()) {
    return false;
  }
  hashes_.erase(it);
  ++version_;
  return true;
}

std::optional<std::int64_t> MemoryAccountStore::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

std::vector<std::string> MemoryAccountStore::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& entry : hashes_) {
    out.push_back(entry.first);
  }
  return out;
}

namespace {

// Returns whether `password` is the one of `hash`; with no hash, checks a dummy one first, so
// that an unknown name takes as long as a known one.
bool verify_or_pretend(const std::optional<std::string>& hash, std::string_view password) {
  // Made once, on the first call, and before the hash is looked at, so known and unknown names
  // alike bear that cost.
  static const std::string dummy = hash_password("not the password of any account");
  if (!hash) {
    // The result is dropped on purpose; the call is there for the time it takes.
    verify_password(dummy, password);
    return false;
  }
  return verify_password(*hash, password);
}

}  // namespace

// Checks the password and nothing more: no throttle, no limit on checks at once, no session. Those
// belong to Logins::log_in.
bool check_login(const AccountStore& accounts, std::string_view name, std::string_view password) {
  return verify_or_pretend(accounts.get_hash(name), password);
}

void forget(std::string& secret) {
  // Has to come before clear(), which sets the size to 0 and would leave nothing to wipe.
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

// Accepts a path on this server, such as "/clients?id=3", and returns nothing for the rest.
// Browsers read "//host" and also "/\host" as the address of another host, hence the look at the
// second character.
std::optional<std::string> local_path(std::string_view next) {
  if (next.empty() || next[0] != '/' || (next.size() > 1 && (next[1] == '/' || next[1] == '\\'))) {
    return std::nullopt;
  }
  for (const char c : next) {
    // Refuses spaces, control characters and non-ASCII bytes. Where char is signed, the latter are
    // negative and fail the first test; where it is not, they fail the second.
    if (c < 0x21 || c > 0x7e || c == '\\') {
      return std::nullopt;
    }
  }
  return std::string(next);
}

Logins::Logins(const AccountStore& accounts) : Logins(accounts, Settings{}) {}

Logins::Logins(const AccountStore& accounts, Settings settings)
    : Logins(
          accounts,
          std::make_unique<MemoryLoginStore>(settings.max_sessions, settings.throttle.max_entries),
          nullptr, settings) {}

Logins::Logins(const AccountStore& accounts, LoginStore& state, Settings settings)
    : Logins(accounts, nullptr, &state, settings) {}

Logins::Logins(const AccountStore& accounts, std::unique_ptr<MemoryLoginStore> own,
               LoginStore* state, Settings settings)
    : accounts_(accounts),
      checks_at_once_(std::max<std::size_t>(settings.checks_at_once, 1)),
      max_waiting_(settings.checks_waiting),
      checks_per_peer_(std::max<std::size_t>(settings.checks_per_peer, 1)),
      own_state_(std::move(own)),
      state_(state != nullptr ? *state : *own_state_),
      visitor_key_(keyed_hash(state_.secret(), "visitor tokens", 32)),
      sessions_(state_, settings.idle_lifetime, settings.max_lifetime),
      throttle_(state_, settings.throttle),
      idle_lifetime_(settings.idle_lifetime),
      max_lifetime_(settings.max_lifetime),
      max_known_(std::max<std::size_t>(settings.max_sessions, 1)) {}

namespace {

constexpr std::string_view kVisitorMark = "v";

// Whether `id` is written as random_token() writes them: 43 characters of base64url.
bool token_form(std::string_view id) {
  return id.size() == 43 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

}  // namespace

std::optional<Logins::Versions> Logins::versions(bool at_once) const {
  const std::optional<std::int64_t> accounts =
      at_once ? accounts_.version_at_once() : accounts_.version();
  const std::optional<std::int64_t> state =
      !accounts ? std::nullopt : (at_once ? state_.version_at_once() : state_.version());
  if (!state) {
    return std::nullopt;
  }
  return Versions{*accounts, *state};
}

void Logins::know_at(const Versions& now) const {
  if (known_versions_ != now) {
    known_versions_ = now;
    known_have_accounts_.reset();
    known_sessions_.clear();
  }
}

bool Logins::have_accounts(bool at_once) const {
  // The versions are read before the store, so that a change made during the read moves them.
  const std::optional<Versions> now = versions(at_once);
  if (now) {
    std::lock_guard lock(known_mutex_);
    if (known_versions_ == now && known_have_accounts_) {
      return *known_have_accounts_;
    }
  }
  if (at_once) {
    throw NeedsWorker{};
  }
  const bool have = !accounts_.names().empty();
  if (now) {
    std::lock_guard lock(known_mutex_);
    know_at(*now);
    known_have_accounts_ = have;
  }
  return have;
}

std::optional<SessionTable::Session> Logins::logged_in(std::string_view id, bool at_once) {
  // A visitor's id, or one no session could have, is looked up nowhere.
  if (!token_form(id)) {
    return std::nullopt;
  }
  const std::optional<Versions> now = versions(at_once);
  if (now) {
    const SessionTable::Clock::time_point time = SessionTable::Clock::now();
    std::lock_guard lock(known_mutex_);
    const auto known =
        known_versions_ == now ? known_sessions_.find(std::string(id)) : known_sessions_.end();
    // Kept while it lives and its expiry needs no push (SessionTable::find pushes it by a
    // minute or more).
    if (known != known_sessions_.end() && time < known->second.expires &&
        std::min(time + idle_lifetime_, known->second.started + max_lifetime_) -
                known->second.expires <
            std::chrono::minutes(1)) {
      return known->second;
    }
  }
  if (at_once) {
    throw NeedsWorker{};
  }
  auto session = sessions_.find(id);
  if (!session) {
    return std::nullopt;
  }
  if (!password_unchanged(*session)) {
    sessions_.end(id);
    return std::nullopt;
  }
  if (now) {
    std::lock_guard lock(known_mutex_);
    know_at(*now);
    if (known_sessions_.size() >= max_known_) {
      known_sessions_.clear();
    }
    known_sessions_.insert_or_assign(std::string(id), *session);
  }
  return session;
}

bool Logins::still_logged_in(std::string_view id) const {
  if (!token_form(id)) {
    return false;
  }
  const auto session = sessions_.peek(id);
  return session && password_unchanged(*session);
}

// The stamp is the hash that was valid at login. Setting even the same password again makes a new
// salt and so a new hash, which logs the account out everywhere; a removed account has no hash and
// fails too.
bool Logins::password_unchanged(const SessionTable::Session& session) const {
  const std::optional<std::string> hash = accounts_.get_hash(session.account);
  return hash && *hash == session.stamp;
}

std::string Logins::visitor_token(std::string_view id) const {
  return keyed_hash(visitor_key_, id, 32);
}

std::optional<SessionTable::Session> Logins::visitor(std::string_view id) const {
  // A visitor's id is "v" and a token, so that it is never taken for a session's.
  if (!id.starts_with(kVisitorMark) || !token_form(id.substr(kVisitorMark.size()))) {
    return std::nullopt;
  }
  SessionTable::Session session;
  session.id = std::string(id);
  session.csrf_token = visitor_token(id);
  return session;
}

SessionTable::Session Logins::start_visit() const {
  // Appended, not "+": g++ 12 -O2 warns falsely (-Wrestrict) on string + string here.
  std::string id(kVisitorMark);
  id += random_token();
  return *visitor(id);
}

Logins::Attempt Logins::log_in(std::string_view name, std::string_view password,
                               std::string_view peer, std::string_view previous) {
  Attempt attempt;
  // Counted before it is checked: of many tries at once, only the free ones pass.
  attempt.wait = throttle_.begin_try(name, peer);
  if (attempt.wait.count() > 0) {
    attempt.outcome = Outcome::kThrottled;
    return attempt;
  }
  const std::string address(peer);
  if (!begin_check(address)) {
    throttle_.take_back(name, peer);
    attempt.outcome = Outcome::kBusy;
    return attempt;
  }
  std::optional<std::string> hash;
  bool good = false;
  try {
    hash = account_name_problem(name) ? std::nullopt : accounts_.get_hash(name);
    good = password.size() <= max_password_bytes && verify_or_pretend(hash, password);
  } catch (...) {
    end_check(address);
    throttle_.take_back(name, peer);
    throw;
  }
  end_check(address);
  if (!good) {
    attempt.outcome = Outcome::kWrong;
    return attempt;
  }
  throttle_.succeeded(name, peer);
  sessions_.end(previous);
  attempt.outcome = Outcome::kLoggedIn;
  attempt.session = sessions_.start(std::string(name), SessionTable::Clock::now(), *hash);
  return attempt;
}

bool Logins::begin_check(const std::string& peer) {
  std::unique_lock lock(checks_mutex_);
  std::size_t& of_peer = checks_of_peer_[peer];
  if (of_peer >= checks_per_peer_ ||
      (checks_running_ >= checks_at_once_ && checks_waiting_ >= max_waiting_)) {
    if (of_peer == 0) {
      checks_of_peer_.erase(peer);
    }
    return false;
  }
  ++of_peer;
  if (checks_running_ >= checks_at_once_) {
    ++checks_waiting_;
    check_done_.wait(lock, [&] { return checks_running_ < checks_at_once_; });
    --checks_waiting_;
  }
  ++checks_running_;
  return true;
}

void Logins::end_check(const std::string& peer) {
  {
    std::lock_guard lock(checks_mutex_);
    --checks_running_;
    const auto it = checks_of_peer_.find(peer);
    if (it != checks_of_peer_.end() && --it->second == 0) {
      checks_of_peer_.erase(it);
    }
  }
  check_done_.notify_one();
}

std::size_t Logins::checks_waiting() const {
  std::lock_guard lock(checks_mutex_);
  return checks_waiting_;
}

void Logins::end(std::string_view id) { sessions_.end(id); }

bool Logins::check_csrf(std::string_view id, std::string_view token) {
  if (const auto session = logged_in(id)) {
    return tokens_equal(session->csrf_token, token);
  }
  const auto visit = visitor(id);
  return visit && tokens_equal(visit->csrf_token, token);
}

std::string read_password(PasswordSource source, std::string_view prompt, int in_fd,
                          int prompt_fd) {
  std::string password;
  if (source == PasswordSource::kTerminal) {
    if (::isatty(in_fd) == 0) {
      throw PasswordError(
          "the password is read from a terminal with echo off, and standard input is not one; "
          "give --password-stdin to read it from standard input");
    }
    EchoOff quiet(in_fd);
    write_all(prompt_fd, prompt);
    password = read_line(in_fd);
  } else {
    password = read_line(in_fd);
  }
  if (password.find('\0') != std::string::npos) {
    sodium_memzero(password.data(), password.size());
    throw PasswordError("the password holds a NUL byte");
  }
  if (password.empty()) {
    throw PasswordError("no password was given");
  }
  const auto characters =
      static_cast<std::size_t>(std::count_if(password.begin(), password.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
      }));
  if (characters < min_password_characters) {
    sodium_memzero(password.data(), password.size());
    throw PasswordError("the password is shorter than " + std::to_string(min_password_characters) +
                        " characters: give a longer one");
  }
  return password;
}

}  // namespace web
