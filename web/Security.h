#ifndef WEB_SECURITY_H
#define WEB_SECURITY_H

// What keeps the desk's users safe on the web: the headers of every response, session ids and
// their table, CSRF tokens, and the slowing down of repeated failed logins.

#include <chrono>
#include <cstddef>
#include <map>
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

// The sessions of logged-in users: random ids, each with its account, its CSRF token and its
// expiry. A session ends when it has not been used for `idle_lifetime`, at `max_lifetime` after
// its start in any case, or at logout. At most `max_sessions` are kept: a new one beyond that
// replaces the one nearest to its end. Safe to use from several threads.
class SessionTable {
 public:
  using Clock = std::chrono::steady_clock;

  struct Session {
    std::string id;
    std::string account;
    std::string csrf_token;
    Clock::time_point started;
    Clock::time_point expires;
    std::string stamp;  // what the caller ties the session to (an account's password hash)
  };

  SessionTable(std::chrono::seconds idle_lifetime, std::chrono::seconds max_lifetime,
               std::size_t max_sessions = 10000);

  // Starts a session for `account` with a fresh id and CSRF token, and returns it. Call it at
  // every login, so that an id given before the login is never the logged-in one. `stamp` is
  // kept with it, for the caller to check later.
  Session start(std::string account, Clock::time_point now = Clock::now(), std::string stamp = {});

  // Returns the live session `id` and pushes its idle expiry on; nothing when there is none or
  // it has expired (an expired one is removed).
  std::optional<Session> find(std::string_view id, Clock::time_point now = Clock::now());
  // Returns the live session `id` without pushing its expiry on (for what runs on its own, like
  // an event stream, and must not keep a session alive); nothing when there is none.
  std::optional<Session> peek(std::string_view id, Clock::time_point now = Clock::now()) const;

  // Returns whether session `id` is live and `token` is its CSRF token (constant-time check).
  bool check_csrf(std::string_view id, std::string_view token,
                  Clock::time_point now = Clock::now());

  // Ends session `id` (logout); nothing happens when there is none.
  void end(std::string_view id);

  // Returns the number of sessions kept, expired ones not yet removed included.
  std::size_t size() const;

 private:
  void remove_expired(Clock::time_point now);

  std::chrono::seconds idle_lifetime_;
  std::chrono::seconds max_lifetime_;
  std::size_t max_sessions_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;
};

// Slows down the guessing of passwords: after `free_failures` failed logins for an account name,
// or from a peer address, each further try for it must wait, first `first_delay`, doubling with
// every further failure up to `max_delay`. A name's or address's record is forgotten after
// `forget_after` without failures, or at a successful login (the name's). At most `max_entries`
// records are kept: beyond that the oldest are dropped, so memory stays bounded whatever names
// and addresses come. Safe to use from several threads.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    unsigned free_failures = 3;
    std::chrono::milliseconds first_delay{1000};
    std::chrono::milliseconds max_delay{60000};
    std::chrono::seconds forget_after{900};
    std::size_t max_entries = 10000;
  };

  LoginThrottle();
  explicit LoginThrottle(Limits limits);

  // Returns how long a login for `name` from `peer` must still wait: zero when it may be tried
  // now. A try refused for waiting is not counted as a failure.
  std::chrono::milliseconds wait_before_login(std::string_view name, std::string_view peer,
                                              Clock::time_point now = Clock::now());

  // Counts a failed login for `name` and for `peer`.
  void failed(std::string_view name, std::string_view peer, Clock::time_point now = Clock::now());

  // Forgets the failures of `name` after its successful login.
  void succeeded(std::string_view name);

  // Returns the number of records kept (names and addresses together).
  std::size_t size() const;

 private:
  struct Record {
    unsigned failures = 0;
    Clock::time_point last_failure;
  };
  using Key = std::pair<char, std::string>;  // 'n' for a name, 'p' for a peer address

  std::chrono::milliseconds wait_for(const Key& key, Clock::time_point now);
  void count(Key key, Clock::time_point now);

  Limits limits_;
  mutable std::mutex mutex_;
  std::map<Key, Record> records_;
};

}  // namespace web

#endif  // WEB_SECURITY_H
