/*
 * Checks random tokens and their comparison, the session cookie, the host and origin names a desk
 * answers to, its response headers, sessions kept in a store, login throttling and keyed hashes.
 * Most session and throttle tests pass their own times, so minutes and hours go by without
 * sleeping. Sessions run through a SessionTable over a small memory store, while a throttle given
 * no store is examined through own_store(). The throttle counts a try under both its name and its
 * address, and much of the arithmetic below follows from that.
 */
#include "web/Security.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Optional;

TEST(RandomToken, Is256BitsOfBase64UrlAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string token = web::random_token();
    ASSERT_EQ(token.size(), 43u);  // 256 bits, unpadded base64
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789-_"),
              std::string::npos);
    // insert reports false for a value already in the set, so a repeated token fails here.
    EXPECT_TRUE(seen.insert(token).second);
  }
}

TEST(TokensEqual, NeedsTheSameBytesAndLength) {
  const std::string token = web::random_token();
  EXPECT_TRUE(web::tokens_equal(token, std::string(token)));
  EXPECT_FALSE(web::tokens_equal(token, token.substr(0, 42)));
  EXPECT_FALSE(web::tokens_equal(token, token + "x"));
  // Two empty tokens do not match, so a missing token cannot pass against another missing one.
  EXPECT_FALSE(web::tokens_equal("", ""));
  std::string other = token;
  // Only the last character changes, whatever it was, so the first 42 still agree.
  other.back() = other.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(web::tokens_equal(token, other));
}

TEST(Cookies, CarryTheRequiredAttributes) {
  EXPECT_EQ(web::session_cookie("abc", false), "sid=abc; HttpOnly; SameSite=Strict; Path=/");
  // The second argument adds Secure, which keeps browsers from sending the cookie over plain HTTP.
  EXPECT_EQ(web::session_cookie("abc", true), "sid=abc; HttpOnly; SameSite=Strict; Path=/; Secure");
  EXPECT_THAT(web::expired_session_cookie(true), HasSubstr("Max-Age=0"));
  EXPECT_THAT(web::cookie_value("a=1; sid=xyz; b=2", "sid"), Optional(std::string("xyz")));
  EXPECT_THAT(web::cookie_value("sid=first;sid=second", "sid"), Optional(std::string("first")));
  // The whole name has to match; one that merely contains "sid" does not count.
  EXPECT_EQ(web::cookie_value("xsid=1; sidx=2", "sid"), std::nullopt);
  EXPECT_EQ(web::cookie_value("", "sid"), std::nullopt);
}

// Only the desk's own names pass, whatever name a request itself gives: a page on a name
// turned to the desk's address (DNS rebinding) sends that name in Host and Origin.
TEST(ServedNames, TakeOnlyTheDesksNames) {
  web::ServedNames names;
  names.listen_on("127.0.0.1", 8470);
  // Case is ignored in the name added here as well as in the request's.
  names.add("Desk.Club.Example");
  // A Host may leave out the port or give one other than 8470, but a port that is given must be a
  // number from 1 to 65535. A known name at the front of a longer one does not pass.
  for (const auto& [host, accepted] : std::vector<std::pair<std::string, bool>>{
           {"127.0.0.1:8470", true},
           {"127.0.0.1", true},
           {"127.0.0.2:8470", true},
           {"[::1]:8470", true},
           {"localhost:8470", true},
           {"LOCALHOST", true},
           {"desk.club.example", true},
           {"desk.club.example:443", true},
           {"evil.test:8470", false},
           {"evil.test", false},
           {"127.0.0.1.evil.test:8470", false},
           {"localhost.evil.test", false},
           {"[::1", false},
           {"127.0.0.1:port", false},
           {"127.0.0.1:0", false},
           {"127.0.0.1:99999", false},
           {"", false},
           {":8470", false},
       }) {
    EXPECT_EQ(names.accepts_host(host), accepted) << host;
  }
  // Origins are held to more than hosts: the scheme must agree with the tls flag, and the port
  // must be the desk's own. An http origin without a port means port 80, so it fails against 8470.
  // An empty or "null" origin passes, so passing says nothing about where a request came from.
  for (const auto& [origin, tls, accepted] : std::vector<std::tuple<std::string, bool, bool>>{
           {"", false, true},
           {"null", false, true},  // what no-referrer makes
           {"http://127.0.0.1:8470", false, true},
           {"http://localhost:8470", false, true},
           {"https://desk.club.example", true, true},
           {"http://127.0.0.1:8470", true, false},   // another scheme
           {"http://127.0.0.1:9000", false, false},  // another program's page on this machine
           {"http://127.0.0.1", false, false},
           {"http://evil.test:8470", false, false},
           {"http://127.0.0.1:8470.evil.test", false, false},
           {"http://", false, false},
       }) {
    EXPECT_EQ(names.accepts_origin(origin, tls), accepted) << origin << " " << tls;
  }
}

TEST(SecurityHeaders, HoldThePolicy) {
  const auto& headers = web::security_headers();
  // Gives an empty string for a header that is not there, so a missing header fails the
  // comparison.
  const auto value = [&](const std::string& name) {
    for (const auto& [n, v] : headers) {
      if (n == name) {
        return v;
      }
    }
    return std::string();
  };
  EXPECT_EQ(value("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  EXPECT_EQ(value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(value("Referrer-Policy"), "no-referrer");
}

class SessionTableTest : public ::testing::Test {
 protected:
  web::SessionTable::Clock::time_point t0 = web::SessionTable::Clock::now();
  // Holds three sessions at most, and is declared before the table that is built on it.
  web::MemoryLoginStore store{3};
  // Ten minutes without use or one hour in all ends a session.
  web::SessionTable table{store, 10min, 1h};
};

TEST_F(SessionTableTest, ASessionLivesWhileUsedAndEndsWhenIdleOrTooOld) {
  const auto session = table.start("ann", t0);
  EXPECT_NE(session.id, session.csrf_token);
  ASSERT_TRUE(table.find(session.id, t0 + 9min));
  EXPECT_EQ(table.find(session.id, t0 + 9min)->account, "ann");
  // Each use pushes the idle end on, but not past the session's whole lifetime.
  for (auto at = t0 + 18min; at < t0 + 1h; at += 9min) {
    // The uses fall at 18, 27, 36, 45 and 54 minutes, each within ten of the one before. The last
    // would push the end to 64 minutes, but the whole lifetime stops it at 60.
    ASSERT_TRUE(table.find(session.id, at));
  }
  EXPECT_FALSE(table.find(session.id, t0 + 1h));
  // Finding the session too old also removed it from the store.
  EXPECT_EQ(store.session_count(), 0u);

  const auto idle = table.start("bob", t0);
  // The end itself is already too late: at exactly ten minutes the session is gone.
  EXPECT_FALSE(table.find(idle.id, t0 + 10min));

  // A peek (an event stream's check) sees a live session but keeps it from living longer.
  const auto watched = table.start("cy", t0);
  EXPECT_EQ(table.peek(watched.id, t0 + 9min)->account, "cy");
  // Had the peek at nine minutes counted as a use, the session would live until minute 19 and this
  // would find it.
  EXPECT_FALSE(table.peek(watched.id, t0 + 10min));
  EXPECT_FALSE(table.find(watched.id, t0 + 10min));
  EXPECT_FALSE(table.peek("no such id", t0));
}

TEST_F(SessionTableTest, CsrfTokenBelongsToItsLiveSession) {
  const auto ann = table.start("ann", t0);
  const auto bob = table.start("bob", t0);
  EXPECT_TRUE(table.check_csrf(ann.id, ann.csrf_token, t0));
  EXPECT_FALSE(table.check_csrf(ann.id, bob.csrf_token, t0));
  EXPECT_FALSE(table.check_csrf(ann.id, "", t0));
  EXPECT_FALSE(table.check_csrf("no such session", ann.csrf_token, t0));
  EXPECT_FALSE(table.check_csrf(ann.id, ann.csrf_token, t0 + 11min));
  table.end(bob.id);
  EXPECT_FALSE(table.check_csrf(bob.id, bob.csrf_token, t0));
}

TEST_F(SessionTableTest, KeepsAtMostItsLimitDroppingTheNearestEnd) {
  // The four starts are a minute apart, so the idle ends fall at 10, 11, 12 and 13 minutes. The
  // store has room for three, and the fourth start pushes out the one that ends first.
  const auto first = table.start("a", t0);
  const auto second = table.start("b", t0 + 1min);
  const auto third = table.start("c", t0 + 2min);
  const auto fourth = table.start("d", t0 + 3min);
  EXPECT_EQ(store.session_count(), 3u);
  EXPECT_FALSE(table.find(first.id, t0 + 3min));
  EXPECT_TRUE(table.find(second.id, t0 + 3min));
  EXPECT_TRUE(table.find(third.id, t0 + 3min));
  EXPECT_TRUE(table.find(fourth.id, t0 + 3min));
}

TEST(LoginThrottle, DelayGrowsPerNameAndPerPeerAndIsForgotten) {
  web::LoginThrottle::Limits limits;
  limits.free_failures = 2;
  limits.first_delay = 1s;
  limits.max_delay = 8s;
  limits.forget_after = 10min;
  web::LoginThrottle throttle(limits);
  const auto t0 = web::LoginThrottle::Clock::now();

  throttle.failed("ann", "10.0.0.1", t0);
  EXPECT_EQ(throttle.wait_before_login("ann", "10.0.0.1", t0), 0ms);
  throttle.failed("ann", "10.0.0.1", t0);
  // The second failure uses up the free ones, so the first delay applies from here.
  EXPECT_EQ(throttle.wait_before_login("ann", "10.0.0.1", t0), 1000ms);
  EXPECT_EQ(throttle.wait_before_login("ann", "10.0.0.2", t0), 1000ms);  // the name's
  EXPECT_EQ(throttle.wait_before_login("bob", "10.0.0.1", t0), 1000ms);  // the peer's
  EXPECT_EQ(throttle.wait_before_login("bob", "10.0.0.2", t0), 0ms);
  // The wait runs from the last failure: 1000 ms less the 400 already gone.
  EXPECT_EQ(throttle.wait_before_login("ann", "10.0.0.1", t0 + 400ms), 600ms);

  // Each further failure doubles the wait, up to the limit.
  std::vector<long> waits;
  for (int i = 0; i < 5; ++i) {
    throttle.failed("ann", "10.0.0.1", t0);
    // An address not seen before is asked about, so only the name's count shows. It goes from 3 to
    // 7 failures here, which gives 2, 4 and 8 seconds and then stays at the limit.
    waits.push_back(static_cast<long>(throttle.wait_before_login("ann", "10.0.0.9", t0).count()));
  }
  EXPECT_EQ(waits, (std::vector<long>{2000, 4000, 8000, 8000, 8000}));

  throttle.succeeded("ann", "10.0.0.3");
  EXPECT_EQ(throttle.wait_before_login("ann", "10.0.0.9", t0), 0ms);
  EXPECT_EQ(throttle.wait_before_login("bob", "10.0.0.1", t0), 8000ms);  // the peer's stays
  EXPECT_EQ(throttle.wait_before_login("bob", "10.0.0.1", t0 + 10min), 0ms);
}

TEST(LoginThrottle, MemoryStaysBoundedWhateverNamesCome) {
  web::LoginThrottle::Limits limits;
  limits.max_entries = 100;
  web::LoginThrottle throttle(limits);
  auto t = web::LoginThrottle::Clock::now();
  for (int i = 0; i < 1000; ++i) {
    // Each failure adds two counts, one for the name and one for the address, so 100 entries hold
    // about the last 50 tries. The growing time tells old entries from new ones.
    throttle.failed("name" + std::to_string(i), "peer" + std::to_string(i), t += 1ms);
    ASSERT_LE(throttle.own_store()->count_count(), 100u);
  }
  // The latest ones are kept.
  for (int i = 0; i < 3; ++i) {
    throttle.failed("latest", "peer", t);
  }
  // The address is new, so the wait can only come from the name, whose count must have survived
  // the crowding.
  EXPECT_GT(throttle.wait_before_login("latest", "elsewhere", t), 0ms);
}

TEST(LoginThrottle, CountsATryBeforeItIsCheckedAndTakesBackOneNeverChecked) {
  web::LoginThrottle::Limits limits;
  limits.free_failures = 3;
  web::LoginThrottle throttle(limits);
  const auto t0 = web::LoginThrottle::Clock::now();
  // Tries let through with none yet checked: the fourth already waits.
  std::vector<long> waits;
  for (int i = 0; i < 5; ++i) {
    // begin_try counts the try and returns its wait in one call. The fifth try waits 1000 ms like
    // the fourth and not twice as long, because a try told to wait is not counted.
    waits.push_back(
        static_cast<long>(throttle.begin_try("ann", "10.0.0." + std::to_string(i), t0).count()));
  }
  EXPECT_EQ(waits, (std::vector<long>{0, 0, 0, 1000, 1000}));
  // A try refused as busy is taken back; a success forgets the name and takes back its
  // address's try.
  throttle.take_back("ann", "10.0.0.2");
  // Taking one back lowers the name's count from 3 to 2, which makes room for one more free try.
  EXPECT_EQ(throttle.begin_try("ann", "10.0.0.7", t0), 0ms);
  throttle.succeeded("ann", "10.0.0.7");
  EXPECT_EQ(throttle.wait_before_login("ann", "10.0.0.8", t0), 0ms);
  EXPECT_EQ(throttle.own_store()->count_count(), 2u);  // 10.0.0.0 and 10.0.0.1 failed
}

TEST(LoginThrottle, RaceOfTriesForOneNameLetsThroughOnlyTheFreeOnes) {
  web::LoginThrottle throttle;
  std::atomic<int> passed{0};
  std::vector<std::thread> tries;
  for (int i = 0; i < 10; ++i) {
    tries.emplace_back([&, i] {
      // The addresses all differ, so only the name's limit can hold a try back. If reading and
      // raising the count were separate steps, more than three threads could see a count still
      // below the limit.
      if (throttle.begin_try("ann", "10.0.1." + std::to_string(i)).count() == 0) {
        ++passed;
      }
    });
  }
  for (std::thread& t : tries) {
    t.join();
  }
  EXPECT_EQ(passed.load(), 3);
}

TEST(LoginThrottle, KeepsLongNamesAsShortKeys) {
  web::LoginThrottle::Limits limits;
  limits.free_failures = 1000;  // counted, never waiting
  // Above the 10,001 counts made here, so none is dropped for lack of room.
  limits.max_entries = 20000;
  web::LoginThrottle throttle(limits);
  std::string name(60 * 1024, 'x');
  for (int i = 0; i < 10000; ++i) {
    const std::string number = std::to_string(i);
    // Overwriting the front makes each name different while all keep the same length.
    name.replace(0, number.size(), number);
    throttle.failed(name, "10.0.0.1");
  }
  const web::MemoryLoginStore& store = *throttle.own_store();
  // One count for each name and one for the single address they share.
  EXPECT_EQ(store.count_count(), 10001u);
  // 10,000 names of 60 KB: 600 MB as given, a few hundred KB as kept.
  EXPECT_LT(store.count_key_bytes(), 500u * 1024);
}

TEST(KeyedHash, IsShortFixedAndKeyed) {
  const std::string key(32, 'k');
  const std::string other(32, 'o');
  // 22 characters are what 16 bytes take in unpadded base64, however long the input; the 32 bytes
  // asked for below take 43.
  EXPECT_EQ(web::keyed_hash(key, std::string(100000, 'a')).size(), 22u);
  EXPECT_EQ(web::keyed_hash(key, "a"), web::keyed_hash(key, "a"));
  EXPECT_NE(web::keyed_hash(key, "a"), web::keyed_hash(key, "b"));
  EXPECT_NE(web::keyed_hash(key, "a"), web::keyed_hash(other, "a"));
  EXPECT_EQ(web::keyed_hash(key, "a", 32).size(), 43u);
}

}  // namespace
