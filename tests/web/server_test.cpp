/*
 * Tests the parsing of listen addresses and forms, the embedded static files, and how a server
 * binds, runs and stops. The server tests use real sockets on the loopback address with port 0, so
 * that the system picks a free port and runs side by side do not collide. Where a server has to
 * answer or be stopped while running, run() gets its own thread, which the test joins after
 * stop().
 */
#include "web/Server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "web/StaticFiles.h"

namespace {

using ::testing::HasSubstr;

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
  httplib::Client client("::1", server.port());
  const auto response = client.Get("/static/desk.css");
  // Stop and join come before the assertions: a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the whole program.
  server.stop();
  runner.join();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->get_header_value("X-Content-Type-Options"), "nosniff");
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
