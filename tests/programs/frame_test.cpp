/*
 * Runs two programs that lack exactly one application object, with and without stray arguments,
 * and expects start-up to fail with status 1 and its message on standard output, leaving standard
 * error empty.
 */
#include <gtest/gtest.h>

#include "child_process.h"
#include "programs.h"

namespace {

using testing_support::RunToEnd;
using testing_support::TestProgram;

TEST(Frame, WhenTheFrameworkCannotStartOnlyTheFatalMessageIsPrinted) {
    for (const char* name : {"frame_without_application", "frame_with_two_applications"}) {
        for (const auto& arguments :
             {std::vector<std::string>{}, testing_support::kStrayArguments}) {
            const auto outcome = RunToEnd(TestProgram(name), arguments);
            EXPECT_EQ(outcome.exitStatus, 1) << name;
            EXPECT_EQ(outcome.out, "Fatal Error: MFC initialization failed\n") << name;
            EXPECT_EQ(outcome.err, "") << name;
        }
    }
}

}  // namespace
