// Output that never reaches its reader is a failure: each program, run with
// its standard output lost in each way a user can lose it, says so on
// standard error and ends with a failing status instead of 0.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "child_process.h"
#include "programs.h"

namespace {

using testing_support::LostOutput;
using testing_support::Program;
using testing_support::TestProgram;

struct Row {
    const char* program;
    // The status the run ends with: 3, or the status of a failure that came first.
    int exitStatus;
    // Built for the tests alone, beside them rather than in bin/.
    bool forTests = false;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.program; }

class ProgramWithLostOutput : public testing::TestWithParam<Row> {};

TEST_P(ProgramWithLostOutput, IsReportedWithItsReasonAndAFailingStatus) {
    const struct {
        const char* name;
        LostOutput lost;
        const char* reason;
    } ways[] = {
        {"standard output closed", LostOutput::kClosed, "Bad file descriptor"},
        // The program's own files must not take the closed descriptors' numbers.
        {"standard input and output closed", LostOutput::kInputAndOutputClosed,
         "Bad file descriptor"},
        {"/dev/full", LostOutput::kDeviceFull, "No space left on device"},
        {"a pipe whose reader has gone", LostOutput::kReaderGone, "Broken pipe"},
    };
    const std::string program = GetParam().program;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const auto outcome = testing_support::RunWithLostOutput(
            GetParam().forTests ? TestProgram(program) : Program(program), way.lost);
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_EQ(outcome.exitStatus, GetParam().exitStatus);
        EXPECT_EQ(outcome.err, program + ": output was lost: writing to standard output failed (" +
                                   way.reason + ")\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramWithLostOutput,
                         testing::Values(Row{"critical_section_demo", 3},
                                         Row{"event_signal_demo", 3}, Row{"event_lock_demo", 3},
                                         Row{"mutex_instance_demo", 3},
                                         Row{"semaphore_instance_demo", 3},
                                         // The fatal message, in wide characters, is lost too.
                                         Row{"frame_without_application", 1, true}),
                         [](const testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.program);
                         });

}  // namespace
