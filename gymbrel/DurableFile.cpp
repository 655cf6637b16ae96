#include "DurableFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "RecordImage.h"

namespace durable_file {
namespace {

// Images are encoded into a buffer of this size and written a buffer at a time. About 1 MiB, a
// whole number of pages: much smaller pieces make the final fsync of a large file slower.
constexpr std::size_t kChunkImages = 5888;
constexpr std::size_t kChunkBytes = kChunkImages * record_image::kSize;  // 1036288
static_assert(kChunkBytes % 4096 == 0);

// Writes all `size` bytes at `offset`, or at the file's position where `offset` is -1,
// retrying after EINTR and continuing after short writes.
bool write_fully(int fd, const unsigned char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    if (offset >= 0) {
      offset += n;
    }
  }
  return true;
}

// Writes a file of images from both ends at once: the caller's thread encodes and writes from
// the front, a second thread from the back, each a buffer at a time at the buffer's own place in
// the file, until they meet. Walking the client map is bound by the memory's latency, so two
// walks take about half the time of one. The second thread may be started before the file is
// open, so that it encodes while the file is being made. Each buffer's writeback to the device
// is started as soon as it is written, so that the device works while the rest is encoded and
// the final fsync finds little left to do. (Flushing the device from a further thread every few
// MB, as an earlier build did, made a rewrite slower beside these threads on the machine
// measured.)
class TwoEndedWriter {
 public:
  explicit TwoEndedWriter(const Images& images)
      : images_(images), left_(images.count), claim_(claim_size(images.count)) {}
  ~TwoEndedWriter() {
    if (back_.joinable()) {
      give_fd(-1);  // never run: the back stops before it writes
      back_.join();
    }
  }
  TwoEndedWriter(const TwoEndedWriter&) = delete;
  TwoEndedWriter& operator=(const TwoEndedWriter&) = delete;

  // Starts the back's thread; without a thread to spare, the front does it all.
  void start() {
    try {
      back_ = std::thread([this] { write_from(Side::kBack); });
    } catch (const std::system_error&) {
    }
  }

  // Writes every image to `fd`; false on any failure.
  bool run(int fd) {
    if (!back_.joinable()) {
      start();
    }
    give_fd(fd);
    write_from(Side::kFront);
    if (back_.joinable()) {
      back_.join();
    }
    return !failed_ && left_ == 0;
  }

 private:
  enum class Side { kFront, kBack };

  // The images that one side takes at a time: a quarter of the file, in whole groups of 256
  // images (11 pages), and at most a buffer, so that the two sides share a file of a few buffers
  // evenly and its first pieces reach the device early.
  static std::size_t claim_size(std::size_t count) {
    constexpr std::size_t kGroup = 256;
    const std::size_t quarter = (count / 4 + kGroup - 1) / kGroup * kGroup;
    return quarter < kChunkImages ? quarter : kChunkImages;
  }

  void give_fd(int fd) {
    {
      const std::lock_guard lock(mutex_);
      fd_ = fd;
      opened_ = true;
    }
    opened_wake_.notify_all();
  }

  int wait_fd() {
    std::unique_lock lock(mutex_);
    opened_wake_.wait(lock, [&] { return opened_; });
    return fd_;
  }

  // Takes up to `most` of the images left for one side; 0 when none is left.
  std::size_t claim(std::size_t most) {
    std::size_t left = left_.load();
    std::size_t take = 0;
    do {
      take = left < most ? left : most;
    } while (take > 0 && !left_.compare_exchange_weak(left, left - take));
    return take;
  }

  void write_from(Side side) {
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kChunkBytes);
    int fd = -1;
    off_t front = 0;
    off_t back = static_cast<off_t>(images_.count * record_image::kSize);
    while (!failed_) {
      const std::size_t room = claim(claim_);
      if (room == 0) {
        return;
      }
      const auto& fill = side == Side::kFront ? images_.fill : images_.fill_back;
      if (fill(buffer.get(), room) != room) {
        failed_ = true;  // the source gave other than it promised
        return;
      }
      if (fd < 0 && (fd = wait_fd()) < 0) {
        return;
      }
      const std::size_t size = room * record_image::kSize;
      off_t at = front;
      if (side == Side::kFront) {
        front += static_cast<off_t>(size);
      } else {
        back -= static_cast<off_t>(size);
        at = back;
      }
      if (!write_fully(fd, buffer.get(), size, at)) {
        failed_ = true;
        return;
      }
      // Only a hint: the fsync that follows is what makes the data durable.
      ::sync_file_range(fd, at, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
    }
  }

  const Images& images_;
  std::atomic<std::size_t> left_;
  const std::size_t claim_;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable opened_wake_;
  int fd_ = -1;
  bool opened_ = false;
  std::thread back_;
};

// Whether `images` are written from both ends: when they take more than one buffer.
bool two_ended(const Images& images) {
  return images.count > kChunkImages && static_cast<bool>(images.fill_back);
}

// Writes `images` a fixed-size buffer at a time; a file of more than one buffer from both ends.
bool write_buffered(int fd, const Images& images) {
  if (two_ended(images)) {
    return TwoEndedWriter(images).run(fd);
  }
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kChunkBytes);
  for (std::size_t left = images.count; left > 0;) {
    const std::size_t room = left < kChunkImages ? left : kChunkImages;
    const std::size_t got = images.fill(buffer.get(), room);
    if (got == 0 || got > room) {
      return false;  // the source gave fewer images than it promised
    }
    left -= got;
    if (!write_all(fd, buffer.get(), got * record_image::kSize)) {
      return false;
    }
  }
  return true;
}

bool usable_name(const std::string& name) {
  return !name.empty() && name.find('\0') == std::string::npos;
}

// Follows `path` through symbolic links to the file that holds the data, which need not exist
// yet. Fails on a link loop or an unreadable link.
bool resolve_links(std::string& path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      return errno == ENOENT;
    }
    if (!S_ISLNK(st.st_mode)) {
      return true;
    }
    char link[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof link) {
      return false;
    }
    const std::string_view target(link, static_cast<std::size_t>(n));
    if (target.front() == '/') {
      path.assign(target);
    } else {
      // A relative link is resolved against the directory that holds the link.
      const std::size_t slash = path.rfind('/');
      path.erase(slash == std::string::npos ? 0 : slash + 1);
      path.append(target);
    }
  }
  errno = ELOOP;
  return false;
}

// Temporary files are named "." + the data file's stem + "." + 16 lowercase hex digits. The stem
// is the data file's name, or for a long name its first 183 bytes and a hash of all of it, so
// that the temporary name stays within NAME_MAX and still belongs to this data file alone.
constexpr std::size_t kSuffixDigits = 16;

// Writes the 16 lowercase hex digits of `x` and a NUL to `digits`.
void hex64(std::uint64_t x, char (&digits)[kSuffixDigits + 1]) {
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(x));
}

std::string temp_stem(const std::string& base) {
  if (base.size() <= 200) {
    return base;
  }
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
  for (const char c : base) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  }
  char digits[kSuffixDigits + 1];
  hex64(hash, digits);
  return base.substr(0, 183) + digits;
}

// Whether `name` is a temporary name of the data file whose stem is `stem`.
bool is_temp_name(std::string_view name, const std::string& stem) {
  if (name.size() != stem.size() + 2 + kSuffixDigits || name[0] != '.' ||
      name.substr(1, stem.size()) != stem || name[stem.size() + 1] != '.') {
    return false;
  }
  for (const char c : name.substr(stem.size() + 2)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Removes the temporary files that earlier writers of this data file left behind when they died
// before their rename: the regular files of its own temporary names in `dir` whose lock can be
// taken. A live writer holds the lock on its temporary file until its rename, so its file is
// never touched, nor is anything of another name or kind.
void remove_orphans(const std::string& dir, const std::string& stem) {
  DIR* const folder = ::opendir(dir.c_str());
  if (folder == nullptr) {
    return;
  }
  const int dir_fd = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    if (!is_temp_name(entry->d_name, stem)) {
      continue;
    }
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | kFlags);
    if (fd < 0 && errno == EACCES) {
      fd = ::openat(dir_fd, entry->d_name, O_WRONLY | kFlags);
    }
    if (fd < 0) {
      continue;
    }
    struct stat held;
    struct stat named;
    // The name is checked again under the lock: it must still be this one file, and no other
    // name may lead to it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        held.st_nlink == 1 && ::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      // Best effort: what cannot be removed now is tried again by the next rewrite.
      [[maybe_unused]] const int removed = ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(folder);
}

// Returns a fresh temporary name for the stem `stem` in `dir`; uniqueness is enforced by O_EXCL.
std::string temp_name(const std::string& dir, const std::string& stem) {
  static std::uint64_t counter = 0;
  std::uint64_t x =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 40) ^ (++counter << 20);
  // splitmix64 finaliser: spreads the bits so that names differ in every position.
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  char digits[kSuffixDigits + 1];
  hex64(x, digits);
  return dir + "/." + stem + "." + digits;
}

}  // namespace

bool write_all(int fd, const void* data, std::size_t size) {
  return write_fully(fd, static_cast<const unsigned char*>(data), size, -1);
}

bool same_file(const std::string& a, const std::string& b) {
  if (a == b) {
    return true;
  }
  if (a.empty() || b.empty()) {
    return false;
  }
  struct stat sa;
  struct stat sb;
  const bool a_exists = ::stat(a.c_str(), &sa) == 0;
  const bool b_exists = ::stat(b.c_str(), &sb) == 0;
  if (a_exists && b_exists) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  // A file yet to be made: where the two names lead, links followed and the folders made plain.
  std::string path_a = a;
  std::string path_b = b;
  if (!resolve_links(path_a) || !resolve_links(path_b)) {
    return false;
  }
  std::error_code error_a;
  std::error_code error_b;
  const std::filesystem::path plain_a = std::filesystem::weakly_canonical(path_a, error_a);
  const std::filesystem::path plain_b = std::filesystem::weakly_canonical(path_b, error_b);
  return !error_a && !error_b && plain_a == plain_b;
}

bool write_images(int fd, const Images& images) { return write_buffered(fd, images); }

bool replace(const std::string& name, const Images& images, const std::string& mode_from) {
  const off_t size = static_cast<off_t>(images.count * record_image::kSize);
  if (!two_ended(images)) {
    return replace_with(
               name, size, [&](int fd) { return write_buffered(fd, images); }, mode_from) ==
           Outcome::kWritten;
  }
  // The back's thread starts encoding while the temporary file is made.
  TwoEndedWriter writer(images);
  writer.start();
  return replace_with(
             name, size, [&](int fd) { return writer.run(fd); }, mode_from) == Outcome::kWritten;
}

Outcome replace_with(const std::string& name, off_t size, const Content& content,
                     const std::string& mode_from) {
  if (!usable_name(name)) {
    return Outcome::kRefused;
  }
  std::string target = name;
  if (!resolve_links(target)) {
    return Outcome::kRefused;
  }
  const std::size_t slash = target.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    return Outcome::kRefused;
  }

  struct stat old;
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) {
    return Outcome::kRefused;
  }
  if (exists) {
    // The rename needs only the directory's permission, so the file's own is checked here.
    if (!S_ISREG(old.st_mode) || ::access(target.c_str(), W_OK) != 0) {
      return Outcome::kRefused;
    }
    const int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (probe < 0) {
      return Outcome::kRefused;
    }
    ::close(probe);
  }

  const std::string stem = temp_stem(base);
  remove_orphans(dir, stem);

  int fd = -1;
  std::string temp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = temp_name(dir, stem);
    // Mode 0666 lets the umask decide the bits of a brand-new file.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      if (errno != EEXIST) {
        // A full file system fails the write; anything else means the folder takes no file.
        return errno == ENOSPC || errno == EDQUOT ? Outcome::kFailed : Outcome::kRefused;
      }
      continue;
    }
    // The lock marks the file as a live writer's until the rename. Where the file system has no
    // such locks, no sweep can take one either, and the file goes without.
    struct stat st;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if ((!locked && errno == EWOULDBLOCK) ||
        (locked && ::fstat(fd, &st) == 0 && st.st_nlink == 0)) {
      // Another writer's sweep took the file between the open and the lock; it removes it.
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    return Outcome::kRefused;
  }
  // A duplicate descriptor keeps the lock held past the checked close, up to the rename.
  const int lock_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);

  // The file whose bits and owner the new one takes: the version it follows, or the old file.
  struct stat model = old;
  bool modelled = exists;
  if (!mode_from.empty()) {
    struct stat from;
    if (::stat(mode_from.c_str(), &from) == 0 && S_ISREG(from.st_mode)) {
      model = from;
      modelled = true;
    }
  }
  bool ok = true;
  if (modelled) {
    if (model.st_uid != ::geteuid() || model.st_gid != ::getegid()) {
      // Best effort: only a privileged process can give the file away, so a failure is ignored.
      [[maybe_unused]] const int given = ::fchown(fd, model.st_uid, model.st_gid);
    }
    // A file system without permission bits refuses to set them; the file then has the bits
    // that the file system gives every file.
    ok = ::fchmod(fd, model.st_mode & 07777) == 0 || errno == ENOSYS || errno == EPERM ||
         errno == EOPNOTSUPP;
  }
  // Reserving the whole file at once lets the file system lay it out in one piece, and a full
  // disk shows before anything is written. Where reserving is not supported, writing decides.
  if (ok && size > 0) {
    const int reserved = ::fallocate(fd, 0, 0, size);
    ok = reserved == 0 || errno == EOPNOTSUPP;
  }
  ok = ok && content(fd) && ::fsync(fd) == 0;
  // close is not retried: Linux has released the descriptor even when it reports an error.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    if (lock_fd >= 0) {
      ::close(lock_fd);
    }
    return Outcome::kFailed;
  }
  if (lock_fd >= 0) {
    ::close(lock_fd);
  }

  // The rename is durable only once the directory entry is on disk. A failure here can only be
  // reported: the new file is already in place.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    return Outcome::kFailed;
  }
  const bool synced = ::fsync(dir_fd) == 0;
  ::close(dir_fd);
  return synced ? Outcome::kWritten : Outcome::kFailed;
}

bool append(const std::string& name, const unsigned char* image, std::size_t size) {
  if (!usable_name(name)) {
    return false;
  }
  // O_NONBLOCK keeps a FIFO without a reader from hanging the open; it is refused below.
  const int fd =
      ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) {
    return false;
  }
  // Only the type and the size are asked for: a full fstat also reads the file's times, which
  // made every append measurably slower.
  struct statx st;
  constexpr unsigned kWanted = STATX_TYPE | STATX_SIZE;
  bool ok = ::statx(fd, "", AT_EMPTY_PATH, kWanted, &st) == 0 &&
            (st.stx_mask & kWanted) == kWanted && S_ISREG(st.stx_mode);
  if (ok) {
    ssize_t n;
    do {
      n = ::write(fd, image, size);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(size)) {
      ok = false;
      if (n > 0) {
        // Cuts the partial image back off; the failure is reported by the caller either way.
        [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(st.stx_size));
      }
    }
    ok = ok && ::fsync(fd) == 0;
  }
  ok = ::close(fd) == 0 && ok;
  return ok;
}

}  // namespace durable_file
