#pragma once
// Included before every source of the tests (tests/CMakeLists.txt). GTEST_SKIP() returns from the
// function it is written in: in a helper or a lambda it leaves only that, and the test goes on
// without what it lacked (and fails, or passes untested). So it compiles only where it ends the
// test: in a test's body and in a fixture's SetUp or SetUpTestSuite. A helper returns why it
// cannot serve instead (like CanMakeNetNamespaces), and the test body skips on that.
#include <gtest/gtest.h>

#include <string_view>

namespace mivtest::internal {

constexpr bool SkipEndsTheTest(std::string_view function) {
    return function == "TestBody" || function == "SetUp" || function == "SetUpTestSuite";
}

// One per line, so that the compiler names each misplaced skip.
template <bool endsTheTest, int line>
constexpr void SkipHere() {
    static_assert(endsTheTest,
                  "GTEST_SKIP() here leaves only this helper or lambda and the test goes on: "
                  "return why instead and skip in the test body");
}

}  // namespace mivtest::internal

// gtest's own form, "return <message>", with the check before it in the same expression, so that
// `if (...) GTEST_SKIP() << why;` stays one statement.
#undef GTEST_SKIP
#define GTEST_SKIP()                                                                       \
    return ::mivtest::internal::SkipHere<::mivtest::internal::SkipEndsTheTest(__func__), \
                                         __LINE__>(),                                    \
           GTEST_MESSAGE_("", ::testing::TestPartResult::kSkip)
