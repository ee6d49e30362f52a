#include "skip_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace testing_support {

void SkipRecord::OnTestEnd(const testing::TestInfo& test) {
    const testing::TestResult& result = *test.result();
    if (!result.Skipped()) return;
    std::string reason;
    for (int i = 0; i < result.total_part_count(); ++i) {
        if (result.GetTestPartResult(i).skipped()) reason = result.GetTestPartResult(i).message();
    }
    std::replace_if(
        reason.begin(), reason.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    if (reason.empty()) reason = "no reason given";
    const std::string line = std::string("skipped\t") + test.test_suite_name() + "." + test.name() +
                             "\t" + reason + "\n";
    // Only into the run's directory as ctest made it; one write, so that lines
    // of tests running at once never mix.
    const int fd = open(record_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd == -1) return;
    [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
    close(fd);
}

}  // namespace testing_support
