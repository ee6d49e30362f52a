// Ending a thread that still owns mutexes.
#pragma once

namespace posix {

// Abandons every mutex the calling thread owns: the next waiter obtains it.
// Runs as a thread started by _beginthread ends.
void AbandonMutexesOwnedByThisThread();

}  // namespace posix
