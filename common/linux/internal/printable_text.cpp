#include "linux/internal/printable_text.h"

#include <algorithm>
#include <cstdio>

#include "linux/internal/wide_text.h"

namespace linux_layer {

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

}  // namespace

std::string PrintableText(std::string_view text) {
    // Most texts are plain ASCII, which shows as it is: decoded character by
    // character, the path in each named object's guard line cost its open
    // some 7000 instructions.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; })) {
        return std::string(text);
    }
    std::string shown;
    for (std::size_t next = 0; next < text.size();) {
        const std::size_t start = next;
        const char32_t c = DecodeUtf8(text, next);
        const std::string_view bytes = text.substr(start, next - start);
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

}  // namespace linux_layer
