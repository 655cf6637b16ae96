#ifndef TERMTEXT_FILEKIND_H
#define TERMTEXT_FILEKIND_H

// Names of the kinds of file that a program refuses to read as data, for its messages.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace termtext {

// What every SQLite database file begins with, its first 16 bytes. No record image can begin so:
// the length of its first text would be more than any text.
inline constexpr std::string_view kSqliteHeader("SQLite format 3\0", 16);

// The registry whose store `name` is named as (members for members.db), or nothing for a name
// that is no store's.
inline std::optional<std::string> registry_of_store_name(std::string_view name) {
  if (name.size() <= 3 || !name.ends_with(".db")) {
    return std::nullopt;
  }
  return std::string(name.substr(0, name.size() - 3));
}

// Returns "a FIFO", "a character device", "a block device" or "a socket" for those kinds of
// file, and nullptr for any other (a regular file, a folder, a link).
inline const char* special_file_kind(mode_t mode) {
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return nullptr;
}

}  // namespace termtext

#endif  // TERMTEXT_FILEKIND_H
