// Shows N numbered lines through club's pager on the screen of standard output, for the pager's
// test on a pseudo-terminal. Exits 1 when standard output could not be written.

#include <clocale>
#include <cstdlib>
#include <string>

#include "club/View.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  const long lines = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  std::string text;
  for (long i = 1; i <= lines; ++i) {
    text += "line " + std::to_string(i) + "\n";
  }
  return club::show_paged(text, club::current_screen()) ? 0 : 1;
}
