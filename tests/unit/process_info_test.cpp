/*
 * Checks the command line that a child process reports for arguments chosen here, and module
 * handle lookups made in the test's own process.
 */
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "platform.h"

namespace {

TEST(ProcessInfo, TheCommandLineQuotesOnlyTheArgumentsThatNeedIt) {
    // A space, a quote or an empty argument calls for quoting; the two UTF-8 bytes of the accented
    // letter come back unquoted and unchanged.
    testing_support::ChildProcess probe(OBJECT_PROBE,
                                        {"plain", "two words", "say \"hi\"", "", "\xC3\xA9"});
    probe.WriteInput("cmdline\n");
    EXPECT_EQ(probe.NextLine(std::chrono::seconds(10)),
              std::string(OBJECT_PROBE) + " plain \"two words\" \"say \\\"hi\\\"\" \"\" \xC3\xA9");
}

TEST(ProcessInfo, TheProgramModuleIsKnownAndNamedModulesAreNot) {
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
    EXPECT_EQ(GetModuleHandleW(nullptr), GetModuleHandleW(nullptr));
    EXPECT_EQ(GetModuleHandleW(L"kernel32.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
