// Conversions between the wide texts of the interface (UTF-32 on Linux) and
// UTF-8, done by hand so that they do not depend on the process locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "linux/internal/internal_only.h"

namespace linux_layer {

// How many continuation bytes follow `lead` in UTF-8: 0 for an ASCII byte, 1
// to 3 for the first byte of a longer sequence, -1 for a byte that cannot
// begin one.
int Utf8ContinuationBytes(unsigned char lead);

// Decodes the sequence at `text[i]` and advances `i` past it; an invalid one
// gives U+FFFD, having passed at least its first byte.
char32_t DecodeUtf8(std::string_view text, std::size_t& i);

// Invalid UTF-8 bytes become U+FFFD.
std::wstring WideFromUtf8(std::string_view text);

// Nothing when `text` holds a value that is not a Unicode scalar value.
std::optional<std::string> Utf8FromWide(std::wstring_view text);

}  // namespace linux_layer
