#ifndef GYMBREL_DUMP_OUTPUT_H
#define GYMBREL_DUMP_OUTPUT_H

// The three forms in which gymbrel-dump shows images: the client table, csv and json.

#include <iosfwd>
#include <optional>
#include <string_view>

#include "recordio/Decode.h"

namespace dump {

enum class Format { kTable, kCsv, kJson };

// Returns the format named `name` ("table", "csv", "json"), or nothing.
std::optional<Format> parse_format(std::string_view name);

// Writes the files and images of one run to `out`: begin(), then for each file file() and its
// image() calls, then end().
class Output {
 public:
  Output(Format format, std::ostream& out) : format_(format), out_(out) {}

  // The csv header row, or the opening of the json array.
  void begin();
  // The table's heading line for the file `name`; nothing in the other forms.
  void file(std::string_view name);
  // Image `number` (from 1) of the file `name`.
  void image(std::string_view name, long long number, recordio::ImageBytes bytes);
  // The closing of the json array.
  void end();

 private:
  Format format_;
  std::ostream& out_;
  bool first_ = true;
};

}  // namespace dump

#endif  // GYMBREL_DUMP_OUTPUT_H
