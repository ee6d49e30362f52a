#include "instance_limit/instance_limit.h"

#include <iostream>

#include "trace.h"

namespace {
constexpr DWORD kCaptureMilliseconds = 100;
}  // namespace

int RunInstanceLimit(ObjectLock& lock, const char* refusal_message) {
    if (trace::InstanceOutcome(lock.Lock(kCaptureMilliseconds))) {
        std::cout << "Captured the lock, press a key to exit\n";
        _getch();
    } else {
        std::cout << refusal_message;
    }
    // A capture is given back by the lock's destruction, after the entry function.
    return 0;
}
