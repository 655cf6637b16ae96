#ifndef WEB_SECURITY_H
#define WEB_SECURITY_H

// What keeps the desk's users safe on the web: the headers of every response, session ids and
// their table, CSRF tokens, the slowing down of repeated failed logins, and where sessions and
// counts are kept.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace web {

// The Content-Security-Policy of every response: nothing but the server's own files, no inline
// script or style, no framing, forms posted only back to the server.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// The Cache-Control of a page or data built for a user (client data never stays in a cache).
inline constexpr std::string_view dynamic_cache_control = "no-store";

// Returns the headers that every response carries, name and value: the CSP above,
// X-Content-Type-Options: nosniff, Referrer-Policy: no-referrer, X-Frame-Options: DENY and
// Cross-Origin-Opener-Policy: same-origin. Cache-Control is the responder's (see Server).
const std::vector<std::pair<std::string, std::string>>& security_headers();

// Returns 256 random bits from libsodium as 43 characters of unpadded base64url: a session id
// or a CSRF token. Throws std::runtime_error when libsodium cannot start.
std::string random_token();

// Returns 32 random bytes from libsodium: a key. Throws std::runtime_error when libsodium cannot
// start.
std::string random_secret();

// Returns whether two tokens are equal, in time that depends only on their lengths
// (sodium_memcmp).
bool tokens_equal(std::string_view a, std::string_view b);

// The session cookie's name.
inline constexpr std::string_view session_cookie_name = "sid";

// Returns the value of a Set-Cookie header that gives the browser session `id`: HttpOnly,
// SameSite=Strict, Path=/, and Secure when the server speaks TLS. It lasts as long as the
// browser runs; the server ends it earlier (SessionTable).
std::string session_cookie(std::string_view id, bool secure);

// Returns the value of a Set-Cookie header that removes the session cookie (at logout).
std::string expired_session_cookie(bool secure);

// Returns the value of cookie `name` in a Cookie request header, or nothing.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

// The names under which a desk is reached, and so the only ones its requests may name: any IP
// address written as one (DNS rebinding, a hostile page's name turned to the desk's address,
// needs a name), localhost, the name it listens on, and the names it is given (--server-name,
// for a reverse proxy's public name). Names are compared blind to ASCII case.
class ServedNames {
 public:
  // Adds a name that requests may give, on any port (a proxy's public name).
  void add(std::string_view name);
  // The name and port that the desk listens on: requests to an IP address or to localhost must
  // come from a page of this port.
  void listen_on(std::string_view host, int port);

  // Whether a Host header (NAME or NAME:PORT; an IPv6 address in brackets) names this desk.
  bool accepts_host(std::string_view host_header) const;
  // Whether a request that changes data may come from the page of `origin_header`
  // (scheme://NAME[:PORT]): the scheme of the desk's pages (`tls`), and a name of the desk's on
  // its own port, or one given with add(). No Origin and "null" pass: under
  // Referrer-Policy: no-referrer browsers send "Origin: null" with the page's own form posts,
  // so the CSRF token is what decides.
  bool accepts_origin(std::string_view origin_header, bool tls) const;

 private:
  // Whether `name` (without its port) is one of the desk's, and whether it was given by add().
  bool served(std::string_view name) const;
  bool given(std::string_view name) const;

  std::vector<std::string> given_;  // lower-cased
  std::string listen_host_;
  int port_ = 0;
};

// Where the logins of a desk keep what outlasts a request: the sessions of logged-in users, a
// secret for the keys and tokens that no table holds, and the throttle's counts of tries. Kept
// in the registry's store, so that every process of one desk agrees and a restart keeps them;
// or in memory (MemoryLoginStore). Keys are short texts made by the callers (hashes, never a
// session id or a name as given). Times are milliseconds since the Unix epoch. Safe to use from
// several threads.
class LoginStore {
 public:
  using Millis = std::int64_t;

  struct StoredSession {
    std::string account;
    std::string csrf_token;
    std::string stamp;  // what the caller ties the session to (an account's password hash)
    Millis started = 0;
    Millis expires = 0;
  };
  // A throttle's count: the tries that were not a success, and when the last was made.
  struct Count {
    unsigned failures = 0;
    Millis last_failure = 0;
  };

  virtual ~LoginStore() = default;

  // Returns 32 random bytes, made at the first call and the same at every later one.
  virtual std::string secret() = 0;

  // Keeps session `key`, replacing one of that key.
  virtual void put_session(std::string_view key, const StoredSession& session) = 0;
  // Returns session `key`, or nothing.
  virtual std::optional<StoredSession> get_session(std::string_view key) = 0;
  // Sets when session `key` expires; nothing happens when there is none.
  virtual void set_session_expiry(std::string_view key, Millis expires) = 0;
  // Removes session `key`, and every session expired by `now`.
  virtual void drop_session(std::string_view key, Millis now) = 0;

  // Calls `change` with the counts of `keys` (in their order; a key with no count, or one whose
  // last failure is before `forget_before`, as a zero count) and keeps what it leaves, in one
  // step that no other change of the counts comes between; a count left at zero is removed.
  virtual void change_counts(const std::vector<std::string>& keys, Millis forget_before,
                             const std::function<void(std::vector<Count>&)>& change) = 0;

  // A number, cheap to read, that is another after any change of the sessions (by this process
  // or another), so that a session read may be kept until it moves; nothing when there is none,
  // and then every look asks the store.
  virtual std::optional<std::int64_t> version() { return std::nullopt; }
  // Returns version() when it can be read without waiting for another thread's use of the
  // store; nothing otherwise.
  virtual std::optional<std::int64_t> version_at_once() { return std::nullopt; }
};

// A LoginStore in memory, for a desk of one process and for tests. It keeps at most
// `max_sessions` sessions (a new one beyond that replaces the one nearest to its end) and
// `max_counts` counts (beyond that the oldest are dropped), so that memory stays bounded
// whatever comes.
class MemoryLoginStore final : public LoginStore {
 public:
  explicit MemoryLoginStore(std::size_t max_sessions = 10000, std::size_t max_counts = 10000);

  std::string secret() override { return secret_; }
  void put_session(std::string_view key, const StoredSession& session) override;
  std::optional<StoredSession> get_session(std::string_view key) override;
  void set_session_expiry(std::string_view key, Millis expires) override;
  void drop_session(std::string_view key, Millis now) override;
  void change_counts(const std::vector<std::string>& keys, Millis forget_before,
                     const std::function<void(std::vector<Count>&)>& change) override;
  std::optional<std::int64_t> version() override;
  std::optional<std::int64_t> version_at_once() override { return version(); }

  // The numbers of sessions and of counts kept, expired ones not yet removed included.
  std::size_t session_count() const;
  std::size_t count_count() const;
  // The bytes that the counts' keys hold, for a check that they stay small whatever the names.
  std::size_t count_key_bytes() const;

 private:
  const std::string secret_;
  const std::size_t max_sessions_;
  const std::size_t max_counts_;
  mutable std::mutex mutex_;
  std::int64_t version_ = 0;  // moved by each change of the sessions
  std::unordered_map<std::string, StoredSession> sessions_;
  std::map<std::string, Count, std::less<>> counts_;
};

// Returns a keyed hash of `text` under `key` (32 bytes): `bytes` bytes (16 to 64) as unpadded
// base64url, a short key of fixed size however long the text.
std::string keyed_hash(std::string_view key, std::string_view text, std::size_t bytes = 16);
// The same of `prefix` and then `text`, as if they were one text.
std::string keyed_hash(std::string_view key, std::string_view prefix, std::string_view text,
                       std::size_t bytes = 16);

// The sessions of logged-in users: random ids, each with its account, its CSRF token and its
// expiry, kept in a LoginStore under a hash of the id (so that the store holds no id that a
// browser could present). A session ends when it has not been used for `idle_lifetime`, at
// `max_lifetime` after its start in any case, or at logout. Safe to use from several threads.
class SessionTable {
 public:
  using Clock = std::chrono::system_clock;  // the store's times are shared between processes

  struct Session {
    std::string id;
    std::string account;
    std::string csrf_token;
    Clock::time_point started;
    Clock::time_point expires;
    std::string stamp;  // what the caller ties the session to (an account's password hash)
  };

  // Sessions in `store`.
  SessionTable(LoginStore& store, std::chrono::seconds idle_lifetime,
               std::chrono::seconds max_lifetime);
  // Sessions in a memory store of their own, at most `max_sessions` of them.
  SessionTable(std::chrono::seconds idle_lifetime, std::chrono::seconds max_lifetime,
               std::size_t max_sessions = 10000);

  // Starts a session for `account` with a fresh id and CSRF token, and returns it. Call it at
  // every login, so that an id given before the login is never the logged-in one. `stamp` is
  // kept with it, for the caller to check later.
  Session start(std::string account, Clock::time_point now = Clock::now(), std::string stamp = {});

  // Returns the live session `id` and pushes its idle expiry on (when that moves it by a minute
  // or more, so that a busy session is not a write per request: it may end up to a minute
  // early); nothing when there is none or it has expired (an expired one is removed).
  std::optional<Session> find(std::string_view id, Clock::time_point now = Clock::now());
  // Returns the live session `id` without pushing its expiry on (for what runs on its own, like
  // an event stream, and must not keep a session alive); nothing when there is none.
  std::optional<Session> peek(std::string_view id, Clock::time_point now = Clock::now()) const;

  // Returns whether session `id` is live and `token` is its CSRF token (constant-time check).
  bool check_csrf(std::string_view id, std::string_view token,
                  Clock::time_point now = Clock::now());

  // Ends session `id` (logout); nothing happens when there is none.
  void end(std::string_view id, Clock::time_point now = Clock::now());

 private:
  std::optional<Session> look(std::string_view id, Clock::time_point now) const;

  std::unique_ptr<MemoryLoginStore> own_store_;
  LoginStore& store_;
  std::chrono::seconds idle_lifetime_;
  std::chrono::seconds max_lifetime_;
};

// Slows down the guessing of passwords: after `free_failures` tries for an account name, or from
// a peer address, that were not a success, each further try for it must wait, first
// `first_delay`, doubling with every further failure up to `max_delay`. A try is counted when it
// is let through, before its password is checked, so that tries at once cannot all pass the
// check of the counts before any is counted. A name's or address's count is forgotten after
// `forget_after` without failures, or at a successful login (the name's; the address's try is
// taken back). Names and addresses are kept as keyed hashes of a fixed size, in a LoginStore.
// Safe to use from several threads.
class LoginThrottle {
 public:
  using Clock = std::chrono::system_clock;

  struct Limits {
    unsigned free_failures = 3;
    std::chrono::milliseconds first_delay{1000};
    std::chrono::milliseconds max_delay{60000};
    std::chrono::seconds forget_after{900};
    std::size_t max_entries = 10000;  // of the memory store of its own
  };

  LoginThrottle();
  // Counts in a memory store of its own, of at most `limits.max_entries` counts.
  explicit LoginThrottle(Limits limits);
  // Counts in `store`, under keys hashed with its secret.
  LoginThrottle(LoginStore& store, Limits limits);

  // Lets a login for `name` from `peer` be tried now and counts it as a failure until
  // succeeded() says otherwise, returning zero; or, when either must still wait, counts nothing
  // and returns how long.
  std::chrono::milliseconds begin_try(std::string_view name, std::string_view peer,
                                      Clock::time_point now = Clock::now());
  // Takes back a try that begin_try() counted but that was never checked.
  void take_back(std::string_view name, std::string_view peer);
  // Forgets the failures of `name` after its successful login, and takes back the try counted
  // for `peer`.
  void succeeded(std::string_view name, std::string_view peer);

  // Returns how long a login for `name` from `peer` must still wait: zero when it may be tried
  // now. Counts nothing.
  std::chrono::milliseconds wait_before_login(std::string_view name, std::string_view peer,
                                              Clock::time_point now = Clock::now());
  // Counts a failed login for `name` and for `peer`.
  void failed(std::string_view name, std::string_view peer, Clock::time_point now = Clock::now());

  // The memory store of its own (nothing when it counts in another): for tests.
  const MemoryLoginStore* own_store() const { return own_store_.get(); }

 private:
  std::vector<std::string> keys(std::string_view name, std::string_view peer) const;
  std::chrono::milliseconds wait_of(const LoginStore::Count& count, LoginStore::Millis now) const;
  LoginStore::Millis forget_before(Clock::time_point now) const;

  Limits limits_;
  std::unique_ptr<MemoryLoginStore> own_store_;
  LoginStore& store_;
  std::string key_;  // of the keyed hashes
};

}  // namespace web

#endif  // WEB_SECURITY_H
