#ifndef GYMBREL_DURABLEFILE_H
#define GYMBREL_DURABLEFILE_H

// Durable writing of files of record images: a whole file replaced atomically through a
// temporary file and a rename, and one image appended. A crash or a failed write leaves the
// old content whole. Internal to the library; the registry is its only user.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace durable_file {

// The images to write, in file order. `fill(out, room)` encodes the next images from the
// front, at most `room` of them, at `out` and returns how many it encoded; `fill_back(out, room)`
// encodes the last images not yet given, at most `room` of them, at `out` in file order and
// returns how many. `count` is how many there are in all; the two are called, each from one
// thread at a time, until they have given them all between them.
struct Images {
  std::size_t count = 0;
  std::function<std::size_t(unsigned char* out, std::size_t room)> fill;
  std::function<std::size_t(unsigned char* out, std::size_t room)> fill_back;
};

// Replaces the file `name` with `images`, atomically and durably: a temporary file next to the
// real target, fully written, fsynced and renamed over it, then the directory fsynced. A
// symbolic link is kept and its target replaced; a hard link to the old file keeps the old
// content. The new file takes the permission bits (and, where the process may, the owner) of
// `mode_from` when that names a regular file (the version that this file follows), else of the
// file it replaces; a brand-new file takes the umask. Returns false on any failure, which before
// the rename leaves the old file as it was.
bool replace(const std::string& name, const Images& images, const std::string& mode_from = {});

// How a replace_with ended: the new file in place and durable; refused before anything was
// written (the name cannot be a regular file that this process may replace, or its folder
// takes no new file); or failed while writing or after (before the rename the old file is kept).
enum class Outcome { kWritten, kRefused, kFailed };

// Writes the whole content of a new file to the open descriptor `fd`; false on failure.
using Content = std::function<bool(int fd)>;

// replace for any content: `content` writes the temporary file, which is first reserved for
// `size` bytes when `size` is known (else 0).
Outcome replace_with(const std::string& name, off_t size, const Content& content,
                     const std::string& mode_from = {});

// Appends the `size` bytes of `image` to the file `name` in one write, creating the file if
// needed, then fsyncs. A short write is cut back, so no part of an image stays in the file.
bool append(const std::string& name, const unsigned char* image, std::size_t size);

// Whether the names `a` and `b` reach the same file: one file now (the same name, or through
// symbolic or hard links), or, where one of them does not exist yet, the same path once
// symbolic links are followed. Writing to one of them would then write the other.
bool same_file(const std::string& a, const std::string& b);

// Writes `images` to the open descriptor `fd` of a file about to be fsynced, as replace does: a
// buffer at a time, each sent on to the device as soon as it is written.
bool write_images(int fd, const Images& images);

// Writes all `size` bytes, retrying after EINTR and continuing after short writes.
bool write_all(int fd, const void* data, std::size_t size);

}  // namespace durable_file

#endif  // GYMBREL_DURABLEFILE_H
