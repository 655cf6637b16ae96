// The checked reading of the stores' rows, shared by the SQLite and the PostgreSQL store: a
// record's ten columns, a history row with its kind, and the registry's position, over a column
// source that each store gives for its own library. Internal to club.
#ifndef CLUB_STORE_ROWS_H
#define CLUB_STORE_ROWS_H

#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desk/Store.h"

namespace club::store_rows {

// The columns of a record: client, sport_code, sport, coach, duration, year, month, day, the
// price as a real (for other tools) and the price's bits.
inline constexpr int kRecordColumns = 10;

// The first thing found wrong in a row's fields.
class RowProblem {
 public:
  void wrong(const std::string& what) {
    if (problem_.empty()) {
      problem_ = what;
    }
  }
  // What was wrong first, or "".
  const std::string& problem() const { return problem_; }

 private:
  std::string problem_;
};

// Reads the fields of one row from `Columns` and remembers the first one that is not what the
// store writes. `Columns` gives:
//   static constexpr std::size_t kTextMax;   the longest text a store keeps
//   bool null(int i) const;                  whether field i is NULL
//   bool text(int i, std::string_view& bytes, RowProblem& problem);
//   bool integer(int i, std::int64_t& value, RowProblem& problem);
// the last two false, after telling `problem` what is wrong if anything, when the field is not
// of their kind.
template <class Columns>
class RowReader : public RowProblem {
 public:
  template <class... Args>
  explicit RowReader(Args&&... args) : columns_(std::forward<Args>(args)...) {}

  bool null(int i) const { return columns_.null(i); }
  // A text field as its bytes.
  void text(int i, std::string& out) {
    std::string_view bytes;
    if (!columns_.text(i, bytes, *this)) {
      return;
    }
    if (bytes.size() > Columns::kTextMax) {
      wrong("a text longer than " + std::to_string(Columns::kTextMax) + " bytes");
      return;
    }
    out.assign(bytes.data(), bytes.size());
  }
  // An integer field from `low` to `high`; `low` when it is not one.
  std::int64_t integer(int i, std::int64_t low, std::int64_t high) {
    std::int64_t value = 0;
    if (!columns_.integer(i, value, *this)) {
      return low;
    }
    if (value < low || value > high) {
      wrong("a number out of range");
      return low;
    }
    return value;
  }
  int int32(int i) { return static_cast<int>(integer(i, INT_MIN, INT_MAX)); }
  // An id: 1 or more.
  int id(int i) {
    const int value = int32(i);
    if (value < 1) {
      wrong("an id below 1");
    }
    return value;
  }
  // A record from its ten fields at `first`, or none when all of them are NULL.
  std::optional<Sportsman> record(int first) {
    bool all_null = true;
    for (int i = 0; i < kRecordColumns; ++i) {
      all_null = all_null && null(first + i);
    }
    if (all_null) {
      return std::nullopt;
    }
    std::string client, sport, coach;
    text(first, client);
    const int sport_code = int32(first + 1);
    text(first + 2, sport);
    text(first + 3, coach);
    const int duration = int32(first + 4);
    std::tm start{};
    start.tm_year = int32(first + 5);
    start.tm_mon = int32(first + 6);
    start.tm_mday = int32(first + 7);
    const auto bits = static_cast<std::uint32_t>(integer(first + 9, 0, UINT32_MAX));
    return Sportsman(client, sport_code, sport, coach, duration, &start, 0,
                     std::bit_cast<float>(bits));
  }

 private:
  Columns columns_;
};

// Why a store does not take client `id` as `record` (nothing when it does): an id below 1, or a
// text over `text_max` bytes, the longest that the store keeps. No record: only the id.
inline std::optional<std::string> client_problem(int id, const std::optional<Sportsman>& record,
                                                 std::size_t text_max) {
  const std::string take = "cannot take client " + std::to_string(id) + ": ";
  if (id < 1) {
    return take + "a client's id is 1 or more";
  }
  if (record) {
    for (const std::string* text : {&record->client, &record->sport, &record->coach}) {
      if (text->size() > text_max) {
        return take + "it has a text longer than " + std::to_string(text_max) + " bytes";
      }
    }
  }
  return std::nullopt;
}

// The name of a change's kind in the history's kind column.
inline const char* kind_name(ChangeKind kind) {
  switch (kind) {
  case ChangeKind::kAdd:
    return "add";
  case ChangeKind::kReplace:
    return "replace";
  case ChangeKind::kDelete:
    return "delete";
  case ChangeKind::kUndo:
    break;
  }
  return "undo";
}

// The name of an author's kind in the history's author_kind column; nullptr for an unknown
// author, whose three columns are NULL.
inline const char* author_kind_name(Author::Kind kind) {
  switch (kind) {
  case Author::Kind::kConsole:
    return "console";
  case Author::Kind::kAccount:
    return "account";
  case Author::Kind::kWeb:
    return "web";
  case Author::Kind::kUnknown:
    break;
  }
  return nullptr;
}

// The author's kind named `name`, or none when it names none.
inline std::optional<Author::Kind> author_kind_of(std::string_view name) {
  for (const Author::Kind kind :
       {Author::Kind::kConsole, Author::Kind::kAccount, Author::Kind::kWeb}) {
    if (name == author_kind_name(kind)) {
      return kind;
    }
  }
  return std::nullopt;
}

// The first of a history row's columns after its undoes: the author's kind, name and host.
inline constexpr int kAuthorColumn = 5 + 2 * kRecordColumns;

// The kind of a change named `kind` with these records and undone number, or none when they do
// not go together: an add makes a record, a replace changes one, a delete removes one, and an
// undo takes back an earlier change.
inline std::optional<ChangeKind> kind_of(std::string_view kind, const Change& change) {
  const bool before = change.before.has_value(), after = change.after.has_value();
  if (kind == "add" && !before && after && change.undoes == 0) {
    return ChangeKind::kAdd;
  }
  if (kind == "replace" && before && after && change.undoes == 0) {
    return ChangeKind::kReplace;
  }
  if (kind == "delete" && before && !after && change.undoes == 0) {
    return ChangeKind::kDelete;
  }
  if (kind == "undo" && (before || after) && change.undoes > 0 && change.undoes < change.number) {
    return ChangeKind::kUndo;
  }
  return std::nullopt;
}

// A history row: number, time, kind, id, the record before, the record after, the number of
// the change it undoes (NULL for none) and its author's kind, name and host (all NULL for an
// unknown author). What is wrong with it is left in `row.problem()`.
template <class Columns>
Change read_change(RowReader<Columns>& row) {
  Change change;
  change.number = row.integer(0, 1, INT64_MAX);
  change.time = row.integer(1, INT64_MIN, INT64_MAX);
  std::string kind;
  row.text(2, kind);
  change.id = row.id(3);
  change.before = row.record(4);
  change.after = row.record(4 + kRecordColumns);
  if (!row.null(4 + 2 * kRecordColumns)) {
    change.undoes = row.integer(4 + 2 * kRecordColumns, 0, INT64_MAX);
  }
  if (const std::optional<ChangeKind> known = kind_of(kind, change)) {
    change.kind = *known;
  } else {
    row.wrong("records that do not match its kind");
  }
  if (!row.null(kAuthorColumn)) {
    std::string kind_text;
    row.text(kAuthorColumn, kind_text);
    const std::optional<Author::Kind> author_kind = author_kind_of(kind_text);
    if (!author_kind) {
      row.wrong("an author of no known kind");
    } else {
      change.author.kind = *author_kind;
      row.text(kAuthorColumn + 1, change.author.name);
      row.text(kAuthorColumn + 2, change.author.host);
    }
  }
  return change;
}

// The registry's position from its three fields at `first`: the data file's name, its version
// and the next id. False when a field is wrong or the values cannot be a position.
template <class Columns>
bool read_position(RowReader<Columns>& row, int first, Position& position) {
  row.text(first, position.data_file);
  position.version = row.int32(first + 1);
  position.next_id = row.int32(first + 2);
  return row.problem().empty() && !position.data_file.empty() &&
         position.data_file.find_first_of(std::string_view("/\0", 2)) == std::string::npos &&
         position.version >= 0 && position.next_id >= 1;
}

}  // namespace club::store_rows

#endif  // CLUB_STORE_ROWS_H
