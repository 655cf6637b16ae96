#ifndef TESTS_GYMBREL_WORKDIR_H
#define TESTS_GYMBREL_WORKDIR_H

// The registry tests' fixture: a fresh working directory per test with scripted std::cin and
// captured std::cout and std::cerr, and registries built from a client map.

#include <gymbrel/Gymbrel.h>

#include <string>

#include "support/files.h"
#include "support/records.h"
#include "support/work_dir.h"

namespace gymbrel_test {

using namespace test_support;

// Clients whose data file, 60000 images of 176 bytes, takes many buffers, written from both
// ends at once.
inline constexpr int kLargeRegistry = 60000;

class WorkDirTest : public ConsoleTest {
 protected:
  // Returns a registry built from `clients` by the map constructor under the data file `name`.
  Gymbrel MakeRegistry(const ClientMap& clients, const std::string& name = "club") {
    Input(name + "\n");
    Gymbrel registry(clients);
    TakeOutput();
    return registry;
  }
};

}  // namespace gymbrel_test

#endif  // TESTS_GYMBREL_WORKDIR_H
