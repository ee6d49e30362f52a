#include "trace/trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "error_report.h"
#include "linux/internal/descriptors.h"
#include "linux/internal/json_text.h"
#include "linux/internal/printable_text.h"
#include "linux/internal/thread_safety.h"
#include "linux/internal/trace_hooks.h"
#include "linux/internal/wide_text.h"

// The file is a JSON array of events, one event to a line, each line ending in
// ",". A process that ends normally closes the array with a last event and
// "]"; one that is killed leaves it open, which the format allows, and loses
// only what its threads had not written yet. A line is never written in part
// unless the process dies inside that write, so a reader that drops a last
// unfinished line always has whole events. A child made by fork() is not
// traced: the file and the events not yet written are the parent's.

namespace trace {

bool g_on = false;

[[gnu::weak]] bool g_tracesItself = true;

namespace {

// What a thread collects before one write: large, so that writes are rare.
constexpr std::size_t kLogCapacity = 64 * 1024;
// Longer names and printed texts are cut; with them an event stays under
// kLongestEvent.
constexpr std::size_t kNameBytes = 160;
constexpr std::size_t kTextBytes = 256;
constexpr std::size_t kLongestEvent = 1024;
constexpr std::size_t kNameEntries = 1024;
constexpr int kTrackedHolds = 16;

std::uint64_t Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// --- The file -------------------------------------------------------------

constinit linux_layer::Mutex g_fileMutex;
int g_file = -1;
bool g_closed GUARDED_BY(g_fileMutex) = false;
long g_pid = 0;
// The file's path, for the line that says the trace is lost; never destroyed,
// so that the last writes after the globals' destructors can still name it.
const std::string* g_path = nullptr;

// The one line about a trace that cannot be written; the run goes on untraced.
void ReportLostTrace(int error) {
    const std::string line =
        linux_layer::PrintableText(ProgramName() + ": cannot write the trace \"" + *g_path +
                                   "\": " + std::strerror(error)) +
        "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// A write that fails (a full file system, a file size
// limit) ends the trace, not the program, and says so once.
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

void WriteOut(const char* data, std::size_t size) {
    linux_layer::MutexLock guard(g_fileMutex);
    WriteLocked(data, size);
}

// --- JSON text --------------------------------------------------------------

// Escapes `text` into `out` (at most `limit` bytes, cut between characters);
// returns the length written. Wide characters are code points; narrow text is
// meant to be UTF-8 but comes from outside (argv[0], labels), so a byte that
// is not part of a valid sequence becomes U+FFFD and the file stays valid.
std::size_t Escape(const wchar_t* text, char* out, std::size_t limit) {
    std::size_t used = 0;
    for (; text != nullptr && *text != 0; ++text) {
        const std::size_t length = linux_layer::EscapeJsonCharacter(static_cast<char32_t>(*text),
                                                                    {}, out + used, out + limit);
        if (length == 0) break;
        used += length;
    }
    return used;
}

std::size_t Escape(const char* text, char* out, std::size_t limit) {
    return linux_layer::EscapeJson(text != nullptr ? std::string_view(text) : std::string_view(),
                                   out, limit);
}

// --- Names of objects -------------------------------------------------------

// What a handle was created as. Entries are filled before they are counted
// and never change after, except that a closed handle's entry lets go of it.
struct NameEntry {
    std::atomic<const void*> handle{nullptr};
    const char* kind = nullptr;
    std::size_t nameLength = 0;
    char name[kNameBytes] = {};  // JSON-escaped; empty for an unnamed object
};

constinit NameEntry g_names[kNameEntries];
constinit std::atomic<std::size_t> g_nameCount{0};
constinit linux_layer::Mutex g_namesMutex;  // one writer at a time; readers go by the count

// The newest entry for `key`, or null.
const NameEntry* Lookup(const void* key) {
    if (key == nullptr) return nullptr;  // a closed handle's entry holds null
    for (std::size_t i = g_nameCount.load(std::memory_order_acquire); i-- > 0;) {
        if (g_names[i].handle.load(std::memory_order_acquire) == key) return &g_names[i];
    }
    return nullptr;
}

template <typename Char>
void Remember(const void* key, const char* kind, const Char* name) {
    linux_layer::MutexLock guard(g_namesMutex);
    const std::size_t count = g_nameCount.load(std::memory_order_relaxed);
    if (count == kNameEntries) return;  // from then on, later objects are unnamed
    NameEntry& entry = g_names[count];
    entry.kind = kind;
    entry.nameLength = Escape(name, entry.name, kNameBytes);
    entry.handle.store(key, std::memory_order_relaxed);
    g_nameCount.store(count + 1, std::memory_order_release);
}

// What a wait or a hold is on: a handle's object, or a critical section.
struct Subject {
    const void* key;
    const char* kind;
    std::string_view name;
    // For a hold: the mutex came abandoned by an owner that ended.
    bool abandoned = false;
};

Subject SubjectOf(HANDLE handle) {
    const NameEntry* entry = Lookup(handle);
    if (entry == nullptr) return {handle, "object", {}};
    return {handle, entry->kind, std::string_view(entry->name, entry->nameLength)};
}

Subject SubjectOf(LPCRITICAL_SECTION section) { return {section, "critical section", {}}; }

// --- Each thread's log ------------------------------------------------------

struct ThreadLog {
    std::size_t used = 0;
    DWORD tid = 0;
    bool named = false;
    // The holds begun and not yet ended, oldest first.
    int holds = 0;
    Subject open[kTrackedHolds];
    char data[kLogCapacity];
};

thread_local ThreadLog* t_log = nullptr;
thread_local bool t_inRecordedCall = false;

void Flush(ThreadLog& log) {
    WriteOut(log.data, log.used);
    log.used = 0;
}

// One event, written into the log as it is built and ended by its destructor.
class Event {
  public:
    Event(ThreadLog& log, char phase, std::uint64_t at) : log_(log) {
        if (log_.used + kLongestEvent > kLogCapacity) Flush(log_);
        Raw("{\"ph\":\"");
        Raw(std::string_view(&phase, 1));
        Raw("\",\"ts\":");
        Number(at / 1000);
        const auto nanoseconds = static_cast<unsigned>(at % 1000);
        const char fraction[4] = {'.', static_cast<char>('0' + nanoseconds / 100),
                                  static_cast<char>('0' + nanoseconds / 10 % 10),
                                  static_cast<char>('0' + nanoseconds % 10)};
        Raw(std::string_view(fraction, sizeof fraction));
        Raw(",\"pid\":");
        Number(static_cast<std::uint64_t>(g_pid));
        Raw(",\"tid\":");
        Number(log_.tid);
    }
    ~Event() {
        if (inArgs_) Raw("}");
        Raw("},\n");
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // `"key":"value"`, the value JSON-escaped already.
    Event& Field(std::string_view key, std::string_view value) {
        Key(key);
        Raw("\"");
        Raw(value);
        Raw("\"");
        return *this;
    }
    // The span's or instant's name: a call or kind, and the object's name if any.
    Event& Name(std::string_view what, const Subject& subject) {
        Key("name");
        Raw("\"");
        Raw(what);
        if (!subject.name.empty()) {
            Raw(" ");
            Raw(subject.name);
        }
        Raw("\"");
        return *this;
    }
    Event& Args() {
        Raw(",\"args\":{");
        inArgs_ = true;
        first_ = true;
        return *this;
    }
    Event& About(const Subject& subject) {
        Field("kind", subject.kind);
        if (!subject.name.empty()) Field("object", subject.name);
        if (subject.abandoned) {
            Key("abandoned");
            Raw("true");
        }
        return *this;
    }
    Event& Text(std::string_view key, const char* text) {
        Key(key);
        Raw("\"");
        log_.used += Escape(text, log_.data + log_.used, kTextBytes);
        Raw("\"");
        return *this;
    }
    Event& Count(std::string_view key, long value) {
        Key(key);
        if (value < 0) {
            Raw("-");
            value = -value;
        }
        Number(static_cast<std::uint64_t>(value));
        return *this;
    }

  private:
    void Raw(std::string_view text) {
        std::memcpy(log_.data + log_.used, text.data(), text.size());
        log_.used += text.size();
    }
    void Number(std::uint64_t value) {
        const auto result = std::to_chars(log_.data + log_.used, log_.data + kLogCapacity, value);
        log_.used = static_cast<std::size_t>(result.ptr - log_.data);
    }
    void Key(std::string_view key) {
        Raw(first_ ? "\"" : ",\"");
        first_ = false;
        Raw(key);
        Raw("\":");
    }

    ThreadLog& log_;
    bool inArgs_ = false;
    // Outside the args the fields follow "tid", so none is first.
    bool first_ = false;
};

void NameLane(ThreadLog& log, const char* name) {
    log.named = true;
    Event(log, 'M', Now()).Field("name", "thread_name").Args().Text("name", name);
}

ThreadLog& Log() {
    if (t_log != nullptr) return *t_log;
    // Mapped, not allocated: a worker thread that allocates nothing of its own
    // is spared a malloc arena.
    void* memory = mmap(nullptr, sizeof(ThreadLog), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    t_log = new (memory) ThreadLog();
    t_log->tid = GetCurrentThreadId();
    if (static_cast<long>(t_log->tid) == g_pid) NameLane(*t_log, "main");
    return *t_log;
}

// Marks the calling thread as inside a recorded call, whose own public call
// must not be recorded again.
class RecordedCall {
  public:
    RecordedCall() { t_inRecordedCall = true; }
    ~RecordedCall() { t_inRecordedCall = false; }
    RecordedCall(const RecordedCall&) = delete;
    RecordedCall& operator=(const RecordedCall&) = delete;
};

const char* WaitResult(DWORD result) {
    switch (result) {
        case WAIT_OBJECT_0:
            return "obtained";
        case WAIT_ABANDONED:
            return "abandoned";
        case WAIT_TIMEOUT:
            return "timed out";
        default:
            return "failed";
    }
}

void BeginHold(ThreadLog& log, const Subject& subject, std::uint64_t at) {
    if (log.holds == kTrackedHolds) return;  // deeper holds go unrecorded
    log.open[log.holds++] = subject;
    Event(log, 'B', at).Field("cat", "hold").Name("hold", subject).Args().About(subject);
}

// Ends the newest hold of `key`, if this thread has one. The trace's spans of
// a thread nest, so holds begun after it end too and begin again at once.
void EndHold(ThreadLog& log, const void* key, std::uint64_t at) {
    int found = log.holds - 1;
    while (found >= 0 && log.open[found].key != key) --found;
    if (found < 0) return;
    for (int i = log.holds - 1; i >= found; --i) Event(log, 'E', at);
    for (int i = found + 1; i < log.holds; ++i) {
        log.open[i - 1] = log.open[i];
        Event(log, 'B', at)
            .Field("cat", "hold")
            .Name("hold", log.open[i])
            .Args()
            .About(log.open[i]);
    }
    --log.holds;
}

bool IsHeld(const char* kind) {
    return std::strcmp(kind, "mutex") == 0 || std::strcmp(kind, "semaphore") == 0;
}

}  // namespace

bool OutsideRecordedCall() { return !t_inRecordedCall; }

namespace {

// --- The layer's recorders ------------------------------------------------

// The layer reaches them through kLayerHooks (linux/internal/trace_hooks.h),
// which StartTrace hands it.

TRACE_RECORDER DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    const Subject subject = SubjectOf(handle);
    ThreadLog& log = Log();
    Event(log, 'B', Now()).Field("cat", "wait").Name("wait", subject).Args().About(subject);
    DWORD result;
    {
        const RecordedCall call;
        result = ::WaitForSingleObject(handle, milliseconds);
    }
    const std::uint64_t end = Now();
    Event(log, 'E', end).Args().Field("result", WaitResult(result));
    if ((result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) && IsHeld(subject.kind)) {
        Subject held = subject;
        held.abandoned = result == WAIT_ABANDONED;
        BeginHold(log, held, end);
    }
    return result;
}

TRACE_RECORDER BOOL ReleaseMutex(HANDLE mutex) {
    const std::uint64_t at = Now();
    BOOL released;
    {
        const RecordedCall call;
        released = ::ReleaseMutex(mutex);
    }
    if (released) EndHold(Log(), mutex, at);
    return released;
}

TRACE_RECORDER BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count) {
    const std::uint64_t at = Now();
    LONG previous = 0;
    BOOL released;
    {
        const RecordedCall call;
        released = ::ReleaseSemaphore(semaphore, release_count, &previous);
    }
    ThreadLog& log = Log();
    const Subject subject = SubjectOf(semaphore);
    {
        Event event(log, 'i', at);
        event.Field("s", "t").Field("cat", "signal").Name("ReleaseSemaphore", subject).Args();
        event.About(subject).Count("count", release_count);
        if (released) event.Count("previous", previous);
        event.Field("result", released ? "released" : "failed");
    }
    if (!released) return FALSE;
    if (previous_count != nullptr) *previous_count = previous;
    for (LONG unit = 0; unit < release_count && unit < kTrackedHolds; ++unit) {
        EndHold(log, semaphore, at);
    }
    return TRUE;
}

TRACE_RECORDER void EnterCriticalSection(LPCRITICAL_SECTION section) {
    const Subject subject = SubjectOf(section);
    ThreadLog& log = Log();
    Event(log, 'B', Now()).Field("cat", "wait").Name("enter", subject).Args().About(subject);
    {
        const RecordedCall call;
        ::EnterCriticalSection(section);
    }
    const std::uint64_t end = Now();
    Event(log, 'E', end).Args().Field("result", "obtained");
    BeginHold(log, subject, end);
}

TRACE_RECORDER void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    const std::uint64_t at = Now();
    {
        const RecordedCall call;
        ::LeaveCriticalSection(section);
    }
    EndHold(Log(), section, at);
}

TRACE_RECORDER void RecordSignal(const char* call, HANDLE handle) {
    const Subject subject = SubjectOf(handle);
    Event(Log(), 'i', Now())
        .Field("s", "t")
        .Field("cat", "signal")
        .Name(call, subject)
        .Args()
        .About(subject);
}

TRACE_RECORDER void RecordWideName(HANDLE handle, const char* kind, LPCWSTR name) {
    Remember(handle, kind, name);
}

TRACE_RECORDER void RecordClose(HANDLE handle) {
    for (std::size_t i = 0; i < g_nameCount.load(std::memory_order_acquire); ++i) {
        const void* expected = handle;
        g_names[i].handle.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
}

TRACE_RECORDER void RunRecordedThread(void (*procedure)(void*), void* argument) {
    procedure(argument);
    if (t_log == nullptr) return;
    Flush(*t_log);
    t_log->~ThreadLog();
    munmap(t_log, sizeof(ThreadLog));
    t_log = nullptr;
}

TRACE_RECORDER void RecordHolderGone() {
    ThreadLog& log = Log();
    Event(log, 'i', Now())
        .Field("s", "t")
        .Field("cat", "layer")
        .Field("name", "watched process ended");
    Flush(log);
}

constexpr linux_layer::trace::Hooks kLayerHooks{
    .outsideRecordedCall = OutsideRecordedCall,
    .waitForSingleObject = WaitForSingleObject,
    .releaseMutex = ReleaseMutex,
    .releaseSemaphore = ReleaseSemaphore,
    .enterCriticalSection = EnterCriticalSection,
    .leaveCriticalSection = LeaveCriticalSection,
    .signal = RecordSignal,
    .named = RecordWideName,
    .closing = RecordClose,
    .runThread = RunRecordedThread,
    .holderGone = RecordHolderGone,
};

// --- Start and end of the process ---------------------------------------------

// Around fork(): the writer's locks are never held in the child by a thread it
// does not have, and the child drops what the forking thread had collected
// (the parent writes it) and traces nothing, so the parent's file gets neither
// a second copy of its events nor a second end.
void HoldForFork() ACQUIRE(g_namesMutex, g_fileMutex) {
    g_namesMutex.lock();
    g_fileMutex.lock();
}

void ReleaseAfterFork() RELEASE(g_namesMutex, g_fileMutex) {
    g_fileMutex.unlock();
    g_namesMutex.unlock();
}

void StopInForkChild() RELEASE(g_namesMutex, g_fileMutex) {
    g_on = false;
    linux_layer::trace::g_hooks = nullptr;
    g_closed = true;
    close(g_file);
    g_file = -1;
    if (t_log != nullptr) {
        t_log->used = 0;
        t_log->holds = 0;
    }
    ReleaseAfterFork();
}

// Runs after the destructors of the programs' globals, which release what the
// programs still hold, or at a quick_exit(), which runs none. Threads still
// running lose what they have not written.
[[gnu::destructor(101)]] void FinishTrace() {
    if (!g_on) return;
    ThreadLog& log = Log();
    Event(log, 'i', Now()).Field("s", "p").Field("cat", "process").Field("name", "exit");
    // The last event closes the array: its "," gives way to "]".
    log.used -= 2;
    linux_layer::MutexLock guard(g_fileMutex);
    WriteLocked(log.data, log.used);
    log.used = 0;
    WriteLocked("\n]\n", 3);
    g_closed = true;
}

}  // namespace

// Runs before the constructors of every global of the programs, which create
// and wait on objects already, and after the closed standard descriptors are
// taken (priority 101), so the file never becomes standard output. Nothing
// calls it, and it has a C name: whatever links the platform library asks the
// linker for it by that name (common/CMakeLists.txt), so that the writer comes
// with the platform, also into a program that uses none of the frame's hooks.
extern "C" [[gnu::constructor(102)]] void SyncDemosStartTrace() {
    const char* directory = std::getenv("SYNC_DEMOS_TRACE");
    if (!g_tracesItself || directory == nullptr || *directory == '\0') return;
    g_pid = static_cast<long>(getpid());
    const std::string program = ProgramName();
    g_path = new std::string(std::string(directory) + "/" + program + "-" + std::to_string(g_pid) +
                             ".json");
    // Always a new file: whatever already has the name (a file, a link, a FIFO
    // that would block the open, perhaps another user's in a shared
    // directory) is left alone and the run goes untraced.
    g_file = linux_layer::KeepAboveStandardDescriptors(open(
        g_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (g_file == -1) {
        ReportLostTrace(errno);
        return;
    }
    WriteOut("[\n", 2);
    pthread_atfork(HoldForFork, ReleaseAfterFork, StopInForkChild);
    // Registered before the layer's (at its first open), so run after it.
    std::at_quick_exit(FinishTrace);
    g_on = true;
    linux_layer::trace::g_hooks = &kLayerHooks;
    ThreadLog& log = Log();
    Event(log, 'M', Now()).Field("name", "process_name").Args().Text("name", program.c_str());
}

// --- The frame's recorders (trace.h) ------------------------------------------

void PrintLabelLine(const char* label, void (*print)(const char*)) {
    ThreadLog& log = Log();
    // A worker's lane takes the name of the label it prints.
    if (!log.named) NameLane(log, label);
    Event(log, 'B', Now()).Field("cat", "print").Text("name", label).Args().Text("text", label);
    {
        const RecordedCall call;
        print(label);
    }
    Event(log, 'E', Now());
}

void RecordName(HANDLE handle, const char* kind, const char* name) { Remember(handle, kind, name); }

void RecordInstanceOutcome(BOOL captured) {
    ThreadLog& log = Log();
    Event(log, 'i', Now())
        .Field("s", "t")
        .Field("cat", "instance")
        .Field("name", captured ? "captured" : "refused");
    Flush(log);
}

}  // namespace trace
