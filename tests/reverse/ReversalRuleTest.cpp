// The reversal fuzzer's check run as an ordinary test: on the inputs the fuzzer
// kept, on sources whose screens show more than 256 colours, and on the public
// corpora.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "CorpusCheck.h"
#include "fuzz/ReversalCheck.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// A screen of four 16 x 16 tiles drawn one image at a time, each with a table
// of its own 256 colours (1,024 on the screen), then a small box moving over
// them with a few colours. Played backwards: the box first, on a screen that
// must be reduced, then the tiles taken away one by one (each a clear).
testsupport::GifRecipe TilesThenBox(int boxFrames) {
    testsupport::GifRecipe gif;
    gif.width = 32;
    gif.height = 32;
    gif.loopCount = 0;
    for (int t = 0; t < 4; ++t) {
        testsupport::FrameRecipe tile;
        tile.left = (t % 2) * 16;
        tile.top = (t / 2) * 16;
        tile.width = 16;
        tile.height = 16;
        tile.delay = 5;
        for (int i = 0; i < 256; ++i) {
            tile.indices.push_back(static_cast<std::uint8_t>((i * 37 + t) & 255));
            const auto c = static_cast<std::uint32_t>(i);
            tile.localPalette.push_back((static_cast<std::uint32_t>(t) * 60 + c / 64 * 10) << 16 |
                                        (c & 63) * 4 << 8 | (255 - c));
        }
        gif.frames.push_back(tile);
    }
    for (int k = 0; k < boxFrames; ++k) {
        testsupport::FrameRecipe box;
        box.left = 2 + 3 * k;
        box.top = 4 + 2 * k;
        box.width = 4;
        box.height = 4;
        box.delay = 3;
        box.localPalette = {0xFF0000u, 0x00FF00u, static_cast<std::uint32_t>(k) * 0x101010u, 0xFFFFFFu};
        for (int i = 0; i < 16; ++i) box.indices.push_back(static_cast<std::uint8_t>((i + k) % 4));
        gif.frames.push_back(box);
    }
    return gif;
}

std::vector<fs::path> Sources() {
    std::vector<fs::path> out;
    const fs::path kept = fs::path(ZINTARO_FUZZ_DATA_DIR) / "reversal";
    for (const auto& entry : fs::directory_iterator(kept)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    for (const enginetest::CorpusFile& corpus : enginetest::CorpusFiles())
        if (!corpus.path.empty()) out.push_back(corpus.path);
    return out;
}

class ReversalRuleTest : public ::testing::TestWithParam<fs::path> {};

TEST_P(ReversalRuleTest, HoldsOnKeptAndCorpusFiles) {
    testsupport::TempDir dir;
    const fuzzcheck::ReversalCheck check = fuzzcheck::CheckReversal(GetParam(), dir.Path());
    EXPECT_FALSE(check.skipped);
    EXPECT_EQ(check.problem, "");
}

INSTANTIATE_TEST_SUITE_P(Files, ReversalRuleTest, ::testing::ValuesIn(Sources()), [](const auto& info) {
    std::string name = info.param.stem().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name + "_" + std::to_string(info.index);
});

class ReversalRuleBuiltTest : public ::testing::TestWithParam<int> {};

TEST_P(ReversalRuleBuiltTest, HoldsOnScreensOfMoreThan256Colours) {
    testsupport::TempDir dir;
    const fs::path source = dir / "tiles.gif";
    testsupport::WriteFile(source, testsupport::BuildGif(TilesThenBox(GetParam())));
    fs::create_directories(dir / "out");
    const fuzzcheck::ReversalCheck check = fuzzcheck::CheckReversal(source, dir / "out");
    EXPECT_FALSE(check.skipped);
    EXPECT_EQ(check.problem, "");
}

INSTANTIATE_TEST_SUITE_P(BoxFrames, ReversalRuleBuiltTest, ::testing::Values(0, 1, 6));

}  // namespace
