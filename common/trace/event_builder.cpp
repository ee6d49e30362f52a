/*
 * Writes one trace event as a line of JSON straight into a thread's log buffer. The constructor
 * makes room and writes the phase, time and ids, chained calls append at log_.used, and the
 * destructor closes the braces, so the line is complete only once the object is gone. Top-level
 * fields must come before Args, whose braces stay open until then.
 */
#include "trace/event_builder.h"

#include <charconv>
#include <cstring>

#include "trace/escape.h"

namespace trace {

Event::Event(ThreadLog& log, char phase, std::uint64_t at) : log_(log) {
    // Room is made once for the whole event: Raw copies without a bounds check, so everything
    // chained must fit in kLongestEvent.
    if (log_.used + kLongestEvent > kLogCapacity) Flush(log_);
    Raw("{\"ph\":\"");
    Raw(std::string_view(&phase, 1));
    Raw("\",\"ts\":");
    Number(at / 1000);
    // Three fixed digits keep leading zeros: 1234007 is written as 1234.007.
    const auto nanoseconds = static_cast<unsigned>(at % 1000);
    const char fraction[4] = {'.', static_cast<char>('0' + nanoseconds / 100),
                              static_cast<char>('0' + nanoseconds / 10 % 10),
                              static_cast<char>('0' + nanoseconds % 10)};
    Raw(std::string_view(fraction, sizeof fraction));
    Raw(",\"pid\":");
    Number(static_cast<std::uint64_t>(log_.pid));
    Raw(",\"tid\":");
    Number(log_.tid);
}

Event::~Event() {
    if (inArgs_) Raw("}");
    Raw("},\n");
}

// The value is copied unescaped, so it must already be fit for a JSON string; Text escapes its
// own.
Event& Event::Field(std::string_view key, std::string_view value) {
    Key(key);
    Raw("\"");
    Raw(value);
    Raw("\"");
    return *this;
}

Event& Event::Name(std::string_view what, const Subject& subject) {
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

Event& Event::Args() {
    Raw(",\"args\":{");
    inArgs_ = true;
    // The first key inside the new braces takes no comma.
    first_ = true;
    return *this;
}

Event& Event::About(const Subject& subject) {
    Field("kind", subject.kind);
    if (!subject.name.empty()) Field("object", subject.name);
    if (subject.abandoned) {
        Key("abandoned");
        Raw("true");
    }
    return *this;
}

Event& Event::Text(std::string_view key, const char* text) {
    Key(key);
    Raw("\"");
    log_.used += Escape(text, log_.data + log_.used, kTextBytes);
    Raw("\"");
    return *this;
}

Event& Event::Count(std::string_view key, long value) {
    Key(key);
    if (value < 0) Raw("-");
    // The magnitude in unsigned arithmetic, where the most negative value has one too.
    const auto bits = static_cast<std::uint64_t>(value);
    Number(value < 0 ? 0 - bits : bits);
    return *this;
}

void Event::Raw(std::string_view text) {
    std::memcpy(log_.data + log_.used, text.data(), text.size());
    log_.used += text.size();
}

void Event::Number(std::uint64_t value) {
    const auto result = std::to_chars(log_.data + log_.used, log_.data + kLogCapacity, value);
    log_.used = static_cast<std::size_t>(result.ptr - log_.data);
}

void Event::Key(std::string_view key) {
    Raw(first_ ? "\"" : ",\"");
    first_ = false;
    Raw(key);
    Raw("\":");
}

}  // namespace trace
