// seqlab: each pass writes 100 random integers to a number file, loads them into a vector, list
// or deque, transforms them and writes the result to a file, each stage by a technique the user
// picks by key. Any other key at the first two prompts, or the end of input, ends the program.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <list>
#include <vector>

#include "funcs.h"

namespace {

// Prints every element of `v`, each followed by a space, then a line end that flushes.
template <typename Container>
void PrintElements(const Container& v) {
  std::for_each(v.begin(), v.end(), [](int n) { std::cout << n << " "; });
  std::cout << std::endl;
}

// Runs the stages of one pass on a container of the chosen kind, loaded from `outf`; an empty
// container ends the pass with nothing printed.
template <typename Container>
void RunStages(std::fstream& outf, const char* header) {
  Container v = menu1<Container>(outf);
  if (v.empty()) {
    return;
  }
  std::cout << "loaded data:" << '\n';
  PrintElements(v);
  menu2(v);
  std::cout << header << '\n';
  PrintElements(v);
  menu3(v);
}

}  // namespace

int main() {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  int key = 1;
  std::fstream outf;
  while (key != 0) {
    std::cout << "press c to create data with copy & generate, press f to create data with file "
                 "streams, or press any other to finish"
              << std::endl;
    char c = '\0';
    if (!(std::cin >> c) || (c != 'c' && c != 'f')) {
      break;
    }
    // The previous pass may have left its text pending on the same file: write it out before
    // the new text replaces it, so that it cannot land over the new one later.
    outf.close();
    outf = c == 'c' ? CreateData_2() : CreateData_1();

    std::cout << "press 1 to test vector, 2 to test list, 3 to test deque, press any other to exit."
              << std::endl;
    int x = 0;  // stays 0, no offered key, when no answer can be read
    std::cin >> x;
    if (x == 1) {
      RunStages<std::vector<int>>(outf, "modified vector:");
    } else if (x == 2) {
      RunStages<std::list<int>>(outf, "modified list:");
    } else if (x == 3) {
      RunStages<std::deque<int>>(outf, "modified deque:");
    } else {
      key = 0;
    }
  }
  // Output that could not be written is lost: say so, and fail the run.
  if (!std::cout.flush()) {
    std::cerr << "Error: unable to write standard output" << '\n';
    return 1;
  }
  return 0;
}
