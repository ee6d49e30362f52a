// The directory private to the user in which named objects live, shared by
// every process of that user on the machine whatever its working directory:
// /dev/shm/named-objects-UID (under /tmp where the system has no /dev/shm), or
// the directory that SYNC_DEMOS_NAMESPACE names when it is set and not empty
// (an absolute path; a relative one is refused). It is created with mode 0700
// when missing and, before any use, checked to be a real directory owned by
// the user and closed to everyone else, in a place no other user can move it
// from: every directory above it is the user's or root's and closed to others
// for writing, or root's and sticky. The default depends on the user id
// alone, so that copies of the user meet however they were started; any
// other user can make its name first, and the refusal then names
// SYNC_DEMOS_NAMESPACE as the way out.
#pragma once

#include <string>

#include "linux/internal/internal_only.h"

namespace linux_layer {

// A descriptor of the verified directory, opened once per process (and once
// more in a child after fork), or -1 with the last error (and its detail) set.
int NamespaceDirectory();

// The directory's path, for error reports.
std::string NamespacePath();

// When the last error is a full file system (or quota) and the namespace is
// the default one, adds to its detail that SYNC_DEMOS_NAMESPACE can name a
// directory of the user's own instead: /dev/shm is the machine's, and often
// small.
void NameTheWayOutOfAFullDefault();

// The namespace as the programs would find it, checked as they check it, for
// a look that changes nothing: its path into `path`, and a descriptor of the
// directory; never created, so -1 with `missing` set when there is none yet
// (the programs would make it), or -1 with the last error (and its detail) set
// when the programs would refuse it, also for want of the directory above it.
int LookAtNamespace(std::string& path, bool& missing);

// Around fork(): the parent's directory is never half opened in the child, and
// the child closes its copy and opens the directory afresh when next needed.
void HoldNamespaceForFork();
void ReleaseNamespaceAfterFork(bool inChild);

}  // namespace linux_layer
