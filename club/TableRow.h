#ifndef CLUB_TABLEROW_H
#define CLUB_TABLEROW_H

// One row of the client table in the layout of the registry's report, for the programs that
// show clients outside the report: club's query results and gymbrel-dump's images.

#include <string>
#include <string_view>

struct Sportsman;

// The values of one row. `number` is the client id, or whatever number stands in its place.
struct RowFields {
  long long number = 0;
  std::string_view client;
  long long sport_code = 0;
  std::string_view sport;
  std::string_view coach;
  long long duration = 0;
  long long day = 0;
  long long month = 0;
  long long year = 0;
  float price = 0.0F;
};

// Returns the row, line end included. Values are right-aligned in their columns and never cut;
// a longer value pushes the rest of the row to the right.
std::string table_row(const RowFields& fields);

// Returns the row of the client `id` with record `record`.
std::string table_row(int id, const Sportsman& record);

#endif  // CLUB_TABLEROW_H
