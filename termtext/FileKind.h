#ifndef TERMTEXT_FILEKIND_H
#define TERMTEXT_FILEKIND_H

// Names of the kinds of file that a program refuses to read as data, for its messages.

#include <sys/stat.h>

namespace termtext {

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
