#ifndef CLUB_LINEINPUT_H
#define CLUB_LINEINPUT_H

// Where club reads its answers: one line per answer. On a terminal (standard input and output
// both terminals) lines are edited with libedit, with the session's earlier answers as history,
// and Ctrl-C cancels the line; otherwise plain lines are read from standard input, so that
// scripts keep working.

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <string>

namespace club {

// What one read gave.
enum class Read {
  kLine,    // a line (without its line end)
  kEnd,     // the end of input: Ctrl-D at an empty line on a terminal, the end of a pipe or file
  kCancel,  // Ctrl-C on a terminal
};

class LineInput {
 public:
  virtual ~LineInput() = default;

  // Shows `prompt` and reads one line into `line`. On a terminal the prompt stays open for the
  // answer ("Surname: "); otherwise it is written as it is, followed by a line end, so that
  // scripted output keeps one prompt per line. After kEnd on a terminal the terminal goes on
  // reading at the next call; after kEnd from a pipe every later read gives kEnd.
  virtual Read read(const std::string& prompt, std::string& line) = 0;
  // Whether this input is a terminal, where confirmations, paging and cancelling apply.
  virtual bool interactive() const = 0;
  // Adds `line` to the history that the cursor keys walk (on a terminal; nothing otherwise).
  virtual void remember(const std::string& line) = 0;

  // What a read does while it waits for a line, so that a desk follows its store without a key
  // pressed: `run` is called when `socket()` (when it is not -1) can be read, and every `every`;
  // it returns whether it printed, after which a terminal shows the prompt and the line typed so
  // far again.
  struct Idle {
    std::function<int()> socket;
    std::function<bool()> run;
    std::chrono::milliseconds every{1000};
  };
  void set_idle(Idle idle) { idle_ = std::move(idle); }
  // Whether Ctrl-C was pressed since the last read began (only a terminal has it), and forgets
  // it, so that a wait outside a read can be given up.
  virtual bool take_interrupt() { return false; }

 protected:
  Idle idle_;
};

// The input for this process: a terminal's when standard input and standard output are both
// terminals, plain lines from standard input otherwise. Both flush std::cout before they read.
// The terminal's input owns SIGINT while it lives (one at a time per process): Ctrl-C during a
// read cancels it, between reads it is ignored and interrupts no call; the former handler comes
// back when the input is destroyed. The plain input leaves SIGINT as it is.
std::unique_ptr<LineInput> make_line_input();

// Plain lines from standard input, whatever it is (for tests and scripts).
std::unique_ptr<LineInput> make_plain_input();

// Standard input as the plain input reads it: through a buffer of the desk's own, filled by
// read(2), so that the input knows whether a whole line is waiting without looking into the C
// library's. What is read before the desk's input (the registry's name at start) is read from
// it too, so that the lines after it stay where the plain input looks. Flushes std::cout first.
std::istream& standard_input();

}  // namespace club

#endif  // CLUB_LINEINPUT_H
