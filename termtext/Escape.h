#ifndef TERMTEXT_ESCAPE_H
#define TERMTEXT_ESCAPE_H

// Makes bytes from a file or a user safe to show on a terminal: client texts, file names. The
// bytes are those of gymbrel::escape, which this calls.

#include <string>
#include <string_view>

namespace termtext {

// Returns `bytes` with valid UTF-8 kept as it is and every other byte written as \xHH (two
// lower-case hex digits): the C0 controls (0x00-0x1f) and DEL (0x7f), the C1 controls
// U+0080-U+009F in their UTF-8 form (each of their two bytes), the marks that turn the direction
// of the text after them (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069, each of their
// bytes), and every byte that is not part of a valid UTF-8 sequence (bare 0x80-0xff, overlong
// forms, surrogates, values past U+10FFFF, cut sequences). Nothing that comes out can move the
// cursor, start a terminal command or reverse what is shown after it.
std::string escape(std::string_view bytes);

// A library's message of several lines (libpq's, for one) for the terminal: its lines as lines,
// each without a carriage return at its end and with each tab as two spaces (libpq indents its
// hints with one), every other byte as escape() has it. Trailing line ends and spaces are
// dropped.
std::string escape_lines(std::string_view bytes);

}  // namespace termtext

#endif  // TERMTEXT_ESCAPE_H
