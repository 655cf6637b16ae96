/*
 * Turns changes, authors, times and client records into the phrases that messages show, and
 * compares records field by field. The phrases build on one another: describe_in_full extends
 * describe_with_fields, which extends describe, and changed_elsewhere wraps describe with a time
 * and a number. Names and field texts are escaped where they enter a phrase, so a caller that
 * joins phrases must not escape them again. The lookups of user, host and time fall back to a
 * substitute text when the system gives no answer.
 */
#include "desk/Changes.h"

#include <pwd.h>
#include <termtext/Escape.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "desk/Fields.h"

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
  // Only the day, month and year of the start count; its other tm members may differ. Comparing
  // the price's bytes makes 0.0 and -0.0 different.
  return a.client == b.client && a.sport_code == b.sport_code && a.sport == b.sport &&
         a.coach == b.coach && a.duration == b.duration && a.start.tm_year == b.start.tm_year &&
         a.start.tm_mon == b.start.tm_mon && a.start.tm_mday == b.start.tm_mday &&
         std::memcmp(&a.price, &b.price, sizeof a.price) == 0;
}

std::string named(int id, const Sportsman& record) {
  return "client " + std::to_string(id) + " (" + termtext::escape(record.client) + ")";
}

std::string describe(const Change& change) {
  // The record after the change is preferred, so a renamed client goes by its new name. A delete
  // has only the one before, and with neither the client is named by its id alone.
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

std::string author_words(const Author& author) {
  const std::string name = termtext::escape(author.name), host = termtext::escape(author.host);
  switch (author.kind) {
  case Author::Kind::kConsole:
    return name + " at " + host;
  case Author::Kind::kAccount:
    return "web account " + name;
  case Author::Kind::kWeb:
    return "the web desk at " + host + (name.empty() ? "" : " for " + name);
  case Author::Kind::kUnknown:
    break;
  }
  return "an unknown author";
}

std::string changed_fields(const Sportsman& before, const Sportsman& after,
                           std::string_view arrow) {
  std::string words;
  for (const FieldInfo& info : kFieldTable) {
    const std::string was = field_text(before, info.field), is = field_text(after, info.field);
    // The price is compared bit for bit: two prices that show alike may still differ.
    const bool differs =
        was != is || (info.field == Field::kPrice &&
                      std::memcmp(&before.price, &after.price, sizeof before.price) != 0);
    if (!differs) {
      continue;
    }
    std::string label = info.label;
    // Only ASCII capitals are lowered, whatever the locale; the bytes of other UTF-8 letters pass
    // through unchanged.
    for (char& c : label) {
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    // Prices that differ only in bits too fine to show still get an entry, with the same text on
    // both sides of the arrow.
    words += (words.empty() ? "" : ", ") + label + " " + termtext::escape(was) + " " +
             std::string(arrow) + " " + termtext::escape(is);
  }
  return words;
}

std::string describe_with_fields(const Change& change, std::string_view arrow) {
  std::string words = describe(change);
  // An add or a delete has a record on one side only, so there is nothing to compare.
  if (change.before && change.after) {
    const std::string fields = changed_fields(*change.before, *change.after, arrow);
    if (!fields.empty()) {
      words += ": " + fields;
    }
  }
  return words;
}

std::string describe_in_full(const Change& change, std::string_view arrow) {
  return describe_with_fields(change, arrow) + ", by " + author_words(change.author);
}

std::string user_name() {
  const uid_t uid = ::getuid();
  // The strings of `entry` lie in this buffer, so it must live until the name is copied into the
  // returned string. An entry too large for it makes the lookup fail, and the uid is used.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

std::string host_name() {
  // The zero fill and the size passed below, one less than the array, keep a final zero byte even
  // if a long name is cut off without one.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "?";
  }
  return name;
}

std::string local_time(std::int64_t seconds) {
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // This text stays if the time cannot be converted. The usual form takes 16 characters and a zero
  // byte.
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
