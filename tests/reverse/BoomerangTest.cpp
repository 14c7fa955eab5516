// ReverseGIF in the boomerang order: source frames forwards and then back
// without repeating the turning frames, through the same road as the reversal.
#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "imaging/gifread/GifDecoder.h"
#include "imaging/png/PngCodec.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;
using reverse::FrameOrder;

// Checks first the mapping from output position to source frame on its own, then whole engine runs
// on real GIF files. The mapping tests walk k up to OutputFrameCount and collect SourceFrameOf for
// each k, so a wrong count and a wrong frame both show as a differing vector. The engine tests
// write a numbered GIF, run ReverseGIF with the fixture's host, and compare the output file, the
// counts the host was told and the names left in both folders. The last two bound the number of
// decodes and cancel during the way back.
TEST(FrameOrderTest, BoomerangVisitsForwardsThenBackWithoutTheTurningFrames) {
    const auto sequence = [](std::uint32_t n, FrameOrder order) {
        std::vector<std::uint32_t> frames;
        for (std::uint32_t k = 0; k < reverse::OutputFrameCount(n, order); ++k)
            frames.push_back(reverse::SourceFrameOf(k, n, order));
        return frames;
    };
    using V = std::vector<std::uint32_t>;
    // The short lengths are the edge cases. From two frames on the count is 2n - 2, so 5 frames
    // give 8, but the same formula would wrap around in unsigned arithmetic for 0 and give no
    // frame at all for 1.
    EXPECT_EQ(sequence(0, FrameOrder::Boomerang), V{});
    EXPECT_EQ(sequence(1, FrameOrder::Boomerang), V{0});
    EXPECT_EQ(sequence(2, FrameOrder::Boomerang), (V{0, 1}));
    EXPECT_EQ(sequence(3, FrameOrder::Boomerang), (V{0, 1, 2, 1}));
    EXPECT_EQ(sequence(5, FrameOrder::Boomerang), (V{0, 1, 2, 3, 4, 3, 2, 1}));
    EXPECT_EQ(sequence(1, FrameOrder::Reversed), V{0});
    EXPECT_EQ(sequence(4, FrameOrder::Reversed), (V{3, 2, 1, 0}));
}

TEST(FrameOrderTest, ASpanTakesTheOrderInPlaceAndTheRestKeepTheirs) {
    using V = std::vector<std::uint32_t>;
    using reverse::FrameSpan;
    const auto sequence = [](std::uint32_t n, FrameOrder order, FrameSpan span) {
        V frames;
        for (std::uint32_t k = 0; k < reverse::OutputFrameCount(n, order, span); ++k)
            frames.push_back(reverse::SourceFrameOf(k, n, order, span));
        return frames;
    };
    // A span names its first and last frame, both included; std::nullopt as the last means up to
    // the end of the source.
    struct Case {
        std::uint32_t n;
        FrameOrder order;
        FrameSpan span;
        V want;
    };
    // Frames outside the span map to themselves, shifted when the span grows. Boomerang over {2,
    // 5} of 8 turns four frames into six, 2 3 4 5 4 3, so frames 6 and 7 move to positions 8 and 9
    // and the output has 10 frames. A span of two frames, such as {6, std::nullopt}, has nothing
    // between its turning frames and stays as it was.
    const std::vector<Case> cases = {
        {8, FrameOrder::Reversed, {2, 5}, {0, 1, 5, 4, 3, 2, 6, 7}},
        {8, FrameOrder::Reversed, {5, std::nullopt}, {0, 1, 2, 3, 4, 7, 6, 5}},
        {8, FrameOrder::Reversed, {0, 0}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {8, FrameOrder::Reversed, {7, 7}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {8, FrameOrder::Boomerang, {2, 5}, {0, 1, 2, 3, 4, 5, 4, 3, 6, 7}},
        {8, FrameOrder::Boomerang, {6, std::nullopt}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {8, FrameOrder::Boomerang, {5, std::nullopt}, {0, 1, 2, 3, 4, 5, 6, 7, 6}},
        {1, FrameOrder::Reversed, {0, std::nullopt}, {0}},
    };
    for (const Case& c : cases) EXPECT_EQ(sequence(c.n, c.order, c.span), c.want) << c.n << " frames";
    // The whole source as a span is the same as none.
    for (std::uint32_t n = 1; n <= 7; ++n)
        for (const FrameOrder order : {FrameOrder::Reversed, FrameOrder::Boomerang}) {
            V whole;
            for (std::uint32_t k = 0; k < reverse::OutputFrameCount(n, order); ++k)
                whole.push_back(reverse::SourceFrameOf(k, n, order));
            // Both spellings of the full span are tried, with the last frame given and left open.
            // For n = 1 the first one is {0, 0}.
            EXPECT_EQ(sequence(n, order, FrameSpan{0, n - 1}), whole) << n;
            EXPECT_EQ(sequence(n, order, FrameSpan{0, std::nullopt}), whole) << n;
        }
}

TEST(FrameOrderTest, ASpanFitsOnlyWithinTheSourcesFrames) {
    using reverse::FrameSpan;
    // The last frame is an index, not a count, so 7 is the highest that fits 8 frames and 8 is
    // already outside.
    EXPECT_TRUE(reverse::SpanFits(FrameSpan{0, 7}, 8));
    EXPECT_TRUE(reverse::SpanFits(FrameSpan{7, std::nullopt}, 8));
    EXPECT_FALSE(reverse::SpanFits(FrameSpan{0, 8}, 8));
    EXPECT_FALSE(reverse::SpanFits(FrameSpan{8, std::nullopt}, 8));
    EXPECT_FALSE(reverse::SpanFits(FrameSpan{5, 3}, 8));
    // An empty source has no frame 0, so even the open span from the start does not fit.
    EXPECT_FALSE(reverse::SpanFits(FrameSpan{0, std::nullopt}, 0));
}

TEST(FrameOrderTest, OutputNamesCarryTheOrdersPrefix) {
    // Only the file name comes back: the source's folder is dropped, and the caller joins the name
    // to the output folder.
    EXPECT_EQ(reverse::OutputFileName("/clips/wave.gif", FrameOrder::Reversed), fs::path("Reverse-wave.gif"));
    EXPECT_EQ(reverse::OutputFileName("/clips/wave.gif", FrameOrder::Boomerang),
              fs::path("Boomerang-wave.gif"));
}

class BoomerangTest : public EngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(BoomerangTest, WritesTheSourceForwardsAndBack) {
    const int frames = GetParam();
    const fs::path source = Write("wave.gif", NumberedGif(frames));
    const auto outputFrames =
        reverse::OutputFrameCount(static_cast<std::uint32_t>(frames), FrameOrder::Boomerang);

    const reverse::ReverseResult result = engine.ReverseGIF(host, source, Files(), FrameOrder::Boomerang);

    ASSERT_TRUE(result.Written()) << result.Reason();
    const fs::path output = Files() / "Boomerang-wave.gif";
    EXPECT_TRUE(IsInFrameOrderOf(source, output, FrameOrder::Boomerang));
    EXPECT_FALSE(fs::exists(Files() / "Reverse-wave.gif"));
    // The counts are of output frames.
    EXPECT_EQ(result.frames, outputFrames);
    EXPECT_EQ(result.output, output);
    // Stops the test here if no count arrived, because front() on an empty vector is undefined.
    ASSERT_FALSE(host.frameCounts.empty());
    EXPECT_EQ(host.frameCounts.front(), (FrameCount{0, outputFrames}));
    EXPECT_EQ(host.LastCount(), (FrameCount{outputFrames, outputFrames}));
    // temp.png holds the last frame handled: source frame 1, or 0 for a single frame.
    imaging::GifDecoder decoder(source);
    ASSERT_NO_THROW(decoder.SelectActiveFrame(imaging::FrameDimensionTime, frames > 1 ? 1 : 0));
    EXPECT_TRUE(SamePicture(imaging::ReadPng(TempPng()), decoder.ActiveFrame()));
    EXPECT_EQ(Leftovers(Files(), {"wave.gif", "Boomerang-wave.gif"}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

// One and two frames have no way back, and three is the shortest source that has one, with 4
// output frames. 300 gives 598 and goes past the 256 fill indices of NumberedGif, so the fills
// repeat.
INSTANTIATE_TEST_SUITE_P(Frames, BoomerangTest, ::testing::Values(1, 2, 3, 40, 300),
                         [](const auto& info) { return std::to_string(info.param) + "Frames"; });

class BoomerangWalkTest : public EngineTest {};

TEST_F(BoomerangWalkTest, DecodesAboutOncePerFrameEachWay) {
    constexpr int kFrames = 300;
    const fs::path source = Write("long.gif", NumberedGif(kFrames));

    ASSERT_TRUE(engine.ReverseGIF(host, source, Files(), FrameOrder::Boomerang).Written());

    // 598 frames written from at most two walks over the source, never one
    // walk per output frame.
    EXPECT_LE(engine.Source().DecodeCount(), 2u * kFrames);
    EXPECT_TRUE(IsInFrameOrderOf(source, Files() / "Boomerang-long.gif", FrameOrder::Boomerang));
}

// Ten frames make 18 output frames, of which the first ten run forwards, so a cancel at 13 falls
// on the way back.
TEST_F(BoomerangWalkTest, CancelOnTheWayBackWritesNothing) {
    const fs::path source = Write("wave.gif", NumberedGif(10));
    host.WhenFrame(13, [this] { engine.SetCancelled(true); });

    const reverse::ReverseResult result = engine.ReverseGIF(host, source, Files(), FrameOrder::Boomerang);

    EXPECT_TRUE(result.Cancelled());
    // The click is handled after the next frame; the walk stops before the one after.
    EXPECT_EQ(host.LastCount(), (FrameCount{14, 18}));
    EXPECT_EQ(Leftovers(Files(), {"wave.gif"}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace enginetest
