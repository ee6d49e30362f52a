/*
 * Converts an object's wide name to UTF-8 and then, byte by byte, to a file name, reporting a
 * refusal through the last error and an empty result.
 */
#include "linux/internal/name_encoding.h"

#include "linux/internal/error_detail.h"
#include "linux/internal/wide_text.h"
#include "linux/last_error.h"

namespace linux_layer {

namespace {

// The ranges are spelled out because isalnum follows the locale, and one name must give the same
// file in every process. '%' is not among them, so a literal one becomes "%25" and cannot pass for
// an escape.
bool StandsForItself(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '_';
}

}  // namespace

std::optional<std::string> EncodeObjectName(std::wstring_view name) {
    const std::optional<std::string> utf8 = Utf8FromWide(name);
    if (!utf8) {
        SetLastErrorDetail(ERROR_INVALID_NAME, "the name holds a value that is not a character");
        return std::nullopt;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : *utf8) {
        // Where char is signed, a byte from 0x80 up would be negative and index before kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (StandsForItself(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    // Measured after escaping: 85 escaped bytes make 255 and pass, 86 make 258 and fail.
    if (encoded.size() > kMaxEncodedNameLength) {
        SetLastErrorDetail(ERROR_FILENAME_EXCED_RANGE, "the name's file name would exceed " +
                                                           std::to_string(kMaxEncodedNameLength) +
                                                           " bytes");
        return std::nullopt;
    }
    return encoded;
}

}  // namespace linux_layer
