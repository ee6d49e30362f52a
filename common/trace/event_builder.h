// One event of the trace-event format, written into a thread's log as it is
// built and ended by its destructor, so that the log only ever holds whole
// events, each on its own line ending in ",":
//     {"ph":"B","ts":12.345,"pid":1,"tid":2,"cat":"wait","name":"wait x","args":{...}},
// The phase, the time in microseconds (to the nanosecond) and the lane come
// first, the fields in the order they are added, the args last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trace/handle_names.h"
#include "trace/thread_log.h"

namespace trace {

// Longer printed texts are cut; with them and the longest names an event
// stays under kLongestEvent.
constexpr std::size_t kTextBytes = 256;
constexpr std::size_t kLongestEvent = 1024;

class Event {
  public:
    // `at` in nanoseconds. A log without room for the longest event is
    // written out first.
    Event(ThreadLog& log, char phase, std::uint64_t at);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // `"key":"value"`, the value JSON-escaped already.
    Event& Field(std::string_view key, std::string_view value);
    // The span's or instant's name: a call or kind, and the object's name if any.
    Event& Name(std::string_view what, const Subject& subject);
    // Begins the args; every field after it is one of them.
    Event& Args();
    // The subject's kind, its name if any, and whether it came abandoned.
    Event& About(const Subject& subject);
    // `"key":"text"`, the text escaped here and cut at kTextBytes.
    Event& Text(std::string_view key, const char* text);
    Event& Count(std::string_view key, long value);

  private:
    void Raw(std::string_view text);
    void Number(std::uint64_t value);
    void Key(std::string_view key);

    ThreadLog& log_;
    bool inArgs_ = false;
    // Outside the args the fields follow "tid", so none is first.
    bool first_ = false;
};

}  // namespace trace
