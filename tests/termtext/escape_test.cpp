// What the terminal escaping keeps and what it writes as \xHH.

#include "termtext/Escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct Row {
  const char* name;
  // A std::string, so that it can hold a zero byte: "a\0b"s keeps all three bytes, where a plain
  // literal would end at the first.
  std::string in;
  std::string out;
};

// GoogleTest finds this by argument-dependent lookup and names the case by it in its messages.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Escape : public ::testing::TestWithParam<Row> {};

TEST_P(Escape, ShowsValidTextAndHexesTheRest) {
  EXPECT_EQ(termtext::escape(GetParam().in), GetParam().out);
}

using namespace std::string_literals;

// A doubled backslash in the expected text stands for one visible backslash, so a tab becomes the
// four characters \x09. The cases pair both sides of a limit: U+009F is hexed and U+00A0 kept,
// U+10FFFF is kept and the sequence past it hexed. Some literals are split because a hex escape
// takes every hex digit that follows: "\x9b2J" in one piece would read 9b2 as a single value.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Escape,
    ::testing::Values(
        Row{"Empty", "", ""},
        Row{"Ascii", "Brown cross-country 42 ~!", "Brown cross-country 42 ~!"},
        Row{"C0AndDel", "a\tb\nc\x1b[2J\x7f", "a\\x09b\\x0ac\\x1b[2J\\x7f"},
        Row{"Nul", "a\0b"s, "a\\x00b"},
        Row{"Cyrillic", "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd", "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd"},
        Row{"ThreeAndFourBytes", "\xe2\x82\xac \xf0\x9f\x8f\x8a", "\xe2\x82\xac \xf0\x9f\x8f\x8a"},
        Row{"LastC1AndFirstAfter", "\xc2\x9f\xc2\xa0", "\\xc2\\x9f\xc2\xa0"},
        Row{"C1InUtf8", "\xc2\x80\xc2\x9b", "\\xc2\\x80\\xc2\\x9b"},
        Row{"BareC1Csi",
            "x\x9b"
            "2J",
            "x\\x9b2J"},
        // The marks that turn the direction of what follows; their neighbours stay.
        Row{"DirectionMarks",
            "a\xe2\x80\xae"
            "b\xe2\x81\xa6\xe2\x80\x8f\xd8\x9c\xe2\x80\xa9",
            "a\\xe2\\x80\\xaeb\\xe2\\x81\\xa6\\xe2\\x80\\x8f\\xd8\\x9c\xe2\x80\xa9"},
        Row{"Latin1", "caf\xe9", "caf\\xe9"},
        Row{"Overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        Row{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        Row{"PastMaxCodePoint", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        Row{"MaxCodePoint", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        Row{"CutAtTheEnd", "ab\xe2\x82", "ab\\xe2\\x82"},
        Row{"CutBeforeAscii", "\xe2\x82z", "\\xe2\\x82z"},
        Row{"LoneContinuation",
            "\x80"
            "a\xbf",
            "\\x80a\\xbf"},
        Row{"InvalidLeads", "\xf5\xff\xfe", "\\xf5\\xff\\xfe"}),
    [](const auto& info) { return std::string(info.param.name); });

class EscapeLines : public ::testing::TestWithParam<Row> {};

TEST_P(EscapeLines, KeepsLinesAndHexesOtherControls) {
  EXPECT_EQ(termtext::escape_lines(GetParam().in), GetParam().out);
}

// Line ends at the end are dropped, and an empty line between two others stays. A tab that indents
// a line becomes two spaces, and "\r\n" becomes "\n", but a carriage return inside a line is hexed
// as \x0d like other controls.
INSTANTIATE_TEST_SUITE_P(
    Messages, EscapeLines,
    ::testing::Values(Row{"Empty", "", ""}, Row{"OnlyLineEnds", "\n\r\n \n", ""},
                      // libpq's refused connection: a hint on an indented line of its own.
                      Row{"IndentedHint", "failed: Connection refused\n\tIs the server running?\n",
                          "failed: Connection refused\n  Is the server running?"},
                      Row{"CarriageReturns", "one\r\ntwo\r\n", "one\ntwo"},
                      Row{"EmptyLineKept", "a\n\nb", "a\n\nb"},
                      Row{"OtherControlsHexed", "a\x1b[2J\x7f\rb\n\xff",
                          "a\\x1b[2J\\x7f\\x0db\n\\xff"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
