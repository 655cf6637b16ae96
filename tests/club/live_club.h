// A club that keeps running while a test feeds its standard input through a pipe, for the tests
// of several desks at once. The including target defines CLUB_BINARY.
#ifndef TESTS_CLUB_LIVE_CLUB_H
#define TESTS_CLUB_LIVE_CLUB_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/work_dir.h"

namespace desk {

class LiveClub {
 public:
  LiveClub(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    int in[2];
    // Close-on-exec, so that another desk that the test starts holds no end of this one's input.
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    const std::string out = io_.path() / "stdout";
    const std::string err = io_.path() / "stderr";
    std::vector<std::string> argv_text = {CLUB_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string cwd = dir;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out_fd < 0 || err_fd < 0 || ::chdir(cwd.c_str()) != 0 || ::dup2(in[0], 0) < 0 ||
          ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
        ::_exit(126);
      }
      ::close(in[1]);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    in_ = in[1];
  }
  ~LiveClub() {
    Close();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Send(const std::string& text) {
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Waits until standard output has shown `line` `times` times; false after 20 s.
  bool WaitFor(const std::string& line, int times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto lines = test_support::Lines(Out());
      if (std::count(lines.begin(), lines.end(), line) >= times) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  std::string Out() const { return test_support::ReadFile(io_.path() / "stdout"); }
  std::string Err() const { return test_support::ReadFile(io_.path() / "stderr"); }
  void Close() {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
  }
  // Ends standard input and returns the exit status, or -1 after a signal.
  int Finish() {
    Close();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  test_support::ScratchDir io_;
  pid_t pid_ = -1;
  int in_ = -1;
};

}  // namespace desk

#endif  // TESTS_CLUB_LIVE_CLUB_H
