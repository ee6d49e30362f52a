// A namespace directory for one test's programs alone: the programs use fixed
// object names, so copies started by a test must not meet those of other
// tests. It is set through SYNC_DEMOS_NAMESPACE, which children inherit, and
// removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace testing_support {

class PrivateNamespace {
  public:
    PrivateNamespace() {
        const char* scratch = getenv("TMPDIR");
        std::string pattern = std::string(scratch != nullptr ? scratch : "/tmp") + "/private-XXXXXX";
        root_ = mkdtemp(pattern.data());
        setenv("SYNC_DEMOS_NAMESPACE", Path().c_str(), 1);
    }
    ~PrivateNamespace() {
        unsetenv("SYNC_DEMOS_NAMESPACE");
        std::filesystem::remove_all(root_);
    }
    PrivateNamespace(const PrivateNamespace&) = delete;
    PrivateNamespace& operator=(const PrivateNamespace&) = delete;

    std::string Path() const { return root_ + "/namespace"; }

  private:
    std::string root_;
};

}  // namespace testing_support
