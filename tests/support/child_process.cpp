/*
 * Runs one child process per Child: the constructor prepares files, arguments, environment and
 * limits, then forks and executes, and Wait() polls for the end and turns the exit status and the
 * captured files into a ChildResult. Whatever needs memory is built before the fork, so the child
 * is left with system calls. pid_ carries the state between the methods: above 0 while a child is
 * uncollected, -1 once Wait() has it. RunProgram() fills in the options and takes the same path.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "support/files.h"

namespace test_support {

Child::Child(const ChildOptions& options) : stdout_to_dev_full_(options.stdout_to_dev_full) {
  const std::string in = io_.path() / "stdin";
  WriteFile(in, options.input);
  const std::string out =
      options.stdout_to_dev_full ? std::string("/dev/full") : (io_.path() / "stdout").string();
  const std::string err = io_.path() / "stderr";
  const std::string cwd = options.dir;

  // Kept in the order of options.limits, because the child pairs the two by index. Soft and hard
  // limit get the same value.
  std::vector<rlimit> limits;
  for (const auto& [resource, value] : options.limits) {
    limits.push_back(rlimit{value, value});
  }
  std::vector<char*> argv;
  for (const std::string& arg : options.argv) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  // The child's environment: this process's, less every name that options.env names, plus the
  // settings of options.env.
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view setting(*entry);
    const std::string_view name = setting.substr(0, setting.find('='));
    // Without a '=', find() gives npos and substr() keeps the whole text, so both "HOME" and
    // "HOME=/x" drop an inherited HOME.
    const bool changed = std::any_of(options.env.begin(), options.env.end(), [&](const auto& e) {
      return std::string_view(e).substr(0, e.find('=')) == name;
    });
    if (!changed) {
      env_text.emplace_back(setting);
    }
  }
  for (const std::string& e : options.env) {
    if (e.find('=') != std::string::npos) {
      env_text.push_back(e);
    }
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  deadline_ = std::chrono::steady_clock::now() + options.timeout;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    const int in_fd = ::open(in.c_str(), O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The files are opened before chdir(), so a relative path still counts from the parent's
    // folder. _exit() skips the parent's exit handlers and unflushed buffers, which the fork
    // copied.
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::chdir(cwd.c_str()) != 0 ||
        ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
      ::_exit(126);
    }
    for (std::size_t i = 0; i < limits.size(); ++i) {
      if (::setrlimit(options.limits[i].first, &limits[i]) != 0) {
        ::_exit(125);
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed";
  }
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

ChildResult Child::Wait() {
  ChildResult result;
  if (pid_ <= 0) {
    return result;
  }
  int status = 0;
  while (true) {
    // WNOHANG returns 0 while the child runs, which lets the loop look at the deadline between
    // polls.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      break;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The system may reuse the number once the child is collected, so the destructor must not signal
  // it. A second Wait() returns a default result.
  pid_ = -1;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  if (!stdout_to_dev_full_) {
    result.out = ReadFile(io_.path() / "stdout");
  }
  result.err = ReadFile(io_.path() / "stderr");
  return result;
}

ChildResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                       const std::filesystem::path& dir, const std::string& input,
                       std::chrono::milliseconds timeout) {
  ChildOptions options;
  options.argv = {program};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.dir = dir;
  options.input = input;
  options.timeout = timeout;
  return RunChild(options);
}

}  // namespace test_support
