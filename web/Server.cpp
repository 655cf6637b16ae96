#include "web/Server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termtext/Escape.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <regex>
#include <type_traits>

#include "web/Html.h"
#include "web/Security.h"
#include "web/StaticFiles.h"

namespace web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// Ends every message that parse_listen_address() throws, so each refusal also shows a form that
// works.
const std::string accepted_address =
    "give ADDRESS:PORT, e.g. 127.0.0.1:8470, [::1]:8470 or localhost:8470 (PORT 0 to 65535)";

// Takes the bare numeric form alone: "::1" passes, while "[::1]" does not, so callers strip the
// brackets first.
bool is_ipv6(const std::string& host) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// Returns whether `host` is a plain host name or IPv4 address (letters, digits, '-' and '.').
bool is_host_name(std::string_view host) {
  // 253 characters is the longest a DNS name can be in text form.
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
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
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

// Splits at '&' and '=' first and decodes each piece afterwards, so an escaped "%26" or "%3D"
// stays part of a name or value instead of cutting it. An empty body gives an empty form, not a
// failure.
std::optional<Form> parse_form(std::string_view body) {
  Form form;
  while (!body.empty()) {
    const std::size_t end = std::min(body.find('&'), body.size());
    const std::string_view pair = body.substr(0, end);
    // The last pair has no '&' after it, so end + 1 would pass the end of the body;
    // remove_prefix() must not be given more than there is.
    body.remove_prefix(std::min(end + 1, body.size()));
    if (pair.empty()) {
      continue;
    }
    // A pair without '=' is a name with an empty value: for "a", equals is 1, and the value starts
    // at min(2, 1) = 1, the end of the pair. Without that bound substr() would throw.
    const std::size_t equals = std::min(pair.find('='), pair.size());
    auto name = url_decode(pair.substr(0, equals));
    auto value = url_decode(pair.substr(std::min(equals + 1, pair.size())));
    // emplace() reports false for a name already present. Names are compared decoded, so
    // "a=1&%61=2" is refused as a repeat too.
    if (!name || !value || !form.emplace(std::move(*name), std::move(*value)).second) {
      return std::nullopt;
    }
  }
  return form;
}

std::string ListenAddress::text() const {
  // Without the brackets, the colons of an IPv6 address would run into the one before the port.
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

// Asks the resolver and requires each address it returns to be loopback; one other address is
// enough for false. A failed lookup also gives false, the stricter answer.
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

namespace {

constexpr std::string_view kTextType = "text/plain; charset=utf-8";

Head refused(int status, std::string text) {
  Head head;
  head.refusal = status;
  head.refusal_text = std::move(text);
  head.keep_alive = false;
  return head;
}

// Adds what every response carries: a short text for an error without a body, the security
// headers, and Cache-Control: no-store unless the handler chose its own.
void complete(Response& res) {
  if (res.status == -1) {
    res.status = 200;
  }
  if (res.status >= 400 && res.body.empty() && !res.stream) {
    res.set_content(std::to_string(res.status) + " " + reason(res.status) + "\n", kTextType);
  }
  for (const auto& [name, value] : security_headers()) {
    if (!res.has_header(name)) {
      res.set_header(name, value);
    }
  }
  if (!res.has_header("Cache-Control")) {
    res.set_header("Cache-Control", std::string(dynamic_cache_control));
  }
}

// Parses a number of at most 18 digits, the whole of `text`.
std::optional<std::uint64_t> plain_number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.size() > 18) {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Cuts a whole 200 answer to the one range that `range` asks ("bytes=A-B", "bytes=A-",
// "bytes=-N"): 206 with its Content-Range, or 416 when it starts past the end. Several ranges,
// or one that cannot be read, get the whole body, so that no answer is larger than the body.
void apply_range(std::string_view range, Response& res) {
  if (!range.starts_with("bytes=") || range.find(',') != std::string_view::npos) {
    return;
  }
  range.remove_prefix(6);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) {
    return;
  }
  const std::string_view first_text = range.substr(0, dash);
  const std::string_view last_text = range.substr(dash + 1);
  const std::uint64_t size = res.body.size();
  std::uint64_t first = 0;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (first_text.empty()) {
    const auto suffix = plain_number(last_text);
    if (!suffix || *suffix == 0) {
      return;
    }
    first = size - std::min(*suffix, size);
  } else {
    const auto from = plain_number(first_text);
    const auto to =
        last_text.empty() ? std::optional<std::uint64_t>(last) : plain_number(last_text);
    if (!from || !to || (*from < size && *to < *from)) {
      return;
    }
    first = *from;
    last = std::min(*to, last);
  }
  if (first >= size) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    res.set_content("416 Range Not Satisfiable\n", kTextType);
    return;
  }
  res.status = 206;
  res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                      "/" + std::to_string(size));
  res.body = res.body.substr(first, last - first + 1);
}

// Keeps the key exchange to X25519 and P-256, whatever the system's configuration or the
// client puts first: a whole handshake on either cost the server 0.7 ms, one on P-384 (first in
// some systems' defaults) 3.2 ms, and P-521 costs more, which a flood of handshakes would pick.
// Every TLS 1.3 client has P-256; one that sent another key share is asked again for one of
// these.
void limit_handshake_cost(SSL_CTX* context) {
  if (SSL_CTX_set1_groups_list(context, "X25519:P-256") != 1) {
    ERR_clear_error();
    SSL_CTX_set1_groups_list(context, "P-256");  // a build without X25519
  }
}

}  // namespace

Head read_head(std::string_view bytes, const ServerLimits& limits) {
  // The lines as they came, before any parser joins or trims them.
  std::size_t lines = 0;
  std::size_t header_bytes = 0;
  for (std::string_view rest = bytes; !rest.empty();) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    if (lines == 0) {
      if (line.size() > limits.line_bytes) {
        return refused(414, "414 URI Too Long\n");
      }
    } else if (!line.empty()) {
      if (line.front() == ' ' || line.front() == '\t') {
        return refused(400, "400 Bad Request: a header line is folded\n");
      }
      if (line.size() > limits.line_bytes) {
        return refused(400, "400 Bad Request: a header line is too long\n");
      }
      header_bytes += line.size() + 2;
    }
    ++lines;
  }
  if (lines > limits.header_count + 2 || header_bytes > limits.header_bytes) {
    return refused(431, "431 Request Header Fields Too Large\n");
  }

  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(bytes.size() + 1));
  parser.eager(false);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the limit is checked below
  beast::error_code error;
  parser.put(net::buffer(bytes.data(), bytes.size()), error);
  if (error || !parser.is_header_done()) {
    const bool framing = error == http::error::bad_content_length ||
                         error == http::error::multiple_content_length ||
                         error == http::error::bad_transfer_encoding;
    return refused(400, framing ? "400 Bad Request: a body's length is one number, given once "
                                  "and without Transfer-Encoding\n"
                                : "400 Bad Request: the request cannot be read\n");
  }
  const auto& message = parser.get();
  Head head;
  Request& req = head.request;
  req.method = std::string(message.method_string());
  req.target = std::string(message.target());
  const std::size_t query = req.target.find('?');
  req.path = percent_decode(std::string_view(req.target).substr(0, query), false);
  if (query != std::string::npos) {
    req.params = parse_query(std::string_view(req.target).substr(query + 1));
  }
  for (const auto& field : message) {
    req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  head.keep_alive = message.keep_alive();
  const bool has_length = req.has_header("Content-Length");
  if (has_length && req.has_header("Transfer-Encoding")) {
    return refused(400,
                   "400 Bad Request: a body's length is one number, given once and without "
                   "Transfer-Encoding\n");
  }
  if (req.has_header("Transfer-Encoding")) {
    return refused(411, "411 Length Required: a request body needs a Content-Length\n");
  }
  if (has_length) {
    const auto length = plain_number(req.get_header_value("Content-Length"));
    if (!length) {
      return refused(400,
                     "400 Bad Request: a body's length is one number, given once and without "
                     "Transfer-Encoding\n");
    }
    if (*length > limits.payload_bytes) {
      return refused(413, "413 Payload Too Large\n");
    }
    head.content_length = static_cast<std::size_t>(*length);
  }
  return head;
}

// One route: the method it answers, its pattern, its handler.
struct Route {
  bool post;
  std::regex pattern;
  Handler handler;
  bool at_once = false;
};

// A connection as the server's stop and its handshake slots see it.
class Link {
 public:
  virtual ~Link() = default;
  // Ends the connection as soon as it is not answering a request, from its own strand.
  virtual void end_soon() = 0;
  // Begins the TLS handshake that waited for a slot of its address, which it now holds.
  virtual void handshake_turn() = 0;
};

class Server::Impl {
 public:
  explicit Impl(Server& server) : server(server) {}

  Server& server;
  net::io_context io;
  // Started by run(), so that threads are made after StopOnSignals has blocked the signals.
  std::optional<net::thread_pool> workers;
  // Its own strand: the accepts and the close at stop never run at once.
  tcp::acceptor acceptor{net::make_strand(io)};
  std::optional<ssl::context> tls;
  std::vector<Route> routes;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> tls_streams{0};  // the connections that have made their TLS stream

  // The answers written, and what the watch below last saw of them.
  std::atomic<std::uint64_t> answers{0};
  std::uint64_t answers_seen = 0;
  bool busy = false;
  net::steady_timer watch_timer{net::make_strand(io)};
  // Once a second: when answers came in the second before and none in the last, gives the
  // allocator's free pages back to the system (malloc_trim, on a worker), so that what a burst
  // of requests made and freed (bodies in flight, in the workers' arenas) does not stay
  // resident while the server is quiet. Never during a steady load.
  void watch_memory();

  // The open connections, by peer address, and each one's link for the stop.
  mutable std::mutex mutex;
  std::map<std::string, std::size_t, std::less<>> per_peer;
  std::map<const Link*, std::weak_ptr<Link>> links;

  // The TLS handshakes of each peer address: those in progress, and the connections that wait
  // for a slot, in the order they spoke (by ticket). A waiting one is held only by its deadline.
  struct PeerHandshakes {
    std::size_t running = 0;
    std::map<std::uint64_t, std::weak_ptr<Link>> waiting;
  };
  std::map<std::string, PeerHandshakes, std::less<>> handshakes;  // under `mutex`
  std::uint64_t tickets = 0;
  std::size_t handshakes_waiting = 0;

  // Takes a handshake slot of `peer` for `link`: 0 when it may begin at once, or else the
  // ticket under which it waits for its handshake_turn().
  std::uint64_t take_handshake(const std::string& peer, const std::shared_ptr<Link>& link);
  // Gives back a slot of `peer`, and hands it to the first that waits.
  void end_handshake(const std::string& peer);
  // Takes ticket `ticket` out of `peer`'s queue, its connection gone before its turn.
  void leave_handshakes(const std::string& peer, std::uint64_t ticket);

  void accept();
  void drain_backlog();
  void admit(tcp::socket socket);
  bool trusted(const std::string& peer) const {
    for (const std::string& proxy : server.trusted_proxies_) {
      if (peer == proxy || peer == "::ffff:" + proxy) {
        return true;
      }
    }
    return false;
  }
  void forget(const Link* link, const std::string& peer) {
    std::lock_guard lock(mutex);
    links.erase(link);
    const auto it = per_peer.find(peer);
    if (it != per_peer.end() && --it->second == 0) {
      per_peer.erase(it);
    }
  }
};

std::uint64_t Server::Impl::take_handshake(const std::string& peer,
                                           const std::shared_ptr<Link>& link) {
  std::lock_guard lock(mutex);
  PeerHandshakes& from_peer = handshakes[peer];
  if (from_peer.running < std::max<std::size_t>(server.limits_.handshakes_per_peer, 1)) {
    ++from_peer.running;
    return 0;
  }
  const std::uint64_t ticket = ++tickets;
  from_peer.waiting.emplace(ticket, link);
  ++handshakes_waiting;
  return ticket;
}

void Server::Impl::end_handshake(const std::string& peer) {
  std::shared_ptr<Link> next;
  {
    std::lock_guard lock(mutex);
    const auto it = handshakes.find(peer);
    if (it == handshakes.end()) {
      return;
    }
    PeerHandshakes& from_peer = it->second;
    --from_peer.running;
    // One whose connection is already going leaves the queue in its destructor: skip it.
    while (!next && !from_peer.waiting.empty()) {
      next = from_peer.waiting.begin()->second.lock();
      from_peer.waiting.erase(from_peer.waiting.begin());
      --handshakes_waiting;
    }
    if (next) {
      ++from_peer.running;
    } else if (from_peer.running == 0) {
      handshakes.erase(it);
    }
  }
  if (next) {
    next->handshake_turn();
  }
}

void Server::Impl::leave_handshakes(const std::string& peer, std::uint64_t ticket) {
  std::lock_guard lock(mutex);
  const auto it = handshakes.find(peer);
  if (it != handshakes.end() && it->second.waiting.erase(ticket) == 1) {
    --handshakes_waiting;
    if (it->second.running == 0 && it->second.waiting.empty()) {
      handshakes.erase(it);
    }
  }
}

namespace {

using TlsStream = ssl::stream<tcp::socket>;
template <class S>
constexpr bool kTls = std::is_same_v<S, TlsStream>;

// One connection: its TLS handshake, then each request's head, body, answer and write, every
// phase under its own deadline, all asynchronous on the connection's strand; only the handler
// runs on a worker.
template <class S>
class Connection : public Link, public std::enable_shared_from_this<Connection<S>> {
 public:
  Connection(Server::Impl& impl, const Server& server, const ServerLimits& limits, std::string peer,
             tcp::socket socket)
      : impl_(impl),
        server_(server),
        limits_(limits),
        peer_(std::move(peer)),
        executor_(socket.get_executor()),
        socket_(std::move(socket)),
        deadline_(executor_) {
    if constexpr (!kTls<S>) {
      stream_.emplace(std::move(socket_));
    }
  }

  ~Connection() override {
    if (stream_body_) {
      stream_body_->close();
    }
    if (kTls<S> && stream_) {
      --impl_.tls_streams;
    }
    if (ticket_ != 0) {
      impl_.leave_handshakes(peer_, ticket_);
    }
    if (handshaking_) {
      impl_.end_handshake(peer_);
    }
    impl_.forget(this, peer_);
  }

  // With TLS, waits for the client's first byte, then for a handshake slot of its address,
  // before making the TLS stream (about 100 KiB of buffers): a silent connection, or one that
  // waits its turn, costs only its socket and is not read. The handshake's deadline covers the
  // waits and the handshake.
  void start() {
    if constexpr (kTls<S>) {
      expire(limits_.handshake_timeout);
      socket_.async_wait(
          tcp::socket::wait_read, [self = this->shared_from_this()](beast::error_code error) {
            if (error || self->impl_.stopping.load() || !self->socket_.is_open()) {
              self->drop();
              return;
            }
            if (self->impl_.trusted(self->peer_)) {
              self->handshake();
              return;
            }
            self->ticket_ = self->impl_.take_handshake(self->peer_, self->shared_from_this());
            if (self->ticket_ == 0) {
              self->handshaking_ = true;
              self->handshake();
            }
          });
    } else {
      begin_head();
    }
  }

  void handshake_turn() override {
    net::post(executor_, [self = this->shared_from_this()] {
      self->ticket_ = 0;
      self->handshaking_ = true;
      self->handshake();
    });
  }

  void end_soon() override {
    net::post(executor_, [self = this->shared_from_this()] {
      if (self->phase_ == Phase::kIdle || self->phase_ == Phase::kHead) {
        self->drop();
      } else if (self->phase_ == Phase::kStreaming) {
        self->end_stream();
      }
    });
  }

 private:
  enum class Phase { kIdle, kHead, kBody, kAnswering, kWriting, kStreaming, kClosing };

  // Makes the TLS stream and shakes hands; the slot it holds (if any) is given back at the end.
  void handshake() {
    if (impl_.stopping.load() || timed_out_ || !socket_.is_open()) {
      end_handshake();
      drop();
      return;
    }
    if constexpr (kTls<S>) {
      stream_.emplace(std::move(socket_), *impl_.tls);
      ++impl_.tls_streams;
      stream().async_handshake(ssl::stream_base::server,
                               [self = this->shared_from_this()](beast::error_code error) {
                                 self->end_handshake();
                                 if (error) {
                                   self->drop();
                                 } else {
                                   self->begin_head();
                                 }
                               });
    }
  }

  void end_handshake() {
    if (handshaking_) {
      handshaking_ = false;
      impl_.end_handshake(peer_);
    }
  }

  S& stream() { return *stream_; }

  // The socket, in the stream once there is one.
  tcp::socket& lowest() {
    if (!stream_) {
      return socket_;
    }
    if constexpr (kTls<S>) {
      return stream_->next_layer();
    } else {
      return *stream_;
    }
  }

  // Sets the deadline of the phase that begins: when it passes, what is pending on the socket
  // is cancelled and ends with an error, timed_out_ telling why. A deadline for the whole
  // phase, however the client spreads its bytes.
  void expire(std::chrono::steady_clock::duration after) {
    const std::uint64_t generation = ++deadlines_;
    timed_out_ = false;
    deadline_.expires_after(after);
    deadline_.async_wait([self = this->shared_from_this(), generation](beast::error_code error) {
      if (!error && generation == self->deadlines_) {
        self->timed_out_ = true;
        beast::error_code ignored;
        self->lowest().cancel(ignored);
      }
    });
  }
  void expire_never() {
    ++deadlines_;
    deadline_.cancel();
  }

  // Waits for the next request of a kept-alive connection, idle, then reads its head. An idle
  // connection keeps no buffer: a plain one waits for its socket to be readable; a TLS one,
  // whose stream may hold bytes already read, reads a little.
  void wait_for_next() {
    if (!buffer_.empty()) {
      begin_head();
      return;
    }
    std::string().swap(buffer_);
    phase_ = Phase::kIdle;
    expire(limits_.keep_alive_timeout);
    const auto next = [self = this->shared_from_this()](beast::error_code error) {
      if (error || self->impl_.stopping.load()) {
        self->drop();
      } else {
        self->begin_head();
      }
    };
    if constexpr (kTls<S>) {
      buffer_.resize(kIdleRead);
      stream().async_read_some(
          net::buffer(buffer_),
          [self = this->shared_from_this(), next](beast::error_code error, std::size_t size) {
            self->buffer_.resize(size);
            next(error);
          });
    } else {
      stream().async_wait(tcp::socket::wait_read, next);
    }
  }

  void begin_head() {
    if (impl_.stopping.load()) {
      drop();
      return;
    }
    phase_ = Phase::kHead;
    expire(limits_.head_timeout);
    const std::size_t most = limits_.line_bytes + 2 * limits_.header_bytes + 2048;
    net::async_read_until(
        stream(), net::dynamic_buffer(buffer_, most), "\r\n\r\n",
        [self = this->shared_from_this()](beast::error_code error, std::size_t size) {
          self->on_head(error, size);
        });
  }

  void on_head(beast::error_code error, std::size_t size) {
    if (error == net::error::not_found) {
      refuse(431, "431 Request Header Fields Too Large\n");
      return;
    }
    if (error) {
      if (timed_out_ && !buffer_.empty()) {
        refuse(400, "400 Bad Request: the request's head did not come in time\n");
      } else {
        drop();
      }
      return;
    }
    Head head = read_head(std::string_view(buffer_).substr(0, size), limits_);
    buffer_.erase(0, size);
    if (head.refusal != 0) {
      refuse(head.refusal, std::move(head.refusal_text));
      return;
    }
    req_ = std::move(head.request);
    keep_alive_ = head.keep_alive;
    body_size_ = head.content_length;
    if (buffer_.size() >= body_size_) {
      on_body();
      return;
    }
    phase_ = Phase::kBody;
    expire(limits_.body_timeout);
    if (req_.get_header_value("Expect") == "100-continue") {
      continue_ = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream(), net::buffer(continue_),
                       [self = this->shared_from_this()](beast::error_code, std::size_t) {});
    }
    net::async_read(stream(), net::dynamic_buffer(buffer_),
                    net::transfer_exactly(body_size_ - buffer_.size()),
                    [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                      if (error && self->timed_out_) {
                        self->refuse(400,
                                     "400 Bad Request: the request's body did not come in "
                                     "time\n");
                      } else if (error) {
                        self->drop();
                      } else {
                        self->on_body();
                      }
                    });
  }

  void on_body() {
    req_.body = buffer_.substr(0, body_size_);
    buffer_.erase(0, body_size_);
    req_.remote_addr = peer_;
    phase_ = Phase::kAnswering;
    expire_never();
    if (server_.answer_at_once(req_, res_)) {
      write_answer();
      return;
    }
    // The worker holds the io_context's work, so that run() waits for its answer.
    net::post(*impl_.workers,
              [self = this->shared_from_this(), work = net::make_work_guard(executor_)] {
                self->res_ = Response{};
                self->server_.answer(self->req_, self->res_);
                net::post(self->executor_, [self] { self->write_answer(); });
              });
  }

  // Fills `message`'s status and headers from res_.
  template <class Message>
  void fill(Message& message) {
    message.version(11);
    message.result(static_cast<unsigned>(res_.status));
    for (const auto& [name, value] : res_.headers) {
      if (!beast::iequals(name, "Connection")) {
        message.insert(name, value);
      }
    }
  }

  void write_answer() {
    ++answered_;
    impl_.answers.fetch_add(1, std::memory_order_relaxed);
    const bool keep = keep_alive_ && !impl_.stopping.load() &&
                      answered_ < limits_.keep_alive_requests &&
                      res_.get_header_value("Connection") != "close";
    keep_alive_ = keep;
    if (res_.stream) {
      stream_body_ = std::move(res_.stream);
      write_stream_head();
      return;
    }
    auto message = std::make_shared<http::response<http::string_body>>();
    fill(*message);
    message->keep_alive(keep);
    if (req_.method == "HEAD") {
      message->content_length(res_.body.size());
    } else {
      message->body() = std::move(res_.body);
      message->prepare_payload();
    }
    res_ = Response{};
    req_ = Request{};
    phase_ = Phase::kWriting;
    expire(limits_.write_timeout);
    http::async_write(
        stream(), *message,
        [self = this->shared_from_this(), message](beast::error_code error, std::size_t) {
          if (error) {
            self->drop();
          } else if (self->keep_alive_) {
            self->wait_for_next();
          } else {
            self->close();
          }
        });
  }

  // Answers with `status` and `text` at once and closes: the request is not read further.
  void refuse(int status, std::string text) {
    res_ = Response{};
    res_.status = status;
    res_.set_content(std::move(text), kTextType);
    complete(res_);
    res_.set_header("Connection", "close");
    keep_alive_ = false;
    write_answer();
  }

  // The event stream: its head, then each piece as the stream has one, chunked; a worker asks
  // the stream for its next piece, and none waits for it.
  void write_stream_head() {
    auto message = std::make_shared<http::response<http::empty_body>>();
    fill(*message);
    message->keep_alive(false);
    message->chunked(true);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*message);
    phase_ = Phase::kStreaming;
    expire(limits_.write_timeout);
    http::async_write_header(stream(), *serializer,
                             [self = this->shared_from_this(), message, serializer](
                                 beast::error_code error, std::size_t) {
                               if (error) {
                                 self->drop();
                               } else {
                                 self->pull();
                               }
                             });
  }

  void pull() {
    if (stream_ended_ || !stream_body_) {
      return;
    }
    expire_never();
    net::post(*impl_.workers, [self = this->shared_from_this(), body = stream_body_,
                               work = net::make_work_guard(executor_)] {
      // The wake holds the connection while the stream waits; the stream lets go of it at
      // its close().
      Stream::Step step =
          body->next([self] { net::post(self->executor_, [self] { self->pull(); }); });
      net::post(self->executor_,
                [self, step = std::move(step)]() mutable { self->on_step(std::move(step)); });
    });
  }

  void on_step(Stream::Step step) {
    if (stream_ended_) {
      return;
    }
    switch (step.kind) {
    case Stream::Step::kWait:
      // The io_context is kept running for the wake.
      wait_work_.emplace(net::make_work_guard(executor_));
      return;
    case Stream::Step::kEnd:
      end_stream();
      return;
    case Stream::Step::kPiece:
      break;
    }
    wait_work_.reset();
    if (step.piece.empty()) {
      pull();
      return;
    }
    piece_ = std::move(step.piece);
    expire(limits_.write_timeout);
    net::async_write(stream(), http::make_chunk(net::buffer(piece_)),
                     [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                       if (error) {
                         self->drop();
                       } else {
                         self->pull();
                       }
                     });
  }

  // Ends the stream with its last chunk, then the connection.
  void end_stream() {
    if (stream_ended_) {
      return;
    }
    stream_ended_ = true;
    wait_work_.reset();
    if (stream_body_) {
      stream_body_->close();
      stream_body_.reset();
    }
    expire(limits_.write_timeout);
    net::async_write(stream(), http::make_chunk_last(),
                     [self = this->shared_from_this()](beast::error_code error, std::size_t) {
                       if (error) {
                         self->drop();
                       } else {
                         self->close();
                       }
                     });
  }

  // Closes after the answer: TLS says so; plain TCP stops sending and reads what the client
  // still sends for a moment, so that its unread bytes do not reset the answer away.
  void close() {
    phase_ = Phase::kClosing;
    expire(std::chrono::seconds(2));
    if constexpr (kTls<S>) {
      stream().async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->drop(); });
    } else {
      beast::error_code ignored;
      lowest().shutdown(tcp::socket::shutdown_send, ignored);
      drain();
    }
  }

  void drain() {
    buffer_.resize(kIdleRead);
    lowest().async_read_some(net::buffer(buffer_), [self = this->shared_from_this()](
                                                       beast::error_code error, std::size_t size) {
      self->drained_ += size;
      if (error || self->drained_ > 1024 * 1024) {
        self->drop();
      } else {
        self->drain();
      }
    });
  }

  // Closes the socket at once; what is pending ends with an error.
  void drop() {
    wait_work_.reset();
    if (stream_body_) {
      stream_ended_ = true;
      stream_body_->close();
      stream_body_.reset();
    }
    phase_ = Phase::kClosing;
    expire_never();
    beast::error_code ignored;
    lowest().close(ignored);
  }

  Server::Impl& impl_;
  const Server& server_;
  const ServerLimits& limits_;
  std::string peer_;
  net::any_io_executor executor_;  // the connection's strand
  tcp::socket socket_;             // until the stream takes it
  std::optional<S> stream_;
  Phase phase_ = Phase::kIdle;
  // The bytes that a TLS connection reads while idle (and a closing one while it drains).
  static constexpr std::size_t kIdleRead = 1024;

  std::string buffer_;  // what came and is not yet taken: a head, a body, a pipelined request
  std::size_t body_size_ = 0;
  std::size_t answered_ = 0;
  std::size_t drained_ = 0;
  bool keep_alive_ = true;
  Request req_;
  Response res_;
  std::string continue_;
  std::shared_ptr<Stream> stream_body_;
  bool stream_ended_ = false;
  std::string piece_;
  std::optional<net::executor_work_guard<net::any_io_executor>> wait_work_;
  net::steady_timer deadline_;
  std::uint64_t deadlines_ = 0;  // the current deadline's number: an older one that fires is void
  bool timed_out_ = false;
  std::uint64_t ticket_ = 0;  // while waiting for a handshake slot
  bool handshaking_ = false;  // while holding one
};

}  // namespace

void Server::Impl::watch_memory() {
  watch_timer.expires_after(std::chrono::seconds(1));
  watch_timer.async_wait([this](beast::error_code error) {
    if (error || stopping.load()) {
      return;
    }
    const std::uint64_t now = answers.load(std::memory_order_relaxed);
    if (now != answers_seen) {
      answers_seen = now;
      busy = true;
    } else if (busy) {
      busy = false;
      net::post(*workers, [] { ::malloc_trim(0); });
    }
    watch_memory();
  });
}

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(io), [this](beast::error_code error, tcp::socket socket) {
    if (error == net::error::operation_aborted || stopping.load()) {
      return;
    }
    if (!error) {
      admit(std::move(socket));
      drain_backlog();
      accept();
      return;
    }
    // Out of files, most often: try again shortly rather than spin.
    auto timer =
        std::make_shared<net::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(50));
    timer->async_wait([this, timer](beast::error_code) {
      if (!stopping.load()) {
        accept();
      }
    });
  });
}

// Takes the connections already waiting in the listen queue at once, up to a bound, where each
// would otherwise wait for a turn of its own behind every ready handler of a busy I/O thread
// (which under a thousand connections at once kept some waiting for a second).
void Server::Impl::drain_backlog() {
  constexpr int kAtOnce = 256;
  for (int taken = 0; taken < kAtOnce && !stopping.load(); ++taken) {
    tcp::socket socket(net::make_strand(io));
    beast::error_code error;
    acceptor.accept(socket, error);
    if (error) {
      // Would block (the queue is empty) or a failure that the asynchronous accept reports.
      return;
    }
    admit(std::move(socket));
  }
}

void Server::Impl::admit(tcp::socket socket) {
  beast::error_code error;
  const tcp::endpoint remote = socket.remote_endpoint(error);
  if (error) {
    return;
  }
  std::string peer = remote.address().to_string();
  const bool proxy = trusted(peer);
  {
    std::lock_guard lock(mutex);
    std::size_t& from_peer = per_peer[peer];
    if (links.size() >= server.limits_.connections ||
        (!proxy && from_peer >= server.limits_.connections_per_peer)) {
      if (from_peer == 0) {
        per_peer.erase(peer);
      }
      socket.close(error);
      return;
    }
    ++from_peer;
  }
  socket.set_option(tcp::no_delay(true), error);
  std::shared_ptr<Link> link;
  auto launch = [&](auto connection) {
    link = connection;
    {
      std::lock_guard lock(mutex);
      links.emplace(link.get(), link);
    }
    connection->start();
  };
  if (tls) {
    launch(std::make_shared<Connection<TlsStream>>(*this, server, server.limits_, std::move(peer),
                                                   std::move(socket)));
  } else {
    launch(std::make_shared<Connection<tcp::socket>>(*this, server, server.limits_, std::move(peer),
                                                     std::move(socket)));
  }
}

Server::Server(ServerLimits limits, const std::optional<TlsFiles>& tls)
    : limits_(limits), impl_(std::make_unique<Impl>(*this)) {
  if (tls) {
    try {
      ssl::context& context = impl_->tls.emplace(ssl::context::tls_server);
      context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1);
      context.use_certificate_chain_file(tls->certificate);
      context.use_private_key_file(tls->private_key, ssl::context::pem);
    } catch (const std::exception&) {
      throw std::runtime_error("cannot load the TLS certificate " +
                               termtext::escape(tls->certificate) + " and its key " +
                               termtext::escape(tls->private_key));
    }
    limit_handshake_cost(impl_->tls->native_handle());
    tls_ = true;
  }
  get(
      "/static/([A-Za-z0-9._-]+)",
      [](const Request& req, Response& res) {
        const StaticFile* file = find_static_file(req.path);
        if (file == nullptr) {
          res.status = 404;
          return;
        }
        res.set_content(std::string(file->body), file->content_type);
        res.set_header("Cache-Control", "no-cache");
      },
      true);
}

Server::~Server() {
  stop();
  if (impl_->workers) {
    impl_->workers->join();
  }
}

void Server::get(const std::string& pattern, Handler handler, bool at_once) {
  impl_->routes.push_back({false, std::regex(pattern), std::move(handler), at_once});
}

void Server::post_form(const std::string& pattern, FormHandler handler) {
  impl_->routes.push_back({true, std::regex(pattern),
                           [handler = std::move(handler)](const Request& req, Response& res) {
                             const std::string type = req.get_header_value("Content-Type");
                             if (type != "application/x-www-form-urlencoded" &&
                                 !type.starts_with("application/x-www-form-urlencoded;")) {
                               res.status = 415;
                               res.set_content(
                                   "415 Unsupported Media Type: a form comes as "
                                   "application/x-www-form-urlencoded\n",
                                   kTextType);
                               return;
                             }
                             const std::optional<Form> fields = parse_form(req.body);
                             if (!fields) {
                               res.status = 400;
                               res.set_content("400 Bad Request: the body is not a form\n",
                                               kTextType);
                               return;
                             }
                             handler(req, *fields, res);
                           }});
}

bool Server::screen(const Request& req, Response& res) const {
  if (!req.has_header("Host") || req.get_header_value_count("Host") != 1) {
    res.status = 400;
    res.set_content("400 Bad Request: a request names its host once, in one Host header\n",
                    kTextType);
    return false;
  }
  if (!names_.accepts_host(req.get_header_value("Host"))) {
    res.status = 421;
    res.set_content("421 Misdirected Request: this desk is not served under that name\n",
                    kTextType);
    return false;
  }
  return true;
}

void Server::route(Request& req, Response& res) const {
  const bool post = req.method == "POST";
  if (!post && req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    return;
  }
  for (const Route& r : impl_->routes) {
    if (r.post == post && std::regex_match(req.path, req.matches, r.pattern)) {
      if (req.at_once && !r.at_once) {
        throw NeedsWorker{};
      }
      r.handler(req, res);
      return;
    }
  }
  res.status = 404;
}

bool Server::answer_at_once(Request& req, Response& res) const {
  req.at_once = true;
  res = Response{};
  try {
    answer(req, res);
  } catch (const NeedsWorker&) {
    res = Response{};
    req.matches = std::smatch();
    req.at_once = false;
    return false;
  }
  req.at_once = false;
  return true;
}

void Server::answer(Request& req, Response& res) const {
  if (screen(req, res)) {
    try {
      route(req, res);
    } catch (const std::exception&) {
      res = Response{};
      res.status = 500;
      res.set_content("500 Internal Server Error\n", kTextType);
    }
  }
  // Only the static files and the exports take a range, and only one; a page or a form answers
  // whole.
  const bool takes_range = req.path.starts_with("/static/") || req.path.starts_with("/export.");
  if (takes_range && (res.status == -1 || res.status == 200) && !res.stream &&
      req.get_header_value_count("Range") == 1) {
    apply_range(req.get_header_value("Range"), res);
  }
  complete(res);
}

void Server::bind(const ListenAddress& address) {
  const auto fail = [&](const std::string& why) {
    throw ListenError("cannot listen on " + address.text() + ": " + why);
  };
  beast::error_code error;
  tcp::resolver resolver(impl_->io);
  const auto found =
      resolver.resolve(address.host, std::to_string(address.port),
                       tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error || found.empty()) {
    fail("the address is not known (" + error.message() + ")");
  }
  const tcp::endpoint endpoint = found.begin()->endpoint();
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), error);
  if (!error) {
    // Not SO_REUSEPORT, which would let a second server share a port in use.
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    acceptor.bind(endpoint, error);
  }
  if (!error) {
    acceptor.listen(limits_.listen_backlog, error);
  }
  if (!error) {
    // The waiting connections are taken in a loop after each accept; it stops when none is left.
    acceptor.non_blocking(true, error);
  }
  if (error) {
    beast::error_code ignored;
    acceptor.close(ignored);
    switch (error.value()) {
    case EADDRINUSE:
      fail("the address is in use");
      break;
    case EADDRNOTAVAIL:
      fail("the address is not one of this machine's");
      break;
    case EACCES:
      fail("permission denied (ports below 1024 need privileges)");
      break;
    default:
      fail(error.message());
    }
  }
  port_ = acceptor.local_endpoint().port();
  names_.listen_on(address.host, port_);
}

void Server::run() {
  // Every connection is a file: the soft limit on open files (often 1,024) is raised to the hard
  // one, so that thousands of connections at once are accepted rather than refused.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (impl_->stopping.load() || !impl_->acceptor.is_open()) {
    return;
  }
  impl_->workers.emplace(std::max<std::size_t>(limits_.threads, 1));
  impl_->accept();
  impl_->watch_memory();
  std::size_t io_threads = limits_.io_threads;
  if (io_threads == 0) {
    // The cores this process may run on (taskset narrows them), not all of the machine's.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                          ? CPU_COUNT(&allowed)
                          : static_cast<int>(std::thread::hardware_concurrency());
    io_threads = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(cores, 1)), 1, 4);
  }
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < io_threads; ++i) {
    others.emplace_back([this] { impl_->io.run(); });
  }
  impl_->io.run();
  for (std::thread& thread : others) {
    thread.join();
  }
}

std::size_t Server::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->links.size();
}

std::size_t Server::tls_streams() const { return impl_->tls_streams.load(); }

std::size_t Server::handshakes_waiting() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes_waiting;
}

void Server::stop() {
  if (impl_->stopping.exchange(true)) {
    return;
  }
  // On the acceptor's strand, so that it is never closed while it accepts; each connection ends
  // once its answer in flight is written.
  net::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    net::post(impl->watch_timer.get_executor(), [impl] { impl->watch_timer.cancel(); });
    std::vector<std::shared_ptr<Link>> open;
    {
      std::lock_guard lock(impl->mutex);
      for (const auto& [key, link] : impl->links) {
        if (auto held = link.lock()) {
          open.push_back(std::move(held));
        }
      }
    }
    for (const auto& link : open) {
      link->end_soon();
    }
  });
}

StopOnSignals::StopOnSignals(std::function<void()> on_signal) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // Blocked before the watcher starts, so that it inherits the mask: sigwait() needs its signals
  // blocked, or their default action could end the process first.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  watcher_ = std::thread([this, signals, on_signal = std::move(on_signal)] {
    int which = 0;
    // sigwait() returns 0 once it has taken a signal, and an error number otherwise, in which case
    // it is tried again.
    while (sigwait(&signals, &which) != 0) {
    }
    // Tells the destructor's wake-up from a real signal, so that on_signal is not run at
    // destruction.
    if (ending_.load()) {
      return;
    }
    // Stored before the callback, so signal() already gives the answer to code that the callback
    // sets going.
    signal_.store(which);
    on_signal();
  });
}

StopOnSignals::~StopOnSignals() {
  // Set before the wake-up, or the watcher could take that SIGTERM for a real one.
  ending_.store(true);
  // Wakes the watcher when no signal came; a thread that already ended ignores it.
  pthread_kill(watcher_.native_handle(), SIGTERM);
  // Waits for a callback that is still running, so on_signal must return. The join also keeps
  // signal_ and ending_ alive for as long as the watcher uses them.
  watcher_.join();
}

}  // namespace web
