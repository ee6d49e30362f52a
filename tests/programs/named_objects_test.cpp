// The view of the named objects, run as a user runs it beside copies of the
// instance programs: it shows who holds what as copies come and go, and it
// never keeps an object alive.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "child_process.h"
#include "private_namespace.h"
#include "programs.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::Program;

constexpr char kCaptured[] = "Captured the lock, press a key to exit";

std::string View(const std::vector<std::string>& arguments = {}) {
    const auto outcome = testing_support::RunToEnd(Program("named_objects"), arguments);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    return outcome.out;
}

std::unique_ptr<ChildProcess> CapturingCopy(const std::string& program) {
    auto copy = std::make_unique<ChildProcess>(Program(program));
    EXPECT_EQ(copy->NextLine(10s), kCaptured);
    return copy;
}

bool NamespaceIsEmpty(const testing_support::PrivateNamespace& space) {
    return !std::filesystem::exists(space.Path()) || std::filesystem::is_empty(space.Path());
}

TEST(NamedObjectsView, ShowsACapturingCopyAsTheMutexOwnerAndNothingOnceItHasGone) {
    const testing_support::PrivateNamespace space;
    EXPECT_EQ(View(), "No named objects in " + space.Path() + ".\n");
    auto copy = CapturingCopy("mutex_instance_demo");
    const std::string pid = std::to_string(copy->Pid());
    const std::string json = View({"--json"});
    EXPECT_NE(json.find("\"name\": \"MyAppMutex\", \"kind\": \"mutex\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"owner\": {\"pid\": " + pid + ", \"program\": \"mutex_instance_demo\"}"),
              std::string::npos)
        << json;
    EXPECT_NE(View().find("owned by " + pid + " (mutex_instance_demo)"), std::string::npos);
    copy->CloseInput();
    EXPECT_EQ(copy->Finish(10s).exitStatus, 0);
    EXPECT_EQ(View({"--json"}), "[]\n");
    EXPECT_TRUE(NamespaceIsEmpty(space)) << "looking kept the object alive";
}

TEST(NamedObjectsView, CountsDownAsSemaphoreCopiesStartAndForgetsAKilledOne) {
    const testing_support::PrivateNamespace space;
    std::array<std::unique_ptr<ChildProcess>, 3> copies;
    for (std::size_t started = 0; started < copies.size(); ++started) {
        copies[started] = CapturingCopy("semaphore_instance_demo");
        const std::string free = std::to_string(copies.size() - started - 1) + " of 3 free";
        const std::string table = View();
        EXPECT_NE(table.find(free), std::string::npos) << table;
        EXPECT_NE(table.find("1 held by " + std::to_string(copies[started]->Pid()) +
                             " (semaphore_instance_demo)"),
                  std::string::npos)
            << table;
    }
    // Killed, the holders leave the file behind; it is no object any more.
    for (auto& copy : copies) copy->Signal(SIGKILL);
    for (auto& copy : copies) copy->Finish(10s);
    EXPECT_EQ(View(), "No named objects in " + space.Path() + ".\n");
}

TEST(NamedObjectsView, RefusesArgumentsItDoesNotKnow) {
    const auto outcome = testing_support::RunToEnd(Program("named_objects"), {"--frobnicate"});
    EXPECT_EQ(outcome.exitStatus, 2);
    EXPECT_NE(outcome.err.find("usage: named_objects"), std::string::npos);
    EXPECT_EQ(outcome.out, "");
}

}  // namespace
