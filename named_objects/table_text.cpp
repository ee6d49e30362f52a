#include "table_text.h"

#include <sstream>
#include <string_view>
#include <vector>

#include "linux/internal/wide_text.h"

namespace {

// The terminal cells a printable character takes, the same in every locale:
// none for a combining mark or a zero-width character, two for an East Asian
// wide or full-width one, one for the rest.
std::size_t Cells(char32_t c) {
    constexpr struct {
        char32_t first, last;
    } kNone[] = {{0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x0610, 0x061a},
                 {0x064b, 0x065f}, {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x200b, 0x200d},
                 {0x20d0, 0x20ff}, {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f}, {0xfeff, 0xfeff}},
      kTwo[] = {{0x1100, 0x115f},   {0x2e80, 0x303e},   {0x3041, 0x33ff},  {0x3400, 0x4dbf},
                {0x4e00, 0x9fff},   {0xa000, 0xa4cf},   {0xac00, 0xd7a3},  {0xf900, 0xfaff},
                {0xfe30, 0xfe4f},   {0xff00, 0xff60},   {0xffe0, 0xffe6},  {0x1f300, 0x1f64f},
                {0x1f900, 0x1f9ff}, {0x20000, 0x2fffd}, {0x30000, 0x3fffd}};
    for (const auto& range : kNone)
        if (c >= range.first && c <= range.last) return 0;
    for (const auto& range : kTwo)
        if (c >= range.first && c <= range.last) return 2;
    return 1;
}

// `text` cut between characters into pieces of at most `width` columns.
std::vector<std::string> SplitToColumns(const std::string& text, std::size_t width) {
    std::vector<std::string> pieces(1);
    std::size_t used = 0;
    for (std::size_t next = 0; next < text.size();) {
        const std::size_t start = next;
        const std::size_t cells = Cells(linux_layer::DecodeUtf8(text, next));
        // A mark that takes no cell stays with the character before it.
        if (cells != 0 && used + cells > width && used != 0) {
            pieces.emplace_back();
            used = 0;
        }
        pieces.back() += text.substr(start, next - start);
        used += cells;
    }
    return pieces;
}

// Appends the words of `text` to `line`, starting a new line indented by
// `indent` before a word that would pass `width`; a word wider than such a
// line (a long name, say) is cut between characters.
void Wrap(std::string line, const std::string& text, std::size_t indent, std::size_t width,
          std::ostream& out) {
    std::istringstream words(text);
    std::string whole;
    bool hasWord = false;
    while (words >> whole) {
        const std::size_t room = width > indent ? width - indent : 1;
        const std::vector<std::string> pieces = SplitToColumns(whole, room);
        for (const std::string& word : pieces) {
            // The rest of a word cut in pieces goes on a line of its own.
            if (hasWord &&
                (&word != &pieces.front() || Columns(line) + 1 + Columns(word) > width)) {
                out << line << "\n";
                line.assign(indent, ' ');
                hasWord = false;
            }
            if (hasWord) line += ' ';
            line += word;
            hasWord = true;
        }
    }
    out << line << "\n";
}

std::string Pad(const std::string& text, std::size_t width) {
    const std::size_t columns = Columns(text);
    return text + std::string(width > columns ? width - columns : 0, ' ') + "  ";
}

}  // namespace

std::size_t Columns(const std::string& text) {
    std::size_t columns = 0;
    for (std::size_t next = 0; next < text.size();)
        columns += Cells(linux_layer::DecodeUtf8(text, next));
    return columns;
}

void PrintRow(const TableLayout& layout, const std::array<std::string, 2>& padded,
              const std::string& state, const std::string& holders, std::ostream& out) {
    // A name wider than its column goes on lines of its own, the last piece
    // beginning the row.
    std::vector<std::string> name = {padded[0]};
    if (layout.width != 0) name = SplitToColumns(padded[0], layout.padded[0]);
    for (std::size_t i = 0; i + 1 < name.size(); ++i) out << name[i] << "\n";
    const std::string front = Pad(name.back(), layout.padded[0]) + Pad(padded[1], layout.padded[1]);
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

void PrintNote(const TableLayout& layout, const std::string& note, std::ostream& out) {
    if (layout.width == 0) {
        out << "  " << note << "\n";
        return;
    }
    Wrap("  ", note, 4, layout.width, out);
}
