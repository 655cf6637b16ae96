#ifndef TESTS_CLUB_WEB_WEB_DESK_FIXTURE_H
#define TESTS_CLUB_WEB_WEB_DESK_FIXTURE_H

// A web desk over a SQLite store in a scratch folder (or another store that a fixture derived
// from it opens), driven through its router with made-up requests by a small browser that keeps
// its session cookie and sends each form's token.

#include <gtest/gtest.h>
#include <web/Accounts.h>
#include <web/Server.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "club-web/Feed.h"
#include "club-web/WebDesk.h"
#include "desk/Desk.h"
#include "desk/sqlite/SqliteStore.h"
#include "support/work_dir.h"

namespace clubweb_test {

// A record with the given texts; the rest as every test record has it.
Sportsman make(const std::string& surname, const std::string& sport, const std::string& coach,
               int year);

// The store starts with these: 1 Brown (swimming, Lee, 2024) and 2 Smith (judo, Kim, 2023).
extern const Sportsman kBrown;
extern const Sportsman kSmith;

class WebDeskTest : public ::testing::Test {
 protected:
  struct Options {
    bool read_only = false;  // the desk only looks, as on a store it may not change
    bool loopback = true;    // no login needed while the store has no accounts
  };

  void SetUp() override;
  // Starts the web desk again, on the same store, with a fresh browser.
  void restart(Options options);
  // Opens the store for the desk, or for its change feed (`feed`): the SQLite store's file.
  virtual std::unique_ptr<club::Store> open_store(bool feed);

  // Requests as a browser sends them, with its cookie: `target` a path with its query.
  web::Response get(const std::string& target, const web::Headers& headers = {});
  // A form posted to `path`, with the session's CSRF token unless `token` names another (or ""
  // for none).
  web::Response post(const std::string& path, web::Form fields,
                     std::optional<std::string> token = std::nullopt);
  // The notice that the list page shows next (taken by that page), or "" for none.
  std::string next_notice();

  // Makes account `name` with `password`: the desk then needs a login.
  void add_account(const std::string& name, const std::string& password);
  // The CSRF token of the browser's session.
  std::string token();
  std::string folder() const { return dir_.path().string() + "/"; }
  std::string store_path() const { return folder() + "team1.db"; }

  // A second desk on the same store, as a console desk beside the web desk.
  std::unique_ptr<club::Desk> other_desk();
  // The number of changes in the store's history.
  std::size_t history_size();

  // What the browser holds: its session cookie ("sid=..."), or "" before the first answer.
  std::string cookie_;

  test_support::ScratchDir dir_;
  std::unique_ptr<club::Store> store_;
  std::unique_ptr<club::SqliteStore> other_store_;
  std::optional<club::Desk> desk_;
  std::unique_ptr<clubweb::Feed> feed_;
  std::optional<web::Server> server_;
  web::MemoryAccountStore accounts_;
  std::optional<web::Logins> logins_;
  std::optional<clubweb::WebDesk> web_;

 private:
  web::Response send(web::Request req);
};

// The text of the element with id `id` in `html` (up to the next '<', its character references
// read), or nothing.
std::optional<std::string> text_of(const std::string& html, const std::string& id);
// The name and value of every <input> in `html`, their character references read: what a
// browser sends again of the page's form (the last of two inputs of one name).
web::Form inputs_of(const std::string& html);

}  // namespace clubweb_test

#endif  // TESTS_CLUB_WEB_WEB_DESK_FIXTURE_H
