/*
 * Exercises password hashing, the checks of account names and local paths, logins with their
 * sessions and throttling, and the reading of a password from a descriptor. A visit yields an id
 * and a CSRF token, a login answers with a session of its own, and logged_in vouches for that
 * session until something ends it. The LoginsTest cases start from one account store holding
 * "ann"; several build further logins over it, or over a common login store, to show which state
 * is shared. The tests with GatedStore hold password checks inside the store, so they have to open
 * it before joining their threads.
 */
#include "web/Accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PasswordHash, IsArgon2idAndVerifiesOnlyItsPassword) {
  const std::string hash = web::hash_password("correct horse");
  EXPECT_THAT(hash, StartsWith("$argon2id$"));
  EXPECT_NE(hash, web::hash_password("correct horse"));  // salted
  EXPECT_TRUE(web::verify_password(hash, "correct horse"));
  // The trailing space counts: a password is compared as given, without trimming.
  EXPECT_FALSE(web::verify_password(hash, "correct horse "));
  EXPECT_FALSE(web::verify_password(hash, ""));
  // The cut takes three characters off the encoded digest and leaves the variant and parameters
  // readable. Such a damaged hash has to give false; matching on the remaining prefix or throwing
  // would fail here.
  EXPECT_FALSE(web::verify_password(hash.substr(0, hash.size() - 3), "correct horse"));
  EXPECT_FALSE(web::verify_password("", "correct horse"));
  // A string that names the argon2i variant gives false too, not an exception.
  EXPECT_FALSE(web::verify_password("$argon2i$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaA", "x"));
  EXPECT_THROW(web::hash_password(""), web::PasswordError);
  // One byte over the limit is the shortest password that is too long. Hashing throws for it and
  // for an empty one, while verify_password above answers an empty one with false.
  EXPECT_THROW(web::hash_password(std::string(web::max_password_bytes + 1, 'x')),
               web::PasswordError);
}

TEST(CheckLogin, TakesTheAccountsOwnPasswordOnly) {
  web::MemoryAccountStore accounts;
  accounts.put_hash("ann", web::hash_password("ann's secret"));
  EXPECT_TRUE(web::check_login(accounts, "ann", "ann's secret"));
  EXPECT_FALSE(web::check_login(accounts, "ann", "bob's secret"));
  EXPECT_FALSE(web::check_login(accounts, "bob", "ann's secret"));
  // Putting a hash for a name that exists replaces the old one, so two passwords are never good
  // side by side.
  accounts.put_hash("ann", web::hash_password("new"));
  EXPECT_FALSE(web::check_login(accounts, "ann", "ann's secret"));
  EXPECT_TRUE(web::check_login(accounts, "ann", "new"));
}

TEST(AccountName, AcceptsPlainNamesOnly) {
  for (const char* good : {"ann", "A.b_c-9", "0ps", "x"}) {
    EXPECT_EQ(web::account_name_problem(good), std::nullopt) << good;
  }
  // A dot or hyphen may stand inside a name, as in "A.b_c-9" above, but not at its start. The last
  // entry needs its explicit length of 3: built from the literal alone, the string would stop at
  // the NUL and be the good name "a".
  for (const std::string& bad :
       std::vector<std::string>{"", ".ann", "-x", "a b", "a/b", "M\u00fcller", "a\nb",
                                std::string(65, 'a'), std::string("a\0b", 3)}) {
    EXPECT_THAT(web::account_name_problem(bad), ::testing::Optional(HasSubstr("1 to 64")));
  }
}

TEST(LocalPath, TakesOnlyPathsOfThisServer) {
  // A double slash is refused only at the start, where a browser would read the next part as a
  // host, so "/a//b" passes.
  for (const char* good : {"/", "/history", "/?sort=surname&order=desc&q=K%C3%BCr", "/a//b"}) {
    EXPECT_EQ(web::local_path(good), std::optional<std::string>(good)) << good;
  }
  // Browsers treat a backslash like a slash, so one after the first slash could also lead to
  // another host. CR and LF would end a header line that carried the path. Raw bytes above ASCII
  // are refused although their percent-encoded form passes above. The explicit length of 4 keeps
  // the NUL inside its string.
  for (const std::string& bad : std::vector<std::string>{
           "", "history", "//evil.example/", "/\\evil.example", "/a\\b", "http://evil.example/",
           "https:evil", "javascript:alert(1)", "/a b", "/a\r\nSet-Cookie: x=1", "/\x7f",
           "/\xc3\xbc", std::string("/a\0b", 4), " /"}) {
    EXPECT_EQ(web::local_path(bad), std::nullopt) << bad;
  }
}

// Each test gets a fresh fixture, so failures and sessions do not carry over from one to the next.
// The account store is declared before the logins because members are built in that order and the
// logins are constructed from it.
class LoginsTest : public ::testing::Test {
 protected:
  // With two free failures the third try is throttled, and 30 seconds is long enough that a slow
  // run does not outlast the delay. Being static, it serves both the member initializer below and
  // the tests that build further logins.
  static web::Logins::Settings settings() {
    web::Logins::Settings s;
    s.throttle.free_failures = 2;
    s.throttle.first_delay = std::chrono::seconds(30);
    return s;
  }
  // This runs after the logins were constructed, so they must read the store when asked rather
  // than copy it at the start.
  void SetUp() override { accounts.put_hash("ann", web::hash_password("ann's secret")); }

  web::MemoryAccountStore accounts;
  web::Logins logins{accounts, settings()};
};

TEST_F(LoginsTest, AGoodLoginStartsANewSessionAndEndsTheVisitorsOne) {
  EXPECT_TRUE(logins.have_accounts());
  const auto visit = logins.start_visit();
  // An empty account name marks a visitor; a login's session carries its account's name.
  EXPECT_EQ(visit.account, "");
  EXPECT_TRUE(logins.check_csrf(visit.id, visit.csrf_token));
  EXPECT_EQ(logins.logged_in(visit.id), std::nullopt);  // a visitor is not logged in

  const auto attempt = logins.log_in("ann", "ann's secret", "10.0.0.1", visit.id);
  ASSERT_EQ(attempt.outcome, web::Logins::Outcome::kLoggedIn);
  // Both the id and the token are new, so values known before the login are of no use after it.
  EXPECT_NE(attempt.session.id, visit.id);
  EXPECT_NE(attempt.session.csrf_token, visit.csrf_token);
  EXPECT_EQ(logins.logged_in(visit.id), std::nullopt);  // the visit's id is never the login's
  EXPECT_FALSE(logins.check_csrf(attempt.session.id, visit.csrf_token));
  const auto session = logins.logged_in(attempt.session.id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->account, "ann");

  logins.end(attempt.session.id);
  EXPECT_EQ(logins.logged_in(attempt.session.id), std::nullopt);
}

TEST_F(LoginsTest, WrongTriesAreOneOutcomeAndGetThrottled) {
  struct Case {
    const char* name;
    std::string password;
  };
  // The cases are a wrong password, an unknown name, a name in another case, a malformed name and
  // an overlong password. All give the same outcome, so the answer does not tell which names
  // exist.
  const Case wrong[] = {{"ann", "bob's secret"},
                        {"bob", "ann's secret"},
                        {"Ann", "ann's secret"},
                        {"a/../b", "x"},
                        {"ann", std::string(web::max_password_bytes + 1, 'x')}};
  for (const Case& c : wrong) {
    SCOPED_TRACE(c.name);
    // New logins for each case start with no failures. On shared ones the third case would come
    // back as throttled, since all five use one address.
    web::Logins fresh(accounts, settings());
    EXPECT_EQ(fresh.log_in(c.name, c.password, "10.0.0.1", "").outcome,
              web::Logins::Outcome::kWrong);
  }
  // The peer's third failure is throttled, whatever the name; the right password too.
  EXPECT_EQ(logins.log_in("bob", "x", "10.0.0.1", "").outcome, web::Logins::Outcome::kWrong);
  EXPECT_EQ(logins.log_in("carl", "x", "10.0.0.1", "").outcome, web::Logins::Outcome::kWrong);
  const auto throttled = logins.log_in("ann", "ann's secret", "10.0.0.1", "");
  EXPECT_EQ(throttled.outcome, web::Logins::Outcome::kThrottled);
  EXPECT_GT(throttled.wait.count(), 0);
  EXPECT_EQ(logins.log_in("ann", "ann's secret", "10.0.0.2", "").outcome,
            web::Logins::Outcome::kLoggedIn);
}

TEST_F(LoginsTest, ANewPasswordOrARemovedAccountEndsItsSessions) {
  const auto first = logins.log_in("ann", "ann's secret", "10.0.0.1", "").session;
  accounts.put_hash("ann", web::hash_password("new secret"));
  EXPECT_EQ(logins.logged_in(first.id), std::nullopt);
  // This is the only failure so far for the name and the address, one below the two free ones, so
  // the login after it is still checked.
  EXPECT_EQ(logins.log_in("ann", "ann's secret", "10.0.0.1", "").outcome,
            web::Logins::Outcome::kWrong);
  const auto second = logins.log_in("ann", "new secret", "10.0.0.1", "").session;
  EXPECT_TRUE(logins.logged_in(second.id));
  EXPECT_TRUE(accounts.remove("ann"));
  // The result tells whether there was an account to remove.
  EXPECT_FALSE(accounts.remove("ann"));
  EXPECT_EQ(logins.logged_in(second.id), std::nullopt);
  EXPECT_FALSE(logins.have_accounts());
  // The same name made again is a new account: the old session does not come back.
  accounts.put_hash("ann", web::hash_password("new secret"));
  EXPECT_EQ(logins.logged_in(second.id), std::nullopt);
}

TEST_F(LoginsTest, AVisitorsTokenIsSignedAndKeptNowhere) {
  const auto visit = logins.start_visit();
  // The token can be had again from the id alone, and it comes out the same each time.
  EXPECT_EQ(logins.visitor(visit.id)->csrf_token, visit.csrf_token);
  EXPECT_NE(visit.csrf_token, visit.id);
  // A flood of visitors without a cookie leaves the pending login's token good.
  for (int i = 0; i < 100000; ++i) {
    logins.start_visit();
  }
  EXPECT_TRUE(logins.check_csrf(visit.id, visit.csrf_token));
  // Only its own token, under this desk's key, and only for an id that could be one.
  const auto other = logins.start_visit();
  EXPECT_FALSE(logins.check_csrf(visit.id, other.csrf_token));
  EXPECT_FALSE(logins.check_csrf(visit.id, ""));
  // Logins built without a common login store do not share a signing key, so a token from one
  // means nothing to the other. The next test shows the opposite case.
  web::Logins elsewhere(accounts, settings());
  EXPECT_FALSE(elsewhere.check_csrf(visit.id, visit.csrf_token));
  // The ids fail in different ways: empty, too short, 44 characters with dots that base64url does
  // not have, 44 characters without the leading "v", and a real id that lost its first character.
  for (const std::string& id : {std::string(), std::string("short"), "v" + std::string(43, '.'),
                                std::string(44, 'a'), visit.id.substr(1)}) {
    EXPECT_EQ(logins.visitor(id), std::nullopt) << id;
  }
}

TEST_F(LoginsTest, LoginsOverOneStoreShareSessionsVisitorsAndCounts) {
  // Holds the secret, the sessions and the failure counts for both logins below, and is declared
  // first so that it outlives them.
  web::MemoryLoginStore state;
  web::Logins one(accounts, state, settings());
  web::Logins two(accounts, state, settings());
  const auto visit = one.start_visit();
  EXPECT_TRUE(two.check_csrf(visit.id, visit.csrf_token));
  const auto attempt = one.log_in("ann", "ann's secret", "10.0.0.1", visit.id);
  ASSERT_EQ(attempt.outcome, web::Logins::Outcome::kLoggedIn);
  EXPECT_EQ(two.logged_in(attempt.session.id)->account, "ann");
  EXPECT_EQ(one.logged_in(attempt.session.id)->account, "ann");  // and kept by `one`
  two.end(attempt.session.id);
  EXPECT_EQ(one.logged_in(attempt.session.id), std::nullopt);
  // Failures through one count for the other (free_failures is 2).
  EXPECT_EQ(one.log_in("ann", "x", "10.0.0.2", "").outcome, web::Logins::Outcome::kWrong);
  // Each try comes from an address of its own, so no address gets past one failure and only the
  // name's count can reach two.
  EXPECT_EQ(two.log_in("ann", "x", "10.0.0.3", "").outcome, web::Logins::Outcome::kWrong);
  EXPECT_EQ(one.log_in("ann", "ann's secret", "10.0.0.4", "").outcome,
            web::Logins::Outcome::kThrottled);
}

// A memory store that counts its session lookups, with or without its version.
class CountingStore final : public web::LoginStore {
 public:
  explicit CountingStore(bool versioned) : versioned_(versioned) {}
  std::string secret() override { return inner.secret(); }
  void put_session(std::string_view key, const StoredSession& session) override {
    inner.put_session(key, session);
  }
  std::optional<StoredSession> get_session(std::string_view key) override {
    // Only session lookups are counted, because they show whether a caller used a copy it had
    // kept.
    ++lookups;
    return inner.get_session(key);
  }
  void set_session_expiry(std::string_view key, Millis expires) override {
    inner.set_session_expiry(key, expires);
  }
  void drop_session(std::string_view key, Millis now) override { inner.drop_session(key, now); }
  void change_counts(const std::vector<std::string>& keys, Millis forget_before,
                     const std::function<void(std::vector<Count>&)>& change) override {
    inner.change_counts(keys, forget_before, change);
  }
  // Without a version a caller cannot tell whether the store has changed, so it has no ground to
  // reuse what it read earlier.
  std::optional<std::int64_t> version() override {
    return versioned_ ? inner.version() : std::nullopt;
  }

  web::MemoryLoginStore inner;
  // The test sets this back to 0 after logging in, so lookups made by the login itself do not
  // show.
  int lookups = 0;

 private:
  bool versioned_;
};

TEST_F(LoginsTest, ASessionIsKeptWhileTheStoresVersionsStandAndOnlyThen) {
  for (const bool versioned : {true, false}) {
    CountingStore state(versioned);
    web::Logins one(accounts, state, settings());
    web::Logins two(accounts, state, settings());
    const auto session = one.log_in("ann", "ann's secret", "10.0.0.1", "").session;
    state.lookups = 0;
    // With a version, the first request reads the store and the next two use the kept session,
    // which makes 1 lookup. Without one, each of the three reads, which makes 3.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(one.logged_in(session.id));
    }
    // A store without a version is asked every time.
    EXPECT_EQ(state.lookups, versioned ? 1 : 3);
    // A logout through other logins on the store ends it here at the next request.
    two.end(session.id);
    // The logout must change the store's version, or `one` would go on answering from its kept
    // session.
    EXPECT_EQ(one.logged_in(session.id), std::nullopt);
    // So does a new password, whichever logins read the account last.
    const auto again = one.log_in("ann", "ann's secret", "10.0.0.1", "").session;
    EXPECT_TRUE(one.logged_in(again.id));
    // The password is the same as before, but its hash has a new salt, and that is enough to end
    // the session. Keeping the password also lets the loop's second round log in.
    accounts.put_hash("ann", web::hash_password("ann's secret"));
    EXPECT_EQ(one.logged_in(again.id), std::nullopt);
  }
}

// An account store whose lookups wait until opened, counting those inside at once.
class GatedStore final : public web::AccountStore {
 public:
  // Blocks until open() is called and then reports no such account, so a try that gets this far
  // ends as wrong. Waiting releases the mutex, which lets further callers in to be counted.
  std::optional<std::string> get_hash(std::string_view) const override {
    std::unique_lock lock(mutex_);
    // The count goes up before the wait, so a test that polls inside() knows a check has reached
    // the store.
    most_ = std::max(most_, ++inside_);
    // The condition lets callers that arrive after open() pass at once and sends a spurious wakeup
    // back to sleep.
    opened_.wait(lock, [&] { return open_; });
    --inside_;
    return std::nullopt;
  }
  bool put_hash(std::string_view, std::string_view) override { return true; }
  bool remove(std::string_view) override { return false; }
  std::vector<std::string> names() const override { return {}; }

  int inside() const {
    std::lock_guard lock(mutex_);
    return inside_;
  }
  int most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }
  // The gate stays open for good. The flag is set under the mutex so that a caller between testing
  // it and falling asleep cannot miss the notice, and all are woken because several may be
  // waiting.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  // The lock and the counters are mutable because get_hash is const and still has to change them.
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  mutable int inside_ = 0;
  // The highest value inside_ has reached; it does not fall when callers leave.
  mutable int most_ = 0;
  bool open_ = false;
};

TEST(Logins, RunsAtMostItsChecksAtOnceAndTurnsAwayTriesBeyondTheWaiting) {
  GatedStore store;
  web::Logins::Settings settings;
  settings.checks_at_once = 2;
  settings.checks_waiting = 1;
  web::Logins logins(store, settings);
  std::vector<std::thread> tries;
  for (int i = 0; i < 3; ++i) {
    // Each try has its own address, so none is turned away for taking more than one address's
    // share.
    tries.emplace_back(
        [&logins, i] { logins.log_in("ann", "x", "10.0.0." + std::to_string(i), ""); });
  }
  // Two checks run and one waits, however long that takes to come about.
  while (store.inside() < 2 || logins.checks_waiting() < 1) {
    std::this_thread::yield();
  }
  // Two running checks and one waiting fill every place. This call has to return while the store
  // is still shut; if it queued instead, the test would hang.
  EXPECT_EQ(logins.log_in("bob", "x", "10.0.0.9", "").outcome, web::Logins::Outcome::kBusy);
  // The threads are blocked in get_hash, so joining them before this would never end.
  store.open();
  for (std::thread& t : tries) {
    t.join();
  }
  EXPECT_EQ(store.most(), 2);
  EXPECT_EQ(logins.checks_waiting(), 0u);
}

TEST(Logins, OneAddressGetsItsShareOfTheChecksAndNoMore) {
  GatedStore store;
  web::Logins::Settings settings;
  settings.checks_at_once = 2;
  // Eight waiting places stay free, so a busy answer below comes from the address's share and not
  // from a full queue.
  settings.checks_waiting = 8;
  web::Logins logins(store, settings);
  std::thread flood([&] { logins.log_in("ann", "x", "10.0.0.1", ""); });
  // The first try must be inside the store before the others start, or one of them could take the
  // address's place.
  while (store.inside() < 1) {
    std::this_thread::yield();
  }
  // The flooding address's further tries are busy at once, whatever their names, and take no
  // try from their counts; another address's try is checked beside them.
  for (const char* name : {"ann", "bob", "carl"}) {
    EXPECT_EQ(logins.log_in(name, "x", "10.0.0.1", "").outcome, web::Logins::Outcome::kBusy);
  }
  std::thread other([&] { logins.log_in("dora", "x", "10.0.0.2", ""); });
  while (store.inside() < 2) {
    std::this_thread::yield();
  }
  EXPECT_EQ(logins.checks_waiting(), 0u);
  store.open();
  flood.join();
  other.join();
  // The three busy tries left no count on the address, so this one is checked and found wrong
  // instead of being throttled.
  EXPECT_EQ(logins.log_in("bob", "x", "10.0.0.1", "").outcome, web::Logins::Outcome::kWrong);
}

// Returns a descriptor that reads `bytes` (a pipe, not a terminal).
int pipe_with(const std::string& bytes) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  // Everything is written before anyone reads, so the text must fit the pipe's buffer or this
  // would block. The longest input here is two bytes over the password limit.
  EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(ends[1]);
  // The caller closes this end. The writing end is already closed, so reading past the bytes meets
  // the end of input and does not block.
  return ends[0];
}

TEST(ReadPassword, ReadsOneLineFromStandardInputForScripts) {
  const int fd = pipe_with("s3cret pass\r\nnext line\n");
  EXPECT_EQ(web::read_password(web::PasswordSource::kStandardInput, "", fd), "s3cret pass");
  // Four bytes are read and the fifth stays zero to end the string. A pipe cannot be rewound, so
  // read_password must stop taking bytes right at the newline.
  char rest[5] = {};
  EXPECT_EQ(::read(fd, rest, 4), 4);  // nothing past the line was taken
  EXPECT_STREQ(rest, "next");
  ::close(fd);
}

TEST(ReadPassword, RefusesAPipeAsTheTerminalAndBadPasswords) {
  struct Case {
    web::PasswordSource source;
    std::string input;
    const char* message;
  };
  // The seven Polish letters take 12 bytes but count as 7 characters, so they fall under the
  // minimum of 8. The NUL case gives its length so that the bytes after the NUL are kept.
  const Case cases[] = {
      {web::PasswordSource::kTerminal, "s3cret\n", "give --password-stdin"},
      {web::PasswordSource::kStandardInput, "", "no password was given"},
      {web::PasswordSource::kStandardInput, "\n", "no password was given"},
      {web::PasswordSource::kStandardInput, std::string("a\0b\n", 4), "NUL"},
      {web::PasswordSource::kStandardInput, "1234567\n", "shorter than 8 characters"},
      {web::PasswordSource::kStandardInput, "żółwiąę\n", "shorter than 8 characters"},
      {web::PasswordSource::kStandardInput, std::string(web::max_password_bytes + 1, 'x') + "\n",
       "longer than 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const int fd = pipe_with(c.input);
    try {
      web::read_password(c.source, "Password: ", fd);
      // Reached only if nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "no error";
    } catch (const web::PasswordError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    ::close(fd);
  }
  // No newline follows here, so the end of input ends the password too, and a length exactly at
  // the limit is accepted.
  const int fd = pipe_with(std::string(web::max_password_bytes, 'x'));
  EXPECT_EQ(web::read_password(web::PasswordSource::kStandardInput, "", fd).size(),
            web::max_password_bytes);
  ::close(fd);
  // Eight characters, counted as characters and not bytes, are enough.
  for (const std::string password : {"12345678", "żółwiąęć"}) {
    const int eight = pipe_with(password + "\n");
    EXPECT_EQ(web::read_password(web::PasswordSource::kStandardInput, "", eight), password);
    ::close(eight);
  }
}

}  // namespace
