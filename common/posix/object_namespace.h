// The directory private to the user in which named objects live, shared by
// every process of that user on the machine whatever its environment or
// working directory: /dev/shm/named-objects-UID (under /tmp where the system
// has no /dev/shm). It is created with mode 0700 and, before any use, checked
// to be a real directory owned by the user and closed to everyone else.
#pragma once

#include <string>

namespace posix {

// A descriptor of the verified directory, opened once per process, or -1 with
// the last error (and its detail) set.
int NamespaceDirectory();

// The directory's path, for error reports.
std::string NamespacePath();

// Holds the namespace's lock, which serialises creating, opening and last
// closing of objects between processes (and, through a process-wide mutex,
// between the threads of this one). Valid() is false when the lock could not
// be taken; the last error then says why.
class NamespaceLock {
  public:
    NamespaceLock();
    ~NamespaceLock();
    NamespaceLock(const NamespaceLock&) = delete;
    NamespaceLock& operator=(const NamespaceLock&) = delete;

    bool Valid() const { return valid_; }

  private:
    bool valid_ = false;
};

namespace testing {
// Places the namespace under `root` instead of /dev/shm; for tests only, and
// only before the first object is created.
void UseNamespaceRoot(const std::string& root);
}  // namespace testing

}  // namespace posix
