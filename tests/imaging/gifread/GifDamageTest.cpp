// Damage the decoder reads past as browsers do, told as a fact: which image
// ends early, or after which image the file cannot be read.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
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
    testsupport::GifRecipe gifRecipe;
    gifRecipe.width = 24;
    gifRecipe.height = 24;
    for (std::uint32_t i = 0; i < 256; ++i) gifRecipe.globalPalette.push_back(i * 0x010203u & 0xFFFFFFu);
    std::uint32_t seed = 7;
    for (int f = 0; f < 3; ++f) {
        testsupport::FrameRecipe frame = testsupport::SolidFrame(24, 24, 0, 5);
        for (std::uint8_t& index : frame.indices) {
            seed = seed * 1103515245u + 12345u;
            index = static_cast<std::uint8_t>(seed >> 24);
        }
        gifRecipe.frames.push_back(std::move(frame));
    }
    return testsupport::BuildGif(gifRecipe);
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
        // Browsers show a file without its trailer whole, but it may have
        // been cut right there: the frames after it would be lost unseen.
        DamageCase{"OnlyTheTrailerMissing", WithTail(whole, {}), 3, SourceDamage::Kind::FileEndsEarly, 2},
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

// Where each image of a GIF lies: from its separator to just past its data's
// terminator, and where its descriptor ends. Read from the bytes by hand.
struct ImageSpan {
    std::size_t start = 0;
    std::size_t descriptorEnd = 0;
    std::size_t end = 0;
};

std::size_t PastSubBlocks(const Bytes& gif, std::size_t at) {
    while (gif.at(at) != 0) at += std::size_t{gif.at(at)} + 1;
    return at + 1;
}

std::vector<ImageSpan> ImageSpans(const Bytes& gif) {
    std::vector<ImageSpan> spans;
    std::size_t at = 13;
    if ((gif[10] & 0x80) != 0) at += 3 * (std::size_t{2} << (gif[10] & 7));
    while (gif.at(at) != 0x3B) {
        if (gif[at] == 0x21) {
            at = PastSubBlocks(gif, at + 2);
            continue;
        }
        EXPECT_EQ(gif[at], 0x2C);
        ImageSpan span;
        span.start = at;
        span.descriptorEnd = at + 10;
        const std::uint8_t packed = gif.at(at + 9);
        at = span.descriptorEnd + ((packed & 0x80) != 0 ? 3 * (std::size_t{2} << (packed & 7)) : 0);
        span.end = PastSubBlocks(gif, at + 1);
        at = span.end;
        spans.push_back(span);
    }
    return spans;
}

// Four images of noise, one with a local colour table, one interlaced, one
// long enough for two data sub-blocks; a looping extension before them and
// a comment between two of them: every kind of block a cut can fall in.
Bytes SweptGif() {
    testsupport::GifRecipe gifRecipe;
    gifRecipe.width = 20;
    gifRecipe.height = 20;
    gifRecipe.loopCount = 0;
    for (std::uint32_t i = 0; i < 32; ++i) gifRecipe.globalPalette.push_back(i * 0x070503u & 0xFFFFFFu);
    std::uint32_t seed = 11;
    const auto noise = [&seed](testsupport::FrameRecipe& frame, int colours) {
        for (std::uint8_t& index : frame.indices) {
            seed = seed * 1103515245u + 12345u;
            index = static_cast<std::uint8_t>((seed >> 24) % static_cast<std::uint32_t>(colours));
        }
    };
    testsupport::FrameRecipe big = testsupport::SolidFrame(20, 20, 0, 4);
    noise(big, 32);
    testsupport::FrameRecipe local = testsupport::SolidFrame(6, 5, 0, 3);
    local.left = 3;
    local.top = 2;
    local.localPalette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    noise(local, 4);
    testsupport::FrameRecipe laced = testsupport::SolidFrame(8, 9, 0, 2);
    laced.left = 10;
    laced.top = 9;
    laced.interlaced = true;
    laced.transparentIndex = 1;
    laced.disposal = 2;
    noise(laced, 32);
    testsupport::FrameRecipe plain = testsupport::SolidFrame(5, 4, 0, 6);
    plain.graphicControl = false;
    noise(plain, 32);
    gifRecipe.frames = {big, local, laced, plain};
    Bytes gif = testsupport::BuildGif(gifRecipe);
    // A comment after the second image.
    const std::size_t after = ImageSpans(gif).at(1).end;
    const Bytes comment{0x21, 0xFE, 3, 'c', 'u', 't', 0};
    gif.insert(gif.begin() + static_cast<std::ptrdiff_t>(after), comment.begin(), comment.end());
    return gif;
}

// Every frame of the file at path as RGBA, and the damage told after them.
std::vector<Bytes> DecodeAll(const std::filesystem::path& path, std::optional<SourceDamage>& damage,
                             std::string& failure) {
    std::vector<Bytes> frames;
    imaging::GifDecoder decoder(path);
    failure = decoder.ErrorReason();
    for (std::uint32_t f = 0; f < decoder.GetFrameCount(FrameDimensionTime); ++f) {
        decoder.SelectActiveFrame(FrameDimensionTime, f);
        const imaging::Bitmap& bitmap = decoder.ActiveFrame();
        frames.emplace_back(bitmap.Data(), bitmap.Data() + bitmap.ByteSize());
    }
    damage = decoder.Damage();
    return frames;
}

// A file cut at any byte is damage: it fails to open when not even one
// image's descriptor is left, and otherwise says which image ends early (the
// cut falls in its descriptor's table or its data) or after which image the
// file ends (the cut falls between blocks, in an extension, or before the
// trailer), with the frames before the cut as the whole file has them.
TEST(GifCutTest, EveryCutIsDamage) {
    const Bytes whole = SweptGif();
    const std::vector<ImageSpan> spans = ImageSpans(whole);
    ASSERT_EQ(spans.size(), 4u);
    ASSERT_GT(spans[0].end - spans[0].descriptorEnd, 260u) << "the first image has one sub-block";
    testsupport::TempDir folder;
    const std::filesystem::path path = folder / "cut.gif";
    testsupport::WriteFile(path, whole);
    std::optional<SourceDamage> damage;
    std::string failure;
    const std::vector<Bytes> wholeFrames = DecodeAll(path, damage, failure);
    ASSERT_EQ(wholeFrames.size(), 4u) << failure;
    EXPECT_FALSE(damage.has_value());

    std::size_t cutsInImages = 0;
    for (std::size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE("cut to " + std::to_string(length) + " of " + std::to_string(whole.size()) + " bytes");
        testsupport::WriteFile(path, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
        const std::vector<Bytes> frames = DecodeAll(path, damage, failure);
        // The images whose descriptors are whole, and whether the cut falls inside the last of them.
        std::size_t images = 0;
        while (images < spans.size() && spans[images].descriptorEnd <= length) ++images;
        if (images == 0) {
            EXPECT_TRUE(frames.empty());
            EXPECT_FALSE(failure.empty());
            continue;
        }
        ASSERT_EQ(frames.size(), images) << failure;
        ASSERT_TRUE(damage.has_value());
        const bool inside = length < spans[images - 1].end;
        cutsInImages += inside ? 1 : 0;
        EXPECT_EQ(damage->kind, inside ? SourceDamage::Kind::ImageEndsEarly : SourceDamage::Kind::FileEndsEarly);
        EXPECT_EQ(damage->image, images - 1);
        EXPECT_EQ(damage->expected, 0u);
        for (std::size_t f = 0; f + 1 < images; ++f) EXPECT_EQ(frames[f], wholeFrames[f]) << "frame " << f;
        if (!inside) {
            EXPECT_EQ(frames.back(), wholeFrames[images - 1]);
        }
    }
    EXPECT_GT(cutsInImages, whole.size() / 2);
}

}  // namespace
