// Number-file generators: 100 random integers, each followed by one space, written over an
// existing number file and handed over on the still-open stream.
#include "funcs.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <system_error>
#include <vector>

std::fstream OpenForRewrite(const char* name) {
  // in|out opens the file for reading and writing but never creates it.
  std::fstream f(name, std::ios::in | std::ios::out);
  if (!f.is_open()) {
    return f;
  }
  // Only a regular file has a length to cut; a device or a pipe keeps no stale tail.
  std::error_code ec;
  if (std::filesystem::is_regular_file(name, ec)) {
    std::filesystem::resize_file(name, 0, ec);
  }
  if (ec) {
    f.setstate(std::ios::failbit);
  }
  return f;
}

namespace {

// Opens the number file `name` for a new text, reporting on standard error when it is missing.
std::fstream OpenNumberFile(const char* name) {
  std::fstream f = OpenForRewrite(name);
  if (!f.is_open()) {
    std::cerr << "Error: unable to open file " << name << '\n';
  } else if (f.fail()) {
    std::cerr << "Error: unable to write file " << name << '\n';
  }
  return f;
}

}  // namespace

std::fstream CreateData_1() {
  std::fstream f = OpenNumberFile("1.txt");
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> dist(-50, 50);
  for (int i = 0; i < 100; ++i) {
    f << dist(gen) << " ";
  }
  return f;
}

int RandomNumber() { return std::rand() % 100 - 50; }

std::fstream CreateData_2() {
  std::fstream outf = OpenNumberFile("2.txt");
  std::ostream_iterator<int> intOut(outf, " ");
  std::vector<int> tmp(100);
  std::generate(tmp.begin(), tmp.end(), RandomNumber);
  std::copy(tmp.begin(), tmp.end(), intOut);
  return outf;
}
