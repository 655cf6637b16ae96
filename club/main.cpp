// club: a console host for the client registry. It builds a registry, then runs a menu of the
// registry's operations until the user quits or standard input ends.
//
//   club        the registry asks for its data file's name
//   club FILE   the data file is FILE; a name ending in a number is versioned

#include <gymbrel/Gymbrel.h>

#include <climits>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

using ClientMap = std::map<int, Sportsman>;

constexpr std::string_view kMenu =
    "a - add a client\n"
    "r - replace a client\n"
    "d - delete a client\n"
    "t - write the report file\n"
    "s - show all clients\n"
    "1 - find by client surname\n"
    "2 - find by coach surname\n"
    "3 - find by sport\n"
    "4 - find by duration less than\n"
    "5 - find by duration more than\n"
    "6 - find by start date\n"
    "q - quit\n";

// Prints `prompt` on a line of its own and reads one int. Returns nothing when no number can be
// read; a non-number is reported, the end of input is not.
std::optional<int> read_number(std::string_view prompt) {
  std::cout << prompt << std::endl;
  int value = 0;
  if (std::cin >> value) {
    return value;
  }
  if (!std::cin.eof()) {
    std::cerr << "Error: expected a whole number" << std::endl;
  }
  return std::nullopt;
}

// Prints `prompt` on a line of its own and reads one word; nothing at the end of input.
std::optional<std::string> read_word(std::string_view prompt) {
  std::cout << prompt << std::endl;
  std::string word;
  if (std::cin >> word) {
    return word;
  }
  return std::nullopt;
}

void show_selection(const ClientMap& selection) {
  std::cout << selection.size() << (selection.size() == 1 ? " client" : " clients")
            << " selected\n";
  for (const auto& [id, record] : selection) {
    std::cout << table_row(id, record);
  }
  std::cout.flush();
}

// Runs the menu over one registry. The registry keeps its ids to itself, so the session mirrors
// them: every registry it drives starts empty, and only add, replace and delete change the ids.
// That lets it refuse an unknown id before the entry dialogue asks for a whole record.
class Session {
 public:
  explicit Session(Gymbrel& registry) : registry_(registry) {}

  // Runs the action of `key`; returns false when the session ends.
  bool run(char key) {
    switch (key) {
    case 'a':
      return add();
    case 'r':
      return replace();
    case 'd':
      return remove();
    case 't':
      registry_.to_txt();
      std::cout << "Report written" << std::endl;
      return true;
    case 's':
      registry_.txt_statement();
      return true;
    case '1':
      return find_by_word("Enter client surname", &Gymbrel::find_by_client_surname);
    case '2':
      return find_by_word("Enter coach surname", &Gymbrel::find_by_coach_surname);
    case '3':
      return find_by_word("Enter sport", &Gymbrel::find_by_sport);
    case '4':
      return find_by_number(&Gymbrel::find_by_experience_less);
    case '5':
      return find_by_number(&Gymbrel::find_by_experience_more);
    case '6':
      return find_by_date();
    case 'q':
      return false;
    default:
      std::cout << "Unknown key " << key << '\n' << kMenu << std::flush;
      return true;
    }
  }

 private:
  bool add() {
    const int id = next_id_;
    registry_.add_creating();
    // The entry dialogue leaves its last prompt open.
    std::cout << std::endl;
    // The registry's id counter stops at INT_MAX.
    if (next_id_ < INT_MAX) {
      ++next_id_;
    }
    const bool stored = ids_.insert(id).second;
    if (!std::cin) {
      std::cerr << "Error: an answer could not be read; client " << id
                << " was added with the answers read so far" << std::endl;
      return false;
    }
    if (stored) {
      std::cout << "Client " << id << " added" << std::endl;
    } else {
      std::cout << "Id " << id << " is taken; the record was only appended to the data file"
                << std::endl;
    }
    return true;
  }

  bool replace() {
    const auto id = read_number("Enter client id");
    if (!id) {
      return false;
    }
    if (!ids_.contains(*id)) {
      std::cout << "No client with id " << *id << std::endl;
      return true;
    }
    const Sportsman record;
    std::cout << std::endl;
    // A half-read record would overwrite a good one, so it is dropped.
    if (!std::cin) {
      std::cerr << "Error: an answer could not be read; client " << *id << " is unchanged"
                << std::endl;
      return false;
    }
    registry_.replace(record, *id);
    std::cout << "Client " << *id << " replaced" << std::endl;
    return true;
  }

  bool remove() {
    const auto id = read_number("Enter client id");
    if (!id) {
      return false;
    }
    if (ids_.erase(*id) == 0) {
      std::cout << "No client with id " << *id << std::endl;
      return true;
    }
    registry_.delete_client(*id);
    std::cout << "Client " << *id << " deleted" << std::endl;
    return true;
  }

  // The word becomes part of a result file name in the current directory.
  bool find_by_word(std::string_view prompt, ClientMap (Gymbrel::*query)(const std::string&)) {
    const auto word = read_word(prompt);
    if (!word) {
      return false;
    }
    if (word->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      std::cout << "A name may not contain '/' or NUL" << std::endl;
      return true;
    }
    show_selection((registry_.*query)(*word));
    return true;
  }

  bool find_by_number(ClientMap (Gymbrel::*query)(int)) {
    const auto number = read_number("Enter duration");
    if (!number) {
      return false;
    }
    show_selection((registry_.*query)(*number));
    return true;
  }

  bool find_by_date() {
    const auto year = read_number("Enter year");
    if (!year) {
      return false;
    }
    const auto month = read_number("Enter month");
    if (!month) {
      return false;
    }
    const auto day = read_number("Enter day");
    if (!day) {
      return false;
    }
    show_selection(registry_.find_by_date(*year, *month, *day));
    return true;
  }

  Gymbrel& registry_;
  std::set<int> ids_;  // the ids of the registry's clients
  int next_id_ = 1;    // the id add_creating gives next
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && *argv[1] == '\0')) {
    std::cerr << "usage: club [FILE]" << std::endl;
    return 2;
  }
  std::optional<Gymbrel> registry;
  if (argc == 2) {
    registry.emplace(std::string(argv[1]));
  } else {
    registry.emplace(ClientMap{});
  }
  Session session(*registry);
  std::cout << kMenu;
  char key = 0;
  do {
    std::cout << "Choose an action" << std::endl;
    if (!(std::cin >> key)) {
      return 0;
    }
  } while (session.run(key));
  return 0;
}
