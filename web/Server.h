#ifndef WEB_SERVER_H
#define WEB_SERVER_H

// The desk's HTTP server: a thin layer over cpp-httplib that fixes what every desk needs the
// same way: where it listens, the limits against slow or greedy clients, the security headers
// on every response, short text bodies for errors, the embedded static files, and a clean stop.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web/Security.h"

namespace web {

// Where the desk listens unless told otherwise.
inline constexpr std::string_view default_host = "127.0.0.1";
inline constexpr int default_port = 8470;

// A host (an IPv4 or IPv6 address, or a name) and a port.
struct ListenAddress {
  std::string host = std::string(default_host);
  int port = default_port;

  // Returns "HOST:PORT", the host in brackets when it is an IPv6 address ("[::1]:8470").
  std::string text() const;
};

// Returns the address of `text`, "ADDRESS:PORT": ADDRESS an IPv4 address, a host name or an
// IPv6 address in brackets ("[::1]:8470"); PORT 0 to 65535, 0 taking any free port. Throws
// std::invalid_argument with a message that says what is accepted.
ListenAddress parse_listen_address(std::string_view text);

// Returns whether every address that `address.host` stands for is a loopback one (127.0.0.0/8,
// ::1, or a name such as localhost that resolves only to those): only such a desk may go without
// accounts. A name that does not resolve is not loopback.
bool is_loopback(const ListenAddress& address);

// The server cannot listen where it was asked; what() is "cannot listen on ADDRESS: WHY".
class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The limits that keep one client from holding the server.
struct ServerLimits {
  // A larger body gets 413.
  std::size_t payload_bytes = 64 * 1024;
  // All header lines together; more gets 431. One line over 8 KiB, or a request target over
  // 8 KiB, gets 400 or 414 from httplib itself.
  std::size_t header_bytes = 8 * 1024;
  // More header lines get 431.
  std::size_t header_count = 64;
  // A client that sends nothing for this long in the middle of a request is dropped.
  std::chrono::seconds read_timeout{10};
  std::chrono::seconds write_timeout{10};
  // A kept-alive connection holds its thread while idle: it is closed after this long idle, or
  // after this many requests, so that connections waiting for a thread get one soon. A page's
  // own requests (the page, its script and style, the list as one types) come well within it.
  std::chrono::seconds keep_alive_timeout{2};
  std::size_t keep_alive_requests = 100;
  // Connections served at once (an open event stream holds one); more are accepted and wait, in
  // order, for a thread. 64 keep every core of a small machine busy with room for the event
  // streams, and cost little memory (each thread's stack is touched only a few pages deep); far
  // more threads only contend with each other for the desk and the cores. So 1,000 connections
  // at once are all served, the latest waiting for up to (1000 / threads) turns of the others.
  std::size_t threads = 64;
  // Connections that the kernel queues before the server takes them: a burst of new
  // connections beyond it would have its SYNs dropped and retried a second later.
  int listen_backlog = 1024;
};

// A certificate chain and its private key, PEM files, for HTTPS.
struct TlsFiles {
  std::string certificate;
  std::string private_key;
};

// The fields of a submitted form, by name.
using Form = std::map<std::string, std::string, std::less<>>;

// Returns the fields of an application/x-www-form-urlencoded body ("a=1&b=x+y%21"): '+' is a
// space and %HH a byte. Nothing when the body is not one: a bad %-escape, or a name given twice.
std::optional<Form> parse_form(std::string_view body);

// Handles a submitted form.
using FormHandler =
    std::function<void(const httplib::Request&, const Form& fields, httplib::Response&)>;

// An HTTP (or, with TLS files, HTTPS) server. Add the desk's routes to http(); the server has
// already the routes of the embedded static files (GET /static/NAME). Every response gets the
// security headers (web/Security.h) and, unless the handler set one, Cache-Control: no-store;
// an error status without a body gets a short text/plain one ("404 Not Found").
class Server {
 public:
  // Throws std::runtime_error when the TLS files cannot be loaded.
  explicit Server(ServerLimits limits = {}, const std::optional<TlsFiles>& tls = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Returns the underlying server, to add routes to.
  httplib::Server& http() { return *http_; }

  // Routes POSTs to `pattern` with a url-encoded form body to `handler`, with the fields parsed.
  // Use it for forms rather than http().Post, whose parsing takes no form over 8 KiB (httplib's
  // own limit) where this one takes up to the payload limit. Another Content-Type gets 415, a
  // body that is not a form 400.
  void post_form(const std::string& pattern, FormHandler handler);

  // Returns whether the server speaks TLS (and so its cookies are Secure).
  bool tls() const { return tls_; }

  // Binds to `address`; throws ListenError ("cannot listen on 127.0.0.1:8470: the address is in
  // use") when that cannot be done.
  void bind(const ListenAddress& address);

  // Returns the port bound to (the one taken when port 0 was asked), 0 before bind().
  int port() const { return port_; }

  // The names that requests may give in Host and Origin: a request naming another host gets 421
  // (a page of another name turned to this address, DNS rebinding). bind() adds the address
  // listened on; add the public names of a reverse proxy before serving.
  ServedNames& names() { return names_; }
  const ServedNames& names() const { return names_; }

  // The addresses of the reverse proxies whose X-Forwarded-For and X-Forwarded-Proto are
  // believed (--trusted-proxy); none unless given: from any other peer those headers are
  // ignored, since any client can write them.
  std::vector<std::string>& trusted_proxies() { return trusted_proxies_; }
  const std::vector<std::string>& trusted_proxies() const { return trusted_proxies_; }

  // Serves until stop(); returns when the requests that were in flight have been answered.
  void run();

  // Stops run() from any thread (not from a signal handler: see StopOnSignals).
  void stop();

 private:
  // What every request meets before its route: the limits on its headers, its Host, its ranges
  // and its body's framing; Handled, with the answer in `res`, when it is refused.
  httplib::Server::HandlerResponse screen(const httplib::Request& req,
                                          httplib::Response& res) const;

  std::unique_ptr<httplib::Server> http_;
  ServerLimits limits_;
  ServedNames names_;
  std::vector<std::string> trusted_proxies_;
  bool tls_ = false;
  int port_ = 0;
  int listen_socket_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_asked_{false};
};

// Runs `on_signal` once, on a thread of its own, when SIGTERM, SIGINT or SIGHUP comes (e.g.
// [&] { server.stop(); }). It blocks those signals in the calling thread, and so in every
// thread started after it: make it before any other thread. They stay blocked after it ends, so
// that a second signal during the stop cannot end the process halfway.
class StopOnSignals {
 public:
  explicit StopOnSignals(std::function<void()> on_signal);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  // Returns the signal that came, or 0.
  int signal() const { return signal_.load(); }

 private:
  std::atomic<int> signal_{0};
  std::atomic<bool> ending_{false};
  std::thread watcher_;
};

}  // namespace web

#endif  // WEB_SERVER_H
