#include "club/LineInput.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace club {

namespace {

// Set by Ctrl-C. A read clears it when it starts, so that a Ctrl-C between reads cancels nothing.
volatile std::sig_atomic_t interrupted = 0;
// The signal mask while a read waits for a key: the caller's, with Ctrl-C let through.
sigset_t waiting_mask;
// The terminal opened once more, without blocking, for the keys (-1: none, standard input is
// read). Ctrl-C makes the terminal discard the keys typed so far, also between the wait that saw
// a key and the read that takes it; a blocking read would then wait on with Ctrl-C blocked.
int keys_fd = -1;
// Keys typed before a read began, taken from the terminal's line buffer; read_key gives them first.
std::string typed_ahead;

extern "C" void on_interrupt(int) { interrupted = 1; }

// The idle work of the read in progress, for read_key (null: none).
const LineInput::Idle* reading_idle = nullptr;

// Waits until `fd` can be read (or is at its end), running `idle` meanwhile; with `mask`, the
// wait lets the signals that it leaves out through. Returns poll's answer for `fd`: 1, or -1
// with errno (EINTR after a signal); `printed` tells whether the idle work printed.
int wait_readable(int fd, const LineInput::Idle* idle, const sigset_t* mask, bool& printed) {
  using Clock = std::chrono::steady_clock;
  printed = false;
  if (idle == nullptr || !idle->run) {
    pollfd wait{fd, POLLIN, 0};
    return mask != nullptr ? ppoll(&wait, 1, nullptr, mask) : poll(&wait, 1, -1);
  }
  Clock::time_point next = Clock::now() + idle->every;
  for (;;) {
    const int socket = idle->socket ? idle->socket() : -1;
    pollfd waits[2] = {{fd, POLLIN, 0}, {socket, POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    const long ms = std::max<long>(0, static_cast<long>(left.count()));
    const timespec timeout{ms / 1000, (ms % 1000) * 1000000};
    const int got = mask != nullptr ? ppoll(waits, socket >= 0 ? 2 : 1, &timeout, mask)
                                    : poll(waits, socket >= 0 ? 2 : 1, static_cast<int>(ms));
    if (got < 0) {
      return -1;
    }
    if (waits[0].revents != 0) {
      return 1;
    }
    if (got == 0 || waits[1].revents != 0) {
      printed = idle->run() || printed;
      next = Clock::now() + idle->every;
    }
  }
}

// The terminal's end-of-file key (Ctrl-D) as line mode had it when the latest read began, and
// whether it is the latest key that read_key gave.
char end_of_file_key = '\x04';
bool end_of_file_last = false;

// libedit's source of keys. During a read Ctrl-C is blocked everywhere but in the wait for the
// next byte, so that it either cancels the read or comes after it, and no other call that
// libedit makes is interrupted. libedit takes what this returns as one wide character, so the
// bytes of a multibyte character are put together here (in the locale's encoding).
int read_key(FILE* in) {
  std::mbstate_t state{};
  const int fd = keys_fd >= 0 ? keys_fd : fileno(in);
  for (;;) {
    char byte = 0;
    if (!typed_ahead.empty()) {
      byte = typed_ahead.front();
      typed_ahead.erase(0, 1);
    } else {
      if (interrupted) {
        return EOF;
      }
      bool printed = false;
      const int waited = wait_readable(fd, reading_idle, &waiting_mask, printed);
      if (printed) {
        rl_forced_update_display();
      }
      if (waited < 0) {
        if (errno == EINTR) {
          continue;
        }
        return EOF;
      }
      const ssize_t got = ::read(fd, &byte, 1);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;  // the key went (Ctrl-C discarded it): wait again
      }
      if (got != 1) {
        return EOF;
      }
    }
    end_of_file_last = byte == end_of_file_key;
    wchar_t wide = 0;
    const std::size_t used = std::mbrtowc(&wide, &byte, 1, &state);
    if (used == static_cast<std::size_t>(-2)) {
      continue;  // more bytes of the same character follow
    }
    if (used == static_cast<std::size_t>(-1)) {
      return static_cast<unsigned char>(byte);  // not a character here: the byte as it is
    }
    return static_cast<int>(wide);
  }
}

// Runs at the start of each read, after libedit noted the terminal's mode to give it back at the
// end, and before the prompt shows. Between reads the terminal is in line mode, where Ctrl-D ends a
// record of its line buffer; in character mode such a record end reads as a NUL byte, and the
// Ctrl-D would be lost. libedit leaves line mode only after it has shown the prompt, so even a
// Ctrl-D typed at the prompt could meet this. Here Ctrl-D is made an ordinary byte, the records
// already in the buffer are taken into typed_ahead (an end of record as the terminal's Ctrl-D),
// and the terminal is put in character mode before the prompt.
int take_typed_ahead() {
  termios line_mode{};
  if (tcgetattr(STDIN_FILENO, &line_mode) != 0 || (line_mode.c_lflag & ICANON) == 0) {
    return 0;
  }
  if (line_mode.c_cc[VEOF] != _POSIX_VDISABLE) {
    end_of_file_key = static_cast<char>(line_mode.c_cc[VEOF]);
  }
  termios no_end = line_mode;
  no_end.c_cc[VEOF] = _POSIX_VDISABLE;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &no_end) != 0) {
    return 0;
  }
  const int fd = keys_fd >= 0 ? keys_fd : STDIN_FILENO;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, 0);
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0 || (ready.revents & POLLIN) == 0 ||
        (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      break;
    }
    char record[256];
    const ssize_t got = ::read(fd, record, sizeof record);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      break;
    }
    if (got == 0) {
      typed_ahead.push_back(static_cast<char>(line_mode.c_cc[VEOF]));
    } else {
      typed_ahead.append(record, static_cast<std::size_t>(got));
    }
  }
  termios characters = line_mode;
  characters.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
  characters.c_cc[VMIN] = 1;
  characters.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &characters) != 0) {
    tcsetattr(STDIN_FILENO, TCSANOW, &line_mode);
  }
  return 0;
}

// Tab completes nothing: the answers of a form are no file names.
char** complete_nothing(const char*, int, int) {
  rl_attempted_completion_over = 1;
  return nullptr;
}

// Standard input's bytes, read(2) into a buffer of its own: the plain input asks it whether a
// whole line is waiting, and waits for more (with its idle work) only when none is.
class InputBuffer final : public std::streambuf {
 public:
  InputBuffer() : bytes_(kChunk) { setg(bytes_.data(), bytes_.data(), bytes_.data()); }

  // Whether a read of a line would not wait: a whole line is in the buffer, or the input ended.
  bool line_waiting() const { return ended_ || std::find(gptr(), egptr(), '\n') != egptr(); }
  // Takes what one read(2) gives after the bytes not yet taken: false once the input ended (or
  // failed), when the bytes left are all there is.
  bool fill() {
    if (ended_) {
      return false;
    }
    const std::size_t left = static_cast<std::size_t>(egptr() - gptr());
    std::memmove(bytes_.data(), gptr(), left);
    if (left == bytes_.size()) {
      bytes_.resize(bytes_.size() * 2);  // a line longer than the buffer
    }
    ssize_t got = 0;
    do {
      got = ::read(STDIN_FILENO, bytes_.data() + left, bytes_.size() - left);
    } while (got < 0 && errno == EINTR);
    ended_ = got <= 0;
    const std::size_t now = left + (got > 0 ? static_cast<std::size_t>(got) : 0);
    setg(bytes_.data(), bytes_.data(), bytes_.data() + now);
    return !ended_;
  }

 protected:
  int_type underflow() override {
    while (gptr() == egptr()) {
      if (!fill()) {
        return gptr() == egptr() ? traits_type::eof() : traits_type::to_int_type(*gptr());
      }
    }
    return traits_type::to_int_type(*gptr());
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  std::vector<char> bytes_;
  bool ended_ = false;
};

InputBuffer& input_buffer() {
  static InputBuffer buffer;
  return buffer;
}

class PlainInput final : public LineInput {
 public:
  Read read(const std::string& prompt, std::string& line) override {
    std::cout << prompt << '\n' << std::flush;
    // A line in the buffer is read at once; otherwise the idle work runs while the input has
    // nothing, and what it brings is taken until a whole line is there.
    InputBuffer& buffer = input_buffer();
    while (!ended_ && idle_.run && !buffer.line_waiting()) {
      bool printed = false;
      if (wait_readable(STDIN_FILENO, &idle_, nullptr, printed) < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      buffer.fill();
    }
    if (ended_ || !std::getline(standard_input(), line)) {
      ended_ = true;
      line.clear();
      return Read::kEnd;
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    return Read::kLine;
  }
  bool interactive() const override { return false; }
  void remember(const std::string&) override {}

 private:
  bool ended_ = false;
};

// The locale `utf8` (when there is one) for this thread, from construction to destruction.
class Utf8Scope {
 public:
  explicit Utf8Scope(locale_t utf8)
      : previous_(utf8 != static_cast<locale_t>(nullptr) ? uselocale(utf8)
                                                         : static_cast<locale_t>(nullptr)) {}
  ~Utf8Scope() {
    if (previous_ != static_cast<locale_t>(nullptr)) {
      uselocale(previous_);
    }
  }
  Utf8Scope(const Utf8Scope&) = delete;
  Utf8Scope& operator=(const Utf8Scope&) = delete;

 private:
  locale_t previous_;
};

class TerminalInput final : public LineInput {
 public:
  TerminalInput() {
    // Without a locale of its own (setlocale never called, or LANG unset) the process is in the
    // C locale, where libedit would drop every byte past ASCII; the terminal is then taken to
    // speak UTF-8, for this input's own thread while it reads.
    if (MB_CUR_MAX == 1 && std::strcmp(nl_langinfo(CODESET), "ANSI_X3.4-1968") == 0) {
      utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    }
    const Utf8Scope scope(utf8_);
    // Ctrl-C is this input's own; libedit's handlers would re-raise it to the whole group.
    rl_catch_signals = 0;
    rl_getc_function = read_key;
    rl_attempted_completion_function = complete_nothing;
    rl_pre_input_hook = take_typed_ahead;
    rl_readline_name = "club";  // lines of ~/.editrc for club alone start with "club:"
    rl_initialize();
    using_history();
    // A description of its own, so that no other user of the terminal is made non-blocking.
    const char* name = ttyname(STDIN_FILENO);
    if (name != nullptr) {
      keys_fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    // Between reads Ctrl-C is only noted: interrupted calls restart and the process goes on.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &previous_);
  }
  ~TerminalInput() override {
    sigaction(SIGINT, &previous_, nullptr);
    if (keys_fd >= 0) {
      ::close(keys_fd);
      keys_fd = -1;
    }
    clear_history();
    typed_ahead.clear();
    if (utf8_ != static_cast<locale_t>(nullptr)) {
      freelocale(utf8_);
    }
  }
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

  Read read(const std::string& prompt, std::string& line) override {
    std::cout.flush();
    std::fflush(stdout);
    line.clear();
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigset_t caller;
    sigprocmask(SIG_BLOCK, &interrupt, &caller);
    interrupted = 0;
    end_of_file_last = false;
    waiting_mask = caller;
    sigdelset(&waiting_mask, SIGINT);
    char* text = nullptr;
    {
      const Utf8Scope scope(utf8_);
      reading_idle = &idle_;
      text = readline(prompt.c_str());
      reading_idle = nullptr;
    }
    const bool cancelled = interrupted != 0;
    // A Ctrl-C that came after the line was taken is delivered here and cancels nothing.
    sigprocmask(SIG_SETMASK, &caller, nullptr);
    if (text != nullptr && !cancelled) {
      line = text;
      std::free(text);
      return Read::kLine;
    }
    std::free(text);
    // libedit echoes the Ctrl-D that ends an empty line as "^D" (no binding of the key can be
    // given through its readline interface): two spaces over it leave the prompt as it was.
    if (!cancelled && end_of_file_last) {
      std::fputs("\b\b  ", stdout);
    }
    // The cursor is left after the abandoned prompt: what follows starts on a line of its own.
    std::fputc('\n', stdout);
    std::fflush(stdout);
    clearerr(stdin);
    return cancelled ? Read::kCancel : Read::kEnd;
  }
  bool interactive() const override { return true; }
  bool take_interrupt() override { return std::exchange(interrupted, 0) != 0; }
  void remember(const std::string& line) override {
    if (line.empty()) {
      return;
    }
    // The same answer twice in a row is walked once.
    if (history_length > 0) {
      const HIST_ENTRY* last = history_get(history_base + history_length - 1);
      if (last != nullptr && last->line != nullptr && line == last->line) {
        return;
      }
    }
    add_history(line.c_str());
  }

 private:
  struct sigaction previous_ {};
  locale_t utf8_ = static_cast<locale_t>(nullptr);
};

}  // namespace

std::unique_ptr<LineInput> make_line_input() {
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    return std::make_unique<TerminalInput>();
  }
  return make_plain_input();
}

std::unique_ptr<LineInput> make_plain_input() { return std::make_unique<PlainInput>(); }

std::istream& standard_input() {
  static std::istream stream(&input_buffer());
  stream.tie(&std::cout);
  return stream;
}

}  // namespace club
