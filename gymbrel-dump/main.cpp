// gymbrel-dump: prints the record images of data and result files as client table rows.
//
//   gymbrel-dump FILE...
//
// For each file: its name on a line, then one row per image, numbered from 1 in file order in
// place of the client id (images carry no id). A file that cannot be read, or that ends in a
// partial image, is reported on stderr after its whole images are shown; the exit status is then
// 1. Without arguments: usage and status 2.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "gymbrel-dump/Decode.h"

namespace {

void report(const char* name, const std::string& problem) {
  std::cerr << "gymbrel-dump: " << name << ": " << problem << std::endl;
}

// Reads up to `size` bytes, fewer only at the end of the file; -1 on a read error.
ssize_t read_full(int fd, unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Shows the file `name`; returns false when it could not be read whole.
bool dump_file(const char* name) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    report(name, std::string("cannot open: ") + std::strerror(errno));
    return false;
  }
  std::cout << name << '\n';
  std::array<unsigned char, record_image::kSize> image;
  long long number = 0;
  bool ok = true;
  for (;;) {
    const ssize_t n = read_full(fd, image.data(), image.size());
    if (n < 0) {
      report(name, std::string("cannot read: ") + std::strerror(errno));
      ok = false;
      break;
    }
    if (n == 0) {
      break;
    }
    if (static_cast<std::size_t>(n) < image.size()) {
      report(name, "size is not a multiple of " + std::to_string(record_image::kSize) + " bytes: " +
                       std::to_string(n) + " bytes after image " + std::to_string(number));
      ok = false;
      break;
    }
    std::cout << dump::row(++number, dump::decode(image));
  }
  ::close(fd);
  std::cout.flush();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: gymbrel-dump FILE..." << std::endl;
    return 2;
  }
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    ok = dump_file(argv[i]) && ok;
  }
  return ok ? 0 : 1;
}
