// The layer's own descriptors stay above the standard ones.
#pragma once

namespace posix {

// Moves `fd` to a close-on-exec descriptor of 3 or more and closes the
// original: with standard descriptors closed at start, the layer must not take
// their numbers, or the program's output would go into the layer's files.
// Returns the new descriptor, or -1 with errno set (the original is closed).
int KeepAboveStandardDescriptors(int fd);

}  // namespace posix
