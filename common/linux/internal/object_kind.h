// The kinds of object a handle refers to. The named kinds' values are written
// into each object's file (shared_region.cpp), so they keep their numbers.
#pragma once

#include <cstdint>

#include "linux/internal/internal_only.h"

namespace linux_layer {

enum class ObjectKind : std::uint32_t { kEvent = 1, kMutex = 2, kSemaphore = 3, kThread = 4 };

// The kind as the trace and error lines name it.
constexpr const char* KindName(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::kEvent:
            return "event";
        case ObjectKind::kMutex:
            return "mutex";
        case ObjectKind::kSemaphore:
            return "semaphore";
        case ObjectKind::kThread:
            return "thread";
    }
    return "object";
}

}  // namespace linux_layer
