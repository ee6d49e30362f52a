// The main of every test binary: its tests, and the processes they start,
// keep their named objects in a namespace of the process's own, never the
// user's, however the binary is run. A skipped test's reason goes into the
// run's record, which ctest prints at the end.
#include <gtest/gtest.h>
#include <signal.h>

#include "private_namespace.h"
#include "skip_record.h"

int main(int argc, char** argv) {
    // A command written to a probe that a failed case has killed must fail
    // that case, not end the whole test process.
    signal(SIGPIPE, SIG_IGN);
    const testing_support::PrivateNamespace space;
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(
        new testing_support::SkipRecord(SKIP_RECORD));
    return RUN_ALL_TESTS();
}
