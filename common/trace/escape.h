// Text of the trace's strings, escaped for JSON where it is written, with no
// allocation.
#pragma once

#include <cstddef>

namespace trace {

// Escapes `text` into `out` (at most `limit` bytes, cut between characters);
// returns the length written. Wide characters are code points; narrow text is
// meant to be UTF-8 but comes from outside (argv[0], labels), so a byte that
// is not part of a valid sequence becomes U+FFFD and the file stays valid.
// A null `text` is empty.
std::size_t Escape(const wchar_t* text, char* out, std::size_t limit);
std::size_t Escape(const char* text, char* out, std::size_t limit);

}  // namespace trace
