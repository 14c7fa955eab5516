/*
 * Checks the GIF indexer on small files put together in memory: which code a broken file fails
 * with, what is recorded for a good one, how a stop request ends, and whether the tables allow
 * more than 256 colours. Screen and AddFrame give raw bytes that Joined and Cut lengthen or
 * shorten, while Shape has BuildGif lay out whole files. Either way the bytes go through Index,
 * which writes them to a temporary file and runs IndexGif on it, so a test sees both the index
 * filled in and the error caught.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imaging/gifread/GifIndex.h"
#include "support/TestSupport.h"

namespace {

using imaging::ErrorCode;

// The signature and a screen of width x height with a two-entry global table.
std::vector<std::uint8_t> Screen(int width, int height) {
    // Width and height are stored low byte first. In the flags 0x80 says that a global table
    // follows, and its zero low bits give it two entries, so after the background index and the
    // aspect byte come black and white: 13 + 6 = 19 bytes in all.
    return {'G',
            'I',
            'F',
            '8',
            '9',
            'a',
            static_cast<std::uint8_t>(width & 0xFF),
            static_cast<std::uint8_t>(width >> 8),
            static_cast<std::uint8_t>(height & 0xFF),
            static_cast<std::uint8_t>(height >> 8),
            0x80,
            0,
            0,
            0,
            0,
            0,
            255,
            255,
            255};
}

// A graphic control extension, a looping extension and a 1 x 1 image.
void AddFrame(std::vector<std::uint8_t>& bytes) {
    // The flags 0x09 are disposal 2 shifted left by two plus the transparency bit. The delay is 7,
    // low byte first, and the transparent index is 1.
    bytes.insert(bytes.end(), {0x21, 0xF9, 4, 0x09, 7, 0, 1, 0});
    // The sub-block of three bytes holds the id 1 and the loop count 5, low byte first. It stands
    // between the control extension and its image, so the control values must survive it.
    bytes.insert(bytes.end(),
                 {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 5, 0, 0});
    // With a minimum code size of 2, codes start at three bits, lowest bit first: 0x4C 0x01 reads
    // as 4 (clear), 1 (the pixel), 5 (end).
    bytes.insert(bytes.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x4C, 0x01, 0});
}

std::vector<std::uint8_t> Joined(std::vector<std::uint8_t> bytes, const std::vector<std::uint8_t>& tail) {
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// n may not exceed the size, as the unsigned subtraction would wrap to a huge length.
std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> bytes, std::size_t n) {
    bytes.resize(bytes.size() - n);
    return bytes;
}

struct IndexCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<ErrorCode> failure;  // nothing: indexed
    // Compared only when no failure is expected.
    std::size_t frames = 0;
};

// Indexes bytes as a file; the failure IndexGif throws, if any.
std::optional<imaging::Error> Index(const std::vector<std::uint8_t>& bytes, imaging::GifIndex& index,
                                    std::function<bool()> progress = {}) {
    // Declared before the reader, so the folder outlives it.
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "a.gif", bytes);
    imaging::GifByteReader reader;
    EXPECT_FALSE(reader.Open(dir / "a.gif").has_value());
    imaging::ProgressClock clock(std::move(progress));
    return testsupport::ErrorOf([&] { imaging::IndexGif(reader, index, clock); });
}

// The same ending counts differently before and after the first image. With no image yet, a
// missing trailer is Truncated and a stray byte is Damaged, while a trailer alone gives one frame.
// Once an image is complete, both endings are accepted, and the 0x2C behind the stray byte adds no
// second frame.
TEST(GifIndexTest, FailsWithAnImagingErrorOfTheCodeAlone) {
    std::vector<std::uint8_t> oneFrame = Screen(2, 2);
    AddFrame(oneFrame);
    const std::vector<IndexCase> cases = {
        {"NotGif", {'P', 'N', 'G', 0, 0, 0, 0}, ErrorCode::NotGif},
        {"CutSignature", {'G', 'I', 'F'}, ErrorCode::Truncated},
        {"CutScreen", {'G', 'I', 'F', '8', '9', 'a', 2, 0}, ErrorCode::Truncated},
        {"CutGlobalTable", Cut(Screen(2, 2), 2), ErrorCode::Truncated},
        {"EmptyScreen", Joined(Screen(0, 2), {0x3B}), ErrorCode::EmptyImage},
        {"HugeScreen", Joined(Screen(65535, 65535), {0x3B}), ErrorCode::TooLarge},
        {"NoImageNoTrailer", Screen(2, 2), ErrorCode::Truncated},
        {"NoImageThenGarbage", Joined(Screen(2, 2), {'x'}), ErrorCode::Damaged},
        {"CutDescriptor", Joined(Screen(2, 2), {0x2C, 0, 0}), ErrorCode::Truncated},
        {"CutExtension", Joined(Screen(2, 2), {0x21, 0xF9, 4, 0}), ErrorCode::Truncated},
        {"NoImageButATrailer", Joined(Screen(2, 2), {0x3B}), std::nullopt, 1},
        {"OneFrame", Joined(oneFrame, {0x3B}), std::nullopt, 1},
        {"OneFrameCutAfter", oneFrame, std::nullopt, 1},
        {"OneFrameThenGarbage", Joined(oneFrame, {'x', 0x2C}), std::nullopt, 1},
    };
    for (const IndexCase& c : cases) {
        SCOPED_TRACE(c.name);
        imaging::GifIndex index;
        const std::optional<imaging::Error> error = Index(c.bytes, index);
        if (c.failure) {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->code, *c.failure);
            // Equal text means that the error carries no detail, such as the path, beyond its
            // code.
            EXPECT_EQ(imaging::Describe(*error), imaging::Describe(imaging::Error(*c.failure)));
            continue;
        }
        ASSERT_FALSE(error.has_value()) << imaging::Describe(*error);
        EXPECT_EQ(index.frames.size(), c.frames);
    }
}

TEST(GifIndexTest, KeepsTheControlAndLoopingExtensions) {
    std::vector<std::uint8_t> bytes = Screen(2, 2);
    AddFrame(bytes);
    bytes.push_back('x');  // bytes that begin no block
    imaging::GifIndex index;
    ASSERT_FALSE(Index(bytes, index).has_value());
    ASSERT_EQ(index.frames.size(), 1u);
    const imaging::GifFrameRecord& frame = index.frames[0];
    EXPECT_EQ(frame.delay, 7);
    EXPECT_EQ(frame.Disposal(), imaging::GifDisposal::Background);
    EXPECT_TRUE(frame.HasTransparency());
    EXPECT_EQ(frame.transparentIndex, 1);
    EXPECT_EQ(index.loopCount, std::optional<std::uint16_t>(5));
    // The stray byte is reported here instead of failing a file that already has its image.
    EXPECT_TRUE(index.unreadableTail);
}

// The file is complete, so the error can come only from the progress callback returning false.
TEST(GifIndexTest, AStopAsked) {
    std::vector<std::uint8_t> bytes = Screen(2, 2);
    AddFrame(bytes);
    bytes.push_back(0x3B);
    imaging::GifIndex index;
    const std::optional<imaging::Error> error = Index(bytes, index, [] { return false; });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, ErrorCode::Cancelled);
}

// A 4 x 4 screen with a global table of tableSize colours and two images
// given as (left, width, transparent index or -1, local table or not).
struct ShapeImage {
    int left;
    int width;
    int transparentIndex;
    bool localTable;
};
std::vector<std::uint8_t> Shape(int tableSize, std::vector<ShapeImage> images) {
    testsupport::GifRecipe layout;
    layout.width = 4;
    layout.height = 4;
    for (int i = 0; i < tableSize; ++i) layout.globalPalette.push_back(static_cast<std::uint32_t>(i) * 0x010203u);
    for (const ShapeImage& image : images) {
        testsupport::FrameRecipe frame = testsupport::SolidFrame(image.width, 4, 1);
        frame.left = image.left;
        frame.transparentIndex = image.transparentIndex;
        // 256 greys from white down to black, a full table of the image's own.
        if (image.localTable)
            for (std::uint32_t i = 0; i < 256; ++i) frame.localPalette.push_back(0xFFFFFFu - i * 0x010101u);
        layout.frames.push_back(std::move(frame));
    }
    return testsupport::BuildGif(layout);
}

TEST(GifIndexTest, TellsWhetherTheScreenMayShowMoreThan256Colours) {
    struct ShapeCase {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool many;
    };
    // The limit is 256 values with transparency counted as one. A full table leaves no room for it
    // unless one entry is given up in every image: entry 5 throughout leaves 255 + 1, but with 5
    // and then 6 each entry can show in the other image, making 256 + 1. Half a table has room to
    // spare at 128 + 1, and a local table of 256 beside 16 global colours is over by itself.
    const std::vector<ShapeCase> cases = {
        {"full table, whole opaque screens", Shape(256, {{0, 4, -1, false}, {0, 4, -1, false}}), false},
        {"small table and a local one", Shape(16, {{0, 4, -1, false}, {0, 4, -1, true}}), true},
        {"a local table on the first image alone", Shape(16, {{0, 4, -1, true}}), true},
        {"full table, an image smaller than the screen", Shape(256, {{0, 4, -1, false}, {1, 2, -1, false}}), true},
        {"full table, always the same transparent entry", Shape(256, {{0, 2, 5, false}, {1, 3, 5, false}}), false},
        {"full table, transparent entries that differ", Shape(256, {{0, 4, 5, false}, {0, 4, 6, false}}), true},
        {"full table, transparency in one image only", Shape(256, {{0, 4, 5, false}, {0, 4, -1, false}}), true},
        {"half table, transparency and small images", Shape(128, {{0, 2, 5, false}, {1, 2, 6, false}}), false},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        imaging::GifIndex index;
        ASSERT_FALSE(Index(c.bytes, index).has_value());
        EXPECT_EQ(imaging::MayShowManyColours(index), c.many);
    }
}

}  // namespace
