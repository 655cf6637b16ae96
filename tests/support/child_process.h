// Runs a built program as a child process in a given folder, with standard input from a string
// and standard output and error captured, killed when it outlives its time limit.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H
#define TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/work_dir.h"

namespace test_support {

struct ChildResult {
  bool timed_out = false;  // killed at its deadline
  int exit_code = -1;      // -1 when the child did not exit normally
  int signal = 0;          // the signal that ended it, if any
  std::string out;
  std::string err;
};

struct ChildOptions {
  std::vector<std::string> argv;  // the program and its arguments
  std::filesystem::path dir;      // working folder
  std::string input;              // the whole of standard input
  bool stdout_to_dev_full = false;
  // Changes to the inherited environment: "NAME=value" sets NAME, "NAME" removes it.
  std::vector<std::string> env;
  std::chrono::milliseconds timeout{30000};
  // Limits set in the child before it runs the program: a resource (RLIMIT_*) and its value.
  std::vector<std::pair<int, rlim_t>> limits;
};

// One child process, started on construction; Wait() collects it, and destruction kills a child
// that was not collected.
class Child {
 public:
  explicit Child(const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the child, killing it at its deadline, and returns what it did.
  ChildResult Wait();

 private:
  // Its standard input, output and error files, kept apart so that the child's working folder
  // holds only what the child made.
  ScratchDir io_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  bool stdout_to_dev_full_;
};

// Runs one child to its end.
inline ChildResult RunChild(const ChildOptions& options) { return Child(options).Wait(); }

// Runs `program` with `args` in `dir`, with `input` as its standard input, to its end.
ChildResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& dir, const std::string& input,
                       std::chrono::milliseconds timeout);

}  // namespace test_support

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H
