#ifndef WEB_SERVER_H
#define WEB_SERVER_H

// The desk's HTTP server: event-driven over Boost.Beast and Asio, so that a slow or silent
// client costs a socket and a few kilobytes, never a thread. It fixes what every desk needs the
// same way: where it listens, the deadlines and caps against slow or greedy clients, strict
// framing, the security headers on every response, short text bodies for errors, the embedded
// static files, a single range on files, and a clean stop.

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

#include "web/Http.h"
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

// The limits that keep one client from holding the server. A connection is read without a
// thread; only a whole request goes to one of the `threads` workers.
struct ServerLimits {
  // A larger body gets 413, before any of it is read.
  std::size_t payload_bytes = 64 * 1024;
  // All header lines together; more gets 431 (and a head over twice this is not read further).
  std::size_t header_bytes = 8 * 1024;
  // More header lines get 431.
  std::size_t header_count = 64;
  // One header line over this gets 400, a request target over it 414.
  std::size_t line_bytes = 8 * 1024;
  // Deadlines for a whole phase, not for each read: the head from its first byte (or from the
  // connection), the body from the end of the head, the TLS handshake, each response's write.
  // A head or body that misses its deadline gets 400; the connection is closed.
  std::chrono::seconds head_timeout{10};
  std::chrono::seconds body_timeout{10};
  std::chrono::seconds handshake_timeout{10};
  std::chrono::seconds write_timeout{10};
  // A kept-alive connection costs no thread while idle: it is closed after this long idle, or
  // after this many requests.
  std::chrono::seconds keep_alive_timeout{15};
  std::size_t keep_alive_requests = 1000;
  // Connections open at once from one peer address (a trusted proxy's are not counted), and in
  // all; one more is closed as soon as it is accepted.
  std::size_t connections_per_peer = 2048;
  std::size_t connections = 16384;
  // TLS handshakes in progress at once from one peer address (a trusted proxy's are not
  // counted): a further connection of that address is not read until one of them ends, so that
  // one address's many handshakes delay another's by at most about this many.
  std::size_t handshakes_per_peer = 2;
  // The workers that run the handlers (which may wait on the store); requests beyond them wait
  // in order. Event streams and idle connections hold none.
  std::size_t threads = 64;
  // The threads that read and write the connections; 0 takes one per core, up to 4.
  std::size_t io_threads = 0;
  // Connections that the kernel queues before the server takes them: a burst of new
  // connections beyond it would have its SYNs dropped and retried a second later.
  int listen_backlog = 1024;
};

// A request's head read on its own (request line and header fields, up to and with the blank
// line), checked against the limits and for strict framing: the request, its body's length, or
// the refusal that answers it. A refused request's connection is closed.
struct Head {
  Request request;
  std::size_t content_length = 0;
  bool keep_alive = true;
  int refusal = 0;  // the status that answers it, 0 when taken
  std::string refusal_text;
};

// Reads `bytes`, which ends with the blank line. Framing that could be read two ways (request
// smuggling) gets 400: two different Content-Lengths, one that is not a plain number, one beside
// Transfer-Encoding, a folded header line; a declared body over the payload limit 413, a chunked
// one 411 (a body must say its length, which the limit then checks).
Head read_head(std::string_view bytes, const ServerLimits& limits);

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

// Handles a request.
using Handler = std::function<void(const Request&, Response&)>;
// Handles a submitted form.
using FormHandler = std::function<void(const Request&, const Form& fields, Response&)>;

// An HTTP (or, with TLS files, HTTPS) server. Add the desk's routes with get() and post_form();
// the server has already the routes of the embedded static files (GET /static/NAME). Every response
// gets the security headers (web/Security.h) and, unless the handler set one, Cache-Control:
// no-store; an error status without a body gets a short text/plain one ("404 Not Found").
class Server {
 public:
  // Throws std::runtime_error when the TLS files cannot be loaded.
  explicit Server(ServerLimits limits = {}, const std::optional<TlsFiles>& tls = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes GETs (and HEADs) whose whole path matches `pattern`, a regular expression whose
  // groups the handler finds in req.matches, to `handler`. Routes are tried in the order added.
  // With `at_once`, the handler is first run at once on the thread that read the request
  // (req.at_once set), without the hop to a worker and back; it throws NeedsWorker where it
  // would have to wait, and then runs on a worker.
  void get(const std::string& pattern, Handler handler, bool at_once = false);

  // Routes POSTs to `pattern` with a url-encoded form body to `handler`, with the fields parsed.
  // Another Content-Type gets 415, a body that is not a form 400.
  void post_form(const std::string& pattern, FormHandler handler);

  // Answers `req` as a connection would, without a socket: its route, or 404, and every header
  // and check that the server adds. For tests and tools.
  void answer(Request& req, Response& res) const;
  // Answers `req` as answer() does when that needs no worker: a refusal by the server itself,
  // or a route added with `at_once` whose handler did not throw NeedsWorker. Returns false, with
  // `res` empty and `req` as it came, when a worker must answer it.
  bool answer_at_once(Request& req, Response& res) const;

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

  // The connections open now (for tests and figures).
  std::size_t connections() const;
  // The connections that have made their TLS stream, which a client's first byte does (for
  // tests): a silent one holds none.
  std::size_t tls_streams() const;
  // The TLS connections that have spoken and wait for one of their address's handshake slots
  // (for tests).
  std::size_t handshakes_waiting() const;

  // Stops run() from any thread (not from a signal handler: see StopOnSignals).
  void stop();

  // The server's machinery (sockets, threads, routes), in Server.cpp.
  class Impl;

 private:
  // What every request meets before its route: its Host; false, with the answer in `res`, when
  // it is refused.
  bool screen(const Request& req, Response& res) const;
  // Runs the route that fits `req`; 404 when none does.
  void route(Request& req, Response& res) const;

  ServerLimits limits_;
  ServedNames names_;
  std::vector<std::string> trusted_proxies_;
  bool tls_ = false;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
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
