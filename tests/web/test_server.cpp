// web_test_server: a fixed page served by club_web_core for the HTTP and browser tests, with
// hostile client names in a table, in a list built by the page's script, and in a chart, and a
// form whose POST needs the session's CSRF token.
//
// web_test_server [--listen=ADDRESS:PORT] [--read-timeout=SECONDS]
//                 [--certificate=FILE --private-key=FILE]
// Prints "listening on http://ADDRESS:PORT/" once it listens; SIGTERM ends it with status 0
// after the requests in flight have been answered.

#include <termtext/Escape.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web/Charts.h"
#include "web/Html.h"
#include "web/Security.h"
#include "web/Server.h"

namespace {

using namespace std::string_literals;

// The client names behind the table, the script's list and the chart. A name's place plus one is
// both its Id and the number beside it in the chart, so reordering changes both. The `s` suffix on
// the NUL entry keeps the bytes after the NUL; a plain literal would end there. "&amp;" is in the
// raw name, so a correct page shows those five characters, not a lone "&".
const std::vector<std::string> names = {
    "<script>alert(1)</script>",
    "\"onmouseover=alert(2) x=\"",
    "'><img src=x onerror=alert(3)>",
    "Ab\u202Ecd",
    "nul\0byte"s,
    "bad\xff\xfe utf8",
    "M\u00fcller &amp; Co",
    "\u674e\u5c0f\u9f99",
    "A very long surname that goes on and on beyond any column",
};

std::vector<web::Bar> bars() {
  std::vector<web::Bar> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.emplace_back(names[i], i + 1);
  }
  return out;
}

// Builds the page by joining strings, so each name must go through html_text() on its way in. Of
// the session only the CSRF token is used.
std::string client_page(const web::SessionTable::Session& session) {
  std::string main =
      "<h2>Clients</h2>\n<table id=\"clients\"><thead><tr><th>Id</th><th>Surname"
      "</th></tr></thead><tbody>\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    main += "<tr><td class=\"number\">" + std::to_string(i + 1) + "</td><td class=\"name\">" +
            web::html_text(names[i]) + "</td></tr>\n";
  }
  main += "</tbody></table>\n";
  // The list is sent empty and only names its source; the names come from /names.json.
  main +=
      "<h2>From the script</h2>\n<ul id=\"script-names\" data-list-source=\"/names.json\">"
      "</ul>\n";
  // The title holds "<name>" unescaped, so the chart's own title is tested with markup as well as
  // its labels.
  main += "<h2>Chart</h2>\n" + web::bar_chart_svg("Clients per <name>", bars());
  main += "<h2>Add</h2>\n<form method=\"post\" action=\"/submit\">" +
          web::csrf_field(session.csrf_token) +
          "<label>Surname <input name=\"surname\" required></label>"
          "<button type=\"submit\">Add</button></form>\n";
  return web::render_page({.title = "Test desk",
                           .nav = {{"/", "Clients", true}, {"/chart.svg", "Chart", false}},
                           .main_html = main});
}

// Does not return: std::exit ends the program with status 2, while a failure once the options are
// read gives 1.
void usage_error(const std::string& message) {
  std::cerr << "web_test_server: " << message << "\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  web::ListenAddress address;
  web::ServerLimits limits;
  std::optional<web::TlsFiles> tls;
  std::string certificate;
  std::string private_key;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    try {
      // Each substr() skips exactly the prefix just matched: "--read-timeout=" is 15 characters,
      // so "--read-timeout=5" leaves "5".
      if (arg.starts_with("--listen=")) {
        address = web::parse_listen_address(arg.substr(9));
      } else if (arg.starts_with("--read-timeout=")) {
        // std::stoi throws when the value does not start with a number; the catch below turns that
        // into a usage error.
        limits.head_timeout = std::chrono::seconds(std::stoi(std::string(arg.substr(15))));
        limits.body_timeout = limits.head_timeout;
      } else if (arg.starts_with("--certificate=")) {
        certificate = arg.substr(14);
      } else if (arg.starts_with("--private-key=")) {
        private_key = arg.substr(14);
      } else {
        usage_error("unrecognized option '" + termtext::escape(arg) + "'");
      }
    } catch (const std::exception& e) {
      usage_error(e.what());
    }
  }
  // One option alone is enough to set `tls`, so half a pair reaches the Server with the other name
  // empty instead of being dropped here.
  if (!certificate.empty() || !private_key.empty()) {
    tls = web::TlsFiles{certificate, private_key};
  }

  try {
    web::Server server(limits, tls);
    web::SessionTable sessions(std::chrono::hours(1), std::chrono::hours(8));
    const bool secure = server.tls();

    // The session of the request, or a new one that the response's cookie gives.
    auto session_of = [&](const web::Request& req, web::Response& res) {
      // A missing cookie and an id that finds no session end alike, in a new session.
      const auto id = web::cookie_value(req.get_header_value("Cookie"), web::session_cookie_name);
      if (id) {
        if (auto session = sessions.find(*id)) {
          return *session;
        }
      }
      web::SessionTable::Session session = sessions.start("test");
      res.set_header("Set-Cookie", web::session_cookie(session.id, secure));
      return session;
    };

    server.get("/", [&](const web::Request& req, web::Response& res) {
      // The cookie and the page's token come from the same session and leave in the same response;
      // /submit needs both.
      res.set_content(client_page(session_of(req, res)), "text/html; charset=utf-8");
    });
    server.get("/chart.svg", [](const web::Request&, web::Response& res) {
      res.set_content(web::bar_chart_svg("Clients per <name>", bars()),
                      "image/svg+xml; charset=utf-8");
    });
    server.get("/names.json", [](const web::Request&, web::Response& res) {
      nlohmann::json texts = nlohmann::json::array();
      for (const std::string& name : names) {
        // dump() throws on invalid UTF-8, which one of the names holds, so the names are escaped
        // first. This is not HTML escaping: whoever reads the list must insert it as text.
        texts.push_back(termtext::escape(name));
      }
      res.set_content(texts.dump(), "application/json");
    });
    server.get("/throw", [](const web::Request&, web::Response&) {
      throw std::runtime_error("a handler's fault");
    });
    server.get("/slow", [](const web::Request&, web::Response& res) {
      // Keeps a request in flight for 1.5 seconds, long enough for a stop to arrive meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("done\n", "text/plain; charset=utf-8");
    });
    server.post_form("/submit", [&](const web::Request& req, const web::Form& fields,
                                    web::Response& res) {
      const auto id = web::cookie_value(req.get_header_value("Cookie"), web::session_cookie_name);
      const auto field = [&](const char* name) {
        const auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
      };
      // The header counts only when the form has no "csrf" field at all; an empty field is still
      // the one checked.
      const std::string token =
          fields.contains("csrf") ? field("csrf") : req.get_header_value("X-CSRF-Token");
      // `id` is tested first because check_csrf() dereferences it. No session is started here, so
      // a POST without the cookie is refused.
      if (!id || !server.names().accepts_origin(req.get_header_value("Origin"), secure) ||
          !sessions.check_csrf(*id, token)) {
        res.status = 403;
        res.set_content("403 Forbidden: the form's session token is missing or wrong\n",
                        "text/plain; charset=utf-8");
        return;
      }
      const std::string surname = field("surname");
      res.set_content(web::render_page({.title = "Added",
                                        .main_html = "<p class=\"message\">Added " +
                                                     web::html_text(surname) + "</p>"}),
                      "text/html; charset=utf-8");
    });

    server.bind(address);
    // Set up before the line below is printed, so a SIGTERM sent on seeing that line already finds
    // it in place. Declared after `server`, it is destroyed first, and its callback never outlives
    // what it refers to.
    web::StopOnSignals stop_on_signals([&server] { server.stop(); });
    // Read back after bind(), so that the printed address carries the port the server reports.
    address.port = server.port();
    // std::endl flushes, so a program waiting on a pipe sees the line before run() blocks.
    std::cout << "listening on " << (secure ? "https://" : "http://") << address.text() << "/"
              << std::endl;
    server.run();
    std::cout << "stopped" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "web_test_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
