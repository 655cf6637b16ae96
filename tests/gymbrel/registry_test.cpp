// The registry and its data file: what the file holds after each operation, versioned names
// and what a failed data-file write leaves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "WorkDir.h"

namespace gymbrel_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs a Gymbrel registry through its constructors, edits, appends and quiet setters, and checks
// the data file byte for byte. The usual pattern is to make the same change to the registry and to
// a ClientMap of the test's own, then compare the file with Images() of that map. Rewrites put out
// the whole map, while appends add one image to the current file, so some tests end by deleting an
// unknown id, which forces a rewrite and shows what the map really holds. The ids stand here as 3,
// 1, 2, so a file in id order shows sorting.
ClientMap ThreeClients() {
  return {{3, Client("Carter", 3, "tennis", "Moss", 30, 2020, 1, 3, 3.0F)},
          {1, Client("Adams", 1, "boxing", "Lee", 10, 2021, 2, 1, 1.0F)},
          {2, Client("Baker", 2, "swimming", "Lee", 20, 2019, 12, 2, 2.0F)}};
}

// Answers to the entry dialogue in the order surname, code, activity, coach, duration, year,
// month, day and price. No id is among them: add_creating takes it from the registry's own
// counter.
constexpr const char* kEntered = "Entered 9 judo Kano 15 2022 5 6 4.5\n";

using Registry = WorkDirTest;

TEST_F(Registry, ConstructorAsksForTheNameAndWritesImagesInIdOrder) {
  Input("club\n");
  Gymbrel registry(ThreeClients());
  EXPECT_EQ(TakeOutput(), "Enter name for new file\n");
  const Bytes file = ReadBytes("club");
  EXPECT_EQ(file.size(), 528U);
  EXPECT_EQ(file, Images(ThreeClients()));
  EXPECT_THAT(TakeErrors(), IsEmpty());
}

TEST_F(Registry, ConstructorTakesOneWordAndLeavesTheRest) {
  // The name is read as one word: leading blanks are skipped and reading stops at the next blank,
  // so "file" stays for whoever reads the input next.
  Input("  new file\n");
  Gymbrel registry(ClientMap{});
  EXPECT_THAT(DirEntries(), ElementsAre("new"));
  EXPECT_EQ(fs::file_size("new"), 0U);
  std::string rest;
  std::cin >> rest;
  EXPECT_EQ(rest, "file");
}

TEST_F(Registry, ConstructorEmptiesAnExistingFile) {
  // 352 bytes are two whole images' worth, so leftovers could pass for records if the constructor
  // did not truncate.
  WriteFile("club", std::string(352, 'x'));
  MakeRegistry(ClientMap{});
  EXPECT_EQ(fs::file_size("club"), 0U);
}

TEST_F(Registry, ReplaceOverwritesOrInsertsInIdOrder) {
  Gymbrel registry = MakeRegistry(ThreeClients());
  ClientMap expected = ThreeClients();

  const Sportsman changed = Client("Baker", 7, "rowing", std::string(20, 'c'), 5, 1, 1, 1, 9.0F);
  registry.replace(changed, 2);
  expected.insert_or_assign(2, changed);
  EXPECT_EQ(ReadBytes("club"), Images(expected));

  const Sportsman added = Client("Moore", 8, "golf", "Ng", 6, 2, 2, 2, 8.0F);
  // Id 0 sorts before the ids already held, so the new image must come first and the three others
  // move back by 176 bytes. A plain append would give the right size but the wrong order.
  registry.replace(added, 0);
  expected.emplace(0, added);
  EXPECT_EQ(ReadBytes("club").size(), 4 * 176U);
  EXPECT_EQ(ReadBytes("club"), Images(expected));
  EXPECT_THAT(TakeOutput(), IsEmpty());
  EXPECT_THAT(TakeErrors(), IsEmpty());
}

TEST_F(Registry, DeleteRewritesWithoutTheClient) {
  Gymbrel registry = MakeRegistry(ThreeClients());
  ClientMap expected = ThreeClients();
  registry.delete_client(42);
  EXPECT_EQ(ReadBytes("club"), Images(expected));
  registry.delete_client(1);
  expected.erase(1);
  EXPECT_EQ(ReadBytes("club"), Images(expected));
}

TEST_F(Registry, AddCreatedAppendsWithoutStoringTheClient) {
  Gymbrel registry = MakeRegistry(ThreeClients());
  const Sportsman guest = Client("Guest", 5, "chess", "Tal", 1, 1, 1, 1, 1.0F);
  registry.add_created(guest);
  Bytes expected = Images(ThreeClients());
  const Bytes image = Image(guest);
  expected.insert(expected.end(), image.begin(), image.end());
  EXPECT_EQ(ReadBytes("club"), expected);
  // The map never held the guest, so the next rewrite drops its image.
  registry.delete_client(99);
  EXPECT_EQ(ReadBytes("club"), Images(ThreeClients()));
}

TEST_F(Registry, AddCreatingSkipsTakenIdsButAlwaysAppends) {
  ClientMap two = ThreeClients();
  two.erase(3);
  Gymbrel registry = MakeRegistry(two);
  // The counter starts at 1 and moves on at each call, even when the id is taken: calls one and
  // two meet 1 and 2, call three gets 3. The file grows every time, from 2 images to 5.
  for (int call = 0; call < 3; ++call) {
    Input(kEntered);
    registry.add_creating();
  }
  EXPECT_EQ(ReadBytes("club").size(), 5 * 176U);
  // Ids 1 and 2 were taken, so only the third entry is stored, under id 3.
  ClientMap expected = two;
  expected.emplace(3, Client("Entered", 9, "judo", "Kano", 15, 2022, 5, 6, 4.5F));
  registry.delete_client(99);
  EXPECT_EQ(ReadBytes("club"), Images(expected));
}

TEST_F(Registry, AddCreatingWithAFreeIdKeepsTheFileAMirror) {
  ClientMap one = {{0, Client("Adams", 1, "boxing", "Lee", 10, 2021, 2, 1, 1.0F)}};
  Gymbrel registry = MakeRegistry(one);
  // The map holds id 0 and the counter starts at 1, so the appended image is also last in id
  // order. The coach's 21 letters check that a long word, however it is stored, gives the same
  // bytes on append and on rewrite.
  Input("Entered 9 judo Abcdefghijklmnopqrstu 15 2022 5 6 4.5\n");
  registry.add_creating();
  const Bytes appended = ReadBytes("club");
  registry.delete_client(99);
  EXPECT_EQ(appended, ReadBytes("club"));
}

TEST_F(Registry, RestoringConstructorWritesTheFileWithoutTheConsole) {
  WriteFile("team3", std::string(1000, 'x'));
  Input(kEntered);
  Gymbrel registry(ThreeClients(), "team3", 7);
  EXPECT_THAT(TakeOutput(), IsEmpty());
  EXPECT_EQ(ReadBytes("team3"), Images(ThreeClients()));
  EXPECT_TRUE(registry.last_write_ok());
  EXPECT_EQ(registry.client_map().size(), 3U);
  EXPECT_EQ(registry.file_name(), "team3");
  // The version is the number at the end of the name. This constructor writes to team3 itself;
  // only later rewrites move on to team4.
  EXPECT_EQ(registry.file_version(), 3);
  EXPECT_EQ(registry.next_id(), 7);
  EXPECT_EQ(registry.next_file_name(), "team4");

  // The entry dialogue reads the input that the constructor left alone.
  registry.add_creating();
  TakeOutput();
  EXPECT_EQ(registry.next_id(), 8);
  ClientMap expected = ThreeClients();
  expected.emplace(7, Client("Entered", 9, "judo", "Kano", 15, 2022, 5, 6, 4.5F));
  EXPECT_EQ(Images(registry.client_map()), Images(expected));
  registry.delete_client(1);
  expected.erase(1);
  // The entry was appended to team3, the current file; the delete is a rewrite, so it moves to
  // team4 and makes that the current name.
  EXPECT_EQ(registry.file_name(), "team4");
  EXPECT_EQ(ReadBytes("team4"), Images(expected));
  EXPECT_THAT(TakeErrors(), IsEmpty());
}

TEST_F(Registry, NameConstructorWritesNothingUntilTheFirstChange) {
  WriteFile("club1", "old");
  Gymbrel registry("club1");
  EXPECT_THAT(DirEntries(), ElementsAre("club1"));
  registry.replace(Client("A", 1, "b", "c", 1, 1, 1, 1, 1.0F), 1);
  EXPECT_EQ(ReadFile("club1"), "old");
  EXPECT_EQ(fs::file_size("club2"), 176U);
}

// The quiet setters change the map, the name and the next id, and write and print nothing; the
// next operation that writes goes on from them.
TEST_F(Registry, QuietSettersWriteNothing) {
  WriteFile("team3", "kept by another program");
  Gymbrel registry(ThreeClients(), "team3", 4);
  // The constructor has just overwritten this text with images. Putting it back lets the check
  // below notice a write by any of the setters.
  WriteFile("team3", "kept by another program");
  registry.set_client(2, Client("Moved", 5, "judo", "Kano", 15, 2022, 5, 6, 4.5F));
  registry.set_client(9, Client("New", 6, "yoga", "Iyer", 5, 2023, 1, 1, 1.0F));
  registry.erase_client(3);
  registry.erase_client(42);
  registry.set_file("team12", 10);
  EXPECT_THAT(TakeOutput(), IsEmpty());
  EXPECT_THAT(TakeErrors(), IsEmpty());
  EXPECT_THAT(DirEntries(), ElementsAre("team3"));
  EXPECT_EQ(ReadFile("team3"), "kept by another program");
  EXPECT_TRUE(registry.last_write_ok());
  EXPECT_EQ(registry.file_name(), "team12");
  EXPECT_EQ(registry.file_version(), 12);
  EXPECT_EQ(registry.next_id(), 10);
  EXPECT_EQ(registry.next_file_name(), "team13");
  ClientMap expected{{1, ThreeClients().at(1)},
                     {2, Client("Moved", 5, "judo", "Kano", 15, 2022, 5, 6, 4.5F)},
                     {9, Client("New", 6, "yoga", "Iyer", 5, 2023, 1, 1, 1.0F)}};
  EXPECT_EQ(Images(registry.client_map()), Images(expected));

  // A name that is not versioned keeps its name on a rewrite.
  registry.set_file("plain", 10);
  // Version 0 stands for a name without a usable number; such a name is its own next name.
  EXPECT_EQ(registry.file_version(), 0);
  registry.delete_client(9);
  expected.erase(9);
  EXPECT_EQ(ReadBytes("plain"), Images(expected));
}

struct VersionRow {
  const char* name;
  std::string start;
  std::vector<std::string> names;  // the data file after each of three rewrites
};

void PrintTo(const VersionRow& row, std::ostream* os) { *os << row.name; }

class VersionedNames : public WorkDirTest, public ::testing::WithParamInterface<VersionRow> {};

TEST_P(VersionedNames, EachRewriteAfterTheFirstGoesToTheNextName) {
  const VersionRow& row = GetParam();
  Gymbrel registry(row.start);
  const Sportsman guest = Client("A", 1, "b", "c", 1, 1, 1, 1, 1.0F);
  // The map goes from {0} to {0} again, as id 5 is unknown, and then to {0, 2}.
  const std::size_t images[] = {1, 1, 2};  // the map after each rewrite below
  for (std::size_t op = 0; op < 3; ++op) {
    SCOPED_TRACE(op);
    EXPECT_EQ(registry.next_file_name(), row.names[op]);
    if (op == 1) {
      registry.delete_client(5);
    } else {
      registry.replace(guest, static_cast<int>(op));
    }
    // When the name does not change, as with club, this also shows that the rewrite dropped the
    // guest appended in the round before.
    EXPECT_EQ(fs::file_size(row.names[op]), 176 * images[op]);
    EXPECT_EQ(registry.file_name(), row.names[op]);
    // Appends go to the current name.
    registry.add_created(guest);
    EXPECT_EQ(fs::file_size(row.names[op]), 176 * (images[op] + 1));
  }
  std::vector<std::string> names = row.names;
  // Repeated names are one file on disk, so three times club becomes a single entry. A start name
  // such as data1 is not expected in the folder, because naming a registry creates nothing.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(DirEntries(), names);
  EXPECT_THAT(TakeErrors(), IsEmpty());
}

// Leading zeros stay as text before the number, so 009 becomes 0010 and the name grows. A number
// of 0, or one too large for int, does not count as a version. LastInt steps once, from 2147483647
// to 2147483648, which no longer fits an int, and then stays.
INSTANTIATE_TEST_SUITE_P(
    Names, VersionedNames,
    ::testing::Values(
        VersionRow{"One", "data1", {"data2", "data3", "data4"}},
        VersionRow{"NineToTen", "data9", {"data10", "data11", "data12"}},
        VersionRow{"LeadingZeros", "data007", {"data008", "data009", "data0010"}},
        VersionRow{"OnlyDigits", "41", {"42", "43", "44"}},
        VersionRow{"NoDigits", "club", {"club", "club", "club"}},
        VersionRow{"Zero", "club0", {"club0", "club0", "club0"}},
        VersionRow{"TooLargeForInt", "c9999999999", {"c9999999999", "c9999999999", "c9999999999"}},
        VersionRow{"LastInt", "c2147483647", {"c2147483648", "c2147483648", "c2147483648"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A data file that cannot be written: each operation reports it once and otherwise completes.
TEST_F(Registry, FailedWritesAreReportedOncePerOperation) {
  fs::create_directory("club");
  Gymbrel registry = MakeRegistry(ThreeClients());
  const std::string line = "Error: unable to write file club\n";
  EXPECT_EQ(TakeErrors(), line);
  EXPECT_FALSE(registry.last_write_ok());
  registry.replace(Client("New", 1, "b", "c", 1, 1, 1, 1, 1.0F), 9);
  EXPECT_EQ(TakeErrors(), line);
  registry.delete_client(1);
  EXPECT_EQ(TakeErrors(), line);
  registry.add_created(Client("G", 1, "b", "c", 1, 1, 1, 1, 1.0F));
  EXPECT_EQ(TakeErrors(), line);
  Input(kEntered);
  // Deleting client 1 freed that id, and the counter still stands at 1, so the entry is stored
  // there although its append fails.
  registry.add_creating();
  EXPECT_EQ(TakeErrors(), line);
  EXPECT_FALSE(registry.last_write_ok());
  EXPECT_THAT(DirEntries(), ElementsAre("club"));
  EXPECT_TRUE(fs::is_empty("club"));

  // The map changed all along: clients 2, 3, 9 and the entered one under id 1.
  TakeOutput();
  registry.txt_statement();
  const std::string report = TakeOutput();
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 3 + 4);
  EXPECT_NE(report.find("Entered"), std::string::npos);
  EXPECT_EQ(report.find("Adams"), std::string::npos);

  // The next write that succeeds clears the failure.
  fs::remove("club");
  registry.add_created(Client("G", 1, "b", "c", 1, 1, 1, 1, 1.0F));
  EXPECT_TRUE(registry.last_write_ok());
  EXPECT_THAT(TakeErrors(), IsEmpty());
}

TEST_F(Registry, EmptyOrNulNamesAreFailedWrites) {
  Input("");
  Gymbrel unnamed(ThreeClients());
  EXPECT_EQ(TakeErrors(), "Error: unable to write file \n");
  unnamed.add_created(Client("G", 1, "b", "c", 1, 1, 1, 1, 1.0F));
  EXPECT_EQ(TakeErrors(), "Error: unable to write file \n");

  // The length 5 keeps the NUL inside the name; without it the string would end at "ab" and the
  // writes could succeed under that name.
  Gymbrel nul(std::string("ab\0cd", 5));
  nul.replace(Client("G", 1, "b", "c", 1, 1, 1, 1, 1.0F), 1);
  nul.add_created(Client("G", 1, "b", "c", 1, 1, 1, 1, 1.0F));
  // The NUL is shown escaped, as every byte a terminal would take as a control.
  EXPECT_EQ(TakeErrors(),
            "Error: unable to write file ab\\x00cd\nError: unable to write file ab\\x00cd\n");
  EXPECT_THAT(DirEntries(), IsEmpty());
}

}  // namespace
}  // namespace gymbrel_test
