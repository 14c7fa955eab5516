// Work run side by side: both pieces done, on a helper thread when a share
// is free and on the caller's otherwise, and a failure of either reported.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "imaging/base/HelperThreads.h"

namespace {

class RunSideBySideTest : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override {
        saved_ = imaging::HelperThreadLimit();
        imaging::SetHelperThreadLimit(GetParam());
    }
    void TearDown() override { imaging::SetHelperThreadLimit(saved_); }

private:
    unsigned saved_ = 0;
};

TEST_P(RunSideBySideTest, DoesBothAndReportsEitherFailure) {
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id firstOn, secondOn;
    imaging::RunSideBySide([&] { firstOn = std::this_thread::get_id(); },
                           [&] { secondOn = std::this_thread::get_id(); });
    EXPECT_EQ(firstOn, caller);
    // Without a share the second runs on the caller's thread too.
    EXPECT_EQ(secondOn == caller, GetParam() == 0);

    bool secondRan = false;
    EXPECT_THROW(imaging::RunSideBySide([] { throw std::runtime_error("first"); }, [&] { secondRan = true; }),
                 std::runtime_error);
    // A failure of the first still lets a second already running finish.
    EXPECT_TRUE(secondRan || GetParam() == 0);
    EXPECT_THROW(imaging::RunSideBySide([] {}, [] { throw std::runtime_error("second"); }), std::runtime_error);
    // Every share came back: the second still gets a thread of its own.
    imaging::RunSideBySide([] {}, [&] { secondOn = std::this_thread::get_id(); });
    EXPECT_EQ(secondOn == caller, GetParam() == 0);
}

INSTANTIATE_TEST_SUITE_P(Limits, RunSideBySideTest, ::testing::Values(0u, 1u, 4u));

}  // namespace
