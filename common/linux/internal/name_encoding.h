// How an object's name becomes the name of its file in the namespace.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "linux/internal/internal_only.h"

namespace linux_layer {

// Longest file name the encoding produces; longer names are refused.
inline constexpr std::size_t kMaxEncodedNameLength = 255;

// Letters, digits, '-' and '_' stand for themselves; every other byte of the
// name's UTF-8 form becomes "%XX" in upper-case hex. The result is never empty,
// never holds '/' and never starts with '.', so it cannot leave the directory
// or meet the namespace's own files; distinct names give distinct results.
// Nothing when the name holds a value that is not a character, or its file
// name would be longer than kMaxEncodedNameLength (the error says which).
std::optional<std::string> EncodeObjectName(std::wstring_view name);

}  // namespace linux_layer
