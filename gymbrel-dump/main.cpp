// gymbrel-dump: shows the record images of data and result files.
//
//   gymbrel-dump [--format=table|csv|json] [--] FILE...
//
// For each file, in the table form: its name on a line, then one row per image, numbered from 1
// in file order in place of the client id (images carry no id); csv and json give one row or
// object per image, with the file's name in each. FILE "-" is standard input. A file that
// cannot be read, is not a regular file (a FIFO, device or socket is never waited on), is an
// SQLite database (a club store named in place of its data file), ends in a partial image, or
// holds an image that no writer of the layout can have made, is reported on stderr after its
// whole images are shown; the exit status is then 1. Usage errors give 2.

#include <fcntl.h>
#include <getopt.h>
#include <ordered_data/version.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "gymbrel-dump/Output.h"
#include "recordio/Decode.h"
#include "termtext/Escape.h"
#include "termtext/FileKind.h"
#include "termtext/Suggest.h"

namespace {

constexpr char kUsage[] = "usage: gymbrel-dump [--format=table|csv|json] [--] FILE...\n";

constexpr char kHelp[] =
    "Shows the record images of gymbrel data and result files.\n"
    "\n"
    "  --format=FORMAT  table (the default): the client table, each file under its name;\n"
    "                   csv: RFC 4180 with a header row; json: one array of objects\n"
    "  --help           show this help and exit\n"
    "  --version        show the version and exit\n"
    "\n"
    "FILE - is standard input. The status is 0 when every file was shown whole, 1 when one\n"
    "could not be read, was not a regular file, was an SQLite database (a club store),\n"
    "ended in a partial image or held an image that no writer can have made, and 2 on a\n"
    "usage error.\n";

void report(std::string_view name, const std::string& problem) {
  std::cout.flush();
  std::cerr << "gymbrel-dump: " << termtext::escape(name) << ": " << problem << std::endl;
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

// Opens `name` for reading without waiting on it; -1, reported, when it cannot be opened or is a
// FIFO, device or socket.
int open_file(const std::string& name) {
  // O_NONBLOCK: opening a FIFO that has no writer returns at once instead of waiting for one.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st {};
  if (fd < 0) {
    // A socket cannot be opened at all (ENXIO); name it for what it is.
    if (errno == ENXIO && ::stat(name.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      report(name, "a socket, skipped");
    } else {
      const int error = errno;
      report(name, std::string("cannot open: ") + std::strerror(error));
      if (error == ENOENT) {
        if (const auto meant = termtext::closest_file(name)) {
          std::cerr << "gymbrel-dump: did you mean " << termtext::escape(*meant) << "?"
                    << std::endl;
        }
      }
    }
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    report(name, std::string("cannot open: ") + std::strerror(errno));
    ::close(fd);
    return -1;
  }
  if (const char* kind = termtext::special_file_kind(st.st_mode)) {
    report(name, std::string(kind) + ", skipped");
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

// Shows the file `name`, standard input for "-"; returns false when something was reported.
bool dump_file(const std::string& name, dump::Output& output) {
  const bool standard_input = name == "-";
  const int fd = standard_input ? STDIN_FILENO : open_file(name);
  if (fd < 0) {
    return false;
  }
  std::array<unsigned char, record_image::kSize> image;
  long long number = 0;
  bool ok = true;
  for (;;) {
    const ssize_t n = read_full(fd, image.data(), image.size());
    if (number == 0) {
      // A club store beside its data file is the likeliest file named by mistake: its header
      // can begin no image (it reads as a length of 2^56 or more), so it is named, not shown.
      if (n >= static_cast<ssize_t>(termtext::kSqliteHeader.size()) &&
          std::equal(termtext::kSqliteHeader.begin(), termtext::kSqliteHeader.end(),
                     image.begin())) {
        std::string problem = "an SQLite database, not record images, skipped";
        if (const auto registry = termtext::registry_of_store_name(name)) {
          problem += " (a club store: club --export=csv " + termtext::escape(*registry) +
                     " shows its clients)";
        }
        report(name, problem);
        if (!standard_input) {
          ::close(fd);
        }
        return false;
      }
      output.file(name);
    }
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
    output.image(name, ++number, image);
    if (const std::string problem = recordio::problem(image); !problem.empty()) {
      report(name, "image " + std::to_string(number) + ": " + problem);
      ok = false;
    }
  }
  if (!standard_input) {
    ::close(fd);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // getopt names the program after argv[0]; its messages say "gymbrel-dump" however it was run.
  static char program[] = "gymbrel-dump";
  std::vector<char*> args(argv, argv + argc);
  if (args.empty()) {
    args.push_back(program);
  }
  args[0] = program;
  args.push_back(nullptr);

  static const option kOptions[] = {{"format", required_argument, nullptr, 'f'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'v'},
                                    {nullptr, 0, nullptr, 0}};
  dump::Format format = dump::Format::kTable;
  const int count = static_cast<int>(args.size()) - 1;
  for (int c; (c = ::getopt_long(count, args.data(), "", kOptions, nullptr)) != -1;) {
    switch (c) {
    case 'f':
      if (const auto named = dump::parse_format(optarg)) {
        format = *named;
        break;
      }
      std::cerr << "gymbrel-dump: unknown format '" << termtext::escape(optarg)
                << "' (table, csv or json)\n"
                << kUsage;
      return 2;
    case 'h':
      std::cout << kUsage << kHelp;
      return std::cout.flush() ? 0 : 1;
    case 'v':
      std::cout << "gymbrel-dump " ORDERED_DATA_VERSION "\n";
      return std::cout.flush() ? 0 : 1;
    default:  // getopt has said what is wrong
      if (const auto meant = termtext::meant_option(count, args.data(), kOptions)) {
        std::cerr << "gymbrel-dump: did you mean " << *meant << "?\n";
      }
      std::cerr << kUsage;
      return 2;
    }
  }
  if (optind >= count) {
    std::cerr << kUsage;
    return 2;
  }

  dump::Output output(format, std::cout);
  output.begin();
  bool ok = true;
  for (int i = optind; i < count; ++i) {
    ok = dump_file(args[static_cast<std::size_t>(i)], output) && ok;
  }
  output.end();
  if (!std::cout.flush()) {
    std::cerr << "gymbrel-dump: cannot write to standard output" << std::endl;
    return 1;
  }
  return ok ? 0 : 1;
}
