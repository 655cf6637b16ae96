#ifndef TEST_SUPPORT_BESIDE_H
#define TEST_SUPPORT_BESIDE_H

// A thread that runs beside a test's own and is joined on every path out of its scope, so that
// a throw or a failed ASSERT in the test fails the test rather than aborting the whole program
// (a std::thread left joinable terminates it). What the thread throws is kept and rethrown by
// join(), where the test sees it as any failure of its own.

#include <exception>
#include <functional>
#include <thread>
#include <utility>

namespace test_support {

class Beside {
 public:
  explicit Beside(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          try {
            body();
          } catch (...) {
            error_ = std::current_exception();
          }
        }) {}
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  // Waits for the thread; rethrows what it threw.
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
    if (error_) {
      std::rethrow_exception(std::exchange(error_, nullptr));
    }
  }

 private:
  std::exception_ptr error_;  // before the thread: set by it, and outlives its join
  std::jthread thread_;
};

}  // namespace test_support

#endif  // TEST_SUPPORT_BESIDE_H
