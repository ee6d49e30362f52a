// Three workers share one critical section, each holding it for its whole block
// of ten lines, so the output is three unbroken blocks of one label each.
#include "program_frame.h"

namespace {

// The section itself: usable from before the entry function until after it.
struct SharedSection {
    SharedSection() { InitializeCriticalSection(&section); }
    ~SharedSection() { DeleteCriticalSection(&section); }
    SharedSection(const SharedSection&) = delete;
    SharedSection& operator=(const SharedSection&) = delete;

    CRITICAL_SECTION section;
};

// The workers' only way to the section. Its destruction leaves nothing: it runs
// on the main thread, which never enters the section.
class SectionLock {
  public:
    constexpr explicit SectionLock(CRITICAL_SECTION* section) : section_(section) {}

    void Lock() { EnterCriticalSection(section_); }
    void Unlock() { LeaveCriticalSection(section_); }

  private:
    CRITICAL_SECTION* section_;
};

// The program's globals, in construction order.
SharedSection g_sharedSection;
// Bound when the program is loaded; no call is made.
constinit SectionLock g_sectionLock(&g_sharedSection.section);
ApplicationObject g_application;

constexpr int kLinesPerBlock = 10;
constexpr DWORD kPauseMilliseconds = 200;

void BlockWorker(void* argument) {
    const auto* label = static_cast<const char*>(argument);
    g_sectionLock.Lock();
    for (int line = 0; line < kLinesPerBlock; ++line) {
        PrintLabelLine(label);
        Sleep(kPauseMilliseconds);
    }
    g_sectionLock.Unlock();
}

}  // namespace

int RunDemo() {
    return RunWorkers({{{BlockWorker, "AAA"}, {BlockWorker, "BBB"}, {BlockWorker, "CCC"}}},
                      {0, 1, 2});
}
