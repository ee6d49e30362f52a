/*
 * Converts text in both directions between UTF-8 bytes and wide strings that hold one code point
 * per element. Decoding runs one sequence at a time: the lead byte gives the length, continuation
 * bytes add six bits each, and the caller's index moves on for the next call. The two directions
 * treat bad input differently: decoding substitutes a replacement character and goes on, while
 * encoding gives up on the whole text.
 */
#include "linux/internal/wide_text.h"

#include <cstdint>

namespace linux_layer {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalarValue(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

char32_t DecodeUtf8(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    const int length = Utf8ContinuationBytes(lead);
    if (length < 0) return kReplacement;
    if (length == 0) return lead;
    // The lead byte's own bits: five after 110, four after 1110, three after 11110.
    char32_t value = lead & (0x7Fu >> (length + 1));
    // Smallest value that needs each length, indexed by continuation bytes. The bytes C0 80 decode
    // to 0, below 0x80, so this overlong form is refused.
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    for (int k = 0; k < length; ++k) {
        // The byte that breaks a sequence is not consumed, so it is decoded afresh: E2 41 gives
        // U+FFFD and then 'A'.
        if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            return kReplacement;
        }
        value = (value << 6) | (static_cast<unsigned char>(text[i++]) & 0x3Fu);
    }
    if (value < kSmallest[length] || !IsScalarValue(value)) return kReplacement;
    return value;
}

int Utf8ContinuationBytes(unsigned char lead) {
    if (lead < 0x80) return 0;
    if ((lead & 0xE0) == 0xC0) return 1;
    if ((lead & 0xF0) == 0xE0) return 2;
    if ((lead & 0xF8) == 0xF0) return 3;
    return -1;
}

std::wstring WideFromUtf8(std::string_view text) {
    std::wstring wide;
    for (std::size_t i = 0; i < text.size();) wide += static_cast<wchar_t>(DecodeUtf8(text, i));
    return wide;
}

std::optional<std::string> Utf8FromWide(std::wstring_view text) {
    std::string utf8;
    for (const wchar_t w : text) {
        const auto c = static_cast<char32_t>(w);
        if (!IsScalarValue(c)) return std::nullopt;
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            // U+00E9 becomes C3 A9: its top bits 3 join 0xC0, its low six bits 0x29 join 0x80.
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            utf8 += static_cast<char>(0xF0 | (c >> 18));
            utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

}  // namespace linux_layer
