// Limits on one file's time and output size: a file that passes one fails
// with the reason naming the limit and leaves nothing. Time is a clock the
// test moves one second per frame done, so the test counts frames and never
// waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "EngineFixture.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;
using imaging::ErrorCode;
using testsupport::ReadFile;

class FileLimitsTest : public EngineTest {
protected:
    FileLimitsTest() {
        engine.SetClock([this] {
            return std::chrono::steady_clock::time_point{} + std::chrono::seconds(host.LastCount().done);
        });
    }
};

struct TimeCase {
    const char* name;
    std::chrono::milliseconds limit;
    std::uint32_t lastDone;  // the frames done when it fails; 0 when the file is done
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class TimeLimitTest : public FileLimitsTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(TimeLimitTest, FailsTheFileAtTheFirstLookPastTheLimit) {
    const TimeCase& c = GetParam();
    const fs::path source = Write("wave.gif", NumberedGif(10));
    testsupport::WriteFile(Files() / "Reverse-wave.gif", kEarlierOutput);
    reverse::FileLimits limits;
    limits.maxTime = c.limit;
    limits.maxTimeShownAs = "--max-time 2.5";
    engine.SetLimits(limits);

    const reverse::ReverseResult result = engine.ReverseGIF(host, source, Files());

    if (c.lastDone == 0) {
        EXPECT_TRUE(result.Written()) << result.Reason();
        EXPECT_TRUE(IsReversalOf(source, Files() / "Reverse-wave.gif"));
        return;
    }
    EXPECT_FALSE(result);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, ErrorCode::TimeLimitPassed);
    EXPECT_EQ(result.Reason(), "took longer than the time limit (--max-time 2.5)");
    EXPECT_EQ(host.LastCount(), (FrameCount{c.lastDone, 10}));
    EXPECT_EQ(ReadFile(Files() / "Reverse-wave.gif"), kEarlierOutput);
    EXPECT_EQ(Leftovers(Files(), {"wave.gif", "Reverse-wave.gif"}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

// Frame k is done at k seconds; the limit is looked at as each frame ends.
INSTANTIATE_TEST_SUITE_P(
    Limits, TimeLimitTest,
    ::testing::Values(TimeCase{"PassedAfterTwoAndAHalfFrames", std::chrono::milliseconds(2500), 3},
                      TimeCase{"ReachedButNotPassedAtThreeSeconds", std::chrono::milliseconds(3000),
                               4},
                      TimeCase{"PassedAtTheFirstFrame", std::chrono::milliseconds(1), 1},
                      // Frame 10 is done at 10 s: the limit passes while the
                      // output is finished, and is seen there.
                      TimeCase{"PassedWhileTheOutputIsFinished", std::chrono::milliseconds(9'500), 10},
                      TimeCase{"NeverReached", std::chrono::milliseconds(10'000), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A cancel that comes while the output is finished (every frame in) stops
// the file only for a host that asks for it (the command line's stop); the
// window's file is written, as a cancel waits for the frame in hand.
TEST_F(FileLimitsTest, CancelWhileTheOutputIsFinishedStopsItOnlyWhereAsked) {
    const fs::path source = Write("wave.gif", NumberedGif(10));
    for (const bool stops : {false, true}) {
        SCOPED_TRACE(stops ? "cancel stops the finish" : "the window's cancel");
        testsupport::WriteFile(Files() / "Reverse-wave.gif", kEarlierOutput);
        reverse::FileLimits limits;
        limits.cancelStopsFinish = stops;
        engine.SetLimits(limits);
        engine.SetCancelled(false);
        host.WhenFrame(10, [this] { engine.SetCancelled(true); });

        const reverse::ReverseResult result = engine.ReverseGIF(host, source, Files());

        EXPECT_TRUE(engine.Cancelled()) << "the cancel came during the finish";
        EXPECT_EQ(host.LastCount(), (FrameCount{10, 10}));
        if (!stops) {
            EXPECT_TRUE(result.Written()) << result.Reason();
            EXPECT_TRUE(IsReversalOf(source, Files() / "Reverse-wave.gif"));
            continue;
        }
        EXPECT_TRUE(result.Cancelled()) << result.Reason();
        EXPECT_EQ(ReadFile(Files() / "Reverse-wave.gif"), kEarlierOutput);
        EXPECT_EQ(Leftovers(Files(), {"wave.gif", "Reverse-wave.gif"}), std::vector<std::string>{});
    }
}

TEST_F(FileLimitsTest, OutputOfExactlyTheLimitIsKeptAndOneByteMoreFails) {
    const fs::path source = Write("wave.gif", NumberedGif(40, 24, 16));
    ASSERT_TRUE(engine.ReverseGIF(host, source, Files()));
    const std::vector<std::uint8_t> unlimited = ReadFile(Files() / "Reverse-wave.gif");

    reverse::FileLimits limits;
    limits.maxOutputBytes = unlimited.size();
    limits.maxOutputShownAs = "--max-output " + std::to_string(unlimited.size());
    engine.SetLimits(limits);
    ASSERT_TRUE(engine.ReverseGIF(host, source, Files()));
    EXPECT_TRUE(ReadFile(Files() / "Reverse-wave.gif") == unlimited);

    limits.maxOutputBytes = unlimited.size() - 1;
    limits.maxOutputShownAs = "--max-output " + std::to_string(unlimited.size() - 1);
    engine.SetLimits(limits);
    testsupport::WriteFile(Files() / "Reverse-wave.gif", kEarlierOutput);
    const reverse::ReverseResult result = engine.ReverseGIF(host, source, Files());

    EXPECT_FALSE(result);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, ErrorCode::OutputLimitPassed);
    EXPECT_EQ(result.Reason(),
              "output larger than the limit (--max-output " + std::to_string(unlimited.size() - 1) + ")");
    EXPECT_EQ(ReadFile(Files() / "Reverse-wave.gif"), kEarlierOutput);
    EXPECT_EQ(Leftovers(Files(), {"wave.gif", "Reverse-wave.gif"}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

TEST_F(FileLimitsTest, OutputIsWatchedWhileFramesAreAdded) {
    const fs::path source = Write("wave.gif", NumberedGif(50, 24, 16));
    reverse::FileLimits limits;
    limits.maxOutputBytes = 1;
    engine.SetLimits(limits);

    const reverse::ReverseResult result = engine.ReverseGIF(host, source, Files());

    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, ErrorCode::OutputLimitPassed);
    EXPECT_EQ(result.Reason(), "output larger than the limit");
    // The writer holds one frame back and stores the one before while the
    // next is added: by the third frame the first is stored, and counted.
    EXPECT_LE(host.LastCount().done, 3u);
}

}  // namespace
}  // namespace enginetest
