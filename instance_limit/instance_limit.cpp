#include "instance_limit.h"

#include "framework/instance_capture.h"
#include "program_frame.h"

namespace {

constexpr DWORD kCaptureMilliseconds = 100;

}  // namespace

int RunInstanceLimit(ObjectLock& lock, const char* refusal_message) {
    if (CaptureInstance(lock, kCaptureMilliseconds)) {
        PrintText("Captured the lock, press a key to exit\n");
        _getch();
    } else {
        PrintText(refusal_message);
    }
    // A capture is given back by the lock's destruction, after the entry function.
    return 0;
}
