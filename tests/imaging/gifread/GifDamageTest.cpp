// Damage the decoder reads past as browsers do, told as a fact: which image
// ends early, or after which image the file cannot be read.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imaging/gifread/GifDecoder.h"
#include "support/TestSupport.h"

namespace {

using imaging::FrameDimensionTime;
using imaging::SourceDamage;
using Bytes = std::vector<std::uint8_t>;

// Three frames of 24 x 24 noise in 256 colours: each image's data is long,
// so cutting the file short cuts into the last image's pixels.
Bytes NoisyGif() {
    testsupport::GifSpec gifSpec;
    gifSpec.width = 24;
    gifSpec.height = 24;
    for (std::uint32_t i = 0; i < 256; ++i) gifSpec.globalPalette.push_back(i * 0x010203u & 0xFFFFFFu);
    std::uint32_t seed = 7;
    for (int f = 0; f < 3; ++f) {
        testsupport::FrameSpec frame = testsupport::SolidFrame(24, 24, 0, 5);
        for (std::uint8_t& index : frame.indices) {
            seed = seed * 1103515245u + 12345u;
            index = static_cast<std::uint8_t>(seed >> 24);
        }
        gifSpec.frames.push_back(std::move(frame));
    }
    return testsupport::BuildGif(gifSpec);
}

// The file without its trailer, then tail.
Bytes WithTail(Bytes gif, const Bytes& tail) {
    gif.pop_back();
    gif.insert(gif.end(), tail.begin(), tail.end());
    return gif;
}

struct DamageCase {
    const char* name;
    Bytes bytes;
    std::uint32_t frames;
    std::optional<SourceDamage::Kind> kind;
    std::uint32_t image;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

std::vector<DamageCase> Cases() {
    const Bytes whole = NoisyGif();
    Bytes cut(whole.begin(), whole.end() - 200);
    // A fourth image whose first code after the clear code is one no table
    // has yet (2-bit codes, clear 4, then 7): it gives none of its 16 pixels.
    const Bytes undecodable{0x2C, 0, 0, 0, 0, 4, 0, 4, 0, 0x00, 0x02, 0x01, 0x3C, 0x00, 0x3B};
    return {
        DamageCase{"WholeFile", whole, 3, std::nullopt, 0},
        // Browsers show a file without its trailer whole: no damage.
        DamageCase{"OnlyTheTrailerMissing", WithTail(whole, {}), 3, std::nullopt, 0},
        DamageCase{"CutInsideTheLastImage", cut, 3, SourceDamage::Kind::ImageEndsEarly, 2},
        DamageCase{"UndecodableImage", WithTail(whole, undecodable), 4, SourceDamage::Kind::ImageEndsEarly, 3},
        DamageCase{"JunkAfterTheLastImage", WithTail(whole, {0x99, 0x3B}), 3,
                   SourceDamage::Kind::UnreadableAfter, 2},
    };
}

class GifDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(GifDamageTest, IsToldOnceEveryFrameWasDecoded) {
    const DamageCase& c = GetParam();
    testsupport::TempDir folder;
    testsupport::WriteFile(folder / "clip.gif", c.bytes);

    imaging::GifDecoder decoder(folder / "clip.gif");
    ASSERT_TRUE(decoder.HasImage()) << decoder.ErrorReason();
    ASSERT_EQ(decoder.GetFrameCount(FrameDimensionTime), c.frames);
    for (std::uint32_t frame = c.frames; frame-- > 0;) decoder.SelectActiveFrame(FrameDimensionTime, frame);
    decoder.Release();

    const std::optional<SourceDamage> damage = decoder.Damage();
    ASSERT_EQ(damage.has_value(), c.kind.has_value());
    if (!damage) return;
    EXPECT_EQ(damage->kind, *c.kind);
    EXPECT_EQ(damage->image, c.image);
}

INSTANTIATE_TEST_SUITE_P(Cases, GifDamageTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
