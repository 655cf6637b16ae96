#include "desk/Desk.h"

#include <sys/stat.h>
#include <termtext/Escape.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "desk/ChangeRules.h"
#include "desk/Changes.h"
#include "desk/Search.h"

namespace club {
namespace {

// A change refused because the data file's next version is a file that is not the registry's;
// its message is the whole line that the desk shows.
class NextFileTaken : public ChangeRefused {
 public:
  using ChangeRefused::ChangeRefused;
};

// How many versions the move skips at most.
constexpr int kMostSkipped = 1000;

// How many images that other desks wrote a desk looks at before it writes one of its own; past
// that it writes the data file whole.
constexpr std::size_t kMostChecked = 64;

// How many versions in a row edits make by cloning the one before, for `count` clients; the next
// version is written whole. Each clone splits the file's extents further and cloning costs a
// step per extent (on xfs about 30 us more per edit in the chain), while a whole write costs in
// proportion to the clients (0.3 to 0.5 s at 10^6); a chain of about the square root of the
// whole write's cost over a step's keeps the sum of the two per edit least.
int most_clones(std::size_t count) {
  return std::max(16, static_cast<int>(std::sqrt(static_cast<double>(count) / 64)));
}

// Whether the data file name `name` is held by a file, or is the name of another registry
// (whose store exists).
bool taken(const std::string& name) {
  struct stat st;
  return ::lstat(name.c_str(), &st) == 0 || ::lstat((name + ".db").c_str(), &st) == 0;
}

// The size of the data file `name`: 0 when there is none, -1 when it cannot be examined.
off_t size_of(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) == 0) {
    return st.st_size;
  }
  return errno == ENOENT ? 0 : -1;
}

// Applies `change` to `clients` (a map or a registry) without writing anything.
template <class Set, class Erase>
void apply_quietly(const Change& change, Set set, Erase erase) {
  // Every kind leaves the client as `after` has it, or gone when it has none.
  if (change.after) {
    set(change.id, *change.after);
  } else {
    erase(change.id);
  }
}

}  // namespace

Position position_of(const Gymbrel& registry, const std::string& folder) {
  return Position{registry.file_name().substr(folder.size()), registry.file_version(),
                  registry.next_id()};
}

Totals totals_of(const std::map<int, Sportsman>& clients) {
  Totals totals;
  for (const auto& entry : clients) {
    const Sportsman& record = entry.second;
    ++totals.sports[record.sport];
    ++totals.coaches[record.coach];
    ++totals.years[record.start.tm_year];
  }
  return totals;
}

Desk::Desk(Gymbrel registry, Store& store, std::string folder, std::int64_t revision)
    : registry_(std::move(registry)),
      store_(store),
      folder_(std::move(folder)),
      revision_(revision),
      copy_known_(registry_->last_write_ok()),
      index_(registry_->client_map()) {}

Desk::Desk(std::map<int, Sportsman> clients, Store& store, std::int64_t revision)
    : view_only_(std::move(clients)), store_(store), revision_(revision), index_(view_only_) {}

void Desk::index_change(const Change& change) {
  if (change.after) {
    index_.set(change.id, *change.after);
  } else {
    index_.erase(change.id);
  }
}

void Desk::refresh() { take_in(store_.changes_since(revision_)); }

bool Desk::holds(const Update& update) const {
  if (!update.changes.empty() || update.revision != revision_) {
    return false;
  }
  return !registry_ || (in_folder(update.position.data_file) == registry_->file_name() &&
                        update.position.next_id == registry_->next_id());
}

const std::map<int, Sportsman>& Desk::clients() const {
  return registry_ ? registry_->client_map() : view_only_;
}

void Desk::take_in(const Update& update) {
  if (!update.changes.empty()) {
    ++generation_;
  }
  for (const Change& change : update.changes) {
    index_change(change);
  }
  if (!registry_) {
    for (const Change& change : update.changes) {
      apply_quietly(
          change, [&](int id, const Sportsman& record) { view_only_.insert_or_assign(id, record); },
          [&](int id) { view_only_.erase(id); });
    }
  } else if (store_.shares_data_file()) {
    // The desk that committed each change wrote the data file: only the map and the name follow.
    for (const Change& change : update.changes) {
      const bool keeps_ids = change.before && change.after;
      if (!keeps_ids) {
        ids_changed(change.kind == ChangeKind::kAdd ? std::optional<int>(change.id) : std::nullopt);
      }
      apply_quietly(
          change, [&](int id, const Sportsman& record) { registry_->set_client(id, record); },
          [&](int id) { registry_->erase_client(id); });
      // Another desk's edit of a versioned name cloned it; a delete or an undo wrote it whole.
      if (keeps_ids) {
        clones_ += registry_->next_file_name() != registry_->file_name() ? 1 : 0;
      } else if (change.kind != ChangeKind::kAdd) {
        clones_ = 0;
      }
      if (keeps_ids && !too_many_by_others_) {
        written_by_others_.insert(change.id);
        too_many_by_others_ = written_by_others_.size() > kMostChecked;
      }
    }
    registry_->set_file(in_folder(update.position.data_file), update.position.next_id);
  } else {
    // This desk's own data file takes each change as the desk writes its own.
    for (const Change& change : update.changes) {
      copy_change(change);
    }
    const std::string data_file = in_folder(update.position.data_file);
    if (data_file != registry_->file_name()) {
      ++generation_;
      rewrite_whole(data_file, update.position.next_id);
    } else {
      registry_->set_file(data_file, update.position.next_id);
    }
  }
  revision_ = update.revision;
}

Position Desk::position_after(const Change& change, const Position& current) const {
  if (change.kind == ChangeKind::kAdd) {
    return Position{current.data_file, current.version, change.id + 1};
  }
  // A replace, a delete or an undo moves a versioned data file on to its next name.
  const std::string next = Gymbrel(current.data_file).next_file_name();
  if (registry_ && store_.shares_data_file() && next != current.data_file) {
    const std::string why = next_file_taken(in_folder(next), change.id);
    if (!why.empty()) {
      throw NextFileTaken(why);
    }
  }
  return Position{next, version_of(next), current.next_id};
}

void Desk::write(const Change* change, const Position& position) {
  ++generation_;
  const std::string data_file = in_folder(position.data_file);
  if (change == nullptr) {
    rewrite_whole(data_file, position.next_id);
    return;
  }
  revision_ = change->number;
  wrote_change_ = true;
  index_change(*change);
  copy_change(*change);
  if (registry_->file_name() != data_file || registry_->next_id() != position.next_id) {
    rewrite_whole(data_file, position.next_id);
  }
}

void Desk::copy_change(const Change& change) {
  const int id = change.id;
  if (change.before && change.after) {
    // An edit keeps the order of the images.
    if (!write_image(id, *change.after)) {
      registry_->replace(*change.after, id);
      library_wrote();
    }
    return;
  }
  if (change.kind != ChangeKind::kAdd) {
    // A delete, or an undo of an add or a delete: the images after the client shift.
    ids_changed(std::nullopt);
    if (change.after) {
      registry_->replace(*change.after, id);
    } else {
      registry_->delete_client(id);
    }
    library_wrote();
    return;
  }
  // An add appends its image when it is the last in id order and the copy holds the others; a
  // desk killed after its commit may have left the data file without its change, and then the
  // whole file is written, not one image more.
  const auto& clients = registry_->client_map();
  const auto expected = static_cast<off_t>(clients.size() * record_image::kSize);
  const bool last = clients.empty() || clients.rbegin()->first < id;
  std::optional<std::vector<copy::Image>> checks;
  if (copy_known_ && last && size_of(registry_->file_name()) == expected) {
    checks = images_to_check();
  }
  ids_changed(id);
  if (checks && (checks->empty() || copy::holds(registry_->file_name(), clients.size(), *checks))) {
    registry_->set_file(registry_->file_name(), id);
    registry_->add_record(*change.after);
    library_wrote(false);
    return;
  }
  registry_->set_client(id, *change.after);
  rewrite_whole(registry_->file_name(), id < INT_MAX ? id + 1 : id);
}

std::optional<std::vector<copy::Image>> Desk::images_to_check() {
  if (too_many_by_others_) {
    return std::nullopt;
  }
  const auto& clients = registry_->client_map();
  std::vector<copy::Image> checks;
  for (const int other : written_by_others_) {
    // A client deleted since had the file written whole.
    if (const auto it = clients.find(other); it != clients.end()) {
      checks.push_back({index_of(other), &it->second});
    }
  }
  return checks;
}

bool Desk::write_image(int id, const Sportsman& after) {
  const auto& clients = registry_->client_map();
  const auto it = clients.find(id);
  if (!copy_known_ || it == clients.end()) {
    return false;
  }
  auto checks = images_to_check();
  if (!checks) {
    return false;
  }
  // The client's own image must still be the one that the store had before the change.
  const copy::Image image{index_of(id), &after};
  checks->push_back({image.index, &it->second});
  const std::string previous = registry_->file_name();
  const std::string next = registry_->next_file_name();
  bool written = false;
  if (next == previous) {
    written = copy::write_in_place(previous, clients.size(), *checks, image);
  } else if (!cannot_clone_ && clones_ < most_clones(clients.size())) {
    const copy::Cloned cloned = copy::write_clone(previous, next, clients.size(), *checks, image);
    cannot_clone_ = cloned == copy::Cloned::kNoClone;
    written = cloned == copy::Cloned::kWritten;
    clones_ += written ? 1 : 0;
  }
  if (!written) {
    return false;
  }
  registry_->set_client(id, after);
  registry_->set_file(next, registry_->next_id());
  written_by_others_.clear();
  file_written_ = true;
  return true;
}

void Desk::rewrite_whole(std::string name, int next_id) {
  const std::map<int, Sportsman> kept = registry_->client_map();
  registry_.emplace(kept, name, next_id);
  library_wrote();
}

void Desk::library_wrote(bool whole) {
  if (whole) {
    clones_ = 0;
  }
  file_written_ = registry_->last_write_ok();
  copy_known_ = file_written_;
  // Every library write but an append wrote the whole file; an append was checked before.
  written_by_others_.clear();
  too_many_by_others_ = false;
}

std::size_t Desk::index_of(int id) {
  if (!order_known_) {
    order_.clear();
    order_.reserve(clients().size());
    for (const auto& entry : clients()) {
      order_.push_back(entry.first);
    }
    order_known_ = true;
  }
  return static_cast<std::size_t>(std::lower_bound(order_.begin(), order_.end(), id) -
                                  order_.begin());
}

void Desk::ids_changed(std::optional<int> added) {
  if (order_known_ && added && (order_.empty() || order_.back() < *added)) {
    order_.push_back(*added);
  } else {
    order_known_ = false;
  }
}

std::string Desk::read_only_refusal() const {
  return "the store " + termtext::escape(store_.name()) +
         " is open read-only, so nothing can be changed or written";
}

template <class Save>
Result Desk::commit(Save save, std::optional<int> id,
                    const std::function<bool(const Change&)>& fits) {
  // The token is the next change's only, however it ends.
  struct Spent {
    std::string& token;
    ~Spent() { token.clear(); }
  } spent{change_token_};
  const bool tokened = !change_token_.empty();
  if (!registry_) {
    return Refused{read_only_refusal(), false, std::nullopt};
  }
  const auto current = [&]() -> std::optional<Sportsman> {
    if (id && clients().contains(*id)) {
      return clients().at(*id);
    }
    return std::nullopt;
  };
  try {
    wrote_change_ = false;
    Change change = save();
    const bool made_before = tokened && !wrote_change_ && change.number != 0;
    if (made_before && fits && !fits(change)) {
      return Refused{
          "the form was sent before for another change (" + describe(change) + "); reload the page",
          false, current()};
    }
    return Done{std::move(change), made_before || file_written_, made_before};
  } catch (const StoreBusy& busy) {
    return Busy{busy.what()};
  } catch (const NextFileTaken& taken) {
    return Refused{taken.what(), true, current()};
  } catch (const ChangeRefused& refused) {
    return Refused{refused.what(), false, current()};
  }
}

std::optional<int> Desk::next_id() const {
  if (!registry_) {
    return std::nullopt;
  }
  const int id = registry_->next_id();
  if (rules::no_id_left(id) || clients().contains(id)) {
    return std::nullopt;
  }
  return id;
}

std::optional<std::string> Desk::sport_of_code(int code) const {
  for (const auto& [id, other] : clients()) {
    if (other.sport_code == code) {
      return other.sport;
    }
  }
  return std::nullopt;
}

Result Desk::add(const Sportsman& record) {
  // The store would refuse it too; no front end needs to ask first.
  if (registry_) {
    if (const auto why = rules::no_id_left(registry_->next_id())) {
      change_token_.clear();
      return Refused{*why, false, std::nullopt};
    }
  }
  return commit([&] { return store_.add_client(record, *this); }, std::nullopt,
                [](const Change& made) { return made.kind == ChangeKind::kAdd; });
}

std::optional<Change> Desk::refuse_changed_since(int id, const Sportsman& before,
                                                 std::optional<std::int64_t> shown_at) {
  if (!shown_at || *shown_at >= revision_) {
    return std::nullopt;
  }
  // A change of the client after the front end showed it, looked up by the client: a form's
  // revision, however old, costs no read of the changes since.
  const std::optional<Change> latest =
      store_.latest_change_after(id, std::max<std::int64_t>(*shown_at, 0));
  if (!latest) {
    return std::nullopt;
  }
  if (!change_token_.empty()) {
    if (std::optional<Change> made = store_.change_with_token(change_token_)) {
      return made;
    }
  }
  const rules::Shown known{id, &before, latest, std::nullopt};
  throw ChangeRefused(rules::conflict_words(known, store_.name(), latest));
}

Result Desk::replace(int id, const Sportsman& before, const Sportsman& after,
                     std::optional<std::int64_t> shown_at) {
  if (registry_ && rules::changes_nothing(before, after)) {
    change_token_.clear();  // the next change's only, even when this one makes nothing
    return Unchanged{};
  }
  return commit(
      [&] {
        if (std::optional<Change> made = refuse_changed_since(id, before, shown_at)) {
          return std::move(*made);
        }
        return store_.replace_client(id, before, after, *this);
      },
      id, [id](const Change& made) { return made.kind == ChangeKind::kReplace && made.id == id; });
}

Result Desk::remove(int id, const Sportsman& before, std::optional<std::int64_t> shown_at) {
  return commit(
      [&] {
        if (std::optional<Change> made = refuse_changed_since(id, before, shown_at)) {
          return std::move(*made);
        }
        return store_.delete_client(id, before, *this);
      },
      id, [id](const Change& made) { return made.kind == ChangeKind::kDelete && made.id == id; });
}

Result Desk::undo(const Change& change) {
  return commit([&] { return store_.undo(change, *this); }, change.id,
                [&change](const Change& made) {
                  return made.kind == ChangeKind::kUndo && made.undoes == change.number;
                });
}

std::optional<Change> Desk::next_undo() { return store_.next_undo(author_); }

std::vector<Change> Desk::history(std::size_t limit) { return store_.history(limit); }

std::map<int, Sportsman> Desk::search(const std::string& query) const {
  std::map<int, Sportsman> found;
  for (const int id : find(query)) {
    found.emplace_hint(found.end(), id, clients().at(id));
  }
  return found;
}

std::string Desk::next_file_taken(const std::string& next, int id) const {
  // A versioned data file moves on to its next name, which must not be a file that this
  // registry did not write.
  const char* whose = nullptr;
  struct stat st;
  if (::lstat(next.c_str(), &st) == 0) {
    whose = " already exists and is not this registry's";
  } else if (::lstat((next + ".db").c_str(), &st) == 0) {
    // A registry with no clients yet has a store but no data file.
    whose = " is the data file of another registry";
  }
  if (whose == nullptr) {
    return "";
  }
  return "The next data file " + termtext::escape(next) + whose + "; client " + std::to_string(id) +
         " is unchanged";
}

void Desk::between_changes(const std::function<void()>& look) {
  try {
    store_.between_changes([&] {
      if (store_.shares_data_file()) {
        refresh();
      }
      look();
    });
  } catch (const StoreBusy&) {
    // Looked at as it is: the change itself looks again under the lock.
    look();
  }
}

std::string Desk::may_move_on(int id) {
  if (!registry_) {
    return "Refused: " + read_only_refusal();
  }
  // Another desk may be writing the next version of a change that this desk has not taken in
  // yet: the files are looked at between changes, with what they committed taken in.
  std::string why;
  between_changes([&] {
    const std::string next = registry_->next_file_name();
    why = next == registry_->file_name() ? "" : next_file_taken(next, id);
  });
  return why;
}

FreeVersion Desk::free_version() {
  FreeVersion free;
  if (!registry_) {
    free.versioned = false;
    return free;
  }
  // The versions that other files hold, as they are between changes; the store refuses the move
  // if another desk moved the data file on since.
  between_changes([&] {
    free.current = registry_->file_name();
    free.versioned = registry_->next_file_name() != free.current;
    free.next = registry_->next_file_name();
    free.skipped = 0;
    while (free.versioned && taken(free.next) && free.skipped < kMostSkipped) {
      const Gymbrel probe(free.next);
      if (probe.next_file_name() == free.next) {
        break;  // past the largest version
      }
      free.next = probe.next_file_name();
      ++free.skipped;
    }
  });
  free.found = !taken(free.next);
  return free;
}

Result Desk::move_data_file(const std::string& next) {
  if (!registry_) {
    return Refused{read_only_refusal(), false, std::nullopt};
  }
  const Position from = position_of(*registry_, folder_);
  const Position to{next.substr(folder_.size()), version_of(next), registry_->next_id()};
  return commit(
      [&] {
        store_.move_data_file(from, to, *this);
        // A move has no change in the history.
        return Change{};
      },
      std::nullopt);
}

std::string Desk::output_refused(const std::string& name) const {
  if (!registry_) {
    return "Refused: " + read_only_refusal();
  }
  const char* what = nullptr;
  if (same_file(name, registry_->file_name())) {
    what = "the registry's data file";
  } else if (is_store_file(name, store_.name())) {
    what = "the registry's store";
  }
  if (what != nullptr) {
    return "Refused: " + termtext::escape(name) + " is " + what;
  }
  const std::string base = base_of(name);
  if (base.size() > NAME_MAX) {
    return "Cannot write " + termtext::escape(name) + ": the name is longer than " +
           std::to_string(NAME_MAX) + " bytes";
  }
  struct stat st;
  if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return "Cannot write " + termtext::escape(name) + ": it is not a regular file";
  }
  // The library writes a temporary file beside the name and renames it into place, and ends the
  // process when it cannot; so the folder must take new files.
  const std::string folder = folder_of(name).empty() ? "." : folder_of(name);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    const int error = errno;
    return "Cannot write " + termtext::escape(name) + ": " + std::strerror(error);
  }
  return "";
}

std::string Desk::report_name() const {
  return registry_ ? registry_->file_name() + "_total.txt" : std::string();
}

bool Desk::write_report() {
  if (!registry_) {
    return false;
  }
  registry_->to_txt();
  return registry_->last_output_ok();
}

std::optional<std::map<int, Sportsman>> Desk::select(
    const std::function<std::map<int, Sportsman>(Gymbrel&)>& query) {
  if (!registry_) {
    return std::nullopt;
  }
  ++generation_;  // the query is given the registry itself
  std::map<int, Sportsman> selection = query(*registry_);
  if (!registry_->last_output_ok()) {
    return std::nullopt;
  }
  return selection;
}

}  // namespace club
