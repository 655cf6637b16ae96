/*
 * Puts a store's path into the forms that SQLite and the system need, and refuses one that is too
 * long. No state is kept between calls; uri_of and check_path both start from full_path, so they
 * work on the same absolute name as long as the working folder stays the same. Nothing here opens
 * or changes a file.
 */
#include "desk/sqlite/Paths.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "desk/Store.h"

namespace club::sqlite_detail {

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A slash at position 0 still keeps one character: "/a.db" gives "/", while "x/a.db" gives "x".
  return slash == std::string::npos ? std::string(".")
                                    : path.substr(0, std::max<std::size_t>(slash, 1));
}

std::string full_path(const std::string& path) {
  if (path.starts_with('/')) {
    return path;
  }
  std::string cwd(PATH_MAX, '\0');
  // Without a working folder the path comes back still relative, and no error is raised.
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    return path;
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return cwd + "/" + path;
}

std::string uri_of(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : full_path(path)) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes such as '?', '#' and '%' have a meaning of their own in a URI; '?' (0x3F) becomes
    // "%3F".
    if (std::isalnum(byte) != 0 || std::strchr("/-._~", c) != nullptr) {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 15];
    }
  }
  return uri;
}

void check_path(const std::string& path, const std::string& shown, const char* what) {
  if (is_memory(path)) {
    return;
  }
  const std::string full = full_path(path);
  // SQLite makes the path absolute in a buffer of the VFS's size (512 bytes for the unix one),
  // and the journal's name, the path with "-journal", must fit in it too.
  const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  const std::size_t buffer = vfs != nullptr && vfs->mxPathname > 0
                                 ? static_cast<std::size_t>(vfs->mxPathname)
                                 : std::size_t{512};
  constexpr std::size_t kSuffix = sizeof "-journal" - 1;
  // With a buffer of 512, a path of 504 bytes passes (504 + 8 = 512) and one of 505 is refused.
  if (full.size() + kSuffix > buffer) {
    throw StoreError(
        "the store " + shown + " " + what + ": its full path is " + std::to_string(full.size()) +
        " bytes, and SQLite opens a store only if its "
        "path with \"-journal\" added fits in " +
        std::to_string(buffer) + " bytes (" + std::to_string(buffer - kSuffix) + " bytes at most)");
  }
  // PATH_MAX counts the closing NUL, hence >= here where the test above has >.
  if (full.size() + kSuffix >= PATH_MAX) {
    throw StoreError("the store " + shown + " " + what + ": its full path is " +
                     std::to_string(full.size()) + " bytes, too long for that of its journal (" +
                     std::to_string(PATH_MAX - 1) + " bytes at most, \"-journal\" added)");
  }
}

bool is_draft_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".club-";
  // The length is compared first, so the iterator past the prefix stays within the name.
  return name.size() == kPrefix.size() + 6 && name.starts_with(kPrefix) &&
         std::all_of(name.begin() + kPrefix.size(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace club::sqlite_detail
