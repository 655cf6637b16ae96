/*
 * Derives the names of a registry's files from the name of its data file, and looks on disk for
 * the registries and files that a given name may mean. The derived names are plain suffixes, so
 * those functions touch no file; same_file, registries_in and meant_registry do read the file
 * system.
 */
#include "desk/Files.h"

#include <gymbrel/Gymbrel.h>
#include <sys/stat.h>
#include <termtext/FileKind.h>
#include <termtext/Suggest.h>

#include <algorithm>
#include <filesystem>

namespace club {

std::string store_of(const std::string& file) { return file + std::string(kStoreSuffix); }

// Relies on "-wal" being first in kBesideStore: members.db gives members.db-wal.
std::string log_of(const std::string& store) { return store + std::string(kBesideStore[0]); }

std::array<std::string, 4> store_files(const std::string& store) {
  return {store, store + std::string(kBesideStore[0]), store + std::string(kBesideStore[1]),
          store + std::string(kBesideStore[2])};
}

// The slash stays with the folder, so folder and base joined give `file` again: "data/members"
// splits into "data/" and "members".
std::string folder_of(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

std::string base_of(const std::string& file) { return file.substr(folder_of(file).size()); }

int version_of(const std::string& name) { return Gymbrel(name).file_version(); }

bool same_file(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  // Comparing names first lets "./members" match "members" even when neither exists.
  if (fs::path(a).lexically_normal() == fs::path(b).lexically_normal()) {
    return true;
  }
  // stat follows links, so a link matches its target, and two hard links match by device and
  // inode. A missing file matches nothing here.
  struct stat sa, sb;
  // stat opens nothing, so the store's locks are safe.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool is_store_file(const std::string& name, const std::string& store) {
  const auto files = store_files(store);
  return std::any_of(files.begin(), files.end(),
                     [&](const std::string& file) { return same_file(name, file); });
}

std::vector<std::string> registries_in(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code error;
  // With an error code, a folder that cannot be read ends the loop instead of throwing, and the
  // names found so far are returned.
  for (fs::directory_iterator it(folder.empty() ? "." : folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Kept apart from `error`, so that one entry whose kind cannot be read is skipped without
    // ending the listing.
    std::error_code kind_error;
    // The name must be longer than the suffix, or a file called just ".db" would give a registry
    // without a name.
    if (name.size() > kStoreSuffix.size() && name.ends_with(kStoreSuffix) &&
        it->is_regular_file(kind_error)) {
      names.push_back(name.substr(0, name.size() - kStoreSuffix.size()));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> meant_registry(const std::string& file) {
  struct stat st;
  if (const auto registry = termtext::registry_of_store_name(file)) {
    // A store's name counts only when that store is a regular file on disk; otherwise the search
    // for a similar name decides.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return registry;
    }
  }
  return termtext::closest_file(file, kStoreSuffix);
}

}  // namespace club
