#ifndef TESTS_CLUB_ACCOUNT_STEPS_H
#define TESTS_CLUB_ACCOUNT_STEPS_H

// A table of account changes run against any store, checking after each step every account
// that the table has left.

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desk/AccountStore.h"

namespace test_support {

struct AccountStep {
  bool set;  // set_account, or remove_account
  std::string name;
  std::string hash;
  bool result;  // what the call returns
};

// Runs `steps` on `store` in order. After each step every account made and not removed since
// has its latest hash, account_names() gives exactly their names in byte order, and no name of
// `absent` has an account.
inline void run_account_steps(club::AccountStore& store, std::span<const AccountStep> steps,
                              std::initializer_list<std::string_view> absent) {
  std::map<std::string, std::string> expected;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const AccountStep& step = steps[i];
    SCOPED_TRACE(i);
    if (step.set) {
      EXPECT_EQ(store.set_account(step.name, step.hash), step.result);
      expected[step.name] = step.hash;
    } else {
      EXPECT_EQ(store.remove_account(step.name), step.result);
      expected.erase(step.name);
    }
    std::vector<std::string> names;
    for (const auto& [name, hash] : expected) {
      names.push_back(name);
      EXPECT_EQ(store.account_hash(name), hash);
    }
    EXPECT_EQ(store.account_names(), names);
    for (const std::string_view name : absent) {
      EXPECT_FALSE(store.account_hash(name)) << name;
    }
  }
}

}  // namespace test_support

#endif  // TESTS_CLUB_ACCOUNT_STEPS_H
