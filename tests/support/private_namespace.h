// A namespace directory of named objects for the tests alone, set through
// SYNC_DEMOS_NAMESPACE, which the processes a test starts inherit. Every test
// binary's main gives the whole process one (the layer in the process opens
// its namespace once); a test whose programs use fixed names makes one of its
// own, so that copies started by other tests never meet them.
#pragma once

#include <optional>
#include <string>

namespace testing_support {

class PrivateNamespace {
  public:
    // A fresh directory under TMPDIR, removed with everything in it at the end.
    PrivateNamespace();
    // `path` itself, as it stands or made by the first open; left in place.
    explicit PrivateNamespace(std::string path);
    // SYNC_DEMOS_NAMESPACE is as it was before.
    ~PrivateNamespace();
    PrivateNamespace(const PrivateNamespace&) = delete;
    PrivateNamespace& operator=(const PrivateNamespace&) = delete;

    const std::string& Path() const { return path_; }

  private:
    void Use();

    std::string scratch_;  // the directory this one made, if any
    std::string path_;
    std::optional<std::string> previous_;
};

}  // namespace testing_support
