#ifndef TERMTEXT_SUGGEST_H
#define TERMTEXT_SUGGEST_H

// The option that a mistyped one was most likely meant to be, for the programs' usage errors.

#include <getopt.h>

#include <optional>
#include <string>
#include <string_view>

namespace termtext {

// Returns "--NAME" for the long option of `options` (ended by an entry whose name is null) that
// `word`, a command-line word that getopt_long did not recognise ("--exprot=csv"), was most
// likely meant to be: the one fewest edits away (a letter added, dropped, changed, or two
// neighbours swapped), at most 2 and at most a third of the name's length. Nothing when no
// option is that close, when `word` is no long option, or when it names or begins one (getopt
// said then what else was wrong).
std::optional<std::string> closest_option(std::string_view word, const option* options);

// The same for the word that getopt_long refused last, argv[optind - 1], of `argc` words.
std::optional<std::string> meant_option(int argc, char* const argv[], const option* options);

}  // namespace termtext

#endif  // TERMTEXT_SUGGEST_H
