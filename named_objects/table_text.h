// The viewer's table as text for a terminal: what the objects' names and the
// processes' command lines hold is shown, never obeyed, and rows fit the
// terminal's width without a word cut in two.
#pragma once

#include <array>
#include <cstddef>
#include <ostream>
#include <string>

// The terminal columns `text` (made printable by linux_layer::PrintableText)
// takes: none for a combining mark, two for an East Asian wide character, one
// for the rest, whatever the locale.
std::size_t Columns(const std::string& text);

struct TableLayout {
    std::array<std::size_t, 2> padded;  // the widths of the name and kind columns
    std::size_t width;                  // the terminal's columns; 0 for no limit
};

// One row: "NAME  KIND  STATE  |  HELD BY" on one line when it fits; else
// the state wrapped after the padded columns and the holders on continuation
// lines, each broken between words. With a width, a name wider than its column
// is broken over lines of its own before the row.
void PrintRow(const TableLayout& layout, const std::array<std::string, 2>& padded,
              const std::string& state, const std::string& holders, std::ostream& out);

// A line under a row, such as a sleeper's: indented by two, and with a width
// broken between words onto lines indented by four.
void PrintNote(const TableLayout& layout, const std::string& note, std::ostream& out);
