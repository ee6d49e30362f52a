/*
 * Turns UTF-8 text into JSON string content in the caller's buffer. EscapeJson decodes one
 * character at a time, and EscapeJsonCharacter writes it whole or not at all, so a full buffer
 * never ends inside an escape.
 */
#include "linux/internal/json_text.h"

#include <cstdint>
#include <cstring>

#include "linux/internal/wide_text.h"

namespace linux_layer {

std::size_t EscapeJsonCharacter(char32_t c, std::string_view raw, char* out, const char* end) {
    // Room for the longest case, a surrogate pair of two six-byte escapes.
    char buffer[12];
    std::size_t length = 0;
    const auto hex = [&](std::uint32_t unit) {
        buffer[length++] = '\\';
        buffer[length++] = 'u';
        for (int shift = 12; shift >= 0; shift -= 4)
            buffer[length++] = "0123456789abcdef"[(unit >> shift) & 0xf];
    };
    if (c == U'"' || c == U'\\') {
        buffer[length++] = '\\';
        buffer[length++] = static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
        hex(static_cast<std::uint32_t>(c));
    } else if (c < 0x80) {
        buffer[length++] = static_cast<char>(c);
    } else if (!raw.empty()) {
        if (out + raw.size() > end) return 0;
        std::memcpy(out, raw.data(), raw.size());
        return raw.size();
    } else if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
        // A lone surrogate or a value beyond Unicode's range has no valid escape of its own.
        hex(0xfffd);
    } else if (c > 0xffff) {
        const std::uint32_t rest = static_cast<std::uint32_t>(c) - 0x10000;
        hex(0xd800 + (rest >> 10));
        hex(0xdc00 + (rest & 0x3ff));
    } else {
        hex(static_cast<std::uint32_t>(c));
    }
    if (out + length > end) return 0;
    std::memcpy(out, buffer, length);
    return length;
}

std::size_t EscapeJson(std::string_view all, char* out, std::size_t limit) {
    std::size_t used = 0;
    for (std::size_t next = 0; next < all.size();) {
        const std::size_t start = next;
        const char32_t c = DecodeUtf8(all, next);
        // A replaced sequence is written as the escape, never as its bytes.
        const bool replaced = c == 0xfffd && all.substr(start, next - start) != "\xEF\xBF\xBD";
        const std::string_view raw =
            replaced ? std::string_view() : all.substr(start, next - start);
        const std::size_t length = EscapeJsonCharacter(c, raw, out + used, out + limit);
        // Zero can only mean no room, as every character takes at least one byte; stopping here
        // keeps the text a prefix.
        if (length == 0) break;
        used += length;
    }
    return used;
}

}  // namespace linux_layer
