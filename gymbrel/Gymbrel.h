#ifndef GYMBREL_GYMBREL_H
#define GYMBREL_GYMBREL_H

// The sports club's client registry: client records, the registry that keeps them in an ordered
// map and mirrors them in a binary data file of record images, its text report and its queries.

#include <ctime>
#include <map>
#include <string>

#include "RecordImage.h"

// One client of the club. The default constructor runs the entry dialogue on the console.
struct Sportsman {
  std::string client;  // the client's surname
  int sport_code = 0;  // code of the sport activity
  std::string sport;   // the sport activity
  std::string coach;   // the coach's surname
  int duration = 0;    // the amount of minutes, as entered
  std::tm start{};     // start date: tm_mday, tm_mon and tm_year hold day, month, year as typed
  float price = 0.0F;  // tariff per minute

  // Runs the entry dialogue: prints the nine prompts and reads each answer from std::cin.
  Sportsman();

  // Builds a record from its fields; `start` is copied from `*start` (all zero when null). The
  // unnamed int is accepted and not used.
  Sportsman(const std::string& client, int sport_code, const std::string& sport,
            const std::string& coach, int duration, const std::tm* start, int, float price);
};

// The record image is the in-memory layout on this target.
static_assert(sizeof(Sportsman) == record_image::kSize);

// The client registry: a map from client id to record, mirrored in the data file named `file`.
// A failed data-file write prints "Error: unable to write file NAME" on std::cerr, once per
// operation; the operation's other changes stand. The report and the query results are written
// as the data file is (a temporary file, fsynced and renamed into place), and a failed write of
// them is reported with the same line. Every name and text echoed on the console is escaped as
// gymbrel::escape does.
class Gymbrel {
 private:
  std::map<int, Sportsman> clients;
  std::string file;
  int version = 0;
  // Moves `file` on to the next version: replaces the digits of `version` at its end by those
  // of `version` + 1.
  void update_name();
  int ind = 1;
  bool written = true;         // whether the last data-file write succeeded
  bool output_written = true;  // whether the last report or result file write succeeded
  // Writes the whole data file from the map; records and reports the outcome. A new version
  // takes the permission bits and owner of `follows`, the file of the version before it.
  void rewrite(const std::string& follows = std::string());
  // Appends the image of `record` to the data file; records and reports the outcome.
  void append(const Sportsman& record);

 public:
  // Makes an empty registry for the data file `name`, whose trailing number (if it fits an
  // int) becomes the version; writes nothing and reads nothing.
  explicit Gymbrel(const std::string& name);
  // Copies `data`, asks on the console for the data file's name and writes the data file.
  explicit Gymbrel(const std::map<int, Sportsman>& data);
  // Restores a registry without the console: copies `data`, takes `name` as the data file's
  // name (its trailing number, if it fits an int, becomes the version) and `next_id` as the id
  // that add_creating gives next, then writes the data file from the map, as the map
  // constructor does.
  Gymbrel(const std::map<int, Sportsman>& data, const std::string& name, int next_id);
  // Appends the image of `guest` to the data file; the map is not changed.
  void add_created(const Sportsman& guest);
  // Removes the client `key` if present, then rewrites the data file (under the next version).
  void delete_client(int key);
  // Stores a copy of `guest` under `key`, then rewrites the data file (under the next version).
  void replace(const Sportsman& guest, int key);
  // Runs the entry dialogue, stores the record under the next id unless that id is taken, and
  // appends its image to the data file.
  void add_creating();
  // Stores a copy of `guest` under the next id unless that id is taken, and appends its image
  // to the data file: add_creating without the dialogue, for a host that reads records itself.
  void add_record(const Sportsman& guest);
  // Writes the report's lines (title, empty line, heading, one row per client) to std::cout,
  // the rows escaped for the terminal.
  void txt_statement();
  // Writes the report to `file` + "_total.txt"; exits with status 1 if it cannot be opened. A
  // failed write keeps the previous file and is reported (see last_output_ok).
  void to_txt();
  // Each query writes its result file and confirms it on std::cout; a failed write keeps the
  // previous file and prints the error line in place of the confirmation.
  // Returns the clients whose surname is `surname` and writes them to SURNAME_by_surname.bin.
  std::map<int, Sportsman> find_by_client_surname(const std::string& surname);
  // Returns the clients of coach `surname` and writes them to SURNAME_clients.bin.
  std::map<int, Sportsman> find_by_coach_surname(const std::string& surname);
  // Returns the clients doing `sport` and writes them to SPORT.bin.
  std::map<int, Sportsman> find_by_sport(const std::string& sport);
  // Returns the clients with duration < `exp`; writes less_than_EXP_years_of_visiting.bin.
  std::map<int, Sportsman> find_by_experience_less(int exp);
  // Returns the clients with duration > `exp`; writes more_than_EXP_years_of_visiting.bin.
  std::map<int, Sportsman> find_by_experience_more(int exp);
  // Returns the clients who started on the given date; writes started_on_D.M.Y.bin.
  std::map<int, Sportsman> find_by_date(int year, int month, int day);

  // Quiet setters, for a host whose data file another program keeps up to date: they change the
  // map or the name and write nothing, print nothing and leave last_write_ok as it is.
  // Stores a copy of `record` under `key`, replacing any record there.
  void set_client(int key, const Sportsman& record);
  // Removes the client `key` if present.
  void erase_client(int key);
  // Takes `name` as the data file's name (its trailing number, if it fits an int, becomes the
  // version, as the constructors take it) and `next_id` as the id that the next add gives.
  void set_file(const std::string& name, int next_id);

  // Read-only views of the registry, for a host that keeps it in a store of its own.
  const std::map<int, Sportsman>& client_map() const { return clients; }
  const std::string& file_name() const { return file; }
  int file_version() const { return version; }
  int next_id() const { return ind; }
  // The name that the next replace or delete_client writes: the next version of the data file,
  // or its own name when it is not versioned.
  std::string next_file_name() const;
  // Whether the last data-file write (by a constructor that writes, an add, a replace or a
  // delete) succeeded.
  bool last_write_ok() const { return written; }
  // Whether the last report (to_txt) or query result file was written whole and made durable.
  bool last_output_ok() const { return output_written; }
};

// Returns one row of the client table, line end included, as the report writes it for client
// `id` (a reader of record images numbers its rows in its place). Values are right-aligned in
// their columns and never cut; a longer value pushes the rest of the row to the right.
std::string table_row(long long id, const Sportsman& record);

// Returns the lines that open the client table, as the report writes them: the title, an empty
// line and the heading, each with its line end.
std::string table_head();

#endif  // GYMBREL_GYMBREL_H
