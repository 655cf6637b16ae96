// What the PostgreSQL store says to libpq and reads back: the two ways a statement fails (a lost
// connection, a refusal with its SQLSTATE), results that clear themselves, parameters in binary
// form, and the checked reading of a result's rows. Internal to the PostgreSQL store.
#ifndef CLUB_PG_WIRE_H
#define CLUB_PG_WIRE_H

#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desk/StoreRows.h"
#include "desk/StoreSchema.h"

namespace club::pg {

// The connection to the server was lost (or could not be made); the server's message is kept.
struct Lost {
  std::string message;
};

// A statement that the server refused; the connection is still good.
struct SqlFailure {
  std::string state;  // the SQLSTATE, "" when the server gave none
  std::string message;
  std::size_t statement = 0;  // in a batch, the index of the statement that failed
};

// The SQLSTATEs that the store tells apart.
namespace sqlstate {
// A session that the server ends (08: the connection, 57P: a shutdown, a terminated backend,
// a dropped database): the connection is as good as lost.
bool ends_session(std::string_view state);
// A transaction that the server ended before anything was reported (a serialization failure,
// a deadlock): it may be run again whole.
bool is_retryable(std::string_view state);
// The lock was not got within lock_timeout.
inline constexpr std::string_view kLockNotAvailable = "55P03";
// A statement cancelled at the client's request.
inline constexpr std::string_view kQueryCanceled = "57014";
// A row that a unique index already holds.
inline constexpr std::string_view kUniqueViolation = "23505";
}  // namespace sqlstate

// The types of the parameters and results, as the server numbers them.
inline constexpr Oid kBytea = 17;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kFloat4 = 700;

// libpq's message (which may hold several lines, with indented hints) for the terminal: its
// lines as lines, other control bytes escaped (termtext::escape_lines).
std::string server_text(const char* message);

// Throws what a failed statement's `result` says: Lost when the connection is gone or going
// (libpq's own errors carry no SQLSTATE; a server that ends the session says so first),
// SqlFailure for a statement that the server refused.
[[noreturn]] void failed(PGconn* conn, const PGresult* result);

// A statement's result, cleared when it goes out of scope.
class Result {
 public:
  explicit Result(PGresult* result = nullptr) : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  Result& operator=(Result&& other) noexcept {
    std::swap(result_, other.result_);
    return *this;
  }
  const PGresult* get() const { return result_; }
  int rows() const { return PQntuples(result_); }
  // A column of a result in text form.
  std::string text(int row, int column) const {
    return std::string(PQgetvalue(result_, row, column),
                       static_cast<std::size_t>(PQgetlength(result_, row, column)));
  }
  // The command's tag, "COMMIT" for a transaction that the server committed.
  std::string_view command() const { return PQcmdStatus(result_); }

 private:
  PGresult* result_;
};

// A statement's parameters, each in binary form with its type.
class Params {
 public:
  Params& bytes(std::string_view value, Oid type = kBytea);
  Params& int4(int value);
  Params& int8(std::int64_t value);
  Params& float4(float value);
  Params& null(Oid type);
  // The record's ten columns, or ten NULLs when there is none.
  Params& record(const Sportsman* record);

  int size() const { return static_cast<int>(types_.size()); }
  const Oid* types() const { return types_.data(); }
  std::vector<const char*> values() const;
  std::vector<int> lengths() const;

 private:
  Params& add(std::string value, Oid type, bool null);

  std::vector<std::string> data_;
  std::vector<bool> nulls_;
  std::vector<Oid> types_;
};

// A statement of a batch: prepared under `name` on its first use on a connection, or sent with
// its text each time when it has no name (COMMIT is, so that a proxy of the tests can see it).
struct Statement {
  const char* name;
  std::string sql;
  Params params;
};
// Statements sent together in libpq's pipeline mode: one round trip for all of them.
using Batch = std::vector<Statement>;

// The binary fields of one row of a result, for the checked reading of StoreRows.h.
class Columns {
 public:
  static constexpr std::size_t kTextMax = kStoreTextMax;

  Columns(const PGresult* result, int row) : result_(result), row_(row) {}

  bool null(int column) const { return PQgetisnull(result_, row_, column) != 0; }
  bool text(int column, std::string_view& bytes, store_rows::RowProblem& problem);
  bool integer(int column, std::int64_t& value, store_rows::RowProblem& problem);

 private:
  // Whether the column is of `type` (and `size` bytes when given) and not NULL.
  bool is(int column, Oid type, store_rows::RowProblem& problem, int size = -1) const;

  const PGresult* result_;
  int row_;
};
using RowReader = store_rows::RowReader<Columns>;

}  // namespace club::pg

#endif  // CLUB_PG_WIRE_H
