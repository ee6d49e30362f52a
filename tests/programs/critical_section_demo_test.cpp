#include <gtest/gtest.h>

#include <map>
#include <string>

#include "child_process.h"
#include "programs.h"

namespace {

using testing_support::Lines;
using testing_support::Program;

// Thirty lines in three unbroken blocks of ten, one label each; which block
// comes first is up to the order in which the workers enter the section.
void ExpectThreeBlocks(const std::string& out) {
    const auto lines = Lines(out);
    ASSERT_EQ(lines.size(), 30u) << out;
    std::map<std::string, int> blocks;
    for (std::size_t block = 0; block < 3; ++block) {
        const std::string& label = lines[block * 10];
        ++blocks[label];
        for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(lines[block * 10 + i], label) << out;
    }
    EXPECT_EQ(blocks, (std::map<std::string, int>{{"AAA", 1}, {"BBB", 1}, {"CCC", 1}}));
}

TEST(CriticalSectionDemo, PrintsThreeBlocksOverAtLeastSixSecondsAsTheyHappen) {
    for (const auto& arguments : {std::vector<std::string>{}, testing_support::kStrayArguments}) {
        testing_support::ChildProcess child(Program("critical_section_demo"), arguments);
        child.CloseInput();
        const auto outcome = child.Finish();
        EXPECT_EQ(outcome.exitStatus, 0);
        EXPECT_EQ(outcome.err, "");
        ExpectThreeBlocks(outcome.out);
        EXPECT_GE(outcome.seconds, 6.0) << "thirty pauses of 200 ms under the section";
        ASSERT_FALSE(outcome.lineTimes.empty());
        // Through a pipe, each line arrives as it is printed, not all at the end.
        EXPECT_LT(outcome.lineTimes.front(), outcome.seconds - 4.0);
        EXPECT_GE(outcome.lineTimes.back() - outcome.lineTimes.front(), 5.5);
    }
}

}  // namespace
