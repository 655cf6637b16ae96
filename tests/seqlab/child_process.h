// Runs a program as a child process in a given folder, with scripted standard input and
// captured standard output and error, killed when it outlives its time limit.
#ifndef TESTS_SEQLAB_CHILD_PROCESS_H
#define TESTS_SEQLAB_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace seqlab_test {

struct ChildResult {
  bool timed_out = false;
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;      // the signal that ended it, if any
  std::string out;
  std::string err;
};

struct ChildOptions {
  std::vector<std::string> argv;  // the program and its arguments
  std::filesystem::path dir;      // working folder
  std::string input;              // the whole of standard input
  bool stdout_to_dev_full = false;
  std::chrono::milliseconds timeout{30000};
};

// One child process, started on construction; Wait() collects it.
class Child {
 public:
  explicit Child(const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the child, killing it at its deadline, and returns what it did.
  ChildResult Wait();

 private:
  ScratchDir io_;  // its standard input, output and error files
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  bool stdout_to_dev_full_;
};

// Runs one child to its end.
inline ChildResult RunChild(const ChildOptions& options) { return Child(options).Wait(); }

}  // namespace seqlab_test

#endif  // TESTS_SEQLAB_CHILD_PROCESS_H
