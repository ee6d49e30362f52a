// What both instance-limit programs do: try for 100 ms to capture their named
// object; a copy that captures holds it until a key is pressed, a copy that
// cannot says so and ends. Each program supplies its own row: the guarded
// object and its lock (its globals) and its refusal message.
#pragma once

#include "framework/object_lock.h"
#include "framework/required_object.h"

// Makes the program's guarded object from `arguments`; a copy that finds it
// with as many holders as the system can record is refused as one that
// cannot capture it.
template <typename Object, typename... Arguments>
Object MakeGuardedObject(Arguments... arguments) {
    const FullObjectsUncapturable scope;
    return Object(arguments...);
}

// Runs the body on the main thread with the program's lock; returns 0.
int RunInstanceLimit(ObjectLock& lock, const char* refusal_message);
