#include "web/Accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PasswordHash, IsArgon2idAndVerifiesOnlyItsPassword) {
  const std::string hash = web::hash_password("correct horse");
  EXPECT_THAT(hash, StartsWith("$argon2id$"));
  EXPECT_NE(hash, web::hash_password("correct horse"));  // salted
  EXPECT_TRUE(web::verify_password(hash, "correct horse"));
  EXPECT_FALSE(web::verify_password(hash, "correct horse "));
  EXPECT_FALSE(web::verify_password(hash, ""));
  EXPECT_FALSE(web::verify_password(hash.substr(0, hash.size() - 3), "correct horse"));
  EXPECT_FALSE(web::verify_password("", "correct horse"));
  EXPECT_FALSE(web::verify_password("$argon2i$v=19$m=4096,t=3,p=1$c2FsdA$aGFzaA", "x"));
  EXPECT_THROW(web::hash_password(""), web::PasswordError);
  EXPECT_THROW(web::hash_password(std::string(web::max_password_bytes + 1, 'x')),
               web::PasswordError);
}

TEST(CheckLogin, TakesTheAccountsOwnPasswordOnly) {
  web::MemoryAccountStore accounts;
  accounts.put_hash("ann", web::hash_password("ann's secret"));
  EXPECT_TRUE(web::check_login(accounts, "ann", "ann's secret"));
  EXPECT_FALSE(web::check_login(accounts, "ann", "bob's secret"));
  EXPECT_FALSE(web::check_login(accounts, "bob", "ann's secret"));
  accounts.put_hash("ann", web::hash_password("new"));
  EXPECT_FALSE(web::check_login(accounts, "ann", "ann's secret"));
  EXPECT_TRUE(web::check_login(accounts, "ann", "new"));
}

TEST(AccountName, AcceptsPlainNamesOnly) {
  for (const char* good : {"ann", "A.b_c-9", "0ps", "x"}) {
    EXPECT_EQ(web::account_name_problem(good), std::nullopt) << good;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", ".ann", "-x", "a b", "a/b", "M\u00fcller", "a\nb",
                                std::string(65, 'a'), std::string("a\0b", 3)}) {
    EXPECT_THAT(web::account_name_problem(bad), ::testing::Optional(HasSubstr("1 to 64")));
  }
}

// Returns a descriptor that reads `bytes` (a pipe, not a terminal).
int pipe_with(const std::string& bytes) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(ends[1]);
  return ends[0];
}

TEST(ReadPassword, ReadsOneLineFromStandardInputForScripts) {
  const int fd = pipe_with("s3cret\r\nnext line\n");
  EXPECT_EQ(web::read_password(web::PasswordSource::standard_input, "", fd), "s3cret");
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
  const Case cases[] = {
      {web::PasswordSource::terminal, "s3cret\n", "give --password-stdin"},
      {web::PasswordSource::standard_input, "", "no password was given"},
      {web::PasswordSource::standard_input, "\n", "no password was given"},
      {web::PasswordSource::standard_input, std::string("a\0b\n", 4), "NUL"},
      {web::PasswordSource::standard_input, std::string(web::max_password_bytes + 1, 'x') + "\n",
       "longer than 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const int fd = pipe_with(c.input);
    try {
      web::read_password(c.source, "Password: ", fd);
      ADD_FAILURE() << "no error";
    } catch (const web::PasswordError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    ::close(fd);
  }
  const int fd = pipe_with(std::string(web::max_password_bytes, 'x'));
  EXPECT_EQ(web::read_password(web::PasswordSource::standard_input, "", fd).size(),
            web::max_password_bytes);
  ::close(fd);
}

}  // namespace
