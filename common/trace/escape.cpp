/*
 * Escapes text for JSON into a caller's buffer, one character at a time for wide text and in one
 * call for narrow.
 */
#include "trace/escape.h"

#include <string_view>

#include "linux/internal/json_text.h"

namespace trace {

std::size_t Escape(const wchar_t* text, char* out, std::size_t limit) {
    std::size_t used = 0;
    for (; text != nullptr && *text != 0; ++text) {
        const std::size_t length = linux_layer::EscapeJsonCharacter(static_cast<char32_t>(*text),
                                                                    {}, out + used, out + limit);
        // A length of 0 ends the text here, so no later character is tried.
        if (length == 0) break;
        used += length;
    }
    return used;
}

std::size_t Escape(const char* text, char* out, std::size_t limit) {
    // A string_view must not be built from a null pointer.
    return linux_layer::EscapeJson(text != nullptr ? std::string_view(text) : std::string_view(),
                                   out, limit);
}

}  // namespace trace
