/*
 * Reads and writes whole files, lists folders and splits text for the tests. Both readers share
 * one template that grows its buffer as needed and gives empty content for a file that cannot be
 * opened, while the writer reports a failure to the running test. The listings look at one folder
 * level and give bare names in sorted order.
 */
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

namespace {

// Returns the content of `path` in a container of bytes, read in one piece where the size is
// known: the tests read data files of megabytes many times over.
template <class Container>
Container ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Container bytes;
  std::error_code no_size;
  const std::uintmax_t size = fs::file_size(path, no_size);
  std::size_t used = 0;
  // The spare byte lets the first read() reach the end of the file: 10 bytes are read into 11, so
  // the buffer is not full and is not doubled.
  bytes.resize(no_size ? 1 << 16 : static_cast<std::size_t>(size) + 1);
  // A short read sets failbit but still delivers bytes, which gcount() tells; the next read() on
  // the failed stream delivers none and ends the loop.
  while (in.read(reinterpret_cast<char*>(bytes.data() + used),
                 static_cast<std::streamsize>(bytes.size() - used)) ||
         in.gcount() > 0) {
    used += static_cast<std::size_t>(in.gcount());
    if (used == bytes.size()) {
      bytes.resize(2 * bytes.size());
    }
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace

std::string ReadFile(const fs::path& path) { return ReadAll<std::string>(path); }

Bytes ReadBytes(const fs::path& path) { return ReadAll<Bytes>(path); }

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check below also sees an error that shows only then.
  out.close();
  if (!out) {
    ADD_FAILURE() << "cannot write " << path;
  }
}

std::vector<std::string> DirEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::uintmax_t> RegularFiles(const fs::path& dir) {
  std::map<std::string, std::uintmax_t> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      found[entry.path().filename().string()] = entry.file_size();
    }
  }
  return found;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string_view::size_type start = 0;
  // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", and empty text gives no lines.
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace test_support
