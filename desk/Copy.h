#ifndef CLUB_COPY_H
#define CLUB_COPY_H

// The desk's copy of the data file, changed one image at a time: an edit keeps the order of the
// images, so its client's image is written in place, or into a clone of the previous version
// where the data file's name is versioned and the file system can clone. Each write first checks
// that the copy holds what the desk expects of it (its size, and the images it names), so that
// a copy left torn or behind is written whole instead.

#include <gymbrel/Gymbrel.h>

#include <cstddef>
#include <span>
#include <string>

namespace club::copy {

// The image of `record` at position `index` (in images) of a data file.
struct Image {
  std::size_t index = 0;
  const Sportsman* record = nullptr;
};

// Whether the data file `name` is a regular file of exactly `count` images that holds each of
// `expected`.
bool holds(const std::string& name, std::size_t count, std::span<const Image> expected);

// Writes `image` over its place in the data file `name` and syncs it, when the file holds
// `count` images and `expected` (as holds() checks). False when it does not or the write
// fails; then the caller writes the file whole.
bool write_in_place(const std::string& name, std::size_t count, std::span<const Image> expected,
                    const Image& image);

// How a write into a clone ended.
enum class Cloned {
  kWritten,    // `next` is in place and durable
  kNoClone,    // the file system cannot clone `previous`; nothing was written
  kNotWritten  // `previous` does not hold what was expected, or a write failed
};

// Makes `next`, which must not exist, a copy of the data file `previous` with `image` written
// over its place: a clone (FICLONE) of `previous` in a file without a name in the folder of
// `next`, written, given the name `next`, fsynced, then the folder fsynced; `next` takes the
// mode and owner of `previous`. `previous` must hold `count` images and `expected` (as holds()
// checks); it is never changed.
Cloned write_clone(const std::string& previous, const std::string& next, std::size_t count,
                   std::span<const Image> expected, const Image& image);

}  // namespace club::copy

#endif  // CLUB_COPY_H
