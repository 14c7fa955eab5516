#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "imaging/base/Error.h"
#include "imaging/base/FramePicture.h"
#include "imaging/base/HelperThreads.h"
#include "imaging/gifread/GifDecoder.h"
#include "imaging/gifwrite/GifWriter.h"
#include "imaging/base/Pixel.h"
#include "support/GifLayout.h"
#include "support/Pictures.h"
#include "support/TestSupport.h"
#include "support/WriterHarness.h"

using imaging::Bitmap;
using imaging::GifWriter;
using imaging::ImagingError;
using testsupport::Colour;
using testsupport::Fill;
using testsupport::Frame;
using testsupport::Picture;
using testsupport::ReadComposedGif;
using testsupport::SamePicture;
using testsupport::TempDir;

namespace {

std::uint32_t PaletteColour(unsigned i) { return testsupport::DistinctOpaque(i); }

std::filesystem::path Write(const TempDir& dir, const std::vector<Frame>& frames,
                            const char* name = "out.gif") {
    return testsupport::WriteGif(dir.Path(), frames, name);
}

// Every reader sees the frames, their delays and a loop count of 0.
void ExpectSameFrames(const std::vector<Frame>& want, const std::filesystem::path& path) {
    for (const testsupport::ReadBack& read : testsupport::ReadBothWays(path)) {
        SCOPED_TRACE(read.reader);
        ASSERT_EQ(read.gif.frames.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_TRUE(SamePicture(read.gif.frames[i], want[i].picture)) << "frame " << i;
            EXPECT_EQ(read.gif.delays[i], want[i].delay) << "frame " << i;
        }
        EXPECT_EQ(read.gif.loopCount, std::optional<std::uint16_t>(0));
    }
}

// ---------------------------------------------------------------- round trips

struct RoundTrip {
    const char* name;
    std::function<std::vector<Frame>()> frames;
};

void PrintTo(const RoundTrip& r, std::ostream* os) { *os << r.name; }

std::vector<Frame> OpaqueFrames() {
    std::vector<Frame> out;
    for (int k = 0; k < 4; ++k)
        out.push_back(
            {Picture(16, 12,
                     [k](int x, int y) { return PaletteColour(static_cast<unsigned>((x + k) / 3 + y / 4)); }),
             5 * k + 3});
    return out;
}

std::vector<Frame> TransparencyFrames() {
    std::vector<Frame> out;
    Bitmap b = Picture(10, 10, [](int, int) { return 0xFF0000FFu; });
    out.push_back({b, 10});
    Fill(b, 3, 3, 4, 4, 0x00000000u);  // opaque pixels turn transparent
    out.push_back({b, 10});
    Fill(b, 4, 4, 1, 1, 0x00FF00FFu);
    Fill(b, 0, 0, 2, 2, 0x12345600u);  // transparent with a colour left in it
    out.push_back({b, 20});
    out.push_back({Picture(10, 10, [](int, int) { return 0u; }), 30});
    b = Picture(10, 10, [](int, int) { return 0u; });
    testsupport::SetPixel(b, 9, 9, 0x0000FFFFu);
    out.push_back({b, 40});
    out.push_back({Picture(10, 10, [](int x, int y) { return (x + y) % 2 ? 0xFFFFFFFFu : 0u; }), 1});
    out.push_back({Picture(10, 10, [](int x, int y) { return (x + y) % 2 ? 0u : 0x000000FFu; }), 2});
    return out;
}

// A picture that builds up over a transparent background, played backwards:
// every frame loses a few opaque pixels.
std::vector<Frame> BuildUpBackwards() {
    std::vector<Frame> out;
    for (int k = 11; k >= 0; --k)
        out.push_back({Picture(12, 12,
                               [k](int x, int y) {
                                   return y * 12 + x < (k + 1) * 11
                                              ? PaletteColour(static_cast<unsigned>(x * y % 7))
                                              : 0u;
                               }),
                       k});
    return out;
}

std::vector<Frame> Exactly256Colours() {
    std::vector<Frame> out;
    out.push_back(
        {Picture(16, 16, [](int x, int y) { return PaletteColour(static_cast<unsigned>(y * 16 + x)); }), 4});
    out.push_back(
        {Picture(16, 16,
                 [](int x, int y) { return PaletteColour(static_cast<unsigned>(1000 + y * 16 + x)); }),
         5});
    Bitmap b = out[0].picture;
    Fill(b, 2, 2, 3, 3, 0u);
    Fill(b, 10, 10, 2, 2, PaletteColour(7));
    out.push_back({b, 6});
    return out;
}

// More colours over the run than one byte per pixel can stand for: the
// writer keeps its pictures as bytes while the colours fit and turns them
// into colours part-way, with a clearing frame on either side of the turn.
std::vector<Frame> ColoursPastAByte() {
    std::vector<Frame> out;
    Bitmap b = Picture(32, 16, [](int x, int y) {
        return x < 16 ? PaletteColour(static_cast<unsigned>((y * 16 + x) % 100)) : 0u;
    });
    out.push_back({b, 1});
    for (int k = 0; k < 5; ++k) {
        const int left = 16 + 2 * k;
        const int top = 2 * k;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                testsupport::SetPixel(b, left + x, top + y,
                                      PaletteColour(static_cast<unsigned>(100 + 60 * k + (y * 8 + x) % 60)));
        // Pixels of the block before turn transparent.
        if (k > 0) Fill(b, left, top, 2, 2, 0u);
        out.push_back({b, 2 + k});
    }
    return out;
}

// The header table is full (256 opaque colours), so frames with transparent
// pixels cannot use it as they are.
std::vector<Frame> FullHeaderTable() {
    std::vector<Frame> out;
    Bitmap b = Picture(16, 16, [](int x, int y) { return PaletteColour(static_cast<unsigned>(y * 16 + x)); });
    out.push_back({b, 1});
    for (int k = 0; k < 5; ++k) {
        Fill(b, k, k * 2, 6, 3, PaletteColour(static_cast<unsigned>(40 + k)));
        if (k % 2) Fill(b, 12 - k, 1, 2, 2, 0u);
        out.push_back({b, 2 + k});
    }
    return out;
}

std::vector<Frame> IdenticalPictures() {
    const Bitmap a = Picture(9, 7, [](int x, int y) { return PaletteColour(static_cast<unsigned>(x ^ y)); });
    Bitmap b = a;
    Fill(b, 1, 1, 2, 2, 0u);
    return {{a, 5}, {a, 10}, {a, 0}, {b, 7}, {b, 7}, {a, 3}, {a, 3}};
}

std::vector<Frame> SmallRegions() {
    std::mt19937 rng(7);
    Bitmap b = Picture(64, 48, [&](int, int) { return PaletteColour(rng() % 40); });
    std::vector<Frame> out{{b, 2}};
    for (int k = 0; k < 12; ++k) {
        const int x = static_cast<int>(rng() % 59);
        const int y = static_cast<int>(rng() % 43);
        for (int dy = 0; dy < 5; ++dy)
            for (int dx = 0; dx < 5; ++dx)
                testsupport::SetPixel(b, x + dx, y + dy, PaletteColour(50 + rng() % 60));
        out.push_back({b, k});
    }
    return out;
}

std::vector<Frame> OnePixel() {
    auto px = [](std::uint32_t c) { return Picture(1, 1, [c](int, int) { return c; }); };
    return {{px(0xFF0000FFu), 1}, {px(0xFF0000FFu), 2}, {px(0u), 3},
            {px(0x0000FFFFu), 4}, {px(0u), 5},          {px(0u), 6}};
}

std::vector<Frame> LargeCanvas() {
    Bitmap b = Picture(1600, 1200, [](int x, int y) {
        return PaletteColour(static_cast<unsigned>((x / 40 + y / 30) % 200));
    });
    std::vector<Frame> out{{b, 3}};
    Fill(b, 700, 500, 90, 60, 0u);
    Fill(b, 100, 1100, 30, 30, PaletteColour(201));
    out.push_back({b, 4});
    out.push_back(
        {Picture(1600, 1200,
                 [](int x, int y) { return PaletteColour(static_cast<unsigned>((x / 7 + y / 9) % 150)); }),
         5});
    return out;
}

// Random edits with random transparency: at most 200 colours, so everything stays exact.
std::vector<Frame> RandomEdits(unsigned seed) {
    std::mt19937 rng(seed);
    const int w = 20 + static_cast<int>(rng() % 20);
    const int h = 10 + static_cast<int>(rng() % 20);
    Bitmap b = Picture(w, h, [&](int, int) { return rng() % 5 == 0 ? 0u : PaletteColour(rng() % 200); });
    std::vector<Frame> out{{b, 0}};
    for (int k = 0; k < 15; ++k) {
        const int edits = static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const int x = static_cast<int>(rng() % static_cast<unsigned>(w));
            const int y = static_cast<int>(rng() % static_cast<unsigned>(h));
            const int fw = 1 + static_cast<int>(rng() % static_cast<unsigned>(w - x));
            const int fh = 1 + static_cast<int>(rng() % static_cast<unsigned>(h - y));
            Fill(b, x, y, fw, fh, rng() % 3 == 0 ? 0u : PaletteColour(rng() % 200));
        }
        out.push_back({b, static_cast<int>(rng() % 100)});
    }
    return out;
}

// Small blocks spread over a large screen, then one taken away far from the
// others: the first frame must clear a rectangle reaching all of them, and
// the second redraws it, mostly transparent (more pixels than one LZW code
// table of runs covers).
std::vector<Frame> BlocksOnALargeScreen() {
    Bitmap b = Picture(9000, 1000, [](int, int) { return 0u; });
    for (unsigned k = 0; k < 40; ++k)
        Fill(b, static_cast<int>(k * 7919 % 8990), static_cast<int>(k * 97 % 990), 2, 2, PaletteColour(k));
    std::vector<Frame> out{{b, 2}};
    Fill(b, 0, 0, 9000, 2, 0u);
    Fill(b, 8990, 990, 2, 2, PaletteColour(77));
    out.push_back({b, 3});
    return out;
}

class GifWriterRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Our own decoder must agree too: it is what reads our output back in the
// next run.
TEST_P(GifWriterRoundTrip, DecodesToTheSamePicturesAndDelays) {
    TempDir dir;
    const std::vector<Frame> frames = GetParam().frames();
    ExpectSameFrames(frames, Write(dir, frames));
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, GifWriterRoundTrip,
    ::testing::Values(
        RoundTrip{"Opaque", OpaqueFrames}, RoundTrip{"Transparency", TransparencyFrames},
        RoundTrip{"BuildUpPlayedBackwards", BuildUpBackwards},
        RoundTrip{"Exactly256Colours", Exactly256Colours}, RoundTrip{"FullHeaderTable", FullHeaderTable},
        RoundTrip{"ColoursPastAByte", ColoursPastAByte}, RoundTrip{"IdenticalPictures", IdenticalPictures},
        RoundTrip{"SmallRegions", SmallRegions}, RoundTrip{"OnePixel", OnePixel},
        RoundTrip{"LargeCanvas", LargeCanvas}, RoundTrip{"BlocksOnALargeScreen", BlocksOnALargeScreen},
        RoundTrip{"RandomEdits1", [] { return RandomEdits(1); }},
        RoundTrip{"RandomEdits2", [] { return RandomEdits(2); }},
        RoundTrip{"RandomEdits3", [] { return RandomEdits(3); }},
        RoundTrip{"RandomEdits4", [] { return RandomEdits(4); }}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- colours

TEST(GifWriterTest, ReducesOnlyFramesWithMoreThan256Colours) {
    // Smooth gradients with a transparent hole: thousands of colours.
    auto gradient = [](int shift) {
        return Picture(96, 64, [shift](int x, int y) {
            if (x > 40 && x < 50 && y > 20 && y < 30) return 0u;
            return (std::uint32_t((x * 255 / 95 + shift) & 255) << 24) | (std::uint32_t(y * 255 / 63) << 16) |
                   (std::uint32_t((x + y + shift) & 255) << 8) | 0xFFu;
        });
    };
    const std::vector<Frame> frames{
        {gradient(0), 1},
        {Picture(96, 64, [](int x, int) { return PaletteColour(static_cast<unsigned>(x / 30)); }), 2},
        {gradient(40), 3},
        {Picture(96, 64, [](int x, int y) { return PaletteColour(static_cast<unsigned>((x + y) % 255)); }),
         4}};
    TempDir dir;
    const auto got = ReadComposedGif(Write(dir, frames));
    ASSERT_EQ(got.frames.size(), frames.size());
    for (std::size_t i : {0u, 2u}) {
        EXPECT_LT(testsupport::MeanError(got.frames[i], frames[i].picture), 4.0) << "frame " << i;
        // Transparency is never approximated.
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 96; ++x)
                EXPECT_EQ(got.frames[i].Row(y)[x * 4 + 3], frames[i].picture.Row(y)[x * 4 + 3]);
    }
    EXPECT_TRUE(SamePicture(got.frames[1], frames[1].picture));
    EXPECT_TRUE(SamePicture(got.frames[3], frames[3].picture));
}

// ---------------------------------------------------------------- file layout

std::size_t GlobalTableEnd(const std::vector<std::uint8_t>& bytes) {
    const std::uint8_t packed = bytes.at(10);
    return 13 + ((packed & 0x80) ? 3u * (2u << (packed & 7)) : 0u);
}

class LoopingExtensionTest : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(LoopingExtensionTest, WritesGif89aWithTheLoopingExtensionBeforeTheFirstImage) {
    const std::uint16_t loops = GetParam();
    {
        TempDir dir;
        GifWriter writer;
        writer.Add(Picture(8, 8, [](int x, int) { return PaletteColour(static_cast<unsigned>(x)); }), 5);
        writer.Add(Picture(8, 8, [](int, int y) { return PaletteColour(static_cast<unsigned>(y)); }), 5);
        writer.AddLoopExtension(loops);
        writer.SaveToFile(dir / "loop.gif");
        const auto bytes = testsupport::ReadFile(dir / "loop.gif");
        ASSERT_GT(bytes.size(), 40u);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "GIF89a");
        EXPECT_EQ(bytes[6] | (bytes[7] << 8), 8);
        const std::size_t at = GlobalTableEnd(bytes);
        const std::vector<std::uint8_t> want{0x21,
                                             0xFF,
                                             0x0B,
                                             'N',
                                             'E',
                                             'T',
                                             'S',
                                             'C',
                                             'A',
                                             'P',
                                             'E',
                                             '2',
                                             '.',
                                             '0',
                                             0x03,
                                             0x01,
                                             static_cast<std::uint8_t>(loops & 0xFF),
                                             static_cast<std::uint8_t>(loops >> 8),
                                             0x00};
        ASSERT_LE(at + want.size(), bytes.size());
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(at),
                                            bytes.begin() + static_cast<long>(at + want.size())),
                  want);
        // Then the first frame: its graphic control extension and image descriptor.
        EXPECT_EQ(bytes[at + want.size()], 0x21);
        EXPECT_EQ(bytes[at + want.size() + 1], 0xF9);
        EXPECT_EQ(bytes[at + want.size() + 8], 0x2C);
        EXPECT_EQ(bytes.back(), 0x3B);
        EXPECT_EQ(ReadComposedGif(dir / "loop.gif").loopCount, loops);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, LoopingExtensionTest, ::testing::Values(0, 0x1234),
                         [](const auto& info) { return "Count" + std::to_string(info.param); });

TEST(GifWriterTest, WritesNoLoopingExtensionUnlessAsked) {
    TempDir dir;
    GifWriter writer;
    writer.Add(Picture(4, 4, [](int, int) { return 0x102030FFu; }), 1);
    writer.SaveToFile(dir / "once.gif");
    const auto bytes = testsupport::ReadFile(dir / "once.gif");
    EXPECT_EQ(bytes[GlobalTableEnd(bytes)], 0x21);
    EXPECT_EQ(bytes[GlobalTableEnd(bytes) + 1], 0xF9);
    EXPECT_FALSE(ReadComposedGif(dir / "once.gif").loopCount.has_value());
}

// The control extension is written only when it says something: a frame
// shown for no time, opaque and left in place reads the same without it.
TEST(GifWriterTest, ControlExtensionOnlyWhereItSaysSomething) {
    struct Case {
        const char* name;
        int delay;
        Colour corner;  // one pixel; alpha 0 makes the frame need transparency
        bool extension;
    };
    for (const Case& c : {Case{"opaque, no delay", 0, 0x405060FFu, false},
                          Case{"opaque, delay", 7, 0x405060FFu, true},
                          Case{"transparent pixel, no delay", 0, 0x00000000u, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        GifWriter writer;
        const Bitmap picture =
            Picture(4, 4, [&](int x, int y) { return x == 0 && y == 0 ? c.corner : 0x102030FFu; });
        writer.Add(picture, c.delay);
        writer.SaveToFile(dir / "one.gif");
        const auto bytes = testsupport::ReadFile(dir / "one.gif");
        EXPECT_EQ(bytes[GlobalTableEnd(bytes)], c.extension ? 0x21 : 0x2C);
        for (const auto& read : testsupport::ReadBothWays(dir / "one.gif")) {
            SCOPED_TRACE(read.reader);
            ASSERT_EQ(read.gif.frames.size(), 1u);
            EXPECT_EQ(read.gif.delays[0], c.delay);
            EXPECT_TRUE(SamePicture(read.gif.frames[0], picture));
        }
    }
}

std::uint32_t TableEntry(const std::vector<std::uint8_t>& bytes, unsigned i) {
    const std::uint8_t* rgb = bytes.data() + 13 + 3 * i;
    return std::uint32_t{rgb[0]} << 24 | std::uint32_t{rgb[1]} << 16 | std::uint32_t{rgb[2]} << 8 | 0xFFu;
}

// The first image descriptor: left, top, width, height.
std::array<unsigned, 4> FirstImage(const std::vector<std::uint8_t>& bytes) {
    const testsupport::GifLayout layout = testsupport::ReadGifLayout(bytes);
    if (layout.records.empty()) return {};
    const imaging::FrameRect& r = layout.records.front().rect;
    return {static_cast<unsigned>(r.left), static_cast<unsigned>(r.top), static_cast<unsigned>(r.width),
            static_cast<unsigned>(r.height)};
}

std::vector<imaging::Pixel> AsPixels(const std::vector<Colour>& colours) {
    std::vector<imaging::Pixel> pixels;
    for (const Colour c : colours)
        pixels.push_back(imaging::MakePixel(static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
                                            static_cast<std::uint8_t>(c >> 8), 255));
    return pixels;
}

// The header's table follows the order it is given (the source's), with the
// transparent entry in the first slot the first frame does not use, unless
// that makes the table larger; the first frame covers only the pixels it
// shows. A frame that uses a few colours from the front of the table then
// needs short codes.
TEST(GifWriterTest, LaysOutTheTableInTheGivenOrderAndStartsWithThePixelsShown) {
    struct Case {
        const char* name;
        unsigned orderSize;
        unsigned second;  // the first frame's other colour besides colour 1
        bool followed;
    };
    for (const Case& c : {Case{"order followed", 4, 3, true},
                          Case{"order would double the table", 8, 7, false}}) {
        SCOPED_TRACE(c.name);
        std::vector<Colour> order;
        for (unsigned i = 0; i < c.orderSize; ++i) order.push_back(PaletteColour(i));
        // Two colours in a 4 x 3 block; everything else transparent.
        Bitmap first = Picture(10, 8, [&](int x, int y) {
            if (x < 2 || x >= 6 || y < 3 || y >= 6) return Colour{0};
            return (x + y) % 2 ? order[1] : order[c.second];
        });
        Bitmap second = first;
        Fill(second, 3, 4, 1, 1, order[2]);
        const std::vector<Frame> frames{{first, 5}, {second, 6}};

        TempDir dir;
        GifWriter writer;
        writer.PreferColourOrder(AsPixels(order));
        for (const Frame& f : frames) writer.Add(f.picture, f.delay);
        writer.AddLoopExtension(0);
        writer.SaveToFile(dir / "laid.gif");
        const auto bytes = testsupport::ReadFile(dir / "laid.gif");
        if (c.followed) {
            EXPECT_EQ(TableEntry(bytes, 1), order[1]);
            EXPECT_EQ(TableEntry(bytes, c.second), order[c.second]);
            EXPECT_EQ(TableEntry(bytes, 2), order[2]) << "a later colour keeps its slot too";
            EXPECT_EQ(GlobalTableEnd(bytes), 13u + 3 * 4);
        } else {
            // The frame's colours in the order it shows them (colour 1 at its
            // top left), the table no larger.
            EXPECT_EQ(TableEntry(bytes, 0), order[1]);
            EXPECT_EQ(TableEntry(bytes, 1), order[c.second]);
            EXPECT_EQ(GlobalTableEnd(bytes), 13u + 3 * 4);
        }
        EXPECT_EQ(FirstImage(bytes), (std::array<unsigned, 4>{2, 3, 4, 3}));
        ExpectSameFrames(frames, dir / "laid.gif");
    }
}

// A frame with transparent pixels takes an entry of the header's table it
// does not draw with as its transparent one; only a frame that draws with
// every entry needs an entry of its own for transparency.
TEST(GifWriterTest, TransparencyBorrowsAnEntryTheFrameDoesNotDrawWith) {
    struct Case {
        const char* name;
        int newColours;  // colours of the later frames the first did not show
        std::size_t tableEntries;
    };
    for (const Case& c : {Case{"an entry is free", 0, 4}, Case{"every entry drawn with", 1, 8}}) {
        SCOPED_TRACE(c.name);
        // Four colours, each in a quarter of an opaque 8 x 8 picture.
        const auto quarter = [](int x, int y) { return PaletteColour(static_cast<unsigned>((x / 4) * 2 + y / 4)); };
        Bitmap b = Picture(8, 8, quarter);
        std::vector<Frame> frames{{b, 3}};
        // Scattered pixels change to another quarter's colour: the rest of
        // each frame's rectangle is left transparent.
        for (int k = 0; k < 3; ++k) {
            testsupport::SetPixel(b, 1 + k, 1, PaletteColour(3));
            testsupport::SetPixel(b, 6, 1 + k, PaletteColour(0));
            if (c.newColours > 0) {
                // Draws with all four entries and a fifth colour.
                testsupport::SetPixel(b, 1, 6 - k, PaletteColour(2));
                testsupport::SetPixel(b, 6, 6 - k, PaletteColour(1));
                testsupport::SetPixel(b, 3, 3 + k, PaletteColour(9));
            }
            frames.push_back({b, 4 + k});
        }
        TempDir dir;
        const auto path = Write(dir, frames);
        const auto bytes = testsupport::ReadFile(path);
        EXPECT_EQ(GlobalTableEnd(bytes), 13 + 3 * c.tableEntries);
        ExpectSameFrames(frames, path);
    }
}

TEST(GifWriterTest, StoresSmallChangesFarSmallerThanFullFrames) {
    std::mt19937 rng(3);
    Bitmap b = Picture(500, 500, [&](int, int) { return PaletteColour(rng() % 64); });
    TempDir dir;
    GifWriter diffed;
    std::uintmax_t fullFrames = 0;
    const int count = 20;
    for (int k = 0; k < count; ++k) {
        Fill(b, (k * 37) % 490, (k * 53) % 490, 10, 10, PaletteColour(100 + static_cast<unsigned>(k)));
        diffed.Add(b, 4);
        GifWriter single;
        single.Add(b, 4);
        single.SaveToFile(dir / "single.gif");
        fullFrames += std::filesystem::file_size(dir / "single.gif");
    }
    diffed.SaveToFile(dir / "diffed.gif");
    const auto size = std::filesystem::file_size(dir / "diffed.gif");
    // The first frame is full; the other 19 hold about 10 x 10 pixels each.
    EXPECT_LT(size, fullFrames / count + 19 * 400);
    EXPECT_LT(size * 10, fullFrames);
}

// Small frames are encoded several ways and the smallest kept, but a file of
// many frames that favour one way does not pay for every way each time; the
// frames still come back exactly.
// The rectangle GIF forces the second frame to redraw is mostly transparent:
// keeping the code table of long runs once it is full makes the file 12.3 KB,
// clearing it every time made 14.9 KB.
TEST(GifWriterTest, RedrawsWideTransparentRectanglesCheaply) {
    TempDir dir;
    const auto bytes = testsupport::ReadFile(Write(dir, BlocksOnALargeScreen()));
    EXPECT_LE(bytes.size(), 13000u);
}

TEST(GifWriterTest, SmallFramesOfOneKindAreNotEncodedEveryWayEachTime) {
    // Noisy frames (a video's): nearly every pixel changes, a few by chance
    // do not.
    std::vector<Frame> frames;
    const int count = 600;
    std::mt19937 rng(12);
    for (int k = 0; k < count; ++k)
        frames.push_back({Picture(40, 30, [&](int, int) { return PaletteColour(rng() % 16); }), 2});
    TempDir dir;
    GifWriter writer;
    for (const Frame& frame : frames) writer.Add(frame.picture, frame.delay);
    writer.AddLoopExtension(0);
    writer.SaveToFile(dir / "out.gif");
    EXPECT_GE(writer.SmallFrameEncodings(), static_cast<std::uint64_t>(count - 1));
    EXPECT_LE(writer.SmallFrameEncodings(), static_cast<std::uint64_t>(count) * 3 / 2);
    ExpectSameFrames(frames, dir / "out.gif");
}

// ---------------------------------------------------------------- memory

TEST(GifWriterTest, SpillsFramesToAPrivateFileAndRemovesIt) {
    TempDir spill;
    TempDir out;
    std::vector<Frame> frames = SmallRegions();
    {
        GifWriter writer(spill.Path());
        writer.SetMemoryLimit(300);
        for (const Frame& f : frames) writer.Add(f.picture, f.delay);
        EXPECT_GT(writer.SpilledBytes(), 0u);
        writer.AddLoopExtension(0);
        writer.SaveToFile(out / "spilled.gif");
        // Saving twice gives the same file; the writer keeps its frames.
        writer.SaveToFile(out / "again.gif");
    }
    EXPECT_TRUE(std::filesystem::is_empty(spill.Path()));
    ExpectSameFrames(frames, out / "spilled.gif");
    EXPECT_EQ(testsupport::ReadFile(out / "spilled.gif"), testsupport::ReadFile(out / "again.gif"));
}

TEST(GifWriterTest, KeepsFramesInMemoryUnderTheLimit) {
    TempDir spill;
    GifWriter writer(spill.Path());
    for (const Frame& f : SmallRegions()) writer.Add(f.picture, f.delay);
    EXPECT_EQ(writer.SpilledBytes(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(spill.Path()));
}

TEST(GifWriterTest, ReportsASpillFolderThatDoesNotExist) {
    TempDir dir;
    GifWriter writer(dir / "missing");
    writer.SetMemoryLimit(10);
    // Frames are stored in the background, so the failure shows at a later
    // call; it must show at the latest when saving, before anything is written.
    std::optional<imaging::Error> error;
    try {
        for (unsigned k = 0; k < 3; ++k)
            writer.Add(Picture(30, 30,
                               [k](int x, int y) { return PaletteColour(static_cast<unsigned>(x * y) + k); }),
                       1);
        writer.SaveToFile(dir / "out.gif");
    } catch (const ImagingError& e) {
        error = e.error();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, imaging::ErrorCode::SpillCreate) << Describe(*error);
    EXPECT_EQ(error->path, dir / "missing");
    EXPECT_EQ(error->system, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.gif"));
}

// Pictures of noise in 200 colours, large enough to go to the second thread.
std::vector<Bitmap> NoisePictures(int count) {
    std::vector<Bitmap> pictures;
    std::uint32_t seed = 5;
    for (int k = 0; k < count; ++k)
        pictures.push_back(Picture(300, 200, [&seed](int, int) {
            seed = seed * 1103515245u + 12345u;
            return PaletteColour((seed >> 16) % 200);
        }));
    return pictures;
}

// The check is asked while frames are compressed, and changes no byte.
TEST(GifWriterTest, LooksAtTheCheckWhileCompressingAndWritesTheSameBytes) {
    TempDir dir;
    const std::vector<Bitmap> pictures = NoisePictures(3);
    const auto write = [&](const char* name, std::function<bool()> keepGoing) {
        GifWriter writer;
        if (keepGoing) writer.SetKeepGoing(std::move(keepGoing));
        for (const Bitmap& picture : pictures) writer.Add(picture, 4);
        writer.AddLoopExtension(0);
        writer.SaveToFile(dir / name);
        return testsupport::ReadFile(dir / name);
    };
    int looks = 0;
    const std::vector<std::uint8_t> looked = write("looked.gif", [&looks] {
        ++looks;
        return true;
    });
    EXPECT_EQ(looked, write("plain.gif", {}));
    // The last frame alone (60,000 pixels of noise) fills the code table many times.
    EXPECT_GT(looks, 5);
}

// A check that says stop abandons the file within the frame: the add or
// the save throws Cancelled, and a later save throws too.
TEST(GifWriterTest, ACheckThatSaysStopAbandonsTheFile) {
    TempDir dir;
    const std::vector<Bitmap> pictures = NoisePictures(3);
    for (const int allowed : {0, 3, 12}) {
        SCOPED_TRACE("looks allowed: " + std::to_string(allowed));
        int looks = 0;
        GifWriter writer;
        writer.SetKeepGoing([&looks, allowed] { return looks++ < allowed; });
        const std::optional<imaging::Error> error = testsupport::ErrorOf([&] {
            for (const Bitmap& picture : pictures) writer.Add(picture, 4);
            writer.AddLoopExtension(0);
            writer.SaveToFile(dir / "stopped.gif");
        });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, imaging::ErrorCode::Cancelled) << Describe(*error);
        EXPECT_EQ(looks, allowed + 1) << "no look after the one that said stop";
        const std::optional<imaging::Error> again =
            testsupport::ErrorOf([&] { writer.SaveToFile(dir / "again.gif"); });
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->code, imaging::ErrorCode::Cancelled);
    }
}

// ---------------------------------------------------------------- frames taken ahead

// A run of frames as the reversal hands them over: a changed rectangle each
// (small, large, empty, the whole screen), in 8-bit indices or RGBA, some
// with transparency.
struct AheadCase {
    const char* name;
    bool indexed;
    bool tableEachFrame;  // indexed: a table of its own for every frame, which redraws the screen
    unsigned colours;     // over the whole run; past 256 the writer turns wide or reduces
    int width = 96;       // the screen: each frame's changed area is at most 16,384 pixels
    int height = 64;
};
void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.name; }

struct AheadFrame {
    imaging::FramePicture picture;
    imaging::FrameRect changed;
    int delay = 0;
};

std::vector<AheadFrame> AheadFrames(const AheadCase& c) {
    const int kWidth = c.width;
    const int kHeight = c.height;
    std::mt19937 rng(7);
    std::vector<std::uint32_t> screen(static_cast<std::size_t>(kWidth * kHeight), 0);
    std::vector<AheadFrame> out;
    imaging::FramePicture picture;
    for (int k = 0; k < 60; ++k) {
        imaging::FrameRect rect{0, 0, kWidth, kHeight};
        if (k > 0 && k % 10 != 0 && !c.tableEachFrame) {
            const int x = static_cast<int>(rng() % (kWidth - 8));
            const int y = static_cast<int>(rng() % (kHeight - 8));
            rect = {x, y, 1 + static_cast<int>(rng() % static_cast<unsigned>(kWidth - x)),
                    1 + static_cast<int>(rng() % static_cast<unsigned>(kHeight - y))};
            if (k % 7 == 0) rect = {x, y, 0, 0};  // nothing changed
        }
        const unsigned first = c.tableEachFrame ? static_cast<unsigned>(k) * 40 : 0;
        for (int y = rect.top; y < rect.top + rect.height; ++y)
            for (int x = rect.left; x < rect.left + rect.width; ++x) {
                const unsigned v = rng() % 9 == 0 ? 0 : first + rng() % 120 + 1;
                screen[static_cast<std::size_t>(y * kWidth + x)] = v == 0 ? 0u : PaletteColour(v % c.colours);
            }
        if (c.indexed) {
            picture.MakeIndexed(kWidth, kHeight);
            std::vector<std::uint32_t> table;
            for (std::size_t i = 0; i < screen.size(); ++i) {
                auto at = std::find(table.begin(), table.end(), screen[i]);
                if (at == table.end()) {
                    if (table.size() == 256) throw std::logic_error("more colours than one table holds");
                    at = table.insert(table.end(), screen[i]);
                }
                picture.indices[i] = static_cast<std::uint8_t>(at - table.begin());
            }
            picture.colours = {};
            for (std::size_t i = 0; i < table.size(); ++i) picture.colours[i] = table[i];
            picture.colourCount = static_cast<int>(table.size());
        } else {
            picture.MakeRgba(kWidth, kHeight);
            for (std::size_t i = 0; i < screen.size(); ++i) imaging::StorePixel(picture.rgba.Data() + 4 * i, screen[i]);
        }
        out.push_back({picture, rect, k % 5});
    }
    return out;
}

using testsupport::HelperLimit;

class FramesAheadTest : public ::testing::TestWithParam<AheadCase> {};

// The frames a thread of the writer's own takes ahead come out as the
// frames taken in turn: the same bytes, the same counts.
TEST_P(FramesAheadTest, WritesTheSameBytesAsFramesTakenInTurn) {
    const HelperLimit threads(4);
    TempDir dir;
    const std::vector<AheadFrame> frames = AheadFrames(GetParam());
    struct Written {
        std::vector<std::uint8_t> bytes;
        std::size_t frames = 0;
        std::uint64_t pixels = 0;
        std::uint64_t ahead = 0;
        std::uint64_t waysAhead = 0;
    };
    const auto write = [&](bool ahead) {
        GifWriter writer(dir.Path());
        writer.SetFramesAhead(ahead);
        for (const AheadFrame& f : frames) writer.Add(f.picture, f.delay, f.changed);
        writer.AddLoopExtension(0);
        const std::filesystem::path path = dir / (ahead ? "ahead.gif" : "in-turn.gif");
        writer.SaveToFile(path);
        return Written{testsupport::ReadFile(path), writer.FrameCount(), writer.PixelsTaken(),
                       writer.FramesTakenAhead(), writer.SmallFramesEncodedAhead()};
    };
    const Written inTurn = write(false);
    const Written ahead = write(true);
    EXPECT_EQ(inTurn.ahead + inTurn.waysAhead, 0u);
    EXPECT_GT(ahead.ahead + ahead.waysAhead, 20u) << "most frames are large enough to go ahead";
    EXPECT_LT(ahead.ahead + ahead.waysAhead, frames.size()) << "the first ones, and the smallest, are taken in turn";
    const AheadCase& c = GetParam();
    if (c.width * c.height > 16 * 1024) {
        EXPECT_GT(ahead.ahead, 0u) << "the largest frames go ahead whole";
    }
    if (c.colours <= 256) {
        EXPECT_GT(ahead.waysAhead, 0u) << "small frames' ways are encoded ahead";
    }
    EXPECT_EQ(ahead.frames, frames.size());
    EXPECT_EQ(ahead.pixels, inTurn.pixels);
    EXPECT_TRUE(ahead.bytes == inTurn.bytes) << "the files differ";
}

INSTANTIATE_TEST_SUITE_P(Runs, FramesAheadTest,
                         ::testing::Values(AheadCase{"IndexedOneTable", true, false, 200},
                                           AheadCase{"IndexedTableEachFrame", true, true, 5000},
                                           AheadCase{"Rgba", false, false, 200},
                                           AheadCase{"RgbaManyColours", false, false, 700},
                                           // Small and large changed areas mixed: both roads in one file.
                                           AheadCase{"IndexedMixedSizes", true, false, 200, 240, 120},
                                           AheadCase{"RgbaMixedSizes", false, false, 200, 240, 120},
                                           AheadCase{"RgbaManyColoursMixedSizes", false, false, 700, 240, 120}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a helper thread to spare, every frame is taken in turn, small
// frames' ways included, and the file is the same.
TEST(GifWriterTest, TakesFramesInTurnWithoutAHelperThread) {
    const HelperLimit threads(0);
    TempDir dir;
    const std::vector<AheadFrame> frames = AheadFrames({"Rgba", false, false, 200, 240, 120});
    const auto write = [&](bool ahead, const char* name) {
        GifWriter writer(dir.Path());
        writer.SetFramesAhead(ahead);
        for (const AheadFrame& f : frames) writer.Add(f.picture, f.delay, f.changed);
        EXPECT_EQ(writer.FramesTakenAhead(), 0u);
        EXPECT_EQ(writer.SmallFramesEncodedAhead(), 0u);
        EXPECT_EQ(writer.FrameCount(), 60u);
        writer.SaveToFile(dir / name);
        return testsupport::ReadFile(dir / name);
    };
    EXPECT_TRUE(write(true, "ahead.gif") == write(false, "in-turn.gif")) << "the files differ";
}

// Frames large enough to be compressed on other threads, two at once, are
// stored in the order they came: the file is the one written on one thread.
TEST(GifWriterTest, FramesCompressedSideBySideComeOutInOrder) {
    TempDir dir;
    std::vector<Bitmap> pictures = NoisePictures(6);
    // Frames that differ in size as well, so that they take different times.
    Fill(pictures[2], 0, 0, 300, 150, PaletteColour(3));
    Fill(pictures[4], 0, 50, 300, 150, PaletteColour(5));
    const auto write = [&](unsigned helpers, const char* name) {
        const HelperLimit threads(helpers);
        GifWriter writer(dir.Path());
        writer.SetFramesAhead(true);
        for (const Bitmap& picture : pictures) writer.Add(picture, 4);
        writer.AddLoopExtension(0);
        writer.SaveToFile(dir / name);
        return testsupport::ReadFile(dir / name);
    };
    const std::vector<std::uint8_t> alone = write(0, "alone.gif");
    for (int run = 0; run < 3; ++run) EXPECT_TRUE(write(4, "side-by-side.gif") == alone) << "run " << run;
    std::vector<Frame> frames;
    for (const Bitmap& picture : pictures) frames.push_back({picture, 4});
    ExpectSameFrames(frames, dir / "alone.gif");
}

// A frame that fails on the writer's thread fails a later call, with the
// same reason as in turn, and nothing is written.
TEST(GifWriterTest, AFrameFailingAheadFailsALaterCall) {
    const HelperLimit threads(4);
    TempDir dir;
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "ahead" : "in turn");
        GifWriter writer(dir / "missing");
        writer.SetMemoryLimit(10);
        writer.SetFramesAhead(ahead);
        const std::optional<imaging::Error> error = testsupport::ErrorOf([&] {
            for (const AheadFrame& f : AheadFrames({"Rgba", false, false, 200}))
                writer.Add(f.picture, f.delay, f.changed);
            writer.SaveToFile(dir / "out.gif");
        });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, imaging::ErrorCode::SpillCreate) << Describe(*error);
        EXPECT_EQ(error->path, dir / "missing");
        EXPECT_FALSE(std::filesystem::exists(dir / "out.gif"));
    }
}

// ---------------------------------------------------------------- errors

TEST(GifWriterTest, RefusesToSaveOrLoopWithoutFrames) {
    TempDir dir;
    GifWriter writer;
    EXPECT_EQ(writer.FrameCount(), 0u);
    EXPECT_THROW(writer.AddLoopExtension(0), ImagingError);
    EXPECT_THROW(writer.SaveToFile(dir / "none.gif"), ImagingError);
    EXPECT_FALSE(std::filesystem::exists(dir / "none.gif"));
}

TEST(GifWriterTest, RefusesPicturesOfAnotherSizeOrEmpty) {
    GifWriter writer;
    EXPECT_THROW(writer.Add(Bitmap(), 1), ImagingError);
    writer.Add(Bitmap(4, 3), 1);
    EXPECT_THROW(writer.Add(Bitmap(3, 4), 1), ImagingError);
    EXPECT_EQ(writer.FrameCount(), 1u);
}

struct WriteFailure {
    const char* name;
    std::filesystem::path path;  // relative paths go into the test's folder
    std::errc system;
};
void PrintTo(const WriteFailure& c, std::ostream* os) { *os << c.name; }

class WriteFailureTest : public ::testing::TestWithParam<WriteFailure> {};

TEST_P(WriteFailureTest, ReportsTheSystemsReason) {
    TempDir dir;
    GifWriter writer;
    std::mt19937 rng(1);
    writer.Add(Picture(200, 200, [&](int, int) { return PaletteColour(rng() % 200); }), 1);
    writer.AddLoopExtension(0);
    const std::filesystem::path path =
        GetParam().path.is_absolute() ? GetParam().path : dir.Path() / GetParam().path;
    try {
        writer.SaveToFile(path);
        ADD_FAILURE() << "no error for " << path;
    } catch (const ImagingError& e) {
        EXPECT_EQ(e.error().code, imaging::ErrorCode::WriteFailed) << e.what();
        EXPECT_EQ(e.error().system, GetParam().system) << e.what();
        EXPECT_EQ(e.error().path, path) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, WriteFailureTest,
    ::testing::Values(WriteFailure{"FullDisk", "/dev/full", std::errc::no_space_on_device},
                      WriteFailure{"MissingFolder", "missing/out.gif", std::errc::no_such_file_or_directory}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GifWriterTest, WritesToANonAsciiPath) {
    TempDir dir;
    const std::vector<Frame> frames = OpaqueFrames();
    const auto path = Write(dir, frames,
                            "r\xC3\xBC"
                            "ckw\xC3\xA4rts \xE6\xBC\xA2.gif");
    ExpectSameFrames(frames, path);
}

}  // namespace
