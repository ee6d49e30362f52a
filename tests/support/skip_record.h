// Where a test binary's skipped tests say why, for the summary ctest prints
// once every test has run (cmake/test_run.sh).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testing_support {

// Appends a line for each skipped test to `record` (the run's record, which
// exists only while ctest runs the suite: run by hand, a binary records
// nothing).
class SkipRecord : public testing::EmptyTestEventListener {
  public:
    explicit SkipRecord(std::string record) : record_(std::move(record)) {}
    void OnTestEnd(const testing::TestInfo& test) override;

  private:
    std::string record_;
};

}  // namespace testing_support
