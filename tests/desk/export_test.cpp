// club's export of the clients as csv and json: the exact bytes, and Python's csv and json
// modules reading them back to the same fields.

#include "desk/Export.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include "support/files.h"
#include "support/work_dir.h"

namespace {

using club::ExportFormat;

// Code 2, duration 45 and the date 5, 11, 2021 are the same for each client made here, so they
// recur in the expected rows below. The year is stored as 2021, not as years since 1900, and the
// month as 11 for the eleventh, because the export prints both numbers as stored.
Sportsman make(const std::string& client, const std::string& sport, const std::string& coach,
               float price) {
  std::tm start{};
  start.tm_year = 2021;
  start.tm_mon = 11;
  start.tm_mday = 5;
  return Sportsman(client, 2, sport, coach, 45, &start, 0, price);
}

std::string exported(const std::map<int, Sportsman>& clients, ExportFormat format) {
  std::ostringstream out;
  club::write_export(clients, format, out);
  return out.str();
}

// Names match by exact case, and an unknown or empty name gives a result that tests false.
TEST(Export, FormatNames) {
  EXPECT_EQ(club::export_format("csv"), ExportFormat::kCsv);
  EXPECT_EQ(club::export_format("json"), ExportFormat::kJson);
  EXPECT_FALSE(club::export_format("CSV"));
  EXPECT_FALSE(club::export_format(""));
}

// With no clients the csv still has its header line, and the json array closes on the line it
// opens.
TEST(Export, NoClients) {
  EXPECT_EQ(exported({}, ExportFormat::kCsv),
            "id,surname,sport_code,sport,coach,duration,day,month,year,price\r\n");
  EXPECT_EQ(exported({}, ExportFormat::kJson), "[]\n");
}

// Quotes, commas, line ends, NUL and invalid bytes; prices that are not plain numbers.
TEST(Export, AwkwardFieldsAsExactBytes) {
  // The length 3 keeps the text after the NUL; built from the bare literal, the string would end
  // at "a".
  const std::map<int, Sportsman> clients = {
      {1, make("O\"Brien, Jr.", "run\r\nfast", std::string("a\0b", 3), -0.0F)},
      {7, make("Gr\xff\xfen", "yoga", "Lee", std::numeric_limits<float>::quiet_NaN())},
      {9, make("Müller", "", "Kim", 0.1F)},
  };
  // A field with a quote, comma, line end or NUL is quoted and its inner quotes are doubled, while
  // an empty one stays bare. Each invalid byte becomes its own U+FFFD (EF BF BD), so \xff\xfe
  // gives two. The price 0.1F must come out as 0.1, not as the longer digits of its value widened
  // to double.
  EXPECT_EQ(exported(clients, ExportFormat::kCsv),
            "id,surname,sport_code,sport,coach,duration,day,month,year,price\r\n"
            "1,\"O\"\"Brien, Jr.\",2,\"run\r\nfast\",\"a" +
                std::string(1, '\0') +
                "b\",45,5,11,2021,-0\r\n"
                "7,Gr\xef\xbf\xbd\xef\xbf\xbdn,2,yoga,Lee,45,5,11,2021,nan\r\n"
                "9,Müller,2,,Kim,45,5,11,2021,0.1\r\n");
  // JSON has no NaN, so that price is null. Minus zero is written -0.0 because Python reads a
  // plain -0 as the integer 0 and loses the sign.
  EXPECT_EQ(
      exported(clients, ExportFormat::kJson),
      "[\n"
      "{\"id\":1,\"surname\":\"O\\\"Brien, Jr.\",\"sport_code\":2,\"sport\":\"run\\r\\nfast\","
      "\"coach\":\"a\\u0000b\",\"duration\":45,\"day\":5,\"month\":11,\"year\":2021,"
      "\"price\":-0.0},\n"
      "{\"id\":7,\"surname\":\"Gr\xef\xbf\xbd\xef\xbf\xbdn\",\"sport_code\":2,\"sport\":\"yoga\","
      "\"coach\":\"Lee\",\"duration\":45,\"day\":5,\"month\":11,\"year\":2021,"
      "\"price\":null},\n"
      "{\"id\":9,\"surname\":\"Müller\",\"sport_code\":2,\"sport\":\"\",\"coach\":\"Kim\","
      "\"duration\":45,\"day\":5,\"month\":11,\"year\":2021,\"price\":0.1}\n"
      "]\n");
}

// Texts are whole, however long; numbers at their ends come out as they are.
TEST(Export, LongTextsAndExtremeNumbersReadBackInPython) {
  if (std::system("python3 -c '' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs python3";
  }
  // Adding 1 to this month or subtracting from this year would overflow an int, so the values only
  // survive if they are exported untouched.
  std::tm start{};
  start.tm_year = INT_MIN;
  start.tm_mon = INT_MAX;
  start.tm_mday = -1;
  // The map's key order makes these objects[0] to objects[2] in the script. \xc3 is a lead byte
  // with nothing after it, and \xed\xa0\x80 encodes a surrogate, which UTF-8 forbids. The smallest
  // denormal price must not be rounded to zero.
  std::map<int, Sportsman> clients = {
      {1, make(std::string(4096, 'x') + "\"", std::string(3000, ','), "\n\r\t", 2.5F)},
      {2, Sportsman("Brown", INT_MIN, "swimming", "Lee", INT_MAX, &start, 0,
                    std::numeric_limits<float>::infinity())},
      {INT_MAX, make("\xc3", "\xed\xa0\x80", "Lee", std::numeric_limits<float>::denorm_min())},
  };
  const test_support::ScratchDir dir;
  test_support::WriteFile(dir.path() / "clients.csv", exported(clients, ExportFormat::kCsv));
  test_support::WriteFile(dir.path() / "clients.json", exported(clients, ExportFormat::kJson));
  // Both forms read to the same fields, and the texts to what was stored, with U+FFFD for what
  // is not UTF-8.
  const std::string script = R"(
import csv, json, math, sys
rows = list(csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8')))
objects = json.load(open(sys.argv[2], encoding='utf-8'))
assert len(rows) == len(objects) == 3, (len(rows), len(objects))
for row, obj in zip(rows, objects):
    assert list(row) == list(obj), (list(row), list(obj))
    for key in row:
        if key == 'price':
            assert obj[key] is None or float(row[key]) == obj[key], (row[key], obj[key])
        else:
            assert row[key] == str(obj[key]), key
assert objects[0]['surname'] == 'x' * 4096 + '"' and objects[0]['sport'] == ',' * 3000
assert objects[0]['coach'] == '\n\r\t'
assert objects[1]['sport_code'] == -2**31 and objects[1]['duration'] == 2**31 - 1
assert objects[1]['year'] == -2**31 and objects[1]['month'] == 2**31 - 1
assert objects[1]['price'] is None and rows[1]['price'] == 'inf'
assert objects[2]['id'] == 2**31 - 1 and objects[2]['surname'] == '\ufffd'
assert set(objects[2]['sport']) == {'\ufffd'} and objects[2]['price'] > 0
)";
  // The script opens the csv with newline='' so that the \r inside a quoted field is not
  // translated before the csv module sees it.
  test_support::WriteFile(dir.path() / "check.py", script);
  const std::string command = "python3 " + (dir.path() / "check.py").string() + " " +
                              (dir.path() / "clients.csv").string() + " " +
                              (dir.path() / "clients.json").string();
  // A failed assert ends Python with a nonzero status, so 0 means that the whole script passed.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
