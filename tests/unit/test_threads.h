// Threads and objects for the layer's tests, made through the layer itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform.h"
#include "unique_name.h"

namespace testing_support {

inline HANDLE StartThread(void (*procedure)(void*), void* argument = nullptr) {
    const std::uintptr_t started = _beginthread(procedure, 0, argument);
    EXPECT_NE(started, ~static_cast<std::uintptr_t>(0));
    return reinterpret_cast<HANDLE>(started);
}

// Waits up to `milliseconds` for the thread and closes its handle once it has finished.
inline DWORD FinishThread(HANDLE thread, DWORD milliseconds = 30000) {
    const DWORD result = WaitForSingleObject(thread, milliseconds);
    if (result == WAIT_OBJECT_0) CloseHandle(thread);
    return result;
}

// A suite run twice: over unnamed objects and over named ones.
class NamedOrUnnamed : public ::testing::TestWithParam<bool> {
  protected:
    // A fresh name when the object under test is named, else empty.
    std::wstring NameFor(const std::wstring& stem) const {
        return GetParam() ? UniqueName(stem) : std::wstring();
    }
    static LPCWSTR AsArgument(const std::wstring& name) {
        return name.empty() ? nullptr : name.c_str();
    }
};

inline std::string NamedOrUnnamedCase(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Named" : "Unnamed";
}

}  // namespace testing_support
