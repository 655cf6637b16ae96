#ifndef TESTS_GYMBREL_WORKDIR_H
#define TESTS_GYMBREL_WORKDIR_H

// Shared test support: a fresh working directory per test with scripted std::cin and captured
// std::cout and std::cerr, plus helpers to build records and read files back as bytes.

#include <gtest/gtest.h>
#include <gymbrel/Gymbrel.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace gymbrel_test {

using Bytes = std::vector<unsigned char>;
using ClientMap = std::map<int, Sportsman>;

// Returns the bytes of file `name`, or nothing when it cannot be read.
inline Bytes ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary | std::ios::ate);
  if (!in) {
    return {};
  }
  Bytes bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

inline std::string ReadText(const std::string& name) {
  const Bytes bytes = ReadFile(name);
  return std::string(bytes.begin(), bytes.end());
}

inline void WriteFile(const std::string& name, const std::string& text) {
  std::ofstream(name, std::ios::binary) << text;
}

// Returns the record image of `record`.
inline Bytes Image(const Sportsman& record) {
  Bytes image(record_image::kSize);
  record_image::encode(record, image.data());
  return image;
}

// Returns the images of `clients` back to back, in ascending id order.
inline Bytes Images(const ClientMap& clients) {
  Bytes all;
  for (const auto& entry : clients) {
    const Bytes one = Image(entry.second);
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

// Returns a record with the date fields set as typed and every other tm field 0.
inline Sportsman Client(const std::string& surname, int code, const std::string& sport,
                        const std::string& coach, int duration, int year, int month, int day,
                        float price) {
  std::tm start{};
  start.tm_year = year;
  start.tm_mon = month;
  start.tm_mday = day;
  return Sportsman(surname, code, sport, coach, duration, &start, 0, price);
}

// Returns the sorted names in the current directory.
inline std::vector<std::string> DirEntries() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs each test in a fresh directory under testing::TempDir() with scripted std::cin and
// captured std::cout and std::cerr; TearDown restores them and removes the directory.
class WorkDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "gymbrel-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    home_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    // rdbuf() also clears the stream state.
    real_in_ = std::cin.rdbuf(in_.rdbuf());
    real_out_ = std::cout.rdbuf(out_.rdbuf());
    real_err_ = std::cerr.rdbuf(err_.rdbuf());
  }

  void TearDown() override {
    std::cin.rdbuf(real_in_);
    std::cout.rdbuf(real_out_);
    std::cerr.rdbuf(real_err_);
    std::filesystem::current_path(home_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Makes `text` the rest of standard input.
  void Input(const std::string& text) {
    in_.str(text);
    in_.clear();
    std::cin.clear();
  }

  // Returns and forgets what was written to std::cout so far.
  std::string TakeOutput() {
    std::string text = out_.str();
    out_.str("");
    return text;
  }

  // Returns and forgets what was written to std::cerr so far.
  std::string TakeErrors() {
    std::string text = err_.str();
    err_.str("");
    return text;
  }

  // Sends std::cerr to the process's real standard error again (death tests match on it).
  void UseRealStderr() { std::cerr.rdbuf(real_err_); }

  // Returns a registry built from `clients` by the map constructor under the data file `name`.
  Gymbrel MakeRegistry(const ClientMap& clients, const std::string& name = "club") {
    Input(name + "\n");
    Gymbrel registry(clients);
    TakeOutput();
    return registry;
  }

  std::filesystem::path dir_;
  std::filesystem::path home_;
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::streambuf* real_in_ = nullptr;
  std::streambuf* real_out_ = nullptr;
  std::streambuf* real_err_ = nullptr;
};

}  // namespace gymbrel_test

#endif  // TESTS_GYMBREL_WORKDIR_H
