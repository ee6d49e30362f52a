// What both instance-limit programs do: try for 100 ms to capture their named
// object; a copy that captures holds it until a key is pressed, a copy that
// cannot says so and ends. Each program supplies its own row: the guarded
// object and its lock (its globals) and its refusal message.
#pragma once

#include "framework/object_lock.h"

// Runs the body on the main thread with the program's lock; returns 0.
int RunInstanceLimit(ObjectLock& lock, const char* refusal_message);
