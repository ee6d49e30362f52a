// Holder numbers of an object's file taken by the test itself, as that many
// other processes would hold them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "linux/internal/shared_region.h"

namespace testing_support {

// Takes every holder number of the object file at `path` but `left` through
// an open of its own; the numbers that holders already have are passed over.
class HolderNumbers {
  public:
    HolderNumbers(const std::string& path, int left)
        : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_NE(fd_, -1) << path;
        for (int holder = 0; holder < linux_layer::kMaxHolders; ++holder) {
            if (holder != left) Lock(holder, F_WRLCK);
        }
    }
    ~HolderNumbers() { close(fd_); }
    HolderNumbers(const HolderNumbers&) = delete;
    HolderNumbers& operator=(const HolderNumbers&) = delete;

    // Lets number `holder` go.
    void Free(int holder) { Lock(holder, F_UNLCK); }

  private:
    void Lock(int holder, short type) {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = linux_layer::kHolderLockOffset + holder;
        lock.l_len = 1;
        fcntl(fd_, F_OFD_SETLK, &lock);
    }

    int fd_;
};

}  // namespace testing_support
