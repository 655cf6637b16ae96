// The tests' side of the PostgreSQL server of tests/support/PgServer.h: one server per test
// program, and a test that cannot have it is skipped, or failed under CI=true, where the server's
// programs must be installed.
#ifndef TESTS_SUPPORT_PGTESTSERVER_H
#define TESTS_SUPPORT_PGTESTSERVER_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/PgServer.h"

namespace test_support {

namespace detail {

inline void test_pg_server(PgServer*& server) {
  PgServerOptions options;
  options.base = testing::TempDir();
  const ProgramPgServer& started = program_pg_server(options);
  if (started.failed) {
    FAIL() << started.why;
  }
  if (started.server == nullptr) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") {
      FAIL() << started.why << "; CI needs them (Debian's postgresql)";
    }
    GTEST_SKIP() << started.why;
  }
  server = started.server.get();
}

}  // namespace detail

// The server of this test program, started at the first call. Null after failing or skipping
// the current test, for a SetUp to return at once.
inline PgServer* test_pg_server() {
  PgServer* server = nullptr;
  detail::test_pg_server(server);
  return server;
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_PGTESTSERVER_H
