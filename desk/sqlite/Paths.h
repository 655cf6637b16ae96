#ifndef CLUB_SQLITE_PATHS_H
#define CLUB_SQLITE_PATHS_H

// The names of a store's file as SQLite and the system see them.

#include <string>
#include <string_view>

namespace club::sqlite_detail {

inline bool is_memory(const std::string& path) { return path == ":memory:"; }

// Whether a file of name `path` exists, a link to nothing included (lstat).
bool exists(const std::string& path);

// The folder that holds the file `path`, as a name to open: "." for the working folder.
std::string directory_of(const std::string& path);

// `path` as SQLite makes it absolute: the working folder before a relative one.
std::string full_path(const std::string& path);

// `path` as a URI file name: every byte but letters, digits and a few marks as %HH.
std::string uri_of(const std::string& path);

// Refuses (StoreError) a path whose store or journal SQLite or the system could not open;
// `shown` is the store's name in the message and `what` says what was being done.
void check_path(const std::string& path, const std::string& shown, const char* what);

// The name of a temporary store that create() makes: ".club-" and six letters or digits.
bool is_draft_name(std::string_view name);

}  // namespace club::sqlite_detail

#endif  // CLUB_SQLITE_PATHS_H
