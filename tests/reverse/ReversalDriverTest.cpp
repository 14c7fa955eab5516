// The one driver's contract, the same for every format a file can be in:
// how an unreadable file, a cancel part-way, a passed limit, damage and a
// good file each end, what the host is told and what is left in the folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "imaging/anim/FrameColours.h"
#include "imaging/apng/ApngWriter.h"
#include "imaging/files/StdioFile.h"
#include "imaging/format/FileFormat.h"
#include "imaging/gifread/GifDecoder.h"
#include "imaging/webp/WebPWriter.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;
using imaging::ErrorCode;
using reverse::FrameOrder;
using reverse::ReverseOutcome;
using testsupport::ReadFile;

enum class Format { Gif, Apng, WebP };
const char* NameOf(Format format) {
    switch (format) {
        case Format::Gif:
            return "gif";
        case Format::Apng:
            return "png";
        case Format::WebP:
            return "webp";
    }
    return "";
}

constexpr int kFrames = 6;
constexpr int kWidth = 8;
constexpr int kHeight = 5;

// kFrames pictures, each a solid colour of its own with a transparent corner.
std::vector<imaging::Bitmap> Pictures() {
    std::vector<imaging::Bitmap> pictures;
    for (int i = 0; i < kFrames; ++i) {
        imaging::Bitmap picture(kWidth, kHeight);
        for (std::size_t p = 0; p < picture.ByteSize(); p += 4) {
            picture.Data()[p] = static_cast<std::uint8_t>(40 * i);
            picture.Data()[p + 1] = static_cast<std::uint8_t>(255 - 30 * i);
            picture.Data()[p + 2] = 90;
            picture.Data()[p + 3] = 255;
        }
        picture.Data()[3] = 0;
        pictures.push_back(picture);
    }
    return pictures;
}

// An animation of kFrames frames in the format, made by our writers (GIF by
// the fixture's own encoder).
class DriverTest : public EngineTest, public ::testing::WithParamInterface<Format> {
protected:
    fs::path MakeSource() {
        const Format format = GetParam();
        const fs::path path = Files() / (std::string("clip.") + NameOf(format));
        if (format == Format::Gif)
            return Write(path.filename().string(), NumberedGif(kFrames, kWidth, kHeight));
        imaging::FilePtr file = imaging::OpenFile(path, "wb");
        EXPECT_TRUE(file);
        const std::vector<imaging::Bitmap> pictures = Pictures();
        if (format == Format::Apng) {
            imaging::FrameColourSurvey survey;
            for (const imaging::Bitmap& picture : pictures) survey.Add(picture);
            imaging::ApngWriter writer(file.get(), path, kWidth, kHeight, kFrames, survey.Result());
            for (const imaging::Bitmap& picture : pictures) writer.Add(picture, {3, 100});
            writer.Finish();
        } else {
            imaging::WebPWriter writer(file.get(), path, kWidth, kHeight, 0, {});
            for (const imaging::Bitmap& picture : pictures) writer.Add(picture, {30, 1000});
            writer.Finish();
        }
        EXPECT_TRUE(imaging::CloseFile(file));
        return path;
    }
    fs::path OutputOf(const fs::path& source) const {
        return Files() / ("Reverse-" + source.filename().string());
    }
    // What the folder must hold after a file that did not end written: the
    // source and the earlier output, untouched.
    void ExpectNothingWritten(const fs::path& source) {
        EXPECT_EQ(ReadFile(OutputOf(source)), kEarlierOutput);
        EXPECT_EQ(Leftovers(Files(), {source.filename().string(), OutputOf(source).filename().string()}),
                  std::vector<std::string>{});
    }
    // Counts told: the total once, first, then each frame done in order.
    void ExpectCounts(std::uint32_t total, std::uint32_t done) {
        ASSERT_FALSE(host.frameCounts.empty());
        EXPECT_EQ(host.frameCounts.front(), (FrameCount{0, total}));
        ASSERT_EQ(host.frameCounts.size(), done + 1);
        for (std::uint32_t k = 1; k <= done; ++k) EXPECT_EQ(host.frameCounts[k], (FrameCount{k, total}));
    }
};

TEST_P(DriverTest, WritesEveryFrameInOrderAndNamesTheOutput) {
    const fs::path source = MakeSource();
    testsupport::WriteFile(OutputOf(source), kEarlierOutput);
    for (const FrameOrder order : {FrameOrder::Reversed, FrameOrder::Boomerang}) {
        host.frameCounts.clear();
        const reverse::ReverseResult result = engine.ReverseFile(host, source, Files(), order);
        ASSERT_TRUE(result.Written()) << result.Reason();
        const std::uint32_t total = reverse::OutputFrameCount(kFrames, order);
        EXPECT_EQ(result.frames, total);
        EXPECT_EQ(result.output, Files() / reverse::OutputFileName(source, order));
        EXPECT_FALSE(result.damage);
        EXPECT_FALSE(result.error);
        ExpectCounts(total, total);
        EXPECT_NE(ReadFile(result.output), kEarlierOutput);
        // The output is of the source's format: it reverses again, to the source's frames.
        EXPECT_EQ(engine.ReverseFile(host, result.output, Files()).outcome, ReverseOutcome::Written);
    }
}

TEST_P(DriverTest, AnUnreadableFileTellsNoFramesAndLeavesNothing) {
    const fs::path good = MakeSource();
    // The format's first bytes, then nothing a decoder can read.
    std::vector<std::uint8_t> bytes = ReadFile(good);
    bytes.resize(16);
    for (std::size_t i = 12; i < bytes.size(); ++i) bytes[i] = 0xEE;
    const fs::path source = Files() / ("broken." + good.extension().string().substr(1));
    testsupport::WriteFile(source, bytes);
    fs::remove(good);
    testsupport::WriteFile(OutputOf(source), kEarlierOutput);

    const reverse::ReverseResult result = engine.ReverseFile(host, source, Files());

    EXPECT_EQ(result.outcome, ReverseOutcome::Failed);
    EXPECT_EQ(result.frames, 0u);
    ASSERT_TRUE(result.error);
    EXPECT_FALSE(result.Reason().empty());
    EXPECT_EQ(host.frameCounts, (std::vector<FrameCount>{{0, 0}}));
    ExpectNothingWritten(source);
}

TEST_P(DriverTest, ACancelPartWayLeavesNothingAndStopsAtThatFrame) {
    const fs::path source = MakeSource();
    testsupport::WriteFile(OutputOf(source), kEarlierOutput);
    host.WhenFrame(2, [this] { engine.SetCancelled(true); });

    const reverse::ReverseResult result = engine.ReverseFile(host, source, Files());

    EXPECT_EQ(result.outcome, ReverseOutcome::Cancelled);
    EXPECT_TRUE(result);  // a cancel on request is no failure
    EXPECT_EQ(result.frames, static_cast<std::uint32_t>(kFrames));
    // The click comes while the third frame's messages are handled: that
    // frame is finished, and none after it is started.
    ExpectCounts(kFrames, 3);
    ExpectNothingWritten(source);
}

struct LimitCase {
    const char* name;
    ErrorCode code;
    std::string reason;
    std::function<void(reverse::FileLimits&)> set;
};

TEST_P(DriverTest, APassedLimitFailsTheFileWithItsReason) {
    const std::vector<LimitCase> cases = {
        {"time", ErrorCode::TimeLimitPassed, "took longer than the time limit (--max-time 2)",
         [](reverse::FileLimits& l) {
             l.maxTime = std::chrono::seconds(2);
             l.maxTimeShownAs = "--max-time 2";
         }},
        {"output", ErrorCode::OutputLimitPassed, "output larger than the limit (--max-output 10)",
         [](reverse::FileLimits& l) {
             l.maxOutputBytes = 10;
             l.maxOutputShownAs = "--max-output 10";
         }},
    };
    const fs::path source = MakeSource();
    // A second passes with every frame done.
    engine.SetClock([this] {
        return std::chrono::steady_clock::time_point{} + std::chrono::seconds(host.LastCount().done);
    });
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::WriteFile(OutputOf(source), kEarlierOutput);
        host.frameCounts.clear();
        reverse::FileLimits limits;
        c.set(limits);
        engine.SetLimits(limits);

        const reverse::ReverseResult result = engine.ReverseFile(host, source, Files());

        EXPECT_EQ(result.outcome, ReverseOutcome::Failed);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->code, c.code);
        EXPECT_EQ(result.Reason(), c.reason);
        ExpectNothingWritten(source);
    }
}

TEST_P(DriverTest, DamageIsReadPastOrRefusedAsAsked) {
    // The last frame's data cut short, and the end of the file gone.
    const fs::path source = MakeSource();
    std::vector<std::uint8_t> bytes = ReadFile(source);
    bytes.resize(bytes.size() - 16);
    testsupport::WriteFile(source, bytes);

    const reverse::ReverseResult readPast = engine.ReverseFile(host, source, Files());
    ASSERT_TRUE(readPast.Written()) << readPast.Reason();
    EXPECT_TRUE(readPast.damage);

    testsupport::WriteFile(OutputOf(source), kEarlierOutput);
    reverse::FileLimits limits;
    limits.refuseDamaged = true;
    engine.SetLimits(limits);
    const reverse::ReverseResult refused = engine.ReverseFile(host, source, Files());
    EXPECT_EQ(refused.outcome, ReverseOutcome::Failed);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, ErrorCode::Damaged);
    EXPECT_TRUE(refused.damage);
    ExpectNothingWritten(source);
}

TEST_P(DriverTest, EveryCutOfTheFileIsDamageOrUnreadable) {
    // A file cut at any byte is never a shorter animation in silence: it
    // either cannot be read at all, or is reversed as a viewer shows it with
    // its damage said, and refused when damage is refused. Only the whole
    // file is clean.
    const fs::path whole = MakeSource();
    const std::vector<std::uint8_t> bytes = ReadFile(whole);
    fs::remove(whole);
    const fs::path source = Files() / ("cut." + whole.extension().string().substr(1));
    reverse::FileLimits refuse;
    refuse.refuseDamaged = true;
    std::size_t readPast = 0;
    for (std::size_t size = 1; size <= bytes.size(); ++size) {
        SCOPED_TRACE("cut at " + std::to_string(size) + " of " + std::to_string(bytes.size()) + " bytes");
        testsupport::WriteFile(source, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + size));
        engine.SetLimits({});
        const reverse::ReverseResult result = engine.ReverseFile(host, source, Files());
        if (size == bytes.size()) {
            ASSERT_TRUE(result.Written()) << result.Reason();
            EXPECT_FALSE(result.damage);
            EXPECT_EQ(result.frames, static_cast<std::uint32_t>(kFrames));
            continue;
        }
        if (!result.Written()) {
            // Once a cut can be read, every longer one can.
            EXPECT_EQ(readPast, 0u) << "a shorter cut was read, this one fails: " << result.Reason();
            EXPECT_EQ(result.outcome, ReverseOutcome::Failed);
            ASSERT_TRUE(result.error);
            EXPECT_NE(result.error->code, ErrorCode::Damaged);
            EXPECT_FALSE(result.Reason().empty());
            continue;
        }
        ++readPast;
        EXPECT_TRUE(result.damage) << result.frames << " frames, no damage said";
        EXPECT_LE(result.frames, static_cast<std::uint32_t>(kFrames));
        engine.SetLimits(refuse);
        const reverse::ReverseResult refused = engine.ReverseFile(host, source, Files());
        EXPECT_EQ(refused.outcome, ReverseOutcome::Failed);
        ASSERT_TRUE(refused.error);
        EXPECT_EQ(refused.error->code, ErrorCode::Damaged);
    }
    // Cuts after the first frame's data are read past, not refused whole.
    EXPECT_GT(readPast, 0u);
}

// Each frame of a file as its format's reader composes it, with how long it
// is shown (a GIF's delay in hundredths, the others' in their own fraction).
struct ShownFrame {
    imaging::Bitmap picture;
    double seconds = 0;
};
std::vector<ShownFrame> FramesOf(const fs::path& path) {
    std::vector<ShownFrame> frames;
    const std::optional<imaging::AnimationFormat> format = imaging::SniffFormat(path);
    if (format == imaging::AnimationFormat::Gif) {
        imaging::GifDecoder decoder(path);
        for (std::uint32_t i = 0; i < decoder.GetFrameCount(imaging::FrameDimensionTime); ++i) {
            decoder.SelectActiveFrame(imaging::FrameDimensionTime, i);
            frames.push_back({decoder.ActiveFrame(), decoder.FrameDelay(i) / 100.0});
        }
        return frames;
    }
    EXPECT_TRUE(format);
    if (!format) return frames;
    const std::unique_ptr<imaging::AnimationSource> source = imaging::OpenAnimation(path, *format);
    for (std::uint32_t i = 0; i < source->FrameCount(); ++i) {
        source->ComposeNext();
        const imaging::FrameDuration d = source->Duration(i);
        frames.push_back({source->Canvas(), d.denominator == 0 ? d.numerator / 100.0
                                                               : static_cast<double>(d.numerator) / d.denominator});
    }
    return frames;
}

struct SpanCase {
    const char* name;
    FrameOrder order;
    reverse::FrameSpan span;
};

TEST_P(DriverTest, AFrameSpanTakesTheOrderInPlace) {
    const std::vector<SpanCase> cases = {
        {"middle reversed", FrameOrder::Reversed, {1, 3}},
        {"to the end reversed", FrameOrder::Reversed, {3, std::nullopt}},
        {"one frame", FrameOrder::Reversed, {2, 2}},
        {"middle as a boomerang", FrameOrder::Boomerang, {1, 4}},
        {"the first two as a boomerang", FrameOrder::Boomerang, {0, 1}},
        {"the whole file as a boomerang", FrameOrder::Boomerang, {0, std::nullopt}},
    };
    const fs::path source = MakeSource();
    const std::vector<ShownFrame> sourceFrames = FramesOf(source);
    ASSERT_EQ(sourceFrames.size(), static_cast<std::size_t>(kFrames));
    for (const SpanCase& c : cases) {
        SCOPED_TRACE(c.name);
        engine.SetFrameSpan(c.span, "--frames x");
        const reverse::ReverseResult result = engine.ReverseFile(host, source, Files(), c.order);
        ASSERT_TRUE(result.Written()) << result.Reason();
        const std::uint32_t n = kFrames;
        const std::uint32_t m = reverse::OutputFrameCount(n, c.order, c.span);
        EXPECT_EQ(result.frames, m);
        EXPECT_EQ(host.LastCount(), (FrameCount{m, m}));
        const std::vector<ShownFrame> out = FramesOf(result.output);
        ASSERT_EQ(out.size(), m);
        for (std::uint32_t k = 0; k < m; ++k) {
            const std::uint32_t i = reverse::SourceFrameOf(k, n, c.order, c.span);
            EXPECT_EQ(out[k].picture, sourceFrames[i].picture) << "output frame " << k << ", source frame " << i;
            EXPECT_DOUBLE_EQ(out[k].seconds, sourceFrames[i].seconds) << "output frame " << k;
        }
    }
    // The whole file as a span is the file's own order.
    engine.SetFrameSpan(reverse::FrameSpan{0, kFrames - 1});
    const fs::path spanned = engine.ReverseFile(host, source, Files()).output;
    const std::vector<std::uint8_t> spannedBytes = ReadFile(spanned);
    engine.SetFrameSpan(std::nullopt);
    EXPECT_EQ(ReadFile(engine.ReverseFile(host, source, Files()).output), spannedBytes);
}

TEST_P(DriverTest, ASpanPastTheLastFrameFailsTheFileInWords) {
    const fs::path source = MakeSource();
    testsupport::WriteFile(OutputOf(source), kEarlierOutput);
    for (const reverse::FrameSpan span : {reverse::FrameSpan{4, 6}, reverse::FrameSpan{6, std::nullopt}}) {
        engine.SetFrameSpan(span, "--frames 4-6");
        const reverse::ReverseResult result = engine.ReverseFile(host, source, Files());
        EXPECT_EQ(result.outcome, ReverseOutcome::Failed);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->code, ErrorCode::FramesOutsideSource);
        EXPECT_EQ(result.Reason(), "has 6 frames, fewer than --frames 4-6 asks for");
        ExpectNothingWritten(source);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, DriverTest, ::testing::Values(Format::Gif, Format::Apng, Format::WebP),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

}  // namespace
}  // namespace enginetest
