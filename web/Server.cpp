#include "web/Server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termtext/Escape.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "web/Html.h"
#include "web/Security.h"
#include "web/StaticFiles.h"

namespace web {

namespace {

// Why a request's framing is refused: its status and its text.
struct Refusal {
  int status;
  std::string text;
};

// A request whose body's length is not one plain number, or that gives it twice differently, or
// beside Transfer-Encoding, is refused with 400; a length over `payload_bytes` with 413, before
// the body is read.
std::optional<Refusal> framing_refusal(const httplib::Request& req, std::size_t payload_bytes) {
  const std::size_t count = req.get_header_value_count("Content-Length");
  if (count == 0) {
    return std::nullopt;
  }
  const std::string first = req.get_header_value("Content-Length", 0);
  bool plain = !first.empty() && first.size() <= 18;
  for (const char c : first) {
    plain = plain && c >= '0' && c <= '9';
  }
  for (std::size_t i = 1; i < count; ++i) {
    plain = plain && req.get_header_value("Content-Length", i) == first;
  }
  if (!plain || req.has_header("Transfer-Encoding")) {
    return Refusal{400,
                   "400 Bad Request: a body's length is one number, given once and without "
                   "Transfer-Encoding\n"};
  }
  if (std::stoull(first) > payload_bytes) {
    return Refusal{413, "413 Payload Too Large\n"};
  }
  return std::nullopt;
}

const std::string accepted_address =
    "give ADDRESS:PORT, e.g. 127.0.0.1:8470, [::1]:8470 or localhost:8470 (PORT 0 to 65535)";

bool is_ipv6(const std::string& host) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// Returns whether `host` is a plain host name or IPv4 address (letters, digits, '-' and '.').
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) {
    return false;
  }
  for (char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.';
    if (!plain) {
      return false;
    }
  }
  return true;
}

bool is_loopback_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
      return true;
    }
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Says why `address` cannot be bound, by trying it on a socket of our own with the server's
// socket options (httplib reports only that binding failed).
std::string why_not_bound(const ListenAddress& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  const int resolved = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
  if (resolved != 0) {
    return std::string("the address is not known (") + ::gai_strerror(resolved) + ")";
  }
  int error = 0;
  for (addrinfo* at = found; at != nullptr && error == 0; at = at->ai_next) {
    const int sock = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (sock < 0) {
      error = errno;
      break;
    }
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(sock, at->ai_addr, at->ai_addrlen) != 0) {
      error = errno;
    }
    ::close(sock);
    break;  // httplib binds the first address
  }
  ::freeaddrinfo(found);
  switch (error) {
  case EADDRINUSE:
    return "the address is in use";
  case EADDRNOTAVAIL:
    return "the address is not one of this machine's";
  case EACCES:
    return "permission denied (ports below 1024 need privileges)";
  case 0:
    return "the server could not bind to it";
  default:
    return std::strerror(error);
  }
}

// Returns the status line's words for the statuses the server gives itself.
std::string reason(int status) {
  switch (status) {
  case 400:
    return "Bad Request";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 408:
    return "Request Timeout";
  case 413:
    return "Payload Too Large";
  case 411:
    return "Length Required";
  case 414:
    return "URI Too Long";
  case 415:
    return "Unsupported Media Type";
  case 416:
    return "Range Not Satisfiable";
  case 431:
    return "Request Header Fields Too Large";
  case 500:
    return "Internal Server Error";
  case 503:
    return "Service Unavailable";
  default:
    return "Error";
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Returns the url-decoded `text`, or nothing when a %-escape is cut or not hex.
std::optional<std::string> url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      if (i + 2 >= text.size()) {
        return std::nullopt;
      }
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) {
        return std::nullopt;
      }
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::optional<Form> parse_form(std::string_view body) {
  Form form;
  while (!body.empty()) {
    const std::size_t end = std::min(body.find('&'), body.size());
    const std::string_view pair = body.substr(0, end);
    body.remove_prefix(std::min(end + 1, body.size()));
    if (pair.empty()) {
      continue;
    }
    const std::size_t equals = std::min(pair.find('='), pair.size());
    auto name = url_decode(pair.substr(0, equals));
    auto value = url_decode(pair.substr(std::min(equals + 1, pair.size())));
    if (!name || !value || !form.emplace(std::move(*name), std::move(*value)).second) {
      return std::nullopt;
    }
  }
  return form;
}

std::string ListenAddress::text() const {
  const std::string shown = is_ipv6(host) ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

ListenAddress parse_listen_address(std::string_view text) {
  const std::string shown = termtext::escape(text);
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    throw std::invalid_argument("'" + shown + "' has no port: " + accepted_address);
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  ListenAddress address;
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3) {
      throw std::invalid_argument("'" + shown + "' is not an address: " + accepted_address);
    }
    address.host = std::string(host.substr(1, host.size() - 2));
    if (!is_ipv6(address.host)) {
      throw std::invalid_argument("'" + termtext::escape(address.host) +
                                  "' is not an IPv6 address: " + accepted_address);
    }
  } else {
    if (host.find(':') != std::string_view::npos) {
      throw std::invalid_argument("'" + shown + "': an IPv6 address goes in brackets; " +
                                  accepted_address);
    }
    if (!is_host_name(host)) {
      throw std::invalid_argument("'" + termtext::escape(host) +
                                  "' is not an address or a host name: " + accepted_address);
    }
    address.host = std::string(host);
  }
  int port = -1;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    throw std::invalid_argument("'" + termtext::escape(port_text) +
                                "' is not a port: " + accepted_address);
  }
  address.port = port;
  return address;
}

bool is_loopback(const ListenAddress& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.host.c_str(), nullptr, &hints, &found) != 0) {
    return false;
  }
  bool loopback = found != nullptr;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    loopback = loopback && is_loopback_address(at->ai_addr);
  }
  ::freeaddrinfo(found);
  return loopback;
}

Server::Server(ServerLimits limits, const std::optional<TlsFiles>& tls) : limits_(limits) {
  if (tls) {
    auto secure =
        std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->private_key.c_str());
    if (!secure->is_valid()) {
      throw std::runtime_error("cannot load the TLS certificate " +
                               termtext::escape(tls->certificate) + " and its key " +
                               termtext::escape(tls->private_key));
    }
    http_ = std::move(secure);
    tls_ = true;
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  httplib::Server& http = *http_;

  // Not httplib's default SO_REUSEPORT, which would let a second server share a port in use.
  // The listening socket is kept to set its backlog after bind().
  http.set_socket_options([this](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_socket_ = sock;
  });
  // A response goes out in several writes (headers, body); without this the second waits for the
  // client's delayed acknowledgement, some 40 ms on every kept-alive request.
  http.set_tcp_nodelay(true);
  const std::size_t threads = std::max<std::size_t>(limits_.threads, 1);
  http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http.set_payload_max_length(limits_.payload_bytes);
  http.set_read_timeout(limits_.read_timeout);
  http.set_write_timeout(limits_.write_timeout);
  http.set_keep_alive_timeout(limits_.keep_alive_timeout.count());
  http.set_keep_alive_max_count(limits_.keep_alive_requests);

  http.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return screen(req, res); });
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      res.set_content(std::to_string(res.status) + " " + reason(res.status) + "\n",
                      "text/plain; charset=utf-8");
    }
  });
  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("500 Internal Server Error\n", "text/plain; charset=utf-8");
      });
  http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    for (const auto& [name, value] : security_headers()) {
      if (!res.has_header(name)) {
        res.set_header(name, value);
      }
    }
    if (!res.has_header("Cache-Control")) {
      res.set_header("Cache-Control", std::string(dynamic_cache_control));
    }
  });
  http.Get("/static/([A-Za-z0-9._-]+)", [](const httplib::Request& req, httplib::Response& res) {
    const StaticFile* file = find_static_file(req.path);
    if (file == nullptr) {
      res.status = 404;
      return;
    }
    res.set_content(file->body.data(), file->body.size(), std::string(file->content_type));
    res.set_header("Cache-Control", "no-cache");
  });
}

Server::~Server() { stop(); }

void Server::post_form(const std::string& pattern, FormHandler handler) {
  http_->Post(pattern, [this, handler = std::move(handler)](const httplib::Request& req,
                                                            httplib::Response& res,
                                                            const httplib::ContentReader& read) {
    const std::string type = req.get_header_value("Content-Type");
    if (type != "application/x-www-form-urlencoded" &&
        !type.starts_with("application/x-www-form-urlencoded;")) {
      res.status = 415;
      res.set_content(
          "415 Unsupported Media Type: a form comes as "
          "application/x-www-form-urlencoded\n",
          "text/plain; charset=utf-8");
      return;
    }
    std::string body;
    bool too_long = false;
    const bool whole = read([&](const char* data, std::size_t size) {
      too_long = too_long || body.size() + size > limits_.payload_bytes;
      if (!too_long) {
        body.append(data, size);
      }
      return !too_long;
    });
    // httplib refuses a Content-Length over the payload limit itself, with 413 already set.
    if (too_long || !whole) {
      res.status = too_long || res.status == 413 ? 413 : 400;
      return;
    }
    const std::optional<Form> fields = parse_form(body);
    if (!fields) {
      res.status = 400;
      res.set_content("400 Bad Request: the body is not a form\n", "text/plain; charset=utf-8");
      return;
    }
    handler(req, *fields, res);
  });
}

httplib::Server::HandlerResponse Server::screen(const httplib::Request& req,
                                                httplib::Response& res) const {
  std::size_t bytes = 0;
  for (const auto& [name, value] : req.headers) {
    bytes += name.size() + value.size() + 4;  // "NAME: VALUE\r\n"
  }
  if (req.headers.size() > limits_.header_count || bytes > limits_.header_bytes) {
    res.status = 431;
    return httplib::Server::HandlerResponse::Handled;
  }
  if (!req.has_header("Host") || req.get_header_value_count("Host") != 1) {
    res.status = 400;
    res.set_content("400 Bad Request: a request names its host once, in one Host header\n",
                    "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (!names_.accepts_host(req.get_header_value("Host"))) {
    res.status = 421;
    res.set_content("421 Misdirected Request: this desk is not served under that name\n",
                    "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }
  // httplib cuts every response to the request's ranges, one part per range: a page or a form
  // would answer part of itself, and many ranges would multiply a large body. Only the static
  // files and the exports take a range, and only one; otherwise the whole body is the answer.
  // httplib hands its handlers the request it owns as const, and gives no other way to drop
  // the ranges before it writes the response.
  const bool takes_range = req.path.starts_with("/static/") || req.path.starts_with("/export.");
  if (!req.ranges.empty() && (!takes_range || req.ranges.size() > 1)) {
    const_cast<httplib::Request&>(req).ranges.clear();
  }
  // The body's framing, checked before any of it is read: a length that is not one number, or
  // two lengths, or a length beside Transfer-Encoding, would let the server and a proxy in
  // front of it read different requests from the same bytes (request smuggling).
  if (const std::optional<Refusal> refused = framing_refusal(req, limits_.payload_bytes)) {
    res.status = refused->status;
    res.set_content(refused->text, "text/plain; charset=utf-8");
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  }
  // httplib reads a chunked body whole whatever its size: a body must say its length, which
  // the payload limit then checks (browsers send form and fetch bodies so).
  if (req.has_header("Transfer-Encoding")) {
    res.status = 411;
    res.set_content("411 Length Required: a request body needs a Content-Length\n",
                    "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void Server::bind(const ListenAddress& address) {
  bool bound = false;
  if (address.port == 0) {
    const int port = http_->bind_to_any_port(address.host);
    bound = port > 0;
    port_ = bound ? port : 0;
  } else {
    bound = http_->bind_to_port(address.host, address.port);
    port_ = bound ? address.port : 0;
  }
  if (!bound) {
    throw ListenError("cannot listen on " + address.text() + ": " + why_not_bound(address));
  }
  names_.listen_on(address.host, port_);
  // httplib listens with a backlog of 5, so a burst of new connections beyond it has its SYNs
  // dropped and retried a second later. Listening again on a listening socket only sets its
  // backlog (the kernel caps it at net.core.somaxconn).
  if (listen_socket_ >= 0) {
    ::listen(listen_socket_, limits_.listen_backlog);
  }
}

void Server::run() {
  // Every connection is a file: the soft limit on open files (often 1,024) is raised to the hard
  // one, so that 1,000 connections at once are accepted rather than refused.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  running_.store(true);
  if (!stop_asked_.load()) {
    http_->listen_after_bind();
  }
  running_.store(false);
}

void Server::stop() {
  stop_asked_.store(true);
  // A stop that comes while run() is starting waits until httplib listens, which it could not
  // stop before.
  while (running_.load() && !http_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http_->stop();
}

StopOnSignals::StopOnSignals(std::function<void()> on_signal) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  watcher_ = std::thread([this, signals, on_signal = std::move(on_signal)] {
    int which = 0;
    while (sigwait(&signals, &which) != 0) {
    }
    if (ending_.load()) {
      return;
    }
    signal_.store(which);
    on_signal();
  });
}

StopOnSignals::~StopOnSignals() {
  ending_.store(true);
  // Wakes the watcher when no signal came; a thread that already ended ignores it.
  pthread_kill(watcher_.native_handle(), SIGTERM);
  watcher_.join();
}

}  // namespace web
