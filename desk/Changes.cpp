#include "desk/Changes.h"

#include <termtext/Escape.h>

#include <cstring>
#include <ctime>

namespace club {
namespace {

const char* kind_word(ChangeKind kind) {
  switch (kind) {
  case ChangeKind::kAdd:
    return "added";
  case ChangeKind::kReplace:
    return "edited";
  case ChangeKind::kDelete:
    return "deleted";
  case ChangeKind::kUndo:
    return "undid";
  }
  return "changed";
}

}  // namespace

bool same_record(const Sportsman& a, const Sportsman& b) {
  return a.client == b.client && a.sport_code == b.sport_code && a.sport == b.sport &&
         a.coach == b.coach && a.duration == b.duration && a.start.tm_year == b.start.tm_year &&
         a.start.tm_mon == b.start.tm_mon && a.start.tm_mday == b.start.tm_mday &&
         std::memcmp(&a.price, &b.price, sizeof a.price) == 0;
}

std::string named(int id, const Sportsman& record) {
  return "client " + std::to_string(id) + " (" + termtext::escape(record.client) + ")";
}

std::string describe(const Change& change) {
  const Sportsman* record = change.after    ? &*change.after
                            : change.before ? &*change.before
                                            : nullptr;
  const std::string who =
      record != nullptr ? named(change.id, *record) : "client " + std::to_string(change.id);
  if (change.kind == ChangeKind::kUndo) {
    return "undid change " + std::to_string(change.undoes) + " of " + who;
  }
  return std::string(kind_word(change.kind)) + " " + who;
}

std::string local_time(std::int64_t seconds) {
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32] = "?";
  if (::localtime_r(&when, &parts) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
  }
  return text;
}

std::string changed_elsewhere(const Change& latest) {
  return "another desk " + describe(latest) + " at " + local_time(latest.time) + " (change " +
         std::to_string(latest.number) + ")";
}

}  // namespace club
