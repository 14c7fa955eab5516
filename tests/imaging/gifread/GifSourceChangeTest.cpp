// The frame decoder on a file that changes after it was indexed: truncated,
// overwritten in place, still growing, or replaced by a rename. Every frame
// it presents is the indexed file's; a changed image fails with SourceChanged.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "imaging/base/Error.h"
#include "imaging/gifread/GifDecoder.h"
#include "support/Pictures.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using imaging::ErrorCode;
using imaging::FrameDimensionTime;
using imaging::GifDecoder;

constexpr int kFrames = 20;

// kFrames frames of noise, different for each shift. Larger than the
// reader's buffer together, so that frames are read from the file again.
std::vector<std::uint8_t> Animation(int shift) {
    testsupport::GifRecipe gifRecipe;
    gifRecipe.width = 160;
    gifRecipe.height = 120;
    for (std::uint32_t c = 0; c < 256; ++c) gifRecipe.globalPalette.push_back(c * 0x010203u & 0xFFFFFF);
    std::uint32_t seed = 7u + static_cast<std::uint32_t>(shift);
    for (int i = 0; i < kFrames; ++i) {
        testsupport::FrameRecipe frame = testsupport::SolidFrame(160, 120, 0, 5);
        for (auto& index : frame.indices) {
            seed = seed * 1103515245u + 12345u;
            index = static_cast<std::uint8_t>(seed >> 24);
        }
        gifRecipe.frames.push_back(frame);
    }
    return testsupport::BuildGif(gifRecipe);
}

std::vector<imaging::Bitmap> Frames(const fs::path& path) {
    GifDecoder decoder(path);
    std::vector<imaging::Bitmap> frames;
    for (std::uint32_t i = 0; i < decoder.GetFrameCount(FrameDimensionTime); ++i) {
        EXPECT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, i));
        frames.push_back(decoder.ActiveFrame());
    }
    return frames;
}

void WriteInPlace(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    // "r+": the same file, written from its start, neither truncated nor replaced.
    std::FILE* file = std::fopen(path.string().c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
}

struct ChangeCase {
    const char* name;
    bool indexTruncated;  // the file is indexed while only its first 60% are there
    void (*change)(const fs::path& path, const fs::path& folder);
    bool changed;  // some image's bytes differ from those indexed
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class GifSourceChangeTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(GifSourceChangeTest, PresentsTheIndexedFileOrFails) {
    const ChangeCase& c = GetParam();
    testsupport::TempDir dir;
    const fs::path path = dir / "a.gif";
    std::vector<std::uint8_t> indexed = Animation(0);
    ASSERT_GT(indexed.size(), std::size_t{512} << 10);
    if (c.indexTruncated) indexed.resize(indexed.size() * 6 / 10);
    testsupport::WriteFile(dir / "as-indexed.gif", indexed);
    testsupport::WriteFile(path, indexed);
    const std::vector<imaging::Bitmap> want = Frames(dir / "as-indexed.gif");

    GifDecoder decoder(path);
    ASSERT_TRUE(decoder.HasImage());
    const std::uint32_t count = decoder.GetFrameCount(FrameDimensionTime);
    ASSERT_EQ(count, want.size());
    c.change(path, dir.Path());

    // Forward, and then the reversal's walk: every frame is read again.
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < count; ++i) order.push_back(i);
    for (std::uint32_t i = count; i-- > 0;) order.push_back(i);
    bool failed = false;
    for (const std::uint32_t i : order) {
        const std::optional<imaging::Error> failure =
            testsupport::ErrorOf([&] { decoder.SelectActiveFrame(FrameDimensionTime, i); });
        if (!failure) {
            ASSERT_FALSE(failed) << "frame " << i << " presented after the change was found";
            ASSERT_TRUE(testsupport::SamePicture(decoder.ActiveFrame(), want[i])) << "frame " << i;
        } else {
            EXPECT_EQ(failure->code, ErrorCode::SourceChanged) << "frame " << i << ": " << imaging::Describe(*failure);
            EXPECT_EQ(failure->path, path);
            failed = true;
        }
    }
    EXPECT_EQ(failed, c.changed);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, GifSourceChangeTest,
    ::testing::Values(
        ChangeCase{"TruncatedToHalf", false,
                   [](const fs::path& p, const fs::path&) { fs::resize_file(p, fs::file_size(p) / 2); },
                   true},
        ChangeCase{"TruncatedToTheHeader", false,
                   [](const fs::path& p, const fs::path&) { fs::resize_file(p, 13); }, true},
        ChangeCase{"OverwrittenInPlace", false,
                   [](const fs::path& p, const fs::path&) { WriteInPlace(p, Animation(100)); }, true},
        ChangeCase{"RewrittenFromEmpty", false,
                   [](const fs::path& p, const fs::path&) { testsupport::WriteFile(p, Animation(100)); },
                   true},
        // A download still being written: the last image indexed was cut short.
        ChangeCase{"StillGrowing", true,
                   [](const fs::path& p, const fs::path&) { WriteInPlace(p, Animation(0)); }, true},
        ChangeCase{"RewrittenWithTheSameBytes", false,
                   [](const fs::path& p, const fs::path&) { testsupport::WriteFile(p, Animation(0)); },
                   false},
        // The open file stays the one indexed: nothing changes for the decoder.
        ChangeCase{"ReplacedByRename", false,
                   [](const fs::path& p, const fs::path& folder) {
                       testsupport::WriteFile(folder / "new.gif", Animation(100));
                       fs::rename(folder / "new.gif", p);
                   },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
