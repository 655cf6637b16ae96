#include "web/Server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "web/StaticFiles.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A socket to `host`:`port` from `from` (any address when empty), its reads bounded by
// `timeout`; -1 when it cannot connect.
int connect_to(const std::string& host, int port, const std::string& from = {},
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const bool v6 = host.find(':') != std::string::npos;
  sockaddr_storage address{};
  socklen_t size = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    size = sizeof *a;
  }
  const int sock = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (!from.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(sock);
      return -1;
    }
  }
  if (::connect(sock, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

void send_all(int sock, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(sock, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// All that comes on `sock` until the server closes it or a read waits past the socket's timeout.
std::string receive_all(int sock) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(sock, buffer, sizeof buffer, 0);
    if (got <= 0) {
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// Sends `request` on a new connection and returns all that comes back until it is closed.
std::string exchange(const std::string& host, int port, std::string_view request,
                     const std::string& from = {}) {
  const int sock = connect_to(host, port, from);
  if (sock < 0) {
    return {};
  }
  send_all(sock, request);
  std::string out = receive_all(sock);
  ::close(sock);
  return out;
}

// A server on a free loopback port, running on a thread of its own until the end of the test.
class Running {
 public:
  explicit Running(web::ServerLimits limits = {},
                   const std::optional<web::TlsFiles>& tls = std::nullopt)
      : server_(limits, tls) {
    server_.get("/", [](const web::Request&, web::Response& res) {
      res.set_content("home\n", "text/plain");
    });
    server_.post_form("/form",
                      [](const web::Request&, const web::Form& fields, web::Response& res) {
                        res.set_content(std::to_string(fields.size()) + " fields\n", "text/plain");
                      });
  }
  ~Running() {
    server_.stop();
    if (runner_.joinable()) {
      runner_.join();
    }
  }
  web::Server& server() { return server_; }
  // Binds and runs; routes are added before.
  void start() {
    server_.bind({"127.0.0.1", 0});
    runner_ = std::thread([this] { server_.run(); });
  }
  int port() const { return server_.port(); }
  std::string get(const std::string& from = {}) {
    return exchange("127.0.0.1", port(),
                    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", from);
  }

 private:
  web::Server server_;
  std::thread runner_;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find('\r')); }

// Each head as the server reads it on its own: framing that two readers could take two ways
// is refused at once, whatever the method, and so are heads over the limits.
TEST(ReadHead, RefusesAmbiguousFramingAndHeadsOverTheLimits) {
  const web::ServerLimits limits;
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    std::string name;
    std::string fields;  // after the request line and Host
    int status;          // 0: taken
    std::size_t length = 0;
  };
  const std::vector<Case> cases = {
      {"no body", "", 0},
      {"a length", "Content-Length: 5\r\n", 0, 5},
      {"the same length twice", "Content-Length: 5\r\nContent-Length: 5\r\n", 0, 5},
      {"the payload limit", "Content-Length: 65536\r\n", 0, 65536},
      {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", 400},
      {"a list of lengths", "Content-Length: 5, 6\r\n", 400},
      {"a negative length", "Content-Length: -5\r\n", 400},
      {"a signed length", "Content-Length: +5\r\n", 400},
      {"a length in words", "Content-Length: 1e3\r\n", 400},
      {"an empty length", "Content-Length: \r\n", 400},
      {"a length past 64 bits", "Content-Length: 99999999999999999999999\r\n", 400},
      {"a length then chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked then a length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", 400},
      {"another coding and a length", "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", 400},
      {"a folded line", "X-A: 1\r\n 2\r\n", 400},
      {"a line folded with a tab", "X-A: 1\r\n\t2\r\n", 400},
      {"a folded length", "Content-Length:\r\n 5\r\n", 400},
      {"chunked alone", "Transfer-Encoding: chunked\r\n", 411},
      {"over the payload limit", "Content-Length: 65537\r\n", 413},
      {"10 MB declared", "Content-Length: 10000000\r\n", 413},
      {"a long line", "X-Big: " + std::string(9000, 'a') + "\r\n", 400},
      {"many lines",
       [] {
         std::string many;
         for (int i = 0; i < 70; ++i) {
           many += "X-" + std::to_string(i) + ": 1\r\n";
         }
         return many;
       }(),
       431},
      {"headers over the limit",
       [] {
         std::string big;
         for (int i = 0; i < 30; ++i) {
           big += "X-" + std::to_string(i) + ": " + std::string(400, 'v') + "\r\n";
         }
         return big;
       }(),
       431},
  };
  for (const char* method : {"GET", "POST", "HEAD", "PUT"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(method) + ": " + c.name);
      const web::Head head = web::read_head(
          std::string(method) + " /x?a=1 HTTP/1.1\r\n" + host + c.fields + "\r\n", limits);
      EXPECT_EQ(head.refusal, c.status) << head.refusal_text;
      if (c.status == 0) {
        EXPECT_EQ(head.content_length, c.length);
        EXPECT_EQ(head.request.method, method);
        EXPECT_EQ(head.request.path, "/x");
        EXPECT_EQ(head.request.get_param_value("a"), "1");
      } else {
        EXPECT_FALSE(head.keep_alive);
        EXPECT_THAT(head.refusal_text, StartsWith(std::to_string(c.status) + " "));
      }
    }
  }
  EXPECT_EQ(
      web::read_head("GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", limits)
          .refusal,
      414);
  EXPECT_EQ(web::read_head("GARBAGE\r\n\r\n", limits).refusal, 400);
  EXPECT_EQ(web::read_head("GET / HTTP/1.1\nHost: a\n\n", limits).refusal, 400);
  EXPECT_EQ(web::read_head("GET /a%20b%2F?q=x+y%21&q=2 HTTP/1.1\r\n" + host + "\r\n", limits)
                .request.path,
            "/a b/");
}

// Only files and exports take a range, and only one; no answer is larger than its body.
TEST(Server, TakesOneRangeOnFilesOnly) {
  web::Server server;
  server.names().listen_on("127.0.0.1", 8470);
  server.get("/",
             [](const web::Request&, web::Response& res) { res.set_content("page", "text/html"); });
  const std::string css(web::find_static_file("/static/desk.css")->body);
  struct Case {
    const char* path;
    const char* range;
    int status;
    std::string body;
    const char* content_range;
  };
  for (const Case& c : {
           Case{"/static/desk.css", "bytes=0-9", 206, css.substr(0, 10), "bytes 0-9/"},
           Case{"/static/desk.css", "bytes=5-", 206, css.substr(5), "bytes 5-"},
           Case{"/static/desk.css", "bytes=-4", 206, css.substr(css.size() - 4), "bytes "},
           Case{"/static/desk.css", "bytes=0-99999999", 206, css, "bytes 0-"},
           Case{"/static/desk.css", "bytes=0-1,3-4", 200, css, ""},
           Case{"/static/desk.css", "bytes=0-,0-", 200, css, ""},
           Case{"/static/desk.css", "bytes=9-2", 200, css, ""},
           Case{"/static/desk.css", "lines=1-2", 200, css, ""},
           Case{"/static/desk.css", "bytes=99999999-", 416, "416 Range Not Satisfiable\n",
                "bytes */"},
           Case{"/", "bytes=0-1", 200, "page", ""},
       }) {
    SCOPED_TRACE(std::string(c.path) + " " + c.range);
    web::Request req;
    req.method = "GET";
    req.path = req.target = c.path;
    req.set_header("Host", "127.0.0.1:8470");
    req.set_header("Range", c.range);
    web::Response res;
    server.answer(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_THAT(res.get_header_value("Content-Range"), StartsWith(c.content_range));
  }
}

// A body over the payload limit is refused from its declared length, before it is sent: a
// server without the limit would wait for the body and answer only at its deadline.
TEST(Server, RefusesALargeDeclaredBodyBeforeReadingIt) {
  web::ServerLimits limits;
  limits.body_timeout = std::chrono::seconds(60);
  Running running(limits);
  running.start();
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const int sock = connect_to("127.0.0.1", running.port(), {}, std::chrono::seconds(5));
    ASSERT_GE(sock, 0);
    send_all(sock, std::string(method) +
                       " /form HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                       "application/x-www-form-urlencoded\r\nContent-Length: 10000000\r\n\r\n" +
                       std::string(100'000, 'a'));
    const std::string answer = receive_all(sock);
    ::close(sock);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 413 Payload Too Large");
    EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
  }
}

// The head's deadline is for the whole head: a client that sends a line now and then is
// answered 400 and closed at it, however often it sends.
TEST(Server, TheHeadsDeadlineIsForTheWholeHead) {
  web::ServerLimits limits;
  limits.head_timeout = std::chrono::seconds(1);
  Running running(limits);
  running.start();
  const int sock = connect_to("127.0.0.1", running.port(), {}, std::chrono::seconds(10));
  ASSERT_GE(sock, 0);
  send_all(sock, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  int lines = 0;
  std::string answer;
  for (; lines < 40 && answer.empty(); ++lines) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    send_all(sock, "X-Line: " + std::to_string(lines) + "\r\n");
    char byte = 0;
    if (::recv(sock, &byte, 1, MSG_DONTWAIT) == 1) {
      answer = std::string(1, byte) + receive_all(sock);
    }
  }
  ::close(sock);
  EXPECT_LT(lines, 40) << "still reading the head after 4 s of lines";
  EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request");
}

// Connections that send nothing, and event streams that wait, hold no worker: with one
// worker, a request is still served beside them, and the stop ends them all.
TEST(Server, SilentConnectionsAndWaitingStreamsHoldNoWorker) {
  class Waiting : public web::Stream {
   public:
    Step next(std::function<void()> wake) override {
      if (!greeted_) {
        greeted_ = true;
        return {Step::kPiece, "hello\n"};
      }
      wake_ = std::move(wake);  // kept, never called: the stream waits until closed
      return {Step::kWait, {}};
    }
    void close() override { wake_ = nullptr; }

   private:
    bool greeted_ = false;
    std::function<void()> wake_;
  };
  web::ServerLimits limits;
  limits.threads = 1;
  Running running(limits);
  running.server().get("/stream", [](const web::Request&, web::Response& res) {
    res.set_stream("text/plain", std::make_shared<Waiting>());
  });
  running.start();
  std::vector<int> open;
  for (int i = 0; i < 20; ++i) {
    open.push_back(connect_to("127.0.0.1", running.port()));
  }
  for (int i = 0; i < 3; ++i) {
    const int sock = connect_to("127.0.0.1", running.port());
    send_all(sock, "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string head;
    char buffer[512];
    while (head.find("hello") == std::string::npos) {
      const ssize_t got = ::recv(sock, buffer, sizeof buffer, 0);
      ASSERT_GT(got, 0) << head;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked"));
    open.push_back(sock);
  }
  EXPECT_EQ(status_line(running.get()), "HTTP/1.1 200 OK");
  EXPECT_GE(running.server().connections(), 23U);  // and the last get() while it closes
  running.server().stop();  // returns run() with the streams ended and the sockets closed
  for (const int sock : open) {
    EXPECT_NE(sock, -1);
    receive_all(sock);
    ::close(sock);
  }
}

// A route run at once answers on the thread that read the request, even while every worker is
// held; one that says it needs a worker gets one, its answer the worker's.
TEST(Server, RunsAtOnceWhatNeedsNoWorkerAndHandsOnWhatDoes) {
  web::ServerLimits limits;
  limits.threads = 1;
  Running running(limits);
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool release = false;
  running.server().get("/hold", [&](const web::Request&, web::Response& res) {
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    res.set_content("held\n", "text/plain");
  });
  running.server().get(
      "/quick",
      [](const web::Request& req, web::Response& res) {
        res.set_content(req.at_once ? "at once\n" : "on a worker\n", "text/plain");
      },
      true);
  running.server().get(
      "/later",
      [](const web::Request& req, web::Response& res) {
        if (req.at_once) {
          res.set_content("half an answer", "text/plain");
          throw web::NeedsWorker{};
        }
        res.set_content("on a worker\n", "text/plain");
      },
      true);
  running.start();
  const auto fetch = [&](const std::string& path) {
    const std::string answer =
        exchange("127.0.0.1", running.port(),
                 "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return answer.substr(answer.find("\r\n\r\n") + 4);
  };
  std::thread held([&] { EXPECT_EQ(fetch("/hold"), "held\n"); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return holding; });
  }
  // The one worker is held: what runs at once is answered all the same, a static file too.
  EXPECT_EQ(fetch("/quick"), "at once\n");
  EXPECT_THAT(fetch("/static/desk.css"), HasSubstr("{"));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  held.join();
  EXPECT_EQ(fetch("/later"), "on a worker\n");  // nothing of the half answer
  // Without a socket: a route that needs a worker leaves the request and the response as they
  // were; what the server refuses itself needs none.
  for (const auto& [path, host, at_once, status] :
       {std::tuple("/later", "127.0.0.1", false, -1), std::tuple("/", "127.0.0.1", false, -1),
        std::tuple("/quick", "127.0.0.1", true, 200), std::tuple("/", "evil.test", true, 421)}) {
    SCOPED_TRACE(path);
    web::Request req;
    req.method = "GET";
    req.path = req.target = path;
    req.set_header("Host", host);
    web::Response res;
    EXPECT_EQ(running.server().answer_at_once(req, res), at_once);
    EXPECT_EQ(res.status, status);
    EXPECT_FALSE(req.at_once);
  }
}

// One peer address holds at most its share of connections; another is served beside it.
TEST(Server, CapsTheConnectionsOfOnePeer) {
  web::ServerLimits limits;
  limits.connections_per_peer = 3;
  Running running(limits);
  running.start();
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connect_to("127.0.0.1", running.port(), "127.0.0.2"));
    ASSERT_GE(held.back(), 0) << "no source address 127.0.0.2 here";
  }
  // The server counts a connection once it has taken it: wait for the three.
  for (int i = 0; i < 100 && running.server().connections() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(running.get("127.0.0.2"), "") << "a fourth connection from one address was served";
  EXPECT_EQ(status_line(running.get("127.0.0.3")), "HTTP/1.1 200 OK");
  ::close(held.back());
  held.pop_back();
  std::string again;
  for (int i = 0; i < 100 && again.empty(); ++i) {  // once the server has seen the close
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    again = running.get("127.0.0.2");
  }
  EXPECT_EQ(status_line(again), "HTTP/1.1 200 OK");
  for (const int sock : held) {
    ::close(sock);
  }
}

// Requests that come together on one connection are answered in turn, and a kept-alive
// connection serves the next.
TEST(Server, AnswersPipelinedRequestsInTurn) {
  Running running;
  running.start();
  const std::string form = "a=1&b=2";
  const std::string answer =
      exchange("127.0.0.1", running.port(),
               "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nPOST /form HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(form.size()) + "\r\n\r\n" + form +
                   "GET /none HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::size_t home = answer.find("home\n");
  const std::size_t fields = answer.find("2 fields\n");
  const std::size_t none = answer.find("HTTP/1.1 404 Not Found");
  EXPECT_NE(home, std::string::npos) << answer;
  EXPECT_NE(fields, std::string::npos) << answer;
  EXPECT_NE(none, std::string::npos) << answer;
  EXPECT_LT(home, fields);
  EXPECT_LT(fields, none);
}

TEST(ListenAddress, ParsesHostsAndPorts) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    const char* shown;
  };
  // An IPv6 host is stored without its brackets, and text() puts them back, since the port could
  // not be told apart otherwise.
  for (const Case& c : {Case{"127.0.0.1:8470", "127.0.0.1", 8470, "127.0.0.1:8470"},
                        Case{"[::1]:80", "::1", 80, "[::1]:80"},
                        Case{"[fe80::1:2]:0", "fe80::1:2", 0, "[fe80::1:2]:0"},
                        Case{"localhost:65535", "localhost", 65535, "localhost:65535"},
                        Case{"0.0.0.0:1", "0.0.0.0", 1, "0.0.0.0:1"}}) {
    SCOPED_TRACE(c.text);
    const web::ListenAddress address = web::parse_listen_address(c.text);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.text(), c.shown);
  }
  EXPECT_EQ(web::ListenAddress{}.text(), "127.0.0.1:8470");
}

TEST(ListenAddress, RefusesWhatIsNotOneSayingWhatIsAccepted) {
  // "::1:8470" is refused although it could be read as a host and a port: an IPv6 address needs
  // brackets.
  for (const char* bad : {"", "8470", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "host:-1",
                          "host:80x", "::1:8470", "[::1:8470", "[nonsense]:80", "[]:80", "a b:80",
                          ":80", "h\x1b:80", "127.0.0.1:99999999999999999999"}) {
    SCOPED_TRACE(bad);
    try {
      web::parse_listen_address(bad);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("give ADDRESS:PORT"));
      // The message must not pass on a raw escape byte from the input, which a terminal would act
      // on.
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("\x1b")));
    }
  }
}

TEST(ListenAddress, KnowsLoopback) {
  EXPECT_TRUE(web::is_loopback({"127.0.0.1", 1}));
  EXPECT_TRUE(web::is_loopback({"127.5.6.7", 1}));
  EXPECT_TRUE(web::is_loopback({"::1", 1}));
  // An IPv4 loopback address written in its IPv6-mapped form counts too, while the wildcard
  // addresses below do not.
  EXPECT_TRUE(web::is_loopback({"::ffff:127.0.0.1", 1}));
  EXPECT_FALSE(web::is_loopback({"0.0.0.0", 1}));
  EXPECT_FALSE(web::is_loopback({"::", 1}));
  EXPECT_FALSE(web::is_loopback({"192.168.1.1", 1}));
  EXPECT_FALSE(web::is_loopback({"no-such-host.invalid", 1}));
}

TEST(ParseForm, DecodesFieldsAndRefusesWhatIsNotAForm) {
  using Fields = web::Form;
  // The empty piece between the two "&" is skipped, a name without "=" gets an empty value, and
  // %C3%BC becomes the two UTF-8 bytes of one letter.
  EXPECT_EQ(web::parse_form("a=1&b=x+y%21&c=&d&&M%C3%BCller=%3Cb%3E"),
            (Fields{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"d", ""}, {"M\u00fcller", "<b>"}}));
  EXPECT_EQ(web::parse_form(""), Fields{});
  EXPECT_EQ(web::parse_form("nul=%00"), (Fields{{"nul", std::string(1, '\0')}}));
  // One broken escape or a repeated name refuses the whole form, so no handler sees half of it.
  for (const char* bad : {"a=%", "a=%4", "a=%zz", "a=%4g", "a=1&a=2", "%=1"}) {
    EXPECT_EQ(web::parse_form(bad), std::nullopt) << bad;
  }
}

TEST(Server, APortInUseIsRefusedWithTheReason) {
  web::Server first;
  first.bind({"127.0.0.1", 0});
  ASSERT_GT(first.port(), 0);
  web::Server second;
  const web::ListenAddress taken{"127.0.0.1", first.port()};
  try {
    second.bind(taken);
    ADD_FAILURE() << "bound twice";
  } catch (const web::ListenError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot listen on " + taken.text() + ": the address is in use");
  }
}

TEST(Server, ListensOnIpv6Loopback) {
  web::Server server;
  try {
    server.bind({"::1", 0});
  } catch (const web::ListenError& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  std::thread runner([&] { server.run(); });
  const std::string answer = exchange("::1", server.port(),
                                      "GET /static/desk.css HTTP/1.1\r\nHost: [::1]\r\n"
                                      "Connection: close\r\n\r\n");
  server.stop();
  runner.join();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
}

// Asks for / over TLS from address `from`, certificate unchecked, and returns all that comes
// until the close.
std::string https_get(int port, const std::string& from = "127.0.0.1") {
  namespace net = boost::asio;
  net::io_context io;
  net::ssl::context context(net::ssl::context::tls_client);
  net::ssl::stream<net::ip::tcp::socket> stream(io, context);
  stream.next_layer().open(net::ip::tcp::v4());
  stream.next_layer().bind({net::ip::make_address(from), 0});
  stream.next_layer().connect(
      {net::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)});
  stream.handshake(net::ssl::stream_base::client);
  net::write(stream, net::buffer(std::string_view("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                  "Connection: close\r\n\r\n")));
  std::string out;
  boost::system::error_code error;
  char buffer[4096];
  while (!error) {
    out.append(buffer, stream.read_some(net::buffer(buffer), error));
  }
  return out;
}

// A self-signed certificate made by openssl (with `key_options`), in a folder removed at the
// end; nothing when openssl cannot make one here.
std::optional<web::TlsFiles> make_certificate(const std::filesystem::path& folder,
                                              const std::string& key_options) {
  std::filesystem::create_directories(folder);
  web::TlsFiles files{(folder / "cert.pem").string(), (folder / "key.pem").string()};
  const std::string make = "openssl req -x509 -newkey " + key_options +
                           " -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + files.private_key +
                           "' -out '" + files.certificate + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    return std::nullopt;
  }
  return files;
}

class TlsServer : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // A P-256 certificate, or nothing (the test skips).
  std::optional<web::TlsFiles> certificate(
      const std::string& key_options = "ec -pkeyopt ec_paramgen_curve:prime256v1") {
    return make_certificate(folder_, key_options);
  }

 private:
  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("server_test." + std::to_string(::getpid()));
};

// Polls `ready` for up to four seconds.
bool soon(const std::function<bool()>& ready) {
  for (int i = 0; i < 200 && !ready(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

// A TLS connection costs only its socket until the client's first byte: silent ones hold no
// TLS stream, and are closed at the handshake's deadline; one that speaks is served beside them.
TEST_F(TlsServer, SilentTlsConnectionsHoldNoTlsStream) {
  const auto files = certificate();
  if (!files) {
    GTEST_SKIP() << "openssl cannot make a certificate here";
  }
  web::ServerLimits limits;
  limits.handshake_timeout = std::chrono::seconds(2);
  Running running(limits, files);
  running.start();
  std::vector<int> silent;
  for (int i = 0; i < 10; ++i) {
    silent.push_back(connect_to("127.0.0.1", running.port()));
    ASSERT_GE(silent.back(), 0);
  }
  for (int i = 0; i < 200 && running.server().connections() < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(running.server().connections(), 10U);
  EXPECT_EQ(running.server().tls_streams(), 0U);
  // The first byte of a hello makes the stream.
  const int speaking = connect_to("127.0.0.1", running.port());
  send_all(speaking, "\x16");
  for (int i = 0; i < 200 && running.server().tls_streams() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(running.server().tls_streams(), 1U);
  EXPECT_THAT(https_get(running.port()), StartsWith("HTTP/1.1 200 OK\r\n"));
  for (const int sock : silent) {
    char byte = 0;
    EXPECT_EQ(::recv(sock, &byte, 1, 0), 0) << "a silent connection outlived its deadline";
    ::close(sock);
  }
  ::close(speaking);
}

// A client whose first key share is a costly group (P-384, first in some systems' defaults, or
// P-521) is asked again and shakes hands on X25519 or P-256; one with no cheap group is
// refused. Either way the server computes no costly exchange.
TEST_F(TlsServer, KeyExchangeStaysCheapWhateverTheClientOffersFirst) {
  const auto files = certificate();
  if (!files) {
    GTEST_SKIP() << "openssl cannot make a certificate here";
  }
  Running running({}, files);
  running.start();
  namespace net = boost::asio;
  const auto shake = [&](const char* groups) -> std::string {
    net::io_context io;
    net::ssl::context context(net::ssl::context::tls_client);
    EXPECT_EQ(SSL_CTX_set1_groups_list(context.native_handle(), groups), 1) << groups;
    net::ssl::stream<net::ip::tcp::socket> stream(io, context);
    stream.next_layer().connect(
        {net::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(running.port())});
    boost::system::error_code error;
    stream.handshake(net::ssl::stream_base::client, error);
    if (error) {
      return "refused";
    }
    const std::string group = OBJ_nid2sn(SSL_get_negotiated_group(stream.native_handle()));
    return group == "X25519" || group == "prime256v1" ? "cheap" : group;
  };
  EXPECT_EQ(shake("P-384:P-521:P-256:X25519"), "cheap");
  EXPECT_EQ(shake("P-521:P-256"), "cheap");
  EXPECT_EQ(shake("X25519:P-256"), "cheap");
  EXPECT_EQ(shake("P-384:P-521"), "refused");
}

// With one handshake slot per address, a second connection of an address whose handshake is
// in progress is not read (it makes no TLS stream) until that one ends, while another address
// is served at once; then it takes its turn. Certificates of either key type serve.
TEST_F(TlsServer, OneAddressesHandshakesWaitTheirTurnWithoutDelayingAnother) {
  for (const std::string key : {"ec -pkeyopt ec_paramgen_curve:prime256v1", "rsa:2048"}) {
    SCOPED_TRACE(key);
    const auto files = certificate(key);
    if (!files) {
      GTEST_SKIP() << "openssl cannot make a certificate here";
    }
    web::ServerLimits limits;
    limits.handshakes_per_peer = 1;
    Running running(limits, files);
    running.start();
    // The first byte of a hello and no more: its handshake holds the address's slot.
    const int stalled = connect_to("127.0.0.1", running.port(), "127.0.0.2");
    ASSERT_GE(stalled, 0);
    send_all(stalled, "\x16");
    ASSERT_TRUE(soon([&] { return running.server().tls_streams() == 1; }));
    auto second =
        std::async(std::launch::async, [&] { return https_get(running.port(), "127.0.0.2"); });
    ASSERT_TRUE(soon([&] { return running.server().handshakes_waiting() == 1; }));
    EXPECT_EQ(running.server().tls_streams(), 1U);
    EXPECT_THAT(https_get(running.port(), "127.0.0.3"), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(running.server().handshakes_waiting(), 1U);
    ::close(stalled);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_THAT(second.get(), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(running.server().handshakes_waiting(), 0U);
  }
}

TEST(Server, StopsWhetherAskedBeforeOrWhileRunning) {
  {
    web::Server server;
    server.bind({"127.0.0.1", 0});
    // A stop asked for before run() has to be remembered, or the next call would block for good.
    server.stop();
    server.run();  // returns at once
  }
  web::Server server;
  server.bind({"127.0.0.1", 0});
  std::thread runner([&] { server.run(); });
  // The thread may or may not have reached run() by now, and join() has to return either way.
  server.stop();
  runner.join();
}

TEST(StaticFiles, AreEmbeddedWithTheirTypes) {
  const web::StaticFile* css = web::find_static_file("/static/desk.css");
  const web::StaticFile* js = web::find_static_file("/static/desk.js");
  // These have to be ASSERTs, as the pointers are dereferenced just below.
  ASSERT_NE(css, nullptr);
  ASSERT_NE(js, nullptr);
  EXPECT_EQ(css->content_type, "text/css; charset=utf-8");
  EXPECT_EQ(js->content_type, "text/javascript; charset=utf-8");
  EXPECT_THAT(std::string(js->body), HasSubstr("textContent"));
  EXPECT_EQ(web::find_static_file("/static/none.js"), nullptr);
}

}  // namespace
