#include "trace/trace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "linux/internal/descriptors.h"
#include "linux/internal/printable_text.h"
#include "linux/internal/program_name.h"

namespace trace {

constinit linux_layer::Mutex g_fileMutex;

namespace {

int g_file = -1;
bool g_closed GUARDED_BY(g_fileMutex) = false;
// The file's path, for the line that says the trace is lost; never destroyed,
// so that the last writes after the globals' destructors can still name it.
const std::string* g_path = nullptr;

// The one line about a trace that cannot be written; the run goes on untraced.
void ReportLostTrace(int error) {
    const std::string line =
        linux_layer::PrintableText(linux_layer::ProgramName() + ": cannot write the trace \"" +
                                   *g_path + "\": " + std::strerror(error)) +
        "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void WriteLocked(const char* data, std::size_t size) REQUIRES(g_fileMutex) {
    while (size > 0 && !g_closed) {
        const ssize_t written = write(g_file, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            g_closed = true;
            ReportLostTrace(errno);
            break;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace

bool OpenFile(std::string path) {
    g_path = new std::string(std::move(path));
    // A file, a link, a FIFO that would block the open, perhaps another user's
    // in a shared directory: the run goes untraced.
    g_file = linux_layer::KeepAboveStandardDescriptors(open(
        g_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (g_file == -1) {
        ReportLostTrace(errno);
        return false;
    }
    WriteOut("[\n", 2);
    return true;
}

void WriteOut(const char* data, std::size_t size) {
    linux_layer::MutexLock guard(g_fileMutex);
    WriteLocked(data, size);
}

void WriteLast(const char* last, std::size_t size) {
    linux_layer::MutexLock guard(g_fileMutex);
    WriteLocked(last, size);
    WriteLocked("\n]\n", 3);
    g_closed = true;
}

void LockFileForFork() { g_fileMutex.lock(); }

void UnlockFileAfterFork() { g_fileMutex.unlock(); }

void DropFileInForkChild() {
    g_closed = true;
    close(g_file);
    g_file = -1;
    g_fileMutex.unlock();
}

}  // namespace trace
