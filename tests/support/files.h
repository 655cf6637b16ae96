// Files, directories and text, as the tests read and write them.
#ifndef TESTS_SUPPORT_FILES_H
#define TESTS_SUPPORT_FILES_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

using Bytes = std::vector<unsigned char>;

// Returns the whole content of `path`, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Returns the bytes of `path`, or nothing when it cannot be read.
Bytes ReadBytes(const std::filesystem::path& path);

// Replaces the content of `path` with `bytes`, creating the file if needed; a failed write fails
// the test.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

// Returns the sorted names in `dir`.
std::vector<std::string> DirEntries(const std::filesystem::path& dir = ".");

// Returns the regular files directly in `dir`, by name, with their sizes.
std::map<std::string, std::uintmax_t> RegularFiles(const std::filesystem::path& dir);

// Splits `text` into its lines; a last line without a line end is kept as it is.
std::vector<std::string> Lines(std::string_view text);

}  // namespace test_support

#endif  // TESTS_SUPPORT_FILES_H
