/*
 * Holds the regions and then the handle table across a fork, and releases them in reverse order in
 * parent and child, telling each release which side it is on.
 */
#include "linux/internal/fork_handlers.h"

#include <pthread.h>

#include "linux/internal/fatal.h"
#include "linux/internal/handle_table.h"
#include "linux/internal/shared_region.h"

namespace linux_layer {

namespace {

void Prepare() {
    HoldRegionsForFork();
    handle_table::HoldForFork();
}

void InParent() {
    handle_table::ReleaseAfterFork(false);
    ReleaseRegionsAfterFork(false);
}

void InChild() {
    handle_table::ReleaseAfterFork(true);
    ReleaseRegionsAfterFork(true);
}

}  // namespace

void InstallForkHandlers() {
    // pthread_atfork returns its error number rather than setting errno, so the result itself is
    // passed on.
    if (const int error = pthread_atfork(Prepare, InParent, InChild); error != 0) {
        FailFatally("pthread_atfork", error);
    }
}

}  // namespace linux_layer
