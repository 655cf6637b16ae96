/*
 * Forwards to gymbrel::escape, keeping that library's header out of termtext/Escape.h.
 */
#include "termtext/Escape.h"

#include <gymbrel/TerminalText.h>

namespace termtext {

std::string escape(std::string_view bytes) { return gymbrel::escape(bytes); }

}  // namespace termtext
