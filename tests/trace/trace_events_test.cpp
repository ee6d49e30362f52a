// The text of the trace's events, built into a thread's log as a traced
// process builds them but with no file and no process of its own: each row
// one event or a few, compared with the lines a reader of the file gets.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

#include "trace/events.h"
#include "trace/handle_names.h"
#include "trace/holds.h"
#include "trace/thread_log.h"

namespace {

using trace::ThreadLog;

// Objects the registry knows, each key an address of its own.
int g_quoted, g_closed, g_first, g_second, g_third, g_units, g_long;

// The key's address serves both as the registry's key and as the handle's value, so later rows can
// look the object up again with SubjectOf alone.
trace::Subject Named(int& key, const char* kind, const wchar_t* name) {
    trace::Remember(&key, kind, name);
    return trace::SubjectOf(static_cast<HANDLE>(&key));
}

// The first three named by Named() in a row, without writing anything.
void NameThree() {
    Named(g_first, "mutex", L"First");
    Named(g_second, "semaphore", L"Second");
    Named(g_third, "mutex", L"Third");
}

std::string Repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// The lane every row writes on, and one line of an event on it: its head,
// then `rest`, which ends the event.
constexpr long kPid = 4242;
constexpr DWORD kTid = 17;
// `ts` goes in unquoted, as a JSON number, and `rest` must bring its own leading comma and closing
// brace. Line('E', "5.000", kEnd) gives {"ph":"E","ts":5.000,"pid":4242,"tid":17}, and a newline.
std::string Line(char phase, const char* ts, const std::string& rest) {
    return std::string("{\"ph\":\"") + phase + "\",\"ts\":" + ts +
           ",\"pid\":" + std::to_string(kPid) + ",\"tid\":" + std::to_string(kTid) + rest + "\n";
}
// These strings must stay above kRows: globals of one file are initialized in order of definition,
// and the rows copy them while being built. Their kinds and names must match what NameThree
// registers.
const std::string kFirstHold =
    R"(,"cat":"hold","name":"hold First","args":{"kind":"mutex","object":"First"}},)";
const std::string kSecondHold =
    R"(,"cat":"hold","name":"hold Second","args":{"kind":"semaphore","object":"Second"}},)";
const std::string kThirdHold =
    R"(,"cat":"hold","name":"hold Third","args":{"kind":"mutex","object":"Third"}},)";
// The brace closes the event and the comma parts it from the next one; an end without a result
// carries nothing more.
const std::string kEnd = "},";

// `build` is a plain function pointer, so the rows' lambdas can capture nothing and reach their
// objects through the globals above.
struct Row {
    const char* what;
    void (*build)(ThreadLog& log);
    std::string expected;
};

// The rows run in this order in one process, and the names they register outlast each row's log.
// Times go in as nanoseconds and are expected as microseconds with three decimals, so 42 becomes
// 0.042.
const Row kRows[] = {
    {"a named object's wait, its name escaped, the time to the nanosecond",
     [](ThreadLog& log) {
         trace::WaitBegins(log, 1'000'000'007, "wait",
                           Named(g_quoted, "mutex", L"q\"b\\s\t\u00e9\U0001F600"));
     },
     Line(
         'B', "1000000.007",
         R"(,"cat":"wait","name":"wait q\"b\\s\u0009\u00e9\ud83d\ude00","args":{"kind":"mutex","object":"q\"b\\s\u0009\u00e9\ud83d\ude00"}},)")},
    {"a wait's end carries its result",
     [](ThreadLog& log) { trace::WaitEnds(log, 42, "timed out"); },
     Line('E', "0.042", R"(,"args":{"result":"timed out"}},)")},
    {"a closed handle's name does not name a later wait on the same value",
     [](ThreadLog& log) {
         Named(g_closed, "event", L"Gone");
         trace::Forget(&g_closed);
         // The same address is looked up after Forget, so the expected line falls back to the kind
         // "object" and has no name.
         trace::WaitBegins(log, 1000, "wait", trace::SubjectOf(static_cast<HANDLE>(&g_closed)));
     },
     Line('B', "1.000", R"(,"cat":"wait","name":"wait","args":{"kind":"object"}},)")},
    {"a hold that came abandoned says so",
     [](ThreadLog& log) {
         trace::Subject held = Named(g_first, "mutex", L"First");
         held.abandoned = true;
         trace::BeginHold(log, held, 1000);
     },
     Line(
         'B', "1.000",
         R"(,"cat":"hold","name":"hold First","args":{"kind":"mutex","object":"First","abandoned":true}},)")},
    {"a hold that ends before later ones ends them too and begins them again",
     [](ThreadLog& log) {
         NameThree();
         trace::BeginHold(log, trace::SubjectOf(static_cast<HANDLE>(&g_first)), 1000);
         trace::BeginHold(log, trace::SubjectOf(static_cast<HANDLE>(&g_second)), 2000);
         trace::BeginHold(log, trace::SubjectOf(static_cast<HANDLE>(&g_third)), 3000);
         // Begin and end events on one lane nest like a stack, so First, the outermost, can end
         // only after Third and Second. Hence three ends at 4.000, then Second and Third begun
         // again in their old order.
         trace::EndHold(log, &g_first, 4000);
         // Third is now the innermost hold, so a single end is enough; the same then goes for
         // Second.
         trace::EndHold(log, &g_third, 5000);
         trace::EndHold(log, &g_second, 6000);
     },
     Line('B', "1.000", kFirstHold) + Line('B', "2.000", kSecondHold) +
         Line('B', "3.000", kThirdHold) + Line('E', "4.000", kEnd) + Line('E', "4.000", kEnd) +
         Line('E', "4.000", kEnd) + Line('B', "4.000", kSecondHold) +
         Line('B', "4.000", kThirdHold) + Line('E', "5.000", kEnd) + Line('E', "6.000", kEnd)},
    {"a release of what the thread does not hold ends no hold",
     [](ThreadLog& log) {
         NameThree();
         trace::BeginHold(log, trace::SubjectOf(static_cast<HANDLE>(&g_first)), 1000);
         // Second is registered but was never begun on this log, so First's begin must stay the
         // only line.
         trace::EndHold(log, &g_second, 2000);
     },
     Line('B', "1.000", kFirstHold)},
    {"a release that succeeded gives the count before it",
     [](ThreadLog& log) {
         const long previous = 3;
         trace::Released(log, 7000, Named(g_units, "semaphore", L"Units"), 2, &previous);
     },
     Line(
         'i', "7.000",
         R"(,"s":"t","cat":"signal","name":"ReleaseSemaphore Units","args":{"kind":"semaphore","object":"Units","count":2,"previous":3,"result":"released"}},)")},
    {"a release that failed has no count before it; any count is written whole",
     [](ThreadLog& log) {
         // Relies on the row above having named g_units, since the expected line still says
         // "Units". The null count drops "previous" and turns the result into "failed"; LONG_MIN
         // is the longest count a 64-bit long can give, at 20 characters.
         trace::Released(log, 7000, trace::SubjectOf(static_cast<HANDLE>(&g_units)), LONG_MIN,
                         nullptr);
     },
     Line(
         'i', "7.000",
         R"(,"s":"t","cat":"signal","name":"ReleaseSemaphore Units","args":{"kind":"semaphore","object":"Units","count":-9223372036854775808,"result":"failed"}},)")},
    {"a holder found gone", [](ThreadLog& log) { trace::HolderGone(log, 8000); },
     Line('i', "8.000", R"(,"s":"t","cat":"layer","name":"holder gone"},)")},
    {"a printed line, its bytes that are not UTF-8 as U+FFFD",
     [](ThreadLog& log) {
         trace::PrintBegins(log, 9000, "caf\xc3\xa9 \xff\"");
         trace::SpanEnds(log, 9500);
     },
     Line('B', "9.000",
          ",\"cat\":\"print\",\"name\":\"caf\xc3\xa9 \\ufffd\\\"\","
          "\"args\":{\"text\":\"caf\xc3\xa9 \\ufffd\\\"\"}},") +
         Line('E', "9.500", kEnd)},
    {"a printed text past its limit is cut",
     [](ThreadLog& log) { trace::PrintBegins(log, 1000, std::string(300, 'x').c_str()); },
     Line('B', "1.000",
          R"(,"cat":"print","name":")" + std::string(256, 'x') + R"(","args":{"text":")" +
              std::string(256, 'x') + "\"}},")},
    {"a name past the registry's limit is cut between characters",
     [](ThreadLog& log) {
         // Of the 40 characters 26 are expected, in the name and in the object alike, with no
         // broken one at the cut.
         const std::wstring name(40, L'\u00e9');
         trace::Signalled(log, 1000, "SetEvent", Named(g_long, "event", name.c_str()));
     },
     Line('i', "1.000",
          R"(,"s":"t","cat":"signal","name":"SetEvent )" + Repeated("\\u00e9", 26) +
              R"(","args":{"kind":"event","object":")" + Repeated("\\u00e9", 26) + "\"}},")},
    {"the lane's and the process's names",
     [](ThreadLog& log) {
         trace::ThreadNamed(log, 0, "worker");
         trace::ProcessNamed(log, 0, "demo");
     },
     Line('M', "0.000", R"(,"name":"thread_name","args":{"name":"worker"}},)") +
         Line('M', "0.000", R"(,"name":"process_name","args":{"name":"demo"}},)")},
    {"an instance-limit copy's outcome and the process's end",
     [](ThreadLog& log) {
         // True reads as "captured" and false as "refused". The exit differs in scope too: "s":"p"
         // marks the whole process, "s":"t" one thread.
         trace::CaptureOutcome(log, 1000, true);
         trace::CaptureOutcome(log, 2000, false);
         trace::ProcessExit(log, 3000);
     },
     Line('i', "1.000", R"(,"s":"t","cat":"instance","name":"captured"},)") +
         Line('i', "2.000", R"(,"s":"t","cat":"instance","name":"refused"},)") +
         Line('i', "3.000", R"(,"s":"p","cat":"process","name":"exit"},)")},
};

TEST(TraceEvents, EachReadsAsItsLines) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        // A fresh log for each row, so that no text or open hold carries over from the row before.
        const auto log = std::make_unique<ThreadLog>();
        log->pid = kPid;
        log->tid = kTid;
        row.build(*log);
        // Reads exactly `used` bytes, so the data needs no terminating null. EXPECT rather than
        // ASSERT lets the remaining rows run after a mismatch, and SCOPED_TRACE names the row that
        // failed.
        EXPECT_EQ(std::string(log->data, log->used), row.expected);
    }
}

}  // namespace
