/*
 * Holds the web desk's login protection: response headers, random tokens, the session cookie, the
 * check of Host and Origin, sessions, and the slowing of repeated logins. SessionTable and
 * LoginThrottle keep their state in a LoginStore, either one passed in or a MemoryLoginStore of
 * their own; they reach it through hashes of the session id, the name and the peer. The store
 * works in whole milliseconds since the epoch, so times pass through millis_of and time_of on
 * their way. MemoryLoginStore takes its lock in each of its calls, and change_counts holds it
 * while the caller's function decides.
 */
#include "web/Security.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include "web/SodiumInit.h"

namespace web {

namespace detail {

void start_sodium() {
  // The static runs sodium_init once, even when threads arrive together, and keeps its result:
  // after a failure each later call throws again.
  static const int started = sodium_init();
  if (started < 0) {
    throw std::runtime_error("cannot start libsodium (no source of random bytes)");
  }
}

}  // namespace detail

const std::vector<std::pair<std::string, std::string>>& security_headers() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy", std::string(content_security_policy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
  };
  return headers;
}

std::string random_token() {
  detail::start_sodium();
  std::array<unsigned char, 32> bits{};
  randombytes_buf(bits.data(), bits.size());
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length counts a closing NUL: 32 bytes give 43 characters and a buffer of 44, which
  // the resize below cuts back to 43.
  std::string text(sodium_base64_ENCODED_LEN(bits.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bits.data(), bits.size(), variant);
  text.resize(text.find('\0'));
  // Wipes the raw bytes from the stack; sodium_memzero is not optimised away as a plain memset
  // could be.
  sodium_memzero(bits.data(), bits.size());
  return text;
}

std::string random_secret() {
  detail::start_sodium();
  // Raw bytes, not text: it may hold NULs and is meant as a key, not for a header or a page.
  std::string secret(32, '\0');
  randombytes_buf(secret.data(), secret.size());
  return secret;
}

bool tokens_equal(std::string_view a, std::string_view b) {
  detail::start_sodium();
  // Two empty tokens do not match, so a missing token never equals an unset one. Only the length
  // can end the comparison early; sodium_memcmp takes the same time wherever the bytes differ.
  if (a.size() != b.size() || a.empty()) {
    return false;
  }
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Without Max-Age the browser keeps the cookie for its own session only; the server's expiry is
// held in the store. `id` is written unescaped, so it must be free of ';' and control characters,
// as random_token's output is.
std::string session_cookie(std::string_view id, bool secure) {
  std::string cookie = std::string(session_cookie_name) + "=" + std::string(id) +
                       "; HttpOnly; SameSite=Strict; Path=/";
  if (secure) {
    cookie += "; Secure";
  }
  return cookie;
}

// A browser replaces a cookie only when name and path agree, so both must stay the same as in
// session_cookie; Max-Age=0 then deletes it.
std::string expired_session_cookie(bool secure) {
  std::string cookie =
      std::string(session_cookie_name) + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";
  if (secure) {
    cookie += "; Secure";
  }
  return cookie;
}

// Returns the first cookie called `name`, compared with regard to case; pairs without '=' are
// passed over. In "a=1; b=2" the second pair starts with a space, which is trimmed before the
// comparison. An empty value gives "", not nullopt.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name) {
  while (!cookie_header.empty()) {
    const std::size_t end = std::min(cookie_header.find(';'), cookie_header.size());
    std::string_view pair = cookie_header.substr(0, end);
    cookie_header.remove_prefix(std::min(end + 1, cookie_header.size()));
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) {
      pair.remove_prefix(1);
    }
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      std::string_view value = pair.substr(equals + 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

namespace {

// Changes A to Z alone and ignores the locale, so that names compare alike on each machine.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// A Host or an origin's authority split into its name and its port (-1 when it names none, 0
// when the port is not a number); an IPv6 address keeps its brackets.
struct Authority {
  std::string_view name;
  int port = -1;
};

// The views in the result point into `text`, which must outlive them. "[::1]:8080" gives "[::1]"
// and 8080; in "[::1]" the last colon lies before the bracket, so it belongs to the address and
// the port stays -1.
Authority split_authority(std::string_view text) {
  Authority authority{text, -1};
  const std::size_t close = text.rfind(']');
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
    return authority;
  }
  authority.name = text.substr(0, colon);
  const std::string_view digits = text.substr(colon + 1);
  int port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole rest must be a number from 1 to 65535: "host:", "host:80x" and "host:0" all get port
  // 0, which the callers refuse.
  const bool number = error == std::errc() && end == digits.data() + digits.size() &&
                      !digits.empty() && port > 0 && port <= 65535;
  authority.port = number ? port : 0;
  return authority;
}

// An IPv6 address counts only in its brackets, which inet_pton does not take and which are cut off
// first; a bare "::1" is no literal here.
bool is_ip_literal(std::string_view name) {
  std::string text(name);
  in6_addr v6{};
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    return ::inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), &v6) == 1;
  }
  in_addr v4{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

}  // namespace

void ServedNames::add(std::string_view name) { given_.push_back(lower_ascii(name)); }

void ServedNames::listen_on(std::string_view host, int port) {
  listen_host_ = lower_ascii(host);
  // "::1" becomes "[::1]", since served() compares it with the bracketed name that split_authority
  // returns. A string with a ':' in it is not empty, so front() is valid.
  if (listen_host_.find(':') != std::string::npos && listen_host_.front() != '[') {
    listen_host_ = "[" + listen_host_ + "]";  // as a Host header writes an IPv6 address
  }
  port_ = port;
}

bool ServedNames::given(std::string_view name) const {
  const std::string lower = lower_ascii(name);
  for (const std::string& other : given_) {
    if (lower == other) {
      return true;
    }
  }
  return false;
}

bool ServedNames::served(std::string_view name) const {
  // Keeps an empty name from matching a listen_host_ that is still empty.
  if (name.empty()) {
    return false;
  }
  const std::string lower = lower_ascii(name);
  return is_ip_literal(lower) || lower == "localhost" || lower == listen_host_ || given(lower);
}

// The port's value is not compared with port_; only a malformed one is refused.
bool ServedNames::accepts_host(std::string_view host_header) const {
  const Authority authority = split_authority(host_header);
  return authority.port != 0 && served(authority.name);
}

// The scheme must be the one this connection uses. Then a name given through add() passes with any
// valid port, while an address, localhost or the listening host must also name the listening port.
bool ServedNames::accepts_origin(std::string_view origin_header, bool tls) const {
  if (origin_header.empty() || origin_header == "null") {
    return true;  // not sent, or hidden by the referrer policy
  }
  const std::string_view scheme = tls ? "https://" : "http://";
  if (!origin_header.starts_with(scheme)) {
    return false;
  }
  const Authority authority = split_authority(origin_header.substr(scheme.size()));
  if (authority.port == 0 || !served(authority.name)) {
    return false;
  }
  if (given(authority.name)) {
    return true;
  }
  const int port = authority.port == -1 ? (tls ? 443 : 80) : authority.port;
  return port == port_;
}

namespace {

std::string base64url(const unsigned char* bytes, std::size_t size) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string text(sodium_base64_ENCODED_LEN(size, variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, variant);
  text.resize(text.find('\0'));
  return text;
}

// Cuts off what is finer than a millisecond, so a time read back through time_of can be slightly
// earlier than the one stored.
LoginStore::Millis millis_of(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::chrono::system_clock::time_point time_of(LoginStore::Millis millis) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(millis)));
}

// The store's key of session `id`: a hash, so that the store holds nothing a browser can give.
std::string session_key(std::string_view id) {
  detail::start_sodium();
  std::array<unsigned char, 32> hash{};
  // Hashed without a key, so an id leads to the same entry in each process that uses the store,
  // and after a restart.
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(id.data()),
                     id.size(), nullptr, 0);
  return base64url(hash.data(), hash.size());
}

}  // namespace

std::string keyed_hash(std::string_view key, std::string_view text, std::size_t bytes) {
  return keyed_hash(key, "", text, bytes);
}

// Prefix and text are hashed as one run of bytes: "ab" with "c" gives the same as "a" with "bc",
// so prefixes used with one key should have the same length. `bytes` is clamped to libsodium's
// range, and key bytes beyond its longest key are ignored. The result is base64url text, longer
// than `bytes`.
std::string keyed_hash(std::string_view key, std::string_view prefix, std::string_view text,
                       std::size_t bytes) {
  detail::start_sodium();
  bytes =
      std::clamp<std::size_t>(bytes, crypto_generichash_BYTES_MIN, crypto_generichash_BYTES_MAX);
  crypto_generichash_state state;
  crypto_generichash_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                          std::min<std::size_t>(key.size(), crypto_generichash_KEYBYTES_MAX),
                          bytes);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(prefix.data()),
                            prefix.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(text.data()),
                            text.size());
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), bytes);
  return base64url(hash.data(), bytes);
}

// At least two counts, because LoginThrottle changes a name's and a peer's together; at least one
// session, so that a new one fits.
MemoryLoginStore::MemoryLoginStore(std::size_t max_sessions, std::size_t max_counts)
    : secret_(random_secret()),
      max_sessions_(std::max<std::size_t>(max_sessions, 1)),
      max_counts_(std::max<std::size_t>(max_counts, 2)) {}

void MemoryLoginStore::put_session(std::string_view key, const StoredSession& session) {
  std::lock_guard lock(mutex_);
  // When full, sessions that had expired by the new one's start go first; if that frees nothing,
  // the one closest to its expiry is given up.
  if (sessions_.size() >= max_sessions_) {
    std::erase_if(sessions_,
                  [&](const auto& entry) { return session.started >= entry.second.expires; });
  }
  if (sessions_.size() >= max_sessions_) {
    sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
      return a.second.expires < b.second.expires;
    }));
  }
  sessions_.insert_or_assign(std::string(key), session);
  ++version_;
}

// Returns a copy, expired or not: the caller compares `expires` itself.
std::optional<LoginStore::StoredSession> MemoryLoginStore::get_session(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(std::string(key));
  if (it == sessions_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void MemoryLoginStore::set_session_expiry(std::string_view key, Millis expires) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(std::string(key));
  // A session dropped in the meantime is not created again.
  if (it != sessions_.end()) {
    it->second.expires = expires;
  }
  ++version_;
}

void MemoryLoginStore::drop_session(std::string_view key, Millis now) {
  std::lock_guard lock(mutex_);
  sessions_.erase(std::string(key));
  // Each drop also sweeps out the expired sessions, by the same test as in SessionTable: at the
  // very millisecond of its expiry a session is over.
  std::erase_if(sessions_, [now](const auto& entry) { return now >= entry.second.expires; });
  ++version_;
}

std::optional<std::int64_t> MemoryLoginStore::version() {
  std::lock_guard lock(mutex_);
  return version_;
}

// Reads the counts, lets `change` edit them and writes them back under one lock, so that two
// logins at once cannot both decide on the old numbers. `change` gets one count per key in the
// order of `keys` and must keep the vector's size, since the results are matched by index.
void MemoryLoginStore::change_counts(const std::vector<std::string>& keys, Millis forget_before,
                                     const std::function<void(std::vector<Count>&)>& change) {
  std::lock_guard lock(mutex_);
  std::vector<Count> counts;
  for (const std::string& key : keys) {
    const auto it = counts_.find(key);
    // A count last raised before `forget_before` is handed over as a blank one.
    counts.push_back(it == counts_.end() || it->second.last_failure < forget_before ? Count{}
                                                                                    : it->second);
  }
  change(counts);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A count of zero says the same as no entry, so it takes no room.
    if (counts[i].failures == 0) {
      counts_.erase(keys[i]);
      continue;
    }
    // Only a new key needs room. Forgotten counts go first, then the one whose last failure is
    // oldest.
    if (!counts_.contains(keys[i]) && counts_.size() >= max_counts_) {
      std::erase_if(counts_,
                    [&](const auto& entry) { return entry.second.last_failure < forget_before; });
      if (counts_.size() >= max_counts_) {
        counts_.erase(std::min_element(counts_.begin(), counts_.end(), [](auto& a, auto& b) {
          return a.second.last_failure < b.second.last_failure;
        }));
      }
    }
    counts_.insert_or_assign(keys[i], counts[i]);
  }
}

std::size_t MemoryLoginStore::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::size_t MemoryLoginStore::count_count() const {
  std::lock_guard lock(mutex_);
  return counts_.size();
}

std::size_t MemoryLoginStore::count_key_bytes() const {
  std::lock_guard lock(mutex_);
  std::size_t bytes = 0;
  for (const auto& entry : counts_) {
    // Sums the capacity, the room each string has reserved, not its length.
    bytes += entry.first.capacity();
  }
  return bytes;
}

// Keeps a reference: the store must outlive the table.
SessionTable::SessionTable(LoginStore& store, std::chrono::seconds idle_lifetime,
                           std::chrono::seconds max_lifetime)
    : store_(store), idle_lifetime_(idle_lifetime), max_lifetime_(max_lifetime) {}

// own_store_ must be declared before store_ in the class, as members are built in that order and
// store_ refers to what own_store_ holds.
SessionTable::SessionTable(std::chrono::seconds idle_lifetime, std::chrono::seconds max_lifetime,
                           std::size_t max_sessions)
    : own_store_(std::make_unique<MemoryLoginStore>(max_sessions)),
      store_(*own_store_),
      idle_lifetime_(idle_lifetime),
      max_lifetime_(max_lifetime) {}

// The returned session carries the plain id for the cookie, while the store gets only its hash.
// The first expiry is the nearer of the two lifetimes.
SessionTable::Session SessionTable::start(std::string account, Clock::time_point now,
                                          std::string stamp) {
  Session session{random_token(),
                  std::move(account),
                  random_token(),
                  now,
                  std::min(now + idle_lifetime_, now + max_lifetime_),
                  std::move(stamp)};
  store_.put_session(session_key(session.id), {session.account, session.csrf_token, session.stamp,
                                               millis_of(now), millis_of(session.expires)});
  return session;
}

// Reads without a trace: neither extends the session nor drops an expired one, unlike find().
std::optional<SessionTable::Session> SessionTable::look(std::string_view id,
                                                        Clock::time_point now) const {
  const std::optional<LoginStore::StoredSession> stored = store_.get_session(session_key(id));
  if (!stored || millis_of(now) >= stored->expires) {
    return std::nullopt;
  }
  return Session{std::string(id),          stored->account,          stored->csrf_token,
                 time_of(stored->started), time_of(stored->expires), stored->stamp};
}

std::optional<SessionTable::Session> SessionTable::find(std::string_view id,
                                                        Clock::time_point now) {
  const std::string key = session_key(id);
  const std::optional<LoginStore::StoredSession> stored = store_.get_session(key);
  if (!stored) {
    return std::nullopt;
  }
  if (millis_of(now) >= stored->expires) {
    store_.drop_session(key, millis_of(now));
    return std::nullopt;
  }
  Session session{std::string(id),          stored->account,          stored->csrf_token,
                  time_of(stored->started), time_of(stored->expires), stored->stamp};
  // Each use moves the expiry to one idle lifetime from now, but never past the start plus
  // max_lifetime_.
  const Clock::time_point expires = std::min(now + idle_lifetime_, session.started + max_lifetime_);
  // Written only when it gains a minute or more, to spare the store a write per request. With 30
  // minutes idle, a request 20 seconds after the start changes nothing, one after 5 minutes moves
  // the expiry by 5. An idle lifetime must be over a minute to be extended at all.
  if (expires - session.expires >= std::chrono::minutes(1)) {
    store_.set_session_expiry(key, millis_of(expires));
    session.expires = expires;
  }
  return session;
}

std::optional<SessionTable::Session> SessionTable::peek(std::string_view id,
                                                        Clock::time_point now) const {
  return look(id, now);
}

// Goes through find(), so a check also counts as use of the session and can extend it.
bool SessionTable::check_csrf(std::string_view id, std::string_view token, Clock::time_point now) {
  const std::optional<Session> session = find(id, now);
  return session && tokens_equal(session->csrf_token, token);
}

void SessionTable::end(std::string_view id, Clock::time_point now) {
  store_.drop_session(session_key(id), millis_of(now));
}

LoginThrottle::LoginThrottle() : LoginThrottle(Limits{}) {}

// This store holds counts only, hence room for a single session. The order of own_store_, store_
// and key_ in the class matters here, since each is made from the one before.
LoginThrottle::LoginThrottle(Limits limits)
    : limits_(limits),
      own_store_(std::make_unique<MemoryLoginStore>(1, limits.max_entries)),
      store_(*own_store_),
      key_(store_.secret()) {}

// The key is derived from the store's secret under a label of its own, so it differs from the
// secret, while throttles on the same secret find the same counts.
LoginThrottle::LoginThrottle(LoginStore& store, Limits limits)
    : limits_(limits), store_(store), key_(keyed_hash(store.secret(), "login throttle", 32)) {}

// The order is fixed: succeeded() relies on the name at 0 and the peer at 1. The prefixes keep a
// name that reads like an address apart from that peer's count.
std::vector<std::string> LoginThrottle::keys(std::string_view name, std::string_view peer) const {
  return {keyed_hash(key_, "n", name), keyed_hash(key_, "p", peer)};
}

// The store forgets what is older than this value, and the 1 makes the limit itself count as
// forgotten: at 5000 with 1000 ms to keep, the result is 4001, so a failure at 4000 is gone and
// one at 4001 stays.
LoginStore::Millis LoginThrottle::forget_before(Clock::time_point now) const {
  return millis_of(now) -
         std::chrono::duration_cast<std::chrono::milliseconds>(limits_.forget_after).count() + 1;
}

std::chrono::milliseconds LoginThrottle::wait_of(const LoginStore::Count& count,
                                                 LoginStore::Millis now) const {
  if (count.failures < limits_.free_failures) {
    return std::chrono::milliseconds{0};
  }
  // first_delay * 2^(failures beyond the free ones), without overflowing the shift.
  const unsigned doublings = std::min(count.failures - limits_.free_failures, 30U);
  const std::chrono::milliseconds delay = std::min<std::chrono::milliseconds>(
      limits_.first_delay * (1LL << doublings), limits_.max_delay);
  // The delay runs from the last failure, so time already passed is taken off and the wait never
  // goes below zero.
  const LoginStore::Millis ready = count.last_failure + delay.count();
  return std::chrono::milliseconds{std::max<LoginStore::Millis>(ready - now, 0)};
}

// Counts the try as a failure in advance, in the same step that finds no wait, so that many tries
// at once cannot all pass before the first has failed. The caller then reports a good login with
// succeeded(), or uses take_back() for a try that should not count; after a wrong password it need
// do nothing more. A result above zero means the try was refused and not counted.
std::chrono::milliseconds LoginThrottle::begin_try(std::string_view name, std::string_view peer,
                                                   Clock::time_point now) {
  const LoginStore::Millis at = millis_of(now);
  std::chrono::milliseconds wait{0};
  store_.change_counts(keys(name, peer), forget_before(now), [&](auto& counts) {
    for (const LoginStore::Count& count : counts) {
      // The longer wait of name and peer decides.
      wait = std::max(wait, wait_of(count, at));
    }
    if (wait.count() == 0) {
      for (LoginStore::Count& count : counts) {
        ++count.failures;
        count.last_failure = at;
      }
    }
  });
  return wait;
}

// Undoes the counting of begin_try() but not its time: last_failure stays, so a delay still due
// runs from the try taken back. The test for zero keeps the unsigned count from wrapping when the
// entry is already forgotten.
void LoginThrottle::take_back(std::string_view name, std::string_view peer) {
  store_.change_counts(keys(name, peer), forget_before(Clock::now()), [](auto& counts) {
    for (LoginStore::Count& count : counts) {
      count.failures -= count.failures > 0 ? 1 : 0;
    }
  });
}

void LoginThrottle::succeeded(std::string_view name, std::string_view peer) {
  store_.change_counts(keys(name, peer), forget_before(Clock::now()), [](auto& counts) {
    // The name starts afresh, but the peer only loses the try begin_try() counted: one good login
    // does not wipe out its failures with other names.
    counts[0].failures = 0;
    counts[1].failures -= counts[1].failures > 0 ? 1 : 0;
  });
}

// Only asks and counts nothing. Between this and failed() other tries can come in, which
// begin_try() rules out by doing both at once.
std::chrono::milliseconds LoginThrottle::wait_before_login(std::string_view name,
                                                           std::string_view peer,
                                                           Clock::time_point now) {
  std::chrono::milliseconds wait{0};
  store_.change_counts(keys(name, peer), forget_before(now), [&](const auto& counts) {
    for (const LoginStore::Count& count : counts) {
      wait = std::max(wait, wait_of(count, millis_of(now)));
    }
  });
  return wait;
}

// Adds a failure to both counts whether or not a wait is due. After begin_try() it would count the
// same try twice.
void LoginThrottle::failed(std::string_view name, std::string_view peer, Clock::time_point now) {
  store_.change_counts(keys(name, peer), forget_before(now), [&](auto& counts) {
    for (LoginStore::Count& count : counts) {
      ++count.failures;
      count.last_failure = millis_of(now);
    }
  });
}

}  // namespace web
