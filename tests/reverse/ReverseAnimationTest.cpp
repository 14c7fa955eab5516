// The command line's road for animated PNG: the format chosen by content,
// the output in the same format, exactly the source backwards or forwards
// and back, nothing left by a cancel.
#include <gtest/gtest.h>

#include <random>

#include "EngineFixture.h"
#include "imaging/anim/FrameColours.h"
#include "imaging/apng/ApngSource.h"
#include "imaging/apng/ApngWriter.h"
#include "imaging/files/StdioFile.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;
using reverse::FrameOrder;

// Frames of a small animation with partly transparent pixels, each a little
// different from the one before.
std::vector<imaging::Bitmap> Pictures(int count) {
    // The fixed seed makes every call repeat the same sequence, so a shorter run is a prefix of a
    // longer one and a failure can be reproduced.
    std::mt19937 random(11);
    std::vector<imaging::Bitmap> pictures;
    imaging::Bitmap current(9, 7);
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < 4; ++k) {
            // Picks one of the 63 pixels, at four bytes each, so the offset is at most 62 * 4 =
            // 248. All four channels are then overwritten, alpha included. Up to four pixels
            // change per frame, fewer if the same one is drawn twice.
            std::uint8_t* p = current.Data() + (random() % (9 * 7)) * 4;
            for (int c = 0; c < 4; ++c) p[c] = static_cast<std::uint8_t>(random());
        }
        pictures.push_back(current);
    }
    return pictures;
}

void WriteApng(const fs::path& path, const std::vector<imaging::Bitmap>& pictures) {
    imaging::FilePtr file = imaging::OpenFile(path, "wb");
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(file);
    imaging::FrameColourSurvey survey;
    // The writer takes the survey's result in its constructor, so every picture has to be surveyed
    // before the first one is added.
    for (const imaging::Bitmap& picture : pictures) survey.Add(picture);
    imaging::ApngWriter writer(file.get(), path, 9, 7, static_cast<std::uint32_t>(pictures.size()), survey.Result());
    // Each frame gets a duration of its own, (i + 2)/30: 2/30 for frame 0, 3/30 for frame 1. A
    // frame that lands in the wrong place therefore shows by its timing as well as its pixels.
    for (std::size_t i = 0; i < pictures.size(); ++i)
        writer.Add(pictures[i], {static_cast<std::uint32_t>(i + 2), 30});
    writer.Finish();
    ASSERT_TRUE(imaging::CloseFile(file));
}

class ReverseAnimationTest : public EngineTest, public ::testing::WithParamInterface<int> {};
class AnimationRoadTest : public EngineTest {};

TEST_P(ReverseAnimationTest, WritesTheSameFormatBackwardsAndAsABoomerang) {
    const int count = GetParam();
    const std::vector<imaging::Bitmap> pictures = Pictures(count);
    const fs::path source = Files() / "clip.png";
    WriteApng(source, pictures);
    for (const FrameOrder order : {FrameOrder::Reversed, FrameOrder::Boomerang}) {
        const reverse::ReverseResult result = engine.ReverseFile(host, source, Files(), order);
        ASSERT_TRUE(result.Written()) << result.Reason();
        const fs::path expected =
            Files() / (order == FrameOrder::Reversed ? "Reverse-clip.png" : "Boomerang-clip.png");
        EXPECT_EQ(result.output, expected);
        const std::uint32_t n = static_cast<std::uint32_t>(count);
        // The expected length and order come from the engine's own mapping functions, so this test
        // checks that the written file follows them. Progress is counted in output frames, hence m
        // and not n.
        const std::uint32_t m = reverse::OutputFrameCount(n, order);
        EXPECT_EQ(result.frames, m);
        EXPECT_EQ(host.LastCount(), (FrameCount{m, m}));
        imaging::ApngSource output(expected);
        ASSERT_EQ(output.FrameCount(), m);
        for (std::uint32_t k = 0; k < m; ++k) {
            // Played backwards with n = 3, output frame 0 is source frame 2, whose duration is
            // 4/30. ComposeNext moves the canvas on by one frame, so it has to run exactly once
            // per k, in order.
            const std::uint32_t i = reverse::SourceFrameOf(k, n, order);
            output.ComposeNext();
            ASSERT_EQ(output.Canvas(), pictures[i]) << "output frame " << k;
            EXPECT_EQ(output.Duration(k), (imaging::FrameDuration{i + 2, 30}));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, ReverseAnimationTest, ::testing::Values(1, 2, 3, 50),
                         [](const auto& info) { return std::to_string(info.param) + "Frames"; });

TEST_F(AnimationRoadTest, CancelledPartWayLeavesNothing) {
    const fs::path source = Files() / "clip.png";
    WriteApng(source, Pictures(20));
    // Frame 5 of 20 puts the cancel well inside the run, with output already under way.
    host.WhenFrame(5, [this] { engine.SetCancelled(true); });
    const reverse::ReverseResult result = engine.ReverseFile(host, source, Files());
    EXPECT_TRUE(result.Cancelled());
    EXPECT_EQ(Leftovers(Files(), {"clip.png"}), std::vector<std::string>{});
}

TEST_F(AnimationRoadTest, ChoosesTheRoadByContent) {
    // A GIF named .png goes the GIF road; a file of neither kind fails as before.
    const fs::path gif = Write("looks.png", NumberedGif(3));
    const reverse::ReverseResult reversed = engine.ReverseFile(host, gif, Files());
    ASSERT_TRUE(reversed.Written()) << reversed.Reason();
    EXPECT_TRUE(IsReversalOf(gif, Files() / "Reverse-looks.png"));
    const fs::path text = Files() / "notes.gif";
    testsupport::WriteFile(text, {'h', 'e', 'l', 'l', 'o'});
    // The name says GIF but the content is plain text, and the failure carries the GIF road's
    // reason.
    const reverse::ReverseResult refused = engine.ReverseFile(host, text, Files());
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.Reason(), "not a GIF file");
}

}  // namespace
}  // namespace enginetest
