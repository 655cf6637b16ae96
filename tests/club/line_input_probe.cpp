// Reads answers through club's line input and prints what each read gave, one line each, so
// that a test on a pseudo-terminal or a pipe can check them: "line:<text>", "end", "cancel".
// Stops after two ends in a row or at the line "quit". The line "interrupt" raises SIGINT between
// reads and prints "survived". With --plain it takes the plain input whatever standard input is.
#include <clocale>
#include <csignal>
#include <cstring>
#include <iostream>

#include "club/LineInput.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  const bool plain = argc > 1 && std::strcmp(argv[1], "--plain") == 0;
  auto input = plain ? club::make_plain_input() : club::make_line_input();
  std::cout << (input->interactive() ? "terminal" : "plain") << std::endl;
  int ends = 0;
  std::string line;
  while (ends < 2) {
    switch (input->read("Answer: ", line)) {
    case club::Read::kLine:
      ends = 0;
      std::cout << "line:" << line << std::endl;
      if (line == "quit") {
        return 0;
      }
      if (line == "interrupt") {
        std::raise(SIGINT);
        std::cout << "survived" << std::endl;
      }
      input->remember(line);
      break;
    case club::Read::kEnd:
      ++ends;
      std::cout << "end" << std::endl;
      break;
    case club::Read::kCancel:
      ends = 0;
      std::cout << "cancel" << std::endl;
      break;
    }
  }
  return 0;
}
