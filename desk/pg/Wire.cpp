/*
 * Turns values into the big-endian binary form that PostgreSQL takes for parameters, and result
 * fields back into integers and byte views. Params keeps its bytes, NULL flags and types in
 * parallel lists filled through add(); values() and lengths() then give arrays in that same order.
 * On the way back, Columns checks a field's type, NULL and size before its bytes are used. A
 * failed statement goes through failed(), which sorts it into Lost or SqlFailure.
 */
#include "desk/pg/Wire.h"

#include <termtext/Escape.h>

#include <bit>

namespace club::pg {
namespace {

// The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the bytes
// already shifted in. The bytes 00 00 01 02 give 258.
std::uint64_t big_endian(const char* bytes, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

// Fills from the last byte back: 258 in four bytes becomes 00 00 01 02.
std::string to_big_endian(std::uint64_t value, int size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (int i = size - 1; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return bytes;
}

// The server's primary message, one line by the protocol: a line end in it is a value's, and
// escaped with every other control byte.
std::string one_line(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.remove_suffix(1);
  }
  return termtext::escape(message);
}

}  // namespace

namespace sqlstate {

// 57P is narrower than class 57 on purpose: 57014, a cancelled statement, must stay a refusal on a
// live connection.
bool ends_session(std::string_view state) {
  return state.starts_with("08") || state.starts_with("57P");
}

bool is_retryable(std::string_view state) { return state == "40001" || state == "40P01"; }

}  // namespace sqlstate

std::string server_text(const char* message) {
  return termtext::escape_lines(message != nullptr ? message : "");
}

void failed(PGconn* conn, const PGresult* result) {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  // The server's own words, without its "ERROR:" and context lines; libpq's whole message.
  const char* primary =
      result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const std::string message =
      primary != nullptr
          ? one_line(primary)
          : server_text(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn));
  const std::string_view code = state != nullptr ? state : "";
  // Any one of these is enough for Lost. The code is tested as well as the status, because the
  // status can still be good when the server has just announced the end: 57P01 becomes Lost, 40001
  // on an open connection a SqlFailure.
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK || code.empty() ||
      sqlstate::ends_session(code)) {
    throw Lost{message};
  }
  throw SqlFailure{std::string(code), message};
}

Params& Params::bytes(std::string_view value, Oid type) {
  return add(std::string(value), type, false);
}

Params& Params::int4(int value) {
  // The unsigned cast keeps the two's complement bits, so -1 goes out as ff ff ff ff.
  return add(to_big_endian(static_cast<std::uint32_t>(value), 4), kInt4, false);
}

Params& Params::int8(std::int64_t value) {
  return add(to_big_endian(static_cast<std::uint64_t>(value), 8), kInt8, false);
}

Params& Params::float4(float value) {
  return add(to_big_endian(std::bit_cast<std::uint32_t>(value), 4), kFloat4, false);
}

// The empty value only holds the place, so that the three lists stay in step.
Params& Params::null(Oid type) { return add({}, type, true); }

Params& Params::record(const Sportsman* record) {
  if (record == nullptr) {
    // These types must keep the order of the calls below, so that later parameters have the same
    // numbers with or without a record.
    for (const Oid type :
         {kBytea, kInt4, kBytea, kBytea, kInt4, kInt4, kInt4, kInt4, kFloat4, kInt8}) {
      null(type);
    }
    return *this;
  }
  bytes(record->client).int4(record->sport_code).bytes(record->sport).bytes(record->coach);
  int4(record->duration).int4(record->start.tm_year).int4(record->start.tm_mon);
  int4(record->start.tm_mday);
  // The real is for other tools; the price is restored from its bits.
  float4(record->price).int8(std::bit_cast<std::uint32_t>(record->price));
  return *this;
}

// The pointers lead into data_, so they hold only while this object lives and gets no further
// parameter. An empty value still gives a non-null pointer, which keeps it distinct from NULL.
std::vector<const char*> Params::values() const {
  std::vector<const char*> values;
  for (std::size_t i = 0; i < data_.size(); ++i) {
    values.push_back(nulls_[i] ? nullptr : data_[i].data());
  }
  return values;
}

std::vector<int> Params::lengths() const {
  std::vector<int> lengths;
  for (const std::string& value : data_) {
    lengths.push_back(static_cast<int>(value.size()));
  }
  return lengths;
}

Params& Params::add(std::string value, Oid type, bool null) {
  data_.push_back(std::move(value));
  nulls_.push_back(null);
  types_.push_back(type);
  return *this;
}

// The view points into the result's own memory and ends with it. A NULL bytea is noted once: the
// second test fails on the type alone.
bool Columns::text(int column, std::string_view& bytes, store_rows::RowProblem& problem) {
  if (!is(column, kBytea, problem) && !is(column, kText, problem)) {
    return false;
  }
  bytes = std::string_view(PQgetvalue(result_, row_, column),
                           static_cast<std::size_t>(PQgetlength(result_, row_, column)));
  return true;
}

bool Columns::integer(int column, std::int64_t& value, store_rows::RowProblem& problem) {
  if (is(column, kInt4, problem, 4)) {
    // Going through int32_t restores the sign: ff ff ff ff reads as -1, not 4294967295.
    value = static_cast<std::int32_t>(big_endian(PQgetvalue(result_, row_, column), 4));
  } else if (is(column, kInt8, problem, 8)) {
    value = static_cast<std::int64_t>(big_endian(PQgetvalue(result_, row_, column), 8));
  } else {
    return false;
  }
  return true;
}

bool Columns::is(int column, Oid type, store_rows::RowProblem& problem, int size) const {
  // A different type is not noted as a problem, so that a caller can go on to try another one.
  if (PQftype(result_, column) != type) {
    return false;
  }
  if (null(column)) {
    problem.wrong("an empty field");
    return false;
  }
  if (size >= 0 && PQgetlength(result_, row_, column) != size) {
    problem.wrong("a field of the wrong size");
    return false;
  }
  return true;
}

}  // namespace club::pg
