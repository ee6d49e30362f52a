// The harness's namespaces: one made for a test goes with it, and the
// variable is as it was, so that later tests of the process never fall back
// to the user's own namespace (the layer's default when it is unset).
#include "private_namespace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

using testing_support::PrivateNamespace;

std::optional<std::string> Variable() {
    const char* value = getenv("SYNC_DEMOS_NAMESPACE");
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(PrivateNamespace, IsTheVariableWhileItLastsAndThenWhatWasBefore) {
    const std::optional<std::string> rows[] = {std::nullopt, "/outer/namespace"};
    const std::optional<std::string> suite = Variable();
    for (const auto& before : rows) {
        SCOPED_TRACE(before.value_or("unset"));
        if (before) {
            setenv("SYNC_DEMOS_NAMESPACE", before->c_str(), 1);
        } else {
            unsetenv("SYNC_DEMOS_NAMESPACE");
        }
        std::string made;
        {
            const PrivateNamespace space;
            EXPECT_EQ(Variable(), space.Path());
            made = std::filesystem::path(space.Path()).parent_path();
            EXPECT_TRUE(std::filesystem::is_directory(made));
            {
                const PrivateNamespace placed("/placed/namespace");
                EXPECT_EQ(Variable(), "/placed/namespace");
            }
            EXPECT_EQ(Variable(), space.Path());
        }
        EXPECT_EQ(Variable(), before);
        EXPECT_FALSE(std::filesystem::exists(made)) << "made for the test, gone with it";
    }
    if (suite) {
        setenv("SYNC_DEMOS_NAMESPACE", suite->c_str(), 1);
    } else {
        unsetenv("SYNC_DEMOS_NAMESPACE");
    }
}

}  // namespace
