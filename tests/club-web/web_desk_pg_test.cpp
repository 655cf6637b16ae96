// The web desk on a PostgreSQL store that it reaches through a proxy of the test's own, which
// cuts a change's COMMIT and then refuses connections, as a server lost at that moment: the
// change answers 503 with the form kept, and the kept form sent again once the server is back
// makes the change once, whether the cut commit went through or not.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "club-web/Forms.h"
#include "desk/pg/PgStore.h"
#include "support/PgProxy.h"
#include "support/PgTestServer.h"
#include "support/work_dir.h"
#include "web_desk_fixture.h"

namespace {

using clubweb_test::inputs_of;
using clubweb_test::kBrown;
using clubweb_test::kSmith;
using clubweb_test::make;
using Cut = test_support::PgProxy::Cut;

class WebDeskPg : public clubweb_test::WebDeskTest {
 protected:
  void SetUp() override {
    server_pg_ = test_support::test_pg_server();
    if (server_pg_ == nullptr) {
      return;
    }
    static int count = 0;
    const std::string database = "w" + std::to_string(::getpid()) + "_" + std::to_string(++count);
    direct_ = server_pg_->create_database(database);
    proxy_.emplace(proxy_dir_.path().string(), server_pg_->socket_dir(), server_pg_->port());
    proxied_ = "host=" + proxy_dir_.path().string() +
               " port=" + std::to_string(server_pg_->port()) + " user=club dbname=" + database;
    club::PgStore::open(direct_, "team1")
        ->create(club::Contents{{{1, kBrown}, {2, kSmith}}, {"team1", 1, 3}});
    restart({});
    // The desk gives a server out of reach up soon (club-web's own bound is some seconds).
    store_->set_waiting(
        [](const club::Store::Wait& wait) { return wait.waited < std::chrono::milliseconds(300); });
  }

  // The desk reaches the server through the proxy; its change feed directly.
  std::unique_ptr<club::Store> open_store(bool feed) override {
    return club::PgStore::open(feed ? direct_ : proxied_, "team1");
  }

  // The clients whose surname is `surname`, as the server holds them.
  int stored(const std::string& surname) {
    int found = 0;
    for (const auto& [id, s] : club::PgStore::open(direct_, "team1")->load().clients) {
      found += s.client == surname ? 1 : 0;
    }
    return found;
  }

  test_support::PgServer* server_pg_ = nullptr;
  test_support::ScratchDir proxy_dir_;
  std::optional<test_support::PgProxy> proxy_;
  std::string direct_, proxied_;
};

// A form with every field of the client form as `s` fills it.
web::Form filled(const Sportsman& s) {
  web::Form form;
  for (const auto& [key, value] : clubweb::state_of(s).values) {
    form[key] = value;
  }
  return form;
}

TEST_F(WebDeskPg, AChangeWhoseCommitWasCutOffIsMadeOnceWhenItsKeptFormIsSentAgain) {
  constexpr const char* kEarlier =
      " by an earlier send of the same change, which is not made twice";
  struct Case {
    const char* what;
    Cut cut;
    const char* page;
    web::Form typed;
    std::string surname;  // the client's, once the change is made
    std::string done;     // the notice of the form sent again
  };
  const Case cases[] = {
      {"an add whose commit the server got", Cut::kAfterCommit, "/clients/new",
       filled(make("Green", "judo", "Lee", 2022)), "Green",
       std::string("Client 3 added") + kEarlier},
      {"an add whose commit never reached the server", Cut::kBeforeCommit, "/clients/new",
       filled(make("Grey", "judo", "Lee", 2022)), "Grey", "Client 4 added"},
      {"an edit whose commit the server got",
       Cut::kAfterCommit,
       "/clients/1/edit",
       {{"surname", "Browne"}},
       "Browne",
       std::string("Client 1 edited") + kEarlier},
  };
  std::size_t changes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const web::Response page = get(c.page);
    ASSERT_EQ(page.status, 200);
    web::Form form = inputs_of(page.body);
    for (const auto& [key, value] : c.typed) {
      form[key] = value;
    }
    proxy_->cut_next_commits(c.cut, 1, true, true);
    const web::Response away = post(c.page, form);
    EXPECT_EQ(away.status, 503);
    EXPECT_NE(away.body.find("whether it was is not known"), std::string::npos) << away.body;
    const web::Form kept = inputs_of(away.body);
    EXPECT_EQ(kept.at("change_token"), form.at("change_token"));
    EXPECT_EQ(kept.at("surname"), c.surname);
    EXPECT_EQ(stored(c.surname), c.cut == Cut::kAfterCommit ? 1 : 0);

    proxy_->refuse_connections(false);
    EXPECT_EQ(post(c.page, kept).status, 303);
    EXPECT_EQ(next_notice(), c.done);
    EXPECT_EQ(stored(c.surname), 1);
    EXPECT_EQ(history_size(), ++changes);
  }
}

}  // namespace
