// The trace file, and its loss. The file is a JSON array of events, one event
// to a line, each line ending in ",". A process that ends normally closes the
// array with a last event and "]"; one that is killed leaves it open, which
// the format allows, and loses only what its threads had not written yet. A
// line is never written in part unless the process dies inside that write, so
// a reader that drops a last unfinished line always has whole events.
#pragma once

#include <cstddef>
#include <string>

#include "linux/internal/thread_safety.h"

namespace trace {

extern linux_layer::Mutex g_fileMutex;

// Makes the file at `path` and begins the array. Always a new file: whatever
// already has the name is left alone, the one line about a lost trace goes to
// standard error and the result is false.
bool OpenFile(std::string path) EXCLUDES(g_fileMutex);

// Writes whole events. A write that fails (a full file system, a file size
// limit) ends the trace, not the program, and says so once.
void WriteOut(const char* data, std::size_t size) EXCLUDES(g_fileMutex);

// Writes the last event, `last` without its ",\n", and the array's end; the
// file takes no more.
void WriteLast(const char* last, std::size_t size) EXCLUDES(g_fileMutex);

// Around fork(): the file's lock is never held in the child by a thread it
// does not have, and the child lets go of the parent's file.
void LockFileForFork() ACQUIRE(g_fileMutex);
void UnlockFileAfterFork() RELEASE(g_fileMutex);
void DropFileInForkChild() RELEASE(g_fileMutex);

}  // namespace trace
