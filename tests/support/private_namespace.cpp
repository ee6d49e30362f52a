/*
 * Points the namespace variable at a directory for the object's lifetime and then puts the earlier
 * value back, so nested objects must end in reverse order.
 */
#include "private_namespace.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace testing_support {

namespace {

constexpr const char* kVariable = "SYNC_DEMOS_NAMESPACE";

}  // namespace

PrivateNamespace::PrivateNamespace() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/private-XXXXXX";
    // Replaces the X's in `pattern` in place, so the string names the real directory only after
    // this succeeds.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    scratch_ = pattern;
    path_ = scratch_ + "/namespace";
    Use();
}

PrivateNamespace::PrivateNamespace(std::string path) : path_(std::move(path)) { Use(); }

void PrivateNamespace::Use() {
    if (const char* previous = getenv(kVariable)) previous_ = previous;
    setenv(kVariable, path_.c_str(), 1);
}

PrivateNamespace::~PrivateNamespace() {
    if (previous_) {
        setenv(kVariable, previous_->c_str(), 1);
    } else {
        unsetenv(kVariable);
    }
    // Empty when the caller gave the path, which is then left alone.
    if (!scratch_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }
}

}  // namespace testing_support
