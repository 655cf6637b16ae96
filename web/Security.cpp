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
  std::string text(sodium_base64_ENCODED_LEN(bits.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bits.data(), bits.size(), variant);
  text.resize(text.find('\0'));
  sodium_memzero(bits.data(), bits.size());
  return text;
}

bool tokens_equal(std::string_view a, std::string_view b) {
  detail::start_sodium();
  if (a.size() != b.size() || a.empty()) {
    return false;
  }
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string session_cookie(std::string_view id, bool secure) {
  std::string cookie = std::string(session_cookie_name) + "=" + std::string(id) +
                       "; HttpOnly; SameSite=Strict; Path=/";
  if (secure) {
    cookie += "; Secure";
  }
  return cookie;
}

std::string expired_session_cookie(bool secure) {
  std::string cookie =
      std::string(session_cookie_name) + "=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";
  if (secure) {
    cookie += "; Secure";
  }
  return cookie;
}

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
  const bool number = error == std::errc() && end == digits.data() + digits.size() &&
                      !digits.empty() && port > 0 && port <= 65535;
  authority.port = number ? port : 0;
  return authority;
}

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
  if (name.empty()) {
    return false;
  }
  const std::string lower = lower_ascii(name);
  return is_ip_literal(lower) || lower == "localhost" || lower == listen_host_ || given(lower);
}

bool ServedNames::accepts_host(std::string_view host_header) const {
  const Authority authority = split_authority(host_header);
  return authority.port != 0 && served(authority.name);
}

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

SessionTable::SessionTable(std::chrono::seconds idle_lifetime, std::chrono::seconds max_lifetime,
                           std::size_t max_sessions)
    : idle_lifetime_(idle_lifetime),
      max_lifetime_(max_lifetime),
      max_sessions_(std::max<std::size_t>(max_sessions, 1)) {}

SessionTable::Session SessionTable::start(std::string account, Clock::time_point now,
                                          std::string stamp) {
  Session session{random_token(),
                  std::move(account),
                  random_token(),
                  now,
                  std::min(now + idle_lifetime_, now + max_lifetime_),
                  std::move(stamp)};
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= max_sessions_) {
    remove_expired(now);
  }
  if (sessions_.size() >= max_sessions_) {
    auto nearest = std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
      return a.second.expires < b.second.expires;
    });
    sessions_.erase(nearest);
  }
  sessions_.emplace(session.id, session);
  return session;
}

std::optional<SessionTable::Session> SessionTable::find(std::string_view id,
                                                        Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) {
    return std::nullopt;
  }
  Session& session = it->second;
  if (now >= session.expires) {
    sessions_.erase(it);
    return std::nullopt;
  }
  session.expires = std::min(now + idle_lifetime_, session.started + max_lifetime_);
  return session;
}

std::optional<SessionTable::Session> SessionTable::peek(std::string_view id,
                                                        Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(std::string(id));
  if (it == sessions_.end() || now >= it->second.expires) {
    return std::nullopt;
  }
  return it->second;
}

bool SessionTable::check_csrf(std::string_view id, std::string_view token, Clock::time_point now) {
  const std::optional<Session> session = find(id, now);
  return session && tokens_equal(session->csrf_token, token);
}

void SessionTable::end(std::string_view id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(std::string(id));
}

std::size_t SessionTable::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void SessionTable::remove_expired(Clock::time_point now) {
  std::erase_if(sessions_, [now](const auto& entry) { return now >= entry.second.expires; });
}

LoginThrottle::LoginThrottle() : LoginThrottle(Limits{}) {}

LoginThrottle::LoginThrottle(Limits limits) : limits_(limits) {
  limits_.max_entries = std::max<std::size_t>(limits_.max_entries, 2);
}

std::chrono::milliseconds LoginThrottle::wait_before_login(std::string_view name,
                                                           std::string_view peer,
                                                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return std::max(wait_for({'n', std::string(name)}, now), wait_for({'p', std::string(peer)}, now));
}

void LoginThrottle::failed(std::string_view name, std::string_view peer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  count({'n', std::string(name)}, now);
  count({'p', std::string(peer)}, now);
}

void LoginThrottle::succeeded(std::string_view name) {
  std::lock_guard lock(mutex_);
  records_.erase({'n', std::string(name)});
}

std::size_t LoginThrottle::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::chrono::milliseconds LoginThrottle::wait_for(const Key& key, Clock::time_point now) {
  const auto it = records_.find(key);
  if (it == records_.end()) {
    return std::chrono::milliseconds{0};
  }
  const Record& record = it->second;
  if (now - record.last_failure >= limits_.forget_after) {
    records_.erase(it);
    return std::chrono::milliseconds{0};
  }
  if (record.failures < limits_.free_failures) {
    return std::chrono::milliseconds{0};
  }
  // first_delay * 2^(failures beyond the free ones), without overflowing the shift.
  const unsigned doublings = std::min(record.failures - limits_.free_failures, 30U);
  const std::chrono::milliseconds delay = std::min<std::chrono::milliseconds>(
      limits_.first_delay * (1LL << doublings), limits_.max_delay);
  const auto ready = record.last_failure + delay;
  if (now >= ready) {
    return std::chrono::milliseconds{0};
  }
  return std::chrono::ceil<std::chrono::milliseconds>(ready - now);
}

void LoginThrottle::count(Key key, Clock::time_point now) {
  auto it = records_.find(key);
  if (it != records_.end() && now - it->second.last_failure >= limits_.forget_after) {
    it->second.failures = 0;
  }
  if (it == records_.end()) {
    if (records_.size() >= limits_.max_entries) {
      std::erase_if(records_, [&](const auto& entry) {
        return now - entry.second.last_failure >= limits_.forget_after;
      });
    }
    if (records_.size() >= limits_.max_entries) {
      records_.erase(std::min_element(records_.begin(), records_.end(), [](auto& a, auto& b) {
        return a.second.last_failure < b.second.last_failure;
      }));
    }
    it = records_.emplace(std::move(key), Record{}).first;
  }
  ++it->second.failures;
  it->second.last_failure = now;
}

}  // namespace web
