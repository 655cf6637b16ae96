#ifndef CLUB_FILES_H
#define CLUB_FILES_H

// The names of a registry's files, in one place: the data file FILE, its store FILE.db, the files
// that SQLite keeps beside the store, the versions of a data file's name, and the registry that a
// mistyped or store-named FILE was likely meant to be.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace club {

// What the name of a registry's SQLite store adds to its data file's name.
inline constexpr std::string_view kStoreSuffix = ".db";

// The files that SQLite keeps beside a store, as suffixes of its name: the write-ahead log, the
// rollback journal and the log's index. Each holds committed changes or their index, so nothing
// but SQLite may write one.
inline constexpr std::array<std::string_view, 3> kBesideStore = {"-wal", "-journal", "-shm"};

// The store of the registry whose data file is `file`: FILE.db.
std::string store_of(const std::string& file);
// The write-ahead log of the store `store`: STORE-wal.
std::string log_of(const std::string& store);
// The store `store` and the files beside it, the store first.
std::array<std::string, 4> store_files(const std::string& store);

// The folder part of `file` ("" or a prefix ending in '/'), and the rest.
std::string folder_of(const std::string& file);
std::string base_of(const std::string& file);

// The version that the registry gives a data file named `name`: the number it ends with, or 0.
int version_of(const std::string& name);

// Whether `a` and `b` name the same file: the same name, or the same file on disk.
bool same_file(const std::string& a, const std::string& b);
// Whether `name` is the store `store` or one of SQLite's files beside it.
bool is_store_file(const std::string& name, const std::string& store);

// The registries kept in `folder` ("" for the current one): the X of every regular file X.db,
// sorted.
std::vector<std::string> registries_in(const std::string& folder);

// Returns the registry that `file`, which has no store FILE.db, was most likely meant to be: the
// registry of the store `file` names itself (members for members.db), else the one of its
// folder whose name is a typing slip away; nullopt when there is none.
std::optional<std::string> meant_registry(const std::string& file);

}  // namespace club

#endif  // CLUB_FILES_H
