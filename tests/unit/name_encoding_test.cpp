/*
 * Checks how wide object names become file names: which characters stay readable, that different
 * names stay different, and which names are refused. The first two tests work on the returned text
 * alone. The last one also passes each refused name to CreateEventW, which must fail with the same
 * last error as EncodeObjectName.
 */
#include "linux/internal/name_encoding.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform.h"

namespace {

using linux_layer::EncodeObjectName;

TEST(NameEncoding, KeepsPlainNamesReadableAndEscapesEverythingElse) {
    struct Case {
        std::wstring name;
        std::string file;
    };
    const Case cases[] = {
        {L"TestEventA", "TestEventA"},
        {L"My_App-1", "My_App-1"},
        {L"..", "%2E%2E"},
        {L".lock", "%2Elock"},
        {L"a/b", "a%2Fb"},
        {L"../../etc/passwd", "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd"},
        {L"Global\\Name", "Global%5CName"},
        {L"100%", "100%25"},
        {L"caf\u00e9", "caf%C3%A9"},
        {L" ", "%20"},
    };
    for (const Case& c : cases) {
        const auto encoded = EncodeObjectName(c.name);
        ASSERT_TRUE(encoded.has_value());
        EXPECT_EQ(*encoded, c.file);
    }
}

TEST(NameEncoding, NeverLeavesTheDirectoryAndNeverMergesNames) {
    // Holds pairs that a looser encoding would merge, such as "a b" with "a%20b" and the composed
    // with the decomposed accented e. The percent sign is itself escaped, so "%41" becomes "%2541"
    // and cannot meet "A".
    const std::wstring names[] = {L"a",    L"A",      L"%41", L"a b", L"a%20b",     L".",
                                  L"..",   L"/",      L"a/",  L"\\",  L"\u00e9",    L"e\u0301",
                                  L"\t\n", L"\u4e2d", L"%",   L"%25", L"\U0001F600"};
    std::set<std::string> files;
    for (const std::wstring& name : names) {
        const auto encoded = EncodeObjectName(name);
        ASSERT_TRUE(encoded.has_value());
        EXPECT_FALSE(encoded->empty());
        EXPECT_EQ(encoded->find('/'), std::string::npos);
        EXPECT_NE(encoded->front(), '.');
        EXPECT_TRUE(files.insert(*encoded).second) << *encoded << " came from two names";
    }
}

TEST(NameEncoding, RefusesWhatItCannotHoldWithAReason) {
    struct Case {
        std::wstring name;
        DWORD error;
    };
    const Case cases[] = {
        {std::wstring(256, L'x'), ERROR_FILENAME_EXCED_RANGE},
        {std::wstring(86, L'\u00e9'), ERROR_FILENAME_EXCED_RANGE},
        {std::wstring(1, static_cast<wchar_t>(0xD800)), ERROR_INVALID_NAME},
        {std::wstring(1, static_cast<wchar_t>(0x110000)), ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(EncodeObjectName(c.name).has_value());
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, c.name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(EncodeObjectName(std::wstring(255, L'x')).has_value());
}

}  // namespace
