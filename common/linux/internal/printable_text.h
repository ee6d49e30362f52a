// Text from outside (names, paths from the environment, command lines) as it
// may be shown on a terminal: seen, never obeyed.
#pragma once

#include <string>
#include <string_view>

#include "linux/internal/internal_only.h"

namespace linux_layer {

// `text` with every control character (C0, DEL, C1, and the marks that turn
// the direction of text) written as an escape such as "\x1b" or "\u202e",
// bytes that are not UTF-8 as "\xff", and "\" as "\\".
std::string PrintableText(std::string_view text);

}  // namespace linux_layer
