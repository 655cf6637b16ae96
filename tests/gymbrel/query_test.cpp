// The six queries: selection, result file, confirmation line, and the paths that end the
// process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "WorkDir.h"

namespace gymbrel_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Five clients of which ids 2 and 4 match every query row below.
ClientMap FiveClients() {
  // Clients 1, 3 and 5 are near misses: "Smithe" and "Smit" extend and shorten "Smith", "rowing "
  // has a trailing space, a duration of 3 is not less than 3, and client 5 has month and day
  // swapped. A query that ignored case, trimmed or matched prefixes would select more than two.
  return {{1, Client("Smithe", 1, "Rowing", "Lea", 3, 21, 3, 8, 1.0F)},
          {2, Client("Smith", 2, "rowing", "Lee", 2, 21, 3, 7, 2.0F)},
          {3, Client("smith", 3, "rowing ", "LEE", 3, 20, 3, 7, 3.0F)},
          {4, Client("Smith", 4, "rowing", "Lee", -9, 21, 3, 7, 4.0F)},
          {5, Client("Smit", 5, "row", "Le", 4, 21, 7, 3, 5.0F)}};
}

// Selects a different pair through the experience-more query.
ClientMap FiveForMore() {
  // Clients 1 and 3 keep duration 3, which tests that the bound is strict. Id 5 must drop from 4
  // to 1, or it would be selected along with 2 and 4.
  ClientMap clients = FiveClients();
  clients.at(2).duration = 10;
  clients.at(4).duration = 4;
  clients.at(5).duration = 1;
  return clients;
}

using Query = std::function<ClientMap(Gymbrel&)>;

struct QueryRow {
  const char* name;
  Query run;
  ClientMap clients;
  std::string file;
  std::string confirmation;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// failures instead of the struct's raw bytes.
void PrintTo(const QueryRow& row, std::ostream* os) { *os << row.name; }

// The date arguments are year, month, day, while the file name shows day, month, year:
// find_by_date(21, 3, 7) gives started_on_7.3.21.bin.
const QueryRow kQueries[] = {
    {"ClientSurname", [](Gymbrel& g) { return g.find_by_client_surname("Smith"); }, FiveClients(),
     "Smith_by_surname.bin", "All clients with surname Smith are written to Smith_by_surname.bin"},
    {"CoachSurname", [](Gymbrel& g) { return g.find_by_coach_surname("Lee"); }, FiveClients(),
     "Lee_clients.bin", "All clients of Lee are written to Lee_clients.bin"},
    {"Sport", [](Gymbrel& g) { return g.find_by_sport("rowing"); }, FiveClients(), "rowing.bin",
     "All clients doing rowing are written to rowing.bin"},
    {"ExperienceLess", [](Gymbrel& g) { return g.find_by_experience_less(3); }, FiveClients(),
     "less_than_3_years_of_visiting.bin",
     "All clients visiting less than 3 years are written to less_than_3_years_of_visiting.bin"},
    {"ExperienceMore", [](Gymbrel& g) { return g.find_by_experience_more(3); }, FiveForMore(),
     "more_than_3_years_of_visiting.bin",
     "All clients visiting more than 3 years are written to more_than_3_years_of_visiting.bin"},
    {"Date", [](Gymbrel& g) { return g.find_by_date(21, 3, 7); }, FiveClients(),
     "started_on_7.3.21.bin", "All clients started on 7.3.21 are written to started_on_7.3.21.bin"},
};

class Queries : public WorkDirTest, public ::testing::WithParamInterface<QueryRow> {};

TEST_P(Queries, SelectIdsTwoAndFourAndWriteTheirImages) {
  const QueryRow& row = GetParam();
  Gymbrel registry = MakeRegistry(row.clients);
  const Bytes data = ReadBytes("club");
  WriteFile(row.file, std::string(1000, 'x'));  // an older, longer result is replaced

  const ClientMap found = row.run(registry);
  EXPECT_THAT(found, ElementsAre(::testing::Key(2), ::testing::Key(4)));
  EXPECT_EQ(found.at(2).client, row.clients.at(2).client);
  // The file must equal the images of just these two records: 2 x 176 bytes = 352.
  ClientMap expected{{2, row.clients.at(2)}, {4, row.clients.at(4)}};
  EXPECT_EQ(ReadBytes(row.file).size(), 352U);
  EXPECT_EQ(ReadBytes(row.file), Images(expected));
  EXPECT_EQ(TakeOutput(), row.confirmation + "\n");

  // The registry is unchanged: same data file, and the same selection again.
  EXPECT_EQ(ReadBytes("club"), data);
  // The second run overwrites the first result. Had it appended, the file would hold 704 bytes;
  // had the first run removed its matches, this selection would be empty.
  EXPECT_EQ(row.run(registry).size(), 2U);
  EXPECT_EQ(ReadBytes(row.file).size(), 352U);
  EXPECT_THAT(TakeErrors(), IsEmpty());
}

// A query without matches is no error: the result file is still created, with zero bytes, and the
// usual confirmation line is printed.
TEST_P(Queries, OnEmptyRegistryWriteAnEmptyFile) {
  const QueryRow& row = GetParam();
  Gymbrel registry = MakeRegistry({});
  EXPECT_THAT(row.run(registry), IsEmpty());
  EXPECT_TRUE(fs::exists(row.file));
  EXPECT_EQ(fs::file_size(row.file), 0U);
  EXPECT_EQ(TakeOutput(), row.confirmation + "\n");
}

// The row's name becomes the test's suffix, as in
// All/Queries.OnEmptyRegistryWriteAnEmptyFile/Sport, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, Queries, ::testing::ValuesIn(kQueries),
                         [](const auto& info) { return std::string(info.param.name); });

using QueryNames = WorkDirTest;

TEST_F(QueryNames, HoldTheArgumentsUnchanged) {
  Gymbrel registry = MakeRegistry(FiveClients());
  // Client 4 has duration -9, which is not less than -9, so even the lowest duration in the
  // registry stays out.
  EXPECT_THAT(registry.find_by_experience_less(-9), IsEmpty());
  EXPECT_THAT(registry.find_by_date(2021, -3, 0), IsEmpty());
  EXPECT_THAT(registry.find_by_sport(""), IsEmpty());
  EXPECT_THAT(registry.find_by_client_surname("SMITH"), IsEmpty());
  // Arguments are shown as given, with no range check: month -3 gives "0.-3.2021", and an empty
  // sport leaves two spaces in its line and the bare name ".bin".
  EXPECT_EQ(TakeOutput(),
            "All clients visiting less than -9 years are written to "
            "less_than_-9_years_of_visiting.bin\n"
            "All clients started on 0.-3.2021 are written to started_on_0.-3.2021.bin\n"
            "All clients doing  are written to .bin\n"
            "All clients with surname SMITH are written to SMITH_by_surname.bin\n");
  EXPECT_THAT(DirEntries(),
              ElementsAre(".bin", "SMITH_by_surname.bin", "club",
                          "less_than_-9_years_of_visiting.bin", "started_on_0.-3.2021.bin"));
}

// A typed word is echoed in the confirmation line escaped, so that it cannot clear the screen,
// set the window title or ring the bell; the result file takes the word's own bytes.
struct HostileRow {
  const char* name;
  std::string word;
  std::string shown;
};

void PrintTo(const HostileRow& row, std::ostream* os) { *os << row.name; }

class HostileWord : public WorkDirTest, public ::testing::WithParamInterface<HostileRow> {};

TEST_P(HostileWord, IsShownEscapedAndNamesTheFileRaw) {
  const HostileRow& row = GetParam();
  // The word is surname, sport and coach of one client, so each of the three queries finds this
  // record and each result file must equal its image.
  ClientMap clients{{1, Client(row.word, 1, row.word, row.word, 1, 2020, 1, 1, 1.0F)}};
  Gymbrel registry = MakeRegistry(clients);
  EXPECT_EQ(registry.find_by_client_surname(row.word).size(), 1U);
  EXPECT_EQ(registry.find_by_coach_surname(row.word).size(), 1U);
  EXPECT_EQ(registry.find_by_sport(row.word).size(), 1U);
  EXPECT_EQ(TakeOutput(), "All clients with surname " + row.shown + " are written to " + row.shown +
                              "_by_surname.bin\n" + "All clients of " + row.shown +
                              " are written to " + row.shown + "_clients.bin\n" +
                              "All clients doing " + row.shown + " are written to " + row.shown +
                              ".bin\n");
  for (const std::string suffix : {"_by_surname.bin", "_clients.bin", ".bin"}) {
    EXPECT_EQ(ReadBytes(row.word + suffix), Images(clients)) << suffix;
  }
  EXPECT_TRUE(registry.last_output_ok());
  EXPECT_THAT(TakeErrors(), IsEmpty());
}

// Control bytes such as 0x1b, 0x0a and 0x7f are escaped. The pair c2 9b is well-formed UTF-8 for
// the control character U+009B and is escaped too, as are a lone 9b and the cut sequence e2 82,
// while complete printable characters pass unchanged. Literals like "a\x9b" "2J" are split because
// the hex escape would otherwise swallow the digit 2.
const HostileRow kHostileWords[] = {
    {"ClearScreen", "2 \x1b[2J", "2 \\x1b[2J"},
    {"WindowTitle", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
    {"LineEndAndReturn", "a\nb\rc", "a\\x0ab\\x0dc"},
    {"Delete", "a\x7f", "a\\x7f"},
    {"C1Csi",
     "a\xc2\x9b"
     "2J",
     "a\\xc2\\x9b2J"},
    {"BareC1Byte",
     "a\x9b"
     "2J",
     "a\\x9b2J"},
    {"CutSequence", "a\xe2\x82", "a\\xe2\\x82"},
    {"Utf8IsKept", "J\xc3\xbcrgen \xe2\x82\xac", "J\xc3\xbcrgen \xe2\x82\xac"},
};

// This also runs the HostileWord test defined further down, since GoogleTest applies an
// instantiation to the whole suite wherever its tests stand.
INSTANTIATE_TEST_SUITE_P(Words, HostileWord, ::testing::ValuesIn(kHostileWords),
                         [](const auto& info) { return std::string(info.param.name); });

// The name in the error line of a failed data-file write is escaped the same way.
TEST_P(HostileWord, IsShownEscapedInTheErrorLine) {
  const HostileRow& row = GetParam();
  // The test creates no folder "nowhere", so the write started by add_created fails. Unlike a
  // failed query, this does not end the process; the failure is kept in last_write_ok() and
  // printed.
  Gymbrel registry("nowhere/" + row.word);
  registry.add_created(Client("G", 1, "b", "c", 1, 1, 1, 1, 1.0F));
  EXPECT_FALSE(registry.last_write_ok());
  EXPECT_EQ(TakeErrors(), "Error: unable to write file nowhere/" + row.shown + "\n");
}

struct RefusedRow {
  const char* name;
  Query run;
};

void PrintTo(const RefusedRow& row, std::ostream* os) { *os << row.name; }

class QueryDeathTest : public WorkDirTest, public ::testing::WithParamInterface<RefusedRow> {
 protected:
  // The base SetUp comes first because the directory is created by a relative name and belongs in
  // the work folder. It occupies the result name for coach Lee, so opening that name as a file
  // fails.
  void SetUp() override {
    WorkDirTest::SetUp();
    UseRealStderr();
    fs::create_directory("Lee_clients.bin");
  }
};

// No result file is written outside the current directory, nor at a name that cannot be
// opened; the process ends with status 1 and prints nothing on standard output.
TEST_P(QueryDeathTest, EndsTheProcessWithStatusOne) {
  // Working one level down makes an escape visible: "../Smith_by_surname.bin" would land in the
  // outer work folder, which is listed at the end.
  fs::create_directory("inner");
  fs::current_path("inner");
  Gymbrel registry = MakeRegistry(FiveClients());
  // The statement runs in a child process. If the query came back, the child would print an extra
  // line and exit with 0, so both the status and the anchored pattern would miss.
  EXPECT_EXIT(
      {
        GetParam().run(registry);
        std::fprintf(stderr, "returned\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "^Error: unable to open file\n$");
  EXPECT_THAT(TakeOutput(), IsEmpty());
  fs::current_path(dir());
  EXPECT_THAT(DirEntries(), ElementsAre("Lee_clients.bin", "inner"));
  fs::current_path("inner");
  EXPECT_THAT(DirEntries(), ElementsAre("club"));
}

// The strings with a NUL get an explicit length, since a plain literal would end at the NUL; as a
// C path, "row\0/x.bin" would be cut to "row". NameTooLong asks for 304 bytes, beyond the 255 that
// common Linux file systems allow for one name.
INSTANTIATE_TEST_SUITE_P(
    Arguments, QueryDeathTest,
    ::testing::Values(
        RefusedRow{"SurnameWithSlash",
                   [](Gymbrel& g) { return g.find_by_client_surname("../Smith"); }},
        RefusedRow{"CoachWithSlash", [](Gymbrel& g) { return g.find_by_coach_surname("../Lee"); }},
        RefusedRow{"SportIsARoot", [](Gymbrel& g) { return g.find_by_sport("/x"); }},
        RefusedRow{"SportWithNul",
                   [](Gymbrel& g) { return g.find_by_sport(std::string("row\0/x", 6)); }},
        RefusedRow{"SurnameWithNul",
                   [](Gymbrel& g) { return g.find_by_client_surname(std::string("\0", 1)); }},
        RefusedRow{"ResultIsADirectory",
                   [](Gymbrel& g) {
                     // Steps out of "inner" to the directory "Lee_clients.bin" made by the setup.
                     // Only the child process moves; the test itself stays in "inner".
                     fs::current_path("..");
                     return g.find_by_coach_surname("Lee");
                   }},
        RefusedRow{"NameTooLong",
                   [](Gymbrel& g) { return g.find_by_sport(std::string(300, 's')); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A result or report file that would be the registry's own data file, by its name or through a
// link, counts as one that cannot be opened: the process ends with status 1 and every file is
// left as it was, the data file included.
struct OwnFileRow {
  const char* name;
  std::function<Gymbrel()> make;  // the registry, and the links around its data file
  std::function<void(Gymbrel&)> run;
};

void PrintTo(const OwnFileRow& row, std::ostream* os) { *os << row.name; }

// Returns every name in the working folder with what it holds: a link's target, a file's bytes.
std::string FolderState() {
  std::string all;
  for (const auto& name : DirEntries()) {
    // is_symlink looks at the link itself while is_regular_file follows it, so a link to a file
    // shows its target and the bytes behind it. A dangling link shows "-", as in "rowing.bin ->
    // club:-".
    all += name + (fs::is_symlink(name) ? " -> " + fs::read_symlink(name).string() : "") + ":" +
           (fs::is_regular_file(name) ? ReadFile(name) : std::string("-")) + "\n";
  }
  return all;
}

class OwnDataFileDeathTest : public WorkDirTest, public ::testing::WithParamInterface<OwnFileRow> {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    UseRealStderr();
  }
};

TEST_P(OwnDataFileDeathTest, IsNeverWrittenByAQueryOrTheReport) {
  Gymbrel registry = GetParam().make();
  const std::string before = FolderState();
  EXPECT_EXIT(
      {
        GetParam().run(registry);
        std::fprintf(stderr, "returned\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "^Error: unable to open file\n$");
  // The child process works on the same folder, so a write it made before exiting would be seen
  // here.
  EXPECT_EQ(FolderState(), before);
  EXPECT_THAT(TakeOutput(), IsEmpty());
}

Gymbrel Written(const std::string& name) { return Gymbrel(FiveClients(), name, 6); }

INSTANTIATE_TEST_SUITE_P(
    Links, OwnDataFileDeathTest,
    ::testing::Values(OwnFileRow{"SameName", [] { return Written("rowing.bin"); },
                                 [](Gymbrel& g) { g.find_by_sport("rowing"); }},
                      OwnFileRow{"SameNameNotYetWritten", [] { return Gymbrel("Lee_clients.bin"); },
                                 [](Gymbrel& g) { g.find_by_coach_surname("Lee"); }},
                      OwnFileRow{"SymbolicLinkToTheData",
                                 [] {
                                   fs::create_symlink("club", "Smith_by_surname.bin");
                                   return Written("club");
                                 },
                                 [](Gymbrel& g) { g.find_by_client_surname("Smith"); }},
                      OwnFileRow{"LinkThroughASubfolder",
                                 [] {
                                   fs::create_directory("d");
                                   // Leads to "club" although the path text differs, so comparing
                                   // the link's target with the data file's name as strings would
                                   // miss it. The folder "d" must exist for the path to resolve.
                                   fs::create_symlink("d/../club",
                                                      "less_than_3_years_of_visiting.bin");
                                   return Written("club");
                                 },
                                 [](Gymbrel& g) { g.find_by_experience_less(3); }},
                      OwnFileRow{"HardLinkToTheData",
                                 [] {
                                   // The registry is made first because a hard link needs an
                                   // existing file. Such a link has no target path to read; the
                                   // two names can be matched by file identity alone.
                                   Gymbrel registry = Written("club");
                                   fs::create_hard_link("club",
                                                        "more_than_3_years_of_visiting.bin");
                                   return registry;
                                 },
                                 [](Gymbrel& g) { g.find_by_experience_more(3); }},
                      OwnFileRow{"DataIsALinkToTheResult",
                                 [] {
                                   fs::create_symlink("started_on_7.3.21.bin", "club");
                                   return Written("club");
                                 },
                                 [](Gymbrel& g) { g.find_by_date(21, 3, 7); }},
                      OwnFileRow{"DanglingLinkToTheData",
                                 [] {
                                   // The registry has written nothing yet, so there is no existing
                                   // file whose identity could be compared; opening the result for
                                   // writing would create "club" through the link.
                                   fs::create_symlink("club", "rowing.bin");
                                   return Gymbrel("club");
                                 },
                                 [](Gymbrel& g) { g.find_by_sport("rowing"); }},
                      OwnFileRow{"ReportIsALinkToTheData",
                                 [] {
                                   // The report of registry "club" goes to "club_total.txt", so
                                   // through this link it would overwrite the data.
                                   fs::create_symlink("club", "club_total.txt");
                                   return Written("club");
                                 },
                                 [](Gymbrel& g) { g.to_txt(); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gymbrel_test
