// The namespace a program finds without SYNC_DEMOS_NAMESPACE: chosen by the
// user id alone, so that copies of one user meet however each was started,
// and, where another user made its name first, refused with what to do. Each
// case runs the programs in a mount namespace of its own whose /dev/shm is a
// fresh file system, never the user's real namespace.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "programs.h"

namespace {

using testing_support::Program;
using testing_support::RunToEnd;

// Runs `script` under sh with $1 the program, $2 a scratch directory and $3
// the default namespace's path, /dev/shm a fresh tmpfs (with `limits` among
// its mount options); the copies it starts have no SYNC_DEMOS_NAMESPACE.
// Empty when no private mount can be made here.
testing_support::ChildOutcome RunBesideAFreshShm(const std::string& script,
                                                 const std::string& program,
                                                 const std::string& limits = "") {
    std::string scratch = (std::filesystem::temp_directory_path() / "default-XXXXXX").string();
    EXPECT_NE(mkdtemp(scratch.data()), nullptr);
    const std::string space = "/dev/shm/named-objects-" + std::to_string(geteuid());
    const auto outcome = RunToEnd(
        "/usr/bin/unshare", {"--mount", "--propagation", "private", "sh", "-c",
                             "mount -t tmpfs -o mode=1777" + limits +
                                 " none /dev/shm || exit 77; unset SYNC_DEMOS_NAMESPACE; " + script,
                             "sh", program, scratch, space});
    std::filesystem::remove_all(scratch);
    return outcome;
}

#define SKIP_UNLESS_ROOT() \
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /dev/shm and other users"

// A copy from a login shell and one with next to nothing in its environment,
// as cron or a service starts it (or su, or after logout, when the session's
// runtime directory is gone): the second finds the first's capture.
TEST(DefaultNamespace, CopiesStartedWithDifferentEnvironmentsMeet) {
    SKIP_UNLESS_ROOT();
    const auto outcome = RunBesideAFreshShm(R"(
        mkdir -m 0700 "$2/runtime" && mkfifo "$2/key" || exit 9
        HOME="$2" XDG_RUNTIME_DIR="$2/runtime" TMPDIR="$2" "$1" <"$2/key" >"$2/first" 2>&1 &
        exec 3>"$2/key"
        tries=0
        until grep -q Captured "$2/first"; do
            tries=$((tries + 1)); [ $tries -lt 1000 ] || exit 10; sleep 0.01
        done
        env -i "$1" </dev/null
        echo "second: $?"
        printf x >&3
        wait $!
        echo "first: $?"
        cat "$2/first"
    )",
                                            Program("mutex_instance_demo"));
    if (outcome.exitStatus == 77) GTEST_SKIP() << "cannot mount a tmpfs here: " << outcome.err;
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              "Another instance of the same application is running.\n"
              "second: 0\n"
              "first: 0\n"
              "Captured the lock, press a key to exit\n");
}

// Another user makes the default's name first. The copy refuses it, saying
// why and what to do, and SYNC_DEMOS_NAMESPACE gives it a namespace again.
TEST(DefaultNamespace, TakenByAnotherUserIsRefusedWithTheRemedy) {
    SKIP_UNLESS_ROOT();
    const struct {
        const char* what;
        const char* plant;  // shell commands that make $3
        const char* reason;
    } rows[] = {
        {"a directory", "mkdir -m 0700 \"$3\" && chown 65534:65534 \"$3\"",
         "belongs to another user (uid 65534)"},
        {"a link", "ln -s /tmp \"$3\" && chown -h 65534:65534 \"$3\"",
         "belongs to another user (uid 65534) and is a symbolic link, not a directory"},
        {"a file", "touch \"$3\" && chown 65534:65534 \"$3\"",
         "belongs to another user (uid 65534) and is not a directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto outcome = RunBesideAFreshShm(std::string(row.plant) + R"( || exit 9
                "$1" </dev/null
                echo "status $?"
                mkdir -m 0700 "$2/own" && SYNC_DEMOS_NAMESPACE="$2/own" "$1" </dev/null
            )",
                                                Program("mutex_instance_demo"));
        if (outcome.exitStatus == 77) GTEST_SKIP() << "cannot mount a tmpfs here: " << outcome.err;
        const std::string space = "/dev/shm/named-objects-" + std::to_string(geteuid());
        EXPECT_EQ(outcome.err, "mutex_instance_demo: cannot create the mutex \"MyAppMutex\": " +
                                   space + " " + row.reason +
                                   "; SYNC_DEMOS_NAMESPACE can name a directory of the user's "
                                   "own to use instead\n");
        EXPECT_EQ(outcome.out, "status 2\nCaptured the lock, press a key to exit\n");
    }
}

// A /dev/shm too full for the namespace, its object's file or that file's
// pages: the line says so and names the same way out.
TEST(DefaultNamespace, FullIsRefusedWithTheRemedy) {
    SKIP_UNLESS_ROOT();
    const std::string space = "/dev/shm/named-objects-" + std::to_string(geteuid());
    const struct {
        const char* limits;
        // Run before the copies, to fill what the limits leave.
        const char* filler;
        const char* program;
        std::string failure;
    } rows[] = {
        {",nr_inodes=1", "", "mutex_instance_demo",
         "cannot create the mutex \"MyAppMutex\": cannot create " + space},
        {",nr_inodes=2", "", "mutex_instance_demo",
         "cannot create the mutex \"MyAppMutex\": cannot open " + space + "/MyAppMutex"},
        // No page left for the semaphore's file.
        {",size=4k", "head -c 4096 /dev/zero >/dev/shm/filler || exit 9", "semaphore_instance_demo",
         "cannot create the semaphore \"MyAppSemaphore\": cannot size " + space +
             "/MyAppSemaphore"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.limits);
        const auto outcome = RunBesideAFreshShm(std::string(row.filler) + R"(
                "$1" </dev/null
                echo "status $?"
                mkdir -m 0700 "$2/own" && SYNC_DEMOS_NAMESPACE="$2/own" "$1" </dev/null
            )",
                                                Program(row.program), row.limits);
        if (outcome.exitStatus == 77) GTEST_SKIP() << "cannot mount a tmpfs here: " << outcome.err;
        EXPECT_EQ(outcome.err, std::string(row.program) + ": " + row.failure +
                                   ": No space left on device; SYNC_DEMOS_NAMESPACE can name a "
                                   "directory of the user's own to use instead\n");
        EXPECT_EQ(outcome.out, "status 2\nCaptured the lock, press a key to exit\n");
    }
}

}  // namespace
