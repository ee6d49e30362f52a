#include "table_text.h"

#include <cstdio>
#include <sstream>
#include <string_view>

#include "linux/internal/wide_text.h"

namespace {

bool IsControl(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x200e && c <= 0x200f) ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

std::string Escaped(const char* format, unsigned value) {
    char escaped[12];
    std::snprintf(escaped, sizeof escaped, format, value);
    return escaped;
}

// Appends the words of `text` to `line`, starting a new line indented by
// `indent` before a word that would pass `width`.
void Wrap(std::string line, const std::string& text, std::size_t indent, std::size_t width,
          std::ostream& out) {
    std::istringstream words(text);
    std::string word;
    bool hasWord = false;
    while (words >> word) {
        if (hasWord && Columns(line) + 1 + Columns(word) > width) {
            out << line << "\n";
            line.assign(indent, ' ');
            hasWord = false;
        }
        if (hasWord) line += ' ';
        line += word;
        hasWord = true;
    }
    out << line << "\n";
}

std::string Pad(const std::string& text, std::size_t width) {
    const std::size_t columns = Columns(text);
    return text + std::string(width > columns ? width - columns : 0, ' ') + "  ";
}

}  // namespace

std::string Printable(const std::string& text) {
    std::string shown;
    const std::string_view all(text);
    for (std::size_t next = 0; next < all.size();) {
        const std::size_t start = next;
        const char32_t c = linux_layer::DecodeUtf8(all, next);
        const std::string_view bytes = all.substr(start, next - start);
        if (c == 0xfffd && bytes != "\xEF\xBF\xBD") {
            for (const char byte : bytes)
                shown += Escaped("\\x%02x", static_cast<unsigned char>(byte));
        } else if (c == U'\\') {
            shown += "\\\\";
        } else if (IsControl(c)) {
            shown += Escaped(c < 0x100 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c));
        } else {
            shown += bytes;
        }
    }
    return shown;
}

std::size_t Columns(const std::string& text) {
    std::size_t columns = 0;
    for (const char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return columns;
}

void PrintRow(const TableLayout& layout, const std::array<std::string, 2>& padded,
              const std::string& state, const std::string& holders, std::ostream& out) {
    const std::string front = Pad(padded[0], layout.padded[0]) + Pad(padded[1], layout.padded[1]);
    const std::string line = front + state + "  |  " + holders;
    if (layout.width == 0 || Columns(line) <= layout.width) {
        out << line << "\n";
        return;
    }
    // Continuation lines start under the state, unless that leaves too little room.
    const std::size_t under = layout.padded[0] + layout.padded[1] + 4;
    const std::size_t indent = under * 2 <= layout.width ? under : 2;
    Wrap(front, state, indent, layout.width, out);
    Wrap(std::string(indent, ' ') + "|  ", holders, indent + 3, layout.width, out);
}
