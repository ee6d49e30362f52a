// Text as the content of a JSON string, written into a buffer without
// allocating (the trace writes it where no allocation may happen).
#pragma once

#include <cstddef>
#include <string_view>

#include "linux/internal/internal_only.h"

namespace linux_layer {

// Writes one character as JSON string content at `out`, unless that would
// pass `end`; returns the bytes written (0: it did not fit). A character
// beyond ASCII is written as the UTF-8 bytes `raw` when they are given (narrow
// text, already checked), else as escapes.
std::size_t EscapeJsonCharacter(char32_t c, std::string_view raw, char* out, const char* end);

// Escapes `text` into `out` (at most `limit` bytes, cut between characters);
// returns the length written. `text` is meant to be UTF-8 but may come from
// outside (argv[0], names), so a byte that is not part of a valid sequence
// becomes U+FFFD and the result stays valid JSON.
std::size_t EscapeJson(std::string_view text, char* out, std::size_t limit);

}  // namespace linux_layer
