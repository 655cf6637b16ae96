#ifndef CLUB_OPENCHECKS_H
#define CLUB_OPENCHECKS_H

// The checks behind open_registry() (desk/Open.h) that look at files: what a file that is not a
// data file is, the record images of an import, and why a write failed. Each refusal is thrown
// as a club::NotOpened.

#include <gymbrel/Gymbrel.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "desk/Store.h"

namespace club {

// What a file that is neither regular nor a folder is, for messages ("a FIFO").
const char* kind_of(mode_t mode);

// Why a write of `bytes` bytes failed with `error`, for the message that follows a failed write:
// the file size limit when it is what stopped it, else "".
std::string write_failure(int error, std::uintmax_t bytes);

// Whether `file` begins like a SQLite database; no record image can.
bool holds_a_database(const std::string& file);

// Takes the record images of `file` as clients 1 to n; refuses, with the image's number, any
// image that does not hold all of its record. The size is checked before anything is read.
std::map<int, Sportsman> read_images(const std::string& file, const std::string& opener);

// Why the existing `file`, which has no store, is not a data file to import, or "" when it is a
// regular file of whole record images that a writer of the layout can have made. Reads it a
// buffer at a time, and never waits on a FIFO or reads a device.
std::string not_a_data_file(const std::string& file, const std::string& opener);

// Whether the data file `data_file` at `version` is `base` or a later version of it; a store
// copied from another registry names another registry's data file.
bool in_chain_of(const std::string& base, const std::string& data_file, int version);

// Refuses a name that is a version of a registry kept in `folder` under an earlier name: the
// data file that its store names, or a name whose stem and number fit its chain. `exact_only`
// takes only the first.
void refuse_later_version(const std::string& folder, const std::string& base, bool exact_only,
                          const std::string& opener);

// Refuses a store whose contents are not this registry's to restore: it names another
// registry's data file, or its next id is a client's; and, when the data file is to be
// rewritten, a data file that is a link of another user's, the store itself or a database.
// `store_name` is the store as messages name it.
void check_restorable(const Contents& contents, const std::string& folder, const std::string& base,
                      const std::string& store_name, bool rewrites);

}  // namespace club

#endif  // CLUB_OPENCHECKS_H
