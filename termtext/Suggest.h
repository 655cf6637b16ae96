#ifndef TERMTEXT_SUGGEST_H
#define TERMTEXT_SUGGEST_H

// The option or file that a mistyped one was most likely meant to be, for the programs'
// messages.

#include <getopt.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Returns the name of `names` that `word` was most likely meant to be, by the same measure;
// nothing when none is that close or when `word` is one of them.
std::optional<std::string> closest_name(std::string_view word,
                                        const std::vector<std::string>& names);

// Returns the path that `path`, which names no file, was most likely meant to be: a file of its
// folder whose name ends in `suffix` and, without it, is the closest_name to that of `path`,
// given as `path` is (its folder part kept) and without the suffix. Nothing when none is close
// or the folder cannot be read.
std::optional<std::string> closest_file(std::string_view path, std::string_view suffix = {});

}  // namespace termtext

#endif  // TERMTEXT_SUGGEST_H
