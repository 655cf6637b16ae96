// An edit of one client through the desk on the SQLite store, at 10^3, 10^5 and 10^6 clients,
// beside its floor: one row UPDATEd and committed by SQLite with the store's durability (the
// write-ahead log, synchronous = FULL), then one 176-byte image written into a file of n images
// and synced. Once in the run's folder, and once with a versioned name on a loop-mounted xfs
// with reflink, where each edit clones the previous version; the xfs rows need root and a loop
// device, and are skipped with a message without them. A versioned edit is also timed beside
// what any versioned write must do: the same UPDATE, then a new file under a new name with the
// one image in it, synced with its folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "desk/Desk.h"
#include "desk/sqlite/Sql.h"
#include "desk/sqlite/SqliteStore.h"
#include "gymbrel/Gymbrel.h"
#include "support.h"

namespace bench {
namespace {

using benchmark::State;
using ClientMap = std::map<int, Sportsman>;

ClientMap make_clients(int n) {
  static const char* const kSports[] = {"swimming", "boxing", "yoga", "tennis", "climbing"};
  static const char* const kCoaches[] = {"Lee", "Kim", "Novak", "Petrov", "Garcia"};
  return random_clients(n, {.seed = 2026, .sports = kSports, .coaches = kCoaches});
}

int shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// An xfs with reflink on a loop device, mounted at "xfs" in the run's folder inside this
// process's own mount namespace, at the first call of folder().
class XfsDisk {
 public:
  // The folder of the mounted file system, ending in '/'; "" with `why` set when there is none.
  static const std::string& folder(std::string& why) {
    XfsDisk& disk = the();
    if (!disk.tried_) {
      disk.tried_ = true;
      disk.mount();
    }
    why = disk.why_;
    return disk.folder_;
  }
  // Unmounts it, if it was mounted, so that the run's folder can be removed.
  static void unmount() {
    if (!the().folder_.empty() && shell("umount xfs") == 0) {
      the().folder_.clear();
    }
  }

 private:
  static XfsDisk& the() {
    static XfsDisk disk;
    return disk;
  }

  void mount() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = "needs root and a mount namespace";
      return;
    }
    std::filesystem::create_directory("xfs");
    // Sparse: the registries, their stores and the clones' changed blocks take what they use.
    if (shell("truncate -s 4G xfs.img") != 0 || shell("mkfs.xfs -q -f -m reflink=1 xfs.img") != 0 ||
        shell("mount -o loop xfs.img xfs") != 0) {
      why_ = "cannot make and mount an xfs with reflink on a loop device (needs xfsprogs)";
      return;
    }
    folder_ = "xfs/";
  }

  bool tried_ = false;
  std::string folder_;
  std::string why_;
};

// A desk on a SQLite store of n clients with its data file, and the floor beside it: a database
// of its own with the same clients table and n rows, and a file of n images.
class EditBench {
 public:
  EditBench(int n, const std::string& folder, bool versioned)
      : n_(n),
        versioned_(versioned),
        clients_(make_clients(n)),
        folder_(folder),
        random_(7),
        key_(1, n) {
    // A name that ends in a number is versioned.
    const std::string tag = "edit" + std::to_string(n) + (versioned ? "_v1" : ".dat");
    const std::string store_path = folder + tag + ".db";
    std::filesystem::remove(store_path);
    club::SqliteStore::create(store_path, {clients_, {tag, versioned ? 1 : 0, n + 1}, 0});
    store_ = club::SqliteStore::open(store_path);
    const club::Contents contents = store_->load();
    desk_.emplace(Gymbrel(contents.clients, folder + tag, n + 1), *store_, folder,
                  contents.revision);
    make_floor(folder + "floor" + std::to_string(n) + ".dat");
    // The first edit finds the images' order once; the run measures the edits after it.
    if (!edit()) {
      throw std::runtime_error("the first edit failed");
    }
  }
  ~EditBench() {
    sqlite3_finalize(update_);
    sqlite3_close(floor_db_);
    if (floor_fd_ >= 0) {
      ::close(floor_fd_);
    }
  }
  EditBench(const EditBench&) = delete;
  EditBench& operator=(const EditBench&) = delete;

  // One edit of a random client: its duration moves on by one.
  bool edit() {
    const int id = key_(random_);
    const Sportsman before = desk_->clients().at(id);
    Sportsman after = before;
    ++after.duration;
    const club::Result result = desk_->replace(id, before, after);
    const auto* done = std::get_if<club::Done>(&result);
    version_ += versioned_ ? 1 : 0;
    return done != nullptr && done->file_written;
  }

  // The floor of one edit: one row updated and committed, one image written and synced.
  bool floor() {
    const int id = key_(random_);
    bool ok = update(id);
    unsigned char image[record_image::kSize];
    record_image::encode(clients_.at(id), image);
    ok = ok && ::pwrite(floor_fd_, image, sizeof image, offset_of(id)) ==
                   static_cast<ssize_t>(sizeof image);
    return ::fdatasync(floor_fd_) == 0 && ok;
  }

  // The floor of a versioned edit: one row updated and committed, then a file made under a new
  // name with the image at its place, synced, and its folder synced.
  bool new_file_floor() {
    const int id = key_(random_);
    bool ok = update(id);
    unsigned char image[record_image::kSize];
    record_image::encode(clients_.at(id), image);
    const std::string name = new_file_name(++new_files_);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ok = ok && fd >= 0 &&
         ::pwrite(fd, image, sizeof image, offset_of(id)) == static_cast<ssize_t>(sizeof image) &&
         ::fsync(fd) == 0;
    if (fd >= 0) {
      ::close(fd);
    }
    const int dir = ::open(folder_.empty() ? "." : folder_.c_str(), O_RDONLY | O_DIRECTORY);
    ok = ok && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) {
      ::close(dir);
    }
    return ok;
  }

  // Removes the version before the previous one: each edit of a versioned name leaves one, and
  // the folder stays as small as a fresh registry's; likewise the new files' floor's files.
  void drop_old_versions() {
    if (version_ > 2) {
      std::filesystem::remove(folder_ + "edit" + std::to_string(n_) + "_v" +
                              std::to_string(version_ - 2));
    }
    if (new_files_ > 1) {
      std::filesystem::remove(new_file_name(new_files_ - 1));
    }
  }

 private:
  static off_t offset_of(int id) { return static_cast<off_t>((id - 1) * record_image::kSize); }

  bool update(int id) {
    sqlite3_bind_int(update_, 1, id);
    const bool ok = sqlite3_step(update_) == SQLITE_DONE;
    sqlite3_reset(update_);
    return ok;
  }

  std::string new_file_name(int number) const {
    return folder_ + "floor" + std::to_string(n_) + "_v" + std::to_string(number);
  }

  void make_floor(const std::string& name) {
    std::filesystem::remove(name + ".db");
    std::filesystem::remove(name + ".db-wal");
    bool ok = sqlite3_open((name + ".db").c_str(), &floor_db_) == SQLITE_OK &&
              exec("PRAGMA journal_mode = WAL") && exec("PRAGMA synchronous = FULL") &&
              exec(club::sqlite_detail::kClientsTable) && exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    ok = ok && sqlite3_prepare_v2(floor_db_,
                                  "INSERT INTO clients VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                  -1, &insert, nullptr) == SQLITE_OK;
    for (const auto& [id, c] : clients_) {
      if (!ok) {
        break;
      }
      sqlite3_bind_int(insert, 1, id);
      sqlite3_bind_blob(insert, 2, c.client.data(), static_cast<int>(c.client.size()), nullptr);
      sqlite3_bind_int(insert, 3, c.sport_code);
      sqlite3_bind_blob(insert, 4, c.sport.data(), static_cast<int>(c.sport.size()), nullptr);
      sqlite3_bind_blob(insert, 5, c.coach.data(), static_cast<int>(c.coach.size()), nullptr);
      sqlite3_bind_int(insert, 6, c.duration);
      sqlite3_bind_int(insert, 7, c.start.tm_year);
      sqlite3_bind_int(insert, 8, c.start.tm_mon);
      sqlite3_bind_int(insert, 9, c.start.tm_mday);
      sqlite3_bind_double(insert, 10, c.price);
      sqlite3_bind_int64(insert, 11, 0);
      ok = sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ok = ok && exec("COMMIT") &&
         sqlite3_prepare_v2(floor_db_, "UPDATE clients SET duration = duration + 1 WHERE id = ?",
                            -1, &update_, nullptr) == SQLITE_OK;
    // The file holds the n images, as a data file does: an image written into a hole would make
    // its sync log the new block too.
    floor_fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string images;
    images.reserve(clients_.size() * record_image::kSize);
    for (const auto& entry : clients_) {
      unsigned char image[record_image::kSize];
      record_image::encode(entry.second, image);
      images.append(reinterpret_cast<const char*>(image), sizeof image);
    }
    ok = ok && floor_fd_ >= 0 && write_all(floor_fd_, images.data(), images.size()) &&
         ::fsync(floor_fd_) == 0;
    if (!ok) {
      throw std::runtime_error("the floor could not be made in " + name);
    }
  }
  bool exec(const char* sql) {
    return sqlite3_exec(floor_db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  int n_;
  bool versioned_;
  int version_ = 1;    // of the data file's name, when versioned
  int new_files_ = 0;  // made by new_file_floor()
  ClientMap clients_;
  std::string folder_;
  std::unique_ptr<club::SqliteStore> store_;
  std::optional<club::Desk> desk_;
  sqlite3* floor_db_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  int floor_fd_ = -1;
  std::mt19937 random_;
  std::uniform_int_distribution<int> key_;
};

// The benches made so far, by size and kind.
std::map<std::pair<int, bool>, std::unique_ptr<EditBench>>& benches() {
  static std::map<std::pair<int, bool>, std::unique_ptr<EditBench>> made;
  return made;
}

// The bench of `n` clients of one kind, made at its first use and kept for the run's
// repetitions (see register_copy_benchmarks for their end).
EditBench& bench_of(int n, const std::string& folder, bool versioned) {
  auto& slot = benches()[{n, versioned}];
  if (!slot) {
    slot = std::make_unique<EditBench>(n, folder, versioned);
  }
  return *slot;
}

void run(State& state, EditBench& bench, bool versioned) {
  bool ok = true;
  const auto edit = [&] { ok = bench.edit() && ok; };
  const auto floor = [&] { ok = bench.floor() && ok; };
  if (!versioned) {
    time_paired(
        state, [] {}, edit, [] {}, floor);
  } else {
    // Beside its floor, what any versioned write must do (see new_file_floor()), the three in
    // turn, each going first in every third iteration.
    double edit_seconds = 0;
    double floor_seconds = 0;
    double new_file_seconds = 0;
    std::int64_t i = 0;
    for (auto _ : state) {
      bench.drop_old_versions();
      const std::int64_t first = i++ % 3;
      for (std::int64_t k = 0; k < 3; ++k) {
        const std::int64_t which = (first + k) % 3;
        if (which == 0) {
          const double seconds = seconds_of(edit);
          edit_seconds += seconds;
          state.SetIterationTime(seconds);
        } else if (which == 1) {
          floor_seconds += seconds_of(floor);
        } else {
          new_file_seconds += seconds_of([&] { ok = bench.new_file_floor() && ok; });
        }
      }
    }
    report_paired_floor(state, floor_seconds);
    const double iterations = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["new_file_floor_ns"] = new_file_seconds * 1e9 / iterations;
    state.counters["pct_of_new_file_floor"] =
        new_file_seconds > 0 ? 100 * edit_seconds / new_file_seconds : 0;
  }
  if (!ok) {
    state.SkipWithError("an edit or its floor failed");
  }
}

void bm_edit(State& state) {
  try {
    run(state, bench_of(static_cast<int>(state.range(0)), "", false), false);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void bm_edit_xfs_versioned(State& state) {
  std::string why;
  const std::string& folder = XfsDisk::folder(why);
  if (folder.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  try {
    run(state, bench_of(static_cast<int>(state.range(0)), folder, true), true);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

// The floor alone, for its own line in the console report.
void floor_alone(State& state, const std::string& folder, bool versioned) {
  try {
    EditBench& bench = bench_of(static_cast<int>(state.range(0)), folder, versioned);
    for (auto _ : state) {
      state.SetIterationTime(seconds_of([&] { bench.floor(); }));
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

void bm_edit_floor(State& state) { floor_alone(state, "", false); }

void bm_edit_xfs_floor(State& state) {
  std::string why;
  const std::string& folder = XfsDisk::folder(why);
  if (folder.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  floor_alone(state, folder, true);
}

}  // namespace

void register_copy_benchmarks() {
  // The benches close their files before the xfs that holds some of them is unmounted.
  at_end([] {
    benches().clear();
    XfsDisk::unmount();
  });
  pair("desk.edit", "desk.edit.floor", 1.5, 0, true);
  pair("desk.edit.xfs_versioned", "desk.edit.xfs_floor", 2.0, 0, true);
  chart("desk.edit", "edit-cost.svg", "An edit beside one UPDATE and one image written and synced");
  ChartStyle new_file_floor;
  new_file_floor.other_floor = "new_file_floor_ns";
  new_file_floor.other_floor_name = "a new name with the image";
  chart("desk.edit.xfs_versioned", "edit-cost-xfs-versioned.svg",
        "A versioned edit on xfs (a clone) beside the same floor on xfs", new_file_floor);
  for (const int n : {1'000, 100'000, 1'000'000}) {
    benchmark::RegisterBenchmark("desk.edit", bm_edit)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(0.5);
    benchmark::RegisterBenchmark("desk.edit.floor", bm_edit_floor)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(0.2);
    benchmark::RegisterBenchmark("desk.edit.xfs_versioned", bm_edit_xfs_versioned)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(0.5);
    benchmark::RegisterBenchmark("desk.edit.xfs_floor", bm_edit_xfs_floor)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(0.2);
  }
}

}  // namespace bench
