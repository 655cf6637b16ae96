#include "desk/Copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desk/Files.h"

namespace club::copy {
namespace {

constexpr std::size_t kImage = record_image::kSize;

off_t offset_of(std::size_t index) { return static_cast<off_t>(index * kImage); }

// Reads the `size` bytes at `offset` in full, retrying after EINTR and short reads.
bool read_fully(int fd, unsigned char* out, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Writes the `size` bytes at `offset` in full, retrying after EINTR and short writes.
bool write_fully(int fd, const unsigned char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Whether the open file `fd` is a regular file of `count` images holding each of `expected`.
bool holds_open(int fd, std::size_t count, std::span<const Image> expected) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != offset_of(count)) {
    return false;
  }
  unsigned char want[kImage];
  unsigned char have[kImage];
  for (const Image& image : expected) {
    if (image.index >= count) {
      return false;
    }
    record_image::encode(*image.record, want);
    if (!read_fully(fd, have, kImage, offset_of(image.index)) ||
        std::memcmp(want, have, kImage) != 0) {
      return false;
    }
  }
  return true;
}

bool write_image(int fd, const Image& image) {
  unsigned char bytes[kImage];
  record_image::encode(*image.record, bytes);
  return write_fully(fd, bytes, kImage, offset_of(image.index));
}

// The folder of `file` for open(): "." for a bare name.
std::string folder_to_open(const std::string& file) {
  const std::string folder = club::folder_of(file);
  return folder.empty() ? "." : folder;
}

// Whether a failed FICLONE means that this file system cannot clone, rather than a failure.
bool cannot_clone(int error) {
  return error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == EINVAL ||
         error == ENOSYS;
}

}  // namespace

bool holds(const std::string& name, std::size_t count, std::span<const Image> expected) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return false;
  }
  const bool ok = holds_open(fd, count, expected);
  ::close(fd);
  return ok;
}

bool write_in_place(const std::string& name, std::size_t count, std::span<const Image> expected,
                    const Image& image) {
  if (image.index >= count) {
    return false;
  }
  // No O_CREAT: the copy must already be there. A file that may not be written (its mode, an
  // immutable or append-only flag) fails the open, and the whole rewrite reports it.
  const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return false;
  }
  // The size does not change, so the data's own sync makes the image durable.
  bool ok = holds_open(fd, count, expected) && write_image(fd, image) && ::fdatasync(fd) == 0;
  // close is not retried: Linux has released the descriptor even when it reports an error.
  ok = ::close(fd) == 0 && ok;
  return ok;
}

Cloned write_clone(const std::string& previous, const std::string& next, std::size_t count,
                   std::span<const Image> expected, const Image& image) {
  if (image.index >= count) {
    return Cloned::kNotWritten;
  }
  const int source = ::open(previous.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (source < 0) {
    return Cloned::kNotWritten;
  }
  struct stat from;
  if (!holds_open(source, count, expected) || ::fstat(source, &from) != 0) {
    ::close(source);
    return Cloned::kNotWritten;
  }
  // A file without a name in the next version's folder, named once the image is in it: a
  // failure before that leaves nothing behind.
  const std::string folder = folder_to_open(next);
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    ::close(source);
    return cannot_clone(errno) || errno == EISDIR ? Cloned::kNoClone : Cloned::kNotWritten;
  }
  bool no_clone = false;
  bool ok = ::ioctl(fd, FICLONE, source) == 0;
  if (!ok) {
    no_clone = cannot_clone(errno);
  }
  ::close(source);
  if (ok && (from.st_uid != ::geteuid() || from.st_gid != ::getegid())) {
    // Best effort, as for a whole rewrite: only a privileged process can give a file away.
    [[maybe_unused]] const int given = ::fchown(fd, from.st_uid, from.st_gid);
  }
  ok = ok && ::fchmod(fd, from.st_mode & 07777) == 0 && write_image(fd, image);
  // The name is given before the sync, so that one sync of the file makes both the image and
  // the name durable (a file system logs the new name with the file); the folder's sync then
  // finds little left. A crash before it may leave the new version torn, which the next start
  // writes whole from the store.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  ok = ok && ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, next.c_str(), AT_SYMLINK_FOLLOW) == 0;
  const bool named = ok;
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (named) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dir >= 0 && ::fsync(dir) == 0 && ok;
    if (dir >= 0) {
      ::close(dir);
    }
  }
  if (ok) {
    return Cloned::kWritten;
  }
  if (named) {
    // The whole rewrite that follows replaces it; a torn version must not stay meanwhile.
    ::unlink(next.c_str());
  }
  return no_clone ? Cloned::kNoClone : Cloned::kNotWritten;
}

}  // namespace club::copy
