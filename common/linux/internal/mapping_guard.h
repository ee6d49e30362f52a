// A named object's file can be cut short or overwritten while it is mapped,
// by any process of the same user. Touching a page past the file's new end
// raises SIGBUS, and state written over makes the system's lock calls fail;
// either would end the process with a signal or an abort that names nothing.
// The guard knows the mapped ranges and which file each belongs to, and ends
// the process instead with one line on standard error,
//
//     PROGRAM: the named object in PATH cannot be used: REASON
//
// and status 2, as for an object that cannot be opened.
#pragma once

#include <cstddef>
#include <string>

#include "linux/internal/internal_only.h"

namespace linux_layer {

// `size` bytes at `start` map the file at `path`; until Forget, a SIGBUS in
// them ends the process as above. The first call installs the handler.
void GuardMapping(const void* start, std::size_t size, const std::string& path);
void ForgetMapping(const void* start);

// Ends the process as above when `address` lies in a guarded mapping (the
// file was changed under it: `call` failed there with `error`); returns
// otherwise.
void FailIfGuarded(const void* address, const char* call, int error);

// Ends the process as above, with `reason`, when `address` lies in a guarded
// mapping (its state was found in a form no process of the layer writes);
// returns otherwise.
void EndIfGuarded(const void* address, const char* reason);

}  // namespace linux_layer
