// The frame files as the reversal uses them: two files in turn, each
// rewritten in place where it differs from the frame, read back in part
// where the frame differs from the one read before; every file stays a
// valid PNG of its frame (libpng is the judge), a damaged part that is read
// fails the read, and the bytes written and read follow what changed.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "imaging/base/Error.h"
#include "imaging/files/FrameFile.h"
#include "imaging/png/FramePngLayout.h"
#include "imaging/png/FramePngWriter.h"
#include "imaging/png/PngCodec.h"
#include "support/TestSupport.h"

namespace {

using imaging::ErrorCode;
using imaging::FrameFile;
using imaging::FramePicture;
using imaging::FrameRect;
using testsupport::ErrorOf;
using testsupport::TempDir;



ErrorCode RootCode(const imaging::Error& error) {
    const imaging::Error* e = &error;
    while (e->cause) e = e->cause.get();
    return e->code;
}

// Fills the rectangle with indices below the picture's colour count.
void Paint(FramePicture& frame, const FrameRect& r, std::mt19937& rng) {
    for (int y = r.top; y < r.top + r.height; ++y)
        for (int x = r.left; x < r.left + r.width; ++x)
            frame.indices[static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.width) +
                          static_cast<std::size_t>(x)] =
                static_cast<std::uint8_t>(rng() % static_cast<unsigned>(frame.colourCount));
}

// An indexed frame of random pixels; colour 0 transparent when asked.
FramePicture RandomFrame(int w, int h, int colours, bool transparent, std::mt19937& rng) {
    FramePicture frame;
    frame.MakeIndexed(w, h);
    frame.colourCount = colours;
    frame.colours.fill(imaging::MakePixel(0, 0, 0, 255));
    for (int i = 0; i < colours; ++i)
        frame.colours[static_cast<std::size_t>(i)] =
            transparent && i == 0 ? imaging::MakePixel(0, 0, 0, 0)
                                  : imaging::MakePixel(static_cast<std::uint8_t>(rng()),
                                                       static_cast<std::uint8_t>(rng()),
                                                       static_cast<std::uint8_t>(rng()), 255);
    Paint(frame, {0, 0, w, h}, rng);
    return frame;
}

FrameRect RandomRect(int w, int h, std::mt19937& rng) {
    const int rw = 1 + static_cast<int>(rng() % static_cast<unsigned>(std::min(w, 40)));
    const int rh = 1 + static_cast<int>(rng() % static_cast<unsigned>(std::min(h, 40)));
    return {static_cast<int>(rng() % static_cast<unsigned>(w - rw + 1)),
            static_cast<int>(rng() % static_cast<unsigned>(h - rh + 1)), rw, rh};
}

// The same picture in the same form: size, indices, colour count and every
// colour entry, or RGBA.
::testing::AssertionResult SameFrame(const FramePicture& got, const FramePicture& want) {
    if (got.width != want.width || got.height != want.height || got.indexed != want.indexed)
        return ::testing::AssertionFailure() << "size or form differs";
    if (!want.indexed)
        return got.rgba == want.rgba ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "rgba";
    if (got.colourCount != want.colourCount) return ::testing::AssertionFailure() << "colour count";
    if (got.colours != want.colours) return ::testing::AssertionFailure() << "colours";
    if (got.indices != want.indices) {
        const auto at = std::mismatch(got.indices.begin(), got.indices.end(), want.indices.begin()).first -
                        got.indices.begin();
        return ::testing::AssertionFailure() << "indices differ from pixel " << at << " on (row "
                                             << at / want.width << ")";
    }
    return ::testing::AssertionSuccess();
}

// libpng, checking every CRC and the zlib sum, reads the file as the frame,
// and the file ends with IEND.
::testing::AssertionResult ValidPngOf(const std::filesystem::path& path, const FramePicture& frame) {
    imaging::Bitmap got;
    if (const auto error = ErrorOf([&] { got = imaging::ReadPng(path); }))
        return ::testing::AssertionFailure() << "libpng: " << imaging::Describe(*error);
    if (got.Width() != frame.width || got.Height() != frame.height)
        return ::testing::AssertionFailure() << "size";
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.width) +
                                  static_cast<std::size_t>(x);
            const imaging::Pixel want = frame.indexed ? frame.colours[frame.indices[i]]
                                                      : imaging::LoadPixel(frame.rgba.Row(y) + 4 * x);
            if (imaging::LoadPixel(got.Row(y) + 4 * x) != want)
                return ::testing::AssertionFailure() << "pixel " << x << "," << y;
        }
    const std::vector<std::uint8_t> bytes = testsupport::ReadFile(path);
    if (bytes.size() < 12 || std::memcmp(bytes.data() + bytes.size() - 8, "IEND", 4) != 0)
        return ::testing::AssertionFailure() << "does not end with IEND";
    return ::testing::AssertionSuccess();
}

// The walk of the reversal over frames of one picture that a sequence of
// steps changes: the decoder's picture, the change since its last save,
// two frame files in turn, and the picture read back.
class FrameWalk {
public:
    explicit FrameWalk(const TempDir& dir) : files_{FrameFile(dir / "frame-0.png"), FrameFile(dir / "frame-1.png")} {}

    FramePicture source;
    // Where source may differ from the picture of the last save.
    FrameRect sinceSave;

    void ChangeAll() { sinceSave = {0, 0, source.width, source.height}; }
    void Change(const FrameRect& r) { sinceSave = imaging::Union(sinceSave, r); }

    // Saves source into the next file and reads it back; closeBeforeRead
    // stands for a hook that lets go of the file in between.
    void Frame(bool closeBeforeRead, bool closeBeforeSave = false) {
        FrameFile& file = files_[k_ % 2];
        if (closeBeforeSave) file.Close();
        if (source.indexed)
            writer_.Write(file, source, sinceSave);
        else
            imaging::WritePng(file, source.rgba);
        const FrameRect saved = sinceSave;
        sinceSave = {};
        const std::uint64_t generation = file.Generation();
        if (closeBeforeRead) file.Close();
        const bool untouched = file.Generation() == generation;
        if (holdsSaved_ && untouched)
            imaging::ReadFramePng(file, work, saved);
        else
            imaging::ReadFramePng(file, work);
        holdsSaved_ = untouched;
        previous_ = current_;
        current_ = source;
        ++k_;
    }
    FrameFile& Last() { return files_[(k_ + 1) % 2]; }
    FrameFile& BeforeLast() { return files_[k_ % 2]; }
    const FramePicture& Previous() const { return previous_; }

    FramePicture work;

private:
    imaging::FramePngWriter writer_;
    FrameFile files_[2];
    std::uint32_t k_ = 0;
    bool holdsSaved_ = false;
    FramePicture current_;
    FramePicture previous_;
};

struct Shape {
    int width, height;
};

// Random walks: changed rectangles, colours added and changed mid-way, a
// new size, RGBA frames in between, files let go of between frames. After
// every frame the picture read back is the frame, the file just written is
// a valid PNG of it, and the other file still one of the frame before.
class RandomWalkTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomWalkTest, EveryFileIsItsFrameAndEveryReadGivesIt) {
    TempDir dir;
    std::mt19937 rng(GetParam());
    // Fixed layouts (many bands; narrow rows; rows of two stored blocks) and
    // a small one.
    const Shape shapes[] = {{300, 250}, {40, 2000}, {65536, 3}, {9, 7}, {1000, 70}};
    FrameWalk walk(dir);
    Shape shape = shapes[rng() % 3];
    walk.source = RandomFrame(shape.width, shape.height, 3, true, rng);
    walk.ChangeAll();
    int inPlace = 0;  // frames written in place, and read in part
    int inPart = 0;
    for (int k = 0; k < 70; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const unsigned what = rng() % 100;
        if (what < 4) {
            // Another size.
            shape = shapes[rng() % std::size(shapes)];
            walk.source = RandomFrame(shape.width, shape.height, 1 + static_cast<int>(rng() % 256), rng() % 2, rng);
            walk.ChangeAll();
        } else if (what < 9 && shape.width * shape.height > 256) {
            // An RGBA frame (more than 256 colours), then indexed again.
            walk.source.MakeRgba(shape.width, shape.height);
            std::uint8_t* p = walk.source.rgba.Data();
            for (std::size_t i = 0; i < walk.source.PixelCount(); ++i, p += 4) {
                p[0] = static_cast<std::uint8_t>(i);
                p[1] = static_cast<std::uint8_t>(i >> 8);
                p[2] = static_cast<std::uint8_t>(rng());
                p[3] = static_cast<std::uint8_t>(rng() | 1);
            }
            walk.ChangeAll();
        } else if (!walk.source.indexed) {
            walk.source = RandomFrame(shape.width, shape.height, 5, false, rng);
            walk.ChangeAll();
        } else if (what < 20 && walk.source.colourCount < 256) {
            // A colour more, drawn in a rectangle.
            ++walk.source.colourCount;
            walk.source.colours[static_cast<std::size_t>(walk.source.colourCount - 1)] =
                imaging::MakePixel(static_cast<std::uint8_t>(rng()), 1, 2, rng() % 2 ? 255 : 128);
            const FrameRect r = RandomRect(shape.width, shape.height, rng);
            Paint(walk.source, r, rng);
            walk.Change(r);
        } else if (what < 25) {
            // A colour changes its value; no row changes.
            walk.source.colours[rng() % static_cast<unsigned>(walk.source.colourCount)] =
                imaging::MakePixel(static_cast<std::uint8_t>(rng()), 3, 4, 255);
        } else if (what < 30) {
            // Nothing changes.
        } else {
            for (unsigned n = 1 + rng() % 3; n > 0; --n) {
                const FrameRect r = RandomRect(shape.width, shape.height, rng);
                Paint(walk.source, r, rng);
                walk.Change(r);
            }
        }
        const unsigned close = rng() % 20;
        const std::uint64_t wroteBefore = walk.BeforeLast().BytesWritten();
        const std::uint64_t readBefore = walk.BeforeLast().BytesRead();
        ASSERT_FALSE(ErrorOf([&] { walk.Frame(close == 0, close == 1); }));
        const std::uint64_t size = std::filesystem::file_size(walk.Last().Path());
        if (walk.Last().BytesWritten() - wroteBefore < size) ++inPlace;
        if (walk.Last().BytesRead() - readBefore < size) ++inPart;
        ASSERT_TRUE(SameFrame(walk.work, walk.source));
        ASSERT_TRUE(ValidPngOf(walk.Last().Path(), walk.source));
        if (k > 0) {
            ASSERT_TRUE(ValidPngOf(walk.BeforeLast().Path(), walk.Previous()));
        }
    }
    // Most frames of the walk are of the fixed layouts.
    EXPECT_GT(inPlace, 5);
    EXPECT_GT(inPart, 5);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomWalkTest, ::testing::Range(1u, 9u));

// A change of one pixel of a 2048 x 2048 frame costs a band or two of the
// file to write and one to read, plus the head; the first frame of each
// file is written whole, the first read whole.
TEST(FrameWalkTest, BytesWrittenAndReadFollowWhatChanged) {
    TempDir dir;
    std::mt19937 rng(3);
    FrameWalk walk(dir);
    walk.source = RandomFrame(2048, 2048, 200, true, rng);
    walk.ChangeAll();
    const imaging::FramePngLayout layout(2048, 2048);
    const std::uint64_t whole = layout.FileBytes(imaging::FramePngLayout::kFixedHeadBytes);
    const std::uint64_t band = 12 + layout.BandDataBytes(0);
    std::uint64_t written[2] = {};
    std::uint64_t read[2] = {};
    for (int k = 0; k < 12; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        if (k > 0) {
            const FrameRect r{static_cast<int>(rng() % 2048), static_cast<int>(rng() % 2048), 1, 1};
            Paint(walk.source, r, rng);
            walk.Change(r);
        }
        walk.Frame(false);
        const FrameFile& file = walk.Last();
        const std::uint64_t wrote = file.BytesWritten() - written[k % 2];
        const std::uint64_t took = file.BytesRead() - read[k % 2];
        written[k % 2] = file.BytesWritten();
        read[k % 2] = file.BytesRead();
        if (k < 2) {
            EXPECT_EQ(wrote, whole);
        } else {
            // Two bands (what changed in this frame and in the one before),
            // the zlib sum.
            EXPECT_LE(wrote, 2 * band + 16);
        }
        if (k == 0) {
            EXPECT_GE(took, whole);
        } else {
            // The head and one band.
            EXPECT_LE(took, imaging::FramePngLayout::kFixedHeadBytes + imaging::FramePngLayout::kZlibChunkBytes + band);
        }
        EXPECT_TRUE(SameFrame(walk.work, walk.source));
    }
    EXPECT_LT(band, 16u * 1024);
    EXPECT_TRUE(ValidPngOf(walk.Last().Path(), walk.source));
}

// A file damaged after it was written: a damaged part that a read in part
// takes fails the read, whatever it is (a pixel, a block header or chunk
// length, the colours, the size, an end cut short); damage in a part the
// read does not need leaves the frame read right, and a whole read (as
// after a close) fails where the damage breaks the file's structure.
struct Damage {
    const char* name;
    bool inReadBand;  // false: in a band the read does not take
    std::function<void(std::vector<std::uint8_t>&, const imaging::FramePngLayout&, std::uint64_t bandAt)> spoil;
    bool partialFails;
    std::optional<ErrorCode> wholeFails;
};
void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

void PutCrc(std::vector<std::uint8_t>& bytes, std::size_t chunk) {
    const std::uint32_t n = std::uint32_t{bytes[chunk]} << 24 | std::uint32_t{bytes[chunk + 1]} << 16 |
                            std::uint32_t{bytes[chunk + 2]} << 8 | bytes[chunk + 3];
    const auto crc = static_cast<std::uint32_t>(crc32(0, bytes.data() + chunk + 4, 4 + n));
    for (int i = 0; i < 4; ++i) bytes[chunk + 8 + n + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}

class DamagedFrameFileTest : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFrameFileTest, FailsTheReadWhereItIsRead) {
    const Damage& c = GetParam();
    TempDir dir;
    std::mt19937 rng(5);
    FrameWalk walk(dir);
    walk.source = RandomFrame(300, 250, 4, true, rng);
    walk.ChangeAll();
    walk.Frame(false);
    const FrameRect rows{0, 100, 300, 2};
    const imaging::FramePngLayout layout(300, 250);
    for (int k = 0; k < 2; ++k) {
        Paint(walk.source, rows, rng);
        walk.Change(rows);
        walk.Frame(false);
    }
    // The next frame goes into the file of the frame before last: spoiled
    // after the save, before the read.
    Paint(walk.source, rows, rng);
    walk.Change(rows);
    FrameFile& file = walk.BeforeLast();
    const FrameRect saved = walk.sinceSave;
    walk.Frame(false);
    std::vector<std::uint8_t> bytes = testsupport::ReadFile(file.Path());
    const std::size_t readBand = layout.BandOf(100);
    const std::size_t otherBand = layout.BandOf(200);
    const std::uint64_t bandAt = layout.BandOffset(c.inReadBand ? readBand : otherBand,
                                                   imaging::FramePngLayout::kFixedHeadBytes);
    c.spoil(bytes, layout, bandAt);
    // In place, as something else than the file's owner would; the open
    // file sees it.
    const FrameFile::Piece piece{bytes.data(), bytes.size()};
    FrameFile outsider(file.Path());
    ASSERT_TRUE(outsider.Replace(std::span<const FrameFile::Piece>(&piece, 1)));
    outsider.Close();

    // The picture holds the frame before, as the walk's read left it; the
    // read takes what changed since.
    FramePicture work = walk.Previous();
    const std::optional<imaging::Error> partial = ErrorOf([&] { imaging::ReadFramePng(file, work, saved); });
    EXPECT_EQ(partial.has_value(), c.partialFails) << (partial ? imaging::Describe(*partial) : "read");
    if (!partial) {
        EXPECT_TRUE(SameFrame(work, walk.source));
    }
    file.Close();
    const std::optional<imaging::Error> whole = ErrorOf([&] { imaging::ReadFramePng(file, work); });
    ASSERT_EQ(whole.has_value(), c.wholeFails.has_value()) << (whole ? imaging::Describe(*whole) : "read");
    if (whole) {
        EXPECT_EQ(RootCode(*whole), *c.wholeFails) << imaging::Describe(*whole);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedFrameFileTest,
    ::testing::Values(
        Damage{"PixelOfARowRead", true, [](auto& b, auto&, std::uint64_t at) { b[at + 8 + 6 + 3] ^= 1; }, true,
               std::nullopt},
        Damage{"BlockHeaderOfARowReadWithItsCrcMadeRight", true,
               [](auto& b, auto&, std::uint64_t at) {
                   b[at + 8 + 1] ^= 1;
                   PutCrc(b, static_cast<std::size_t>(at));
               },
               true, ErrorCode::PngDamaged},
        Damage{"FilterByteOfARowReadWithItsCrcMadeRight", true,
               [](auto& b, auto&, std::uint64_t at) {
                   b[at + 8 + 5] = 1;
                   PutCrc(b, static_cast<std::size_t>(at));
               },
               true, std::nullopt},
        Damage{"ChunkLengthOfABandRead", true, [](auto& b, auto&, std::uint64_t at) { b[at + 3] ^= 4; }, true,
               ErrorCode::PngDamaged},
        Damage{"AColour", true, [](auto& b, auto&, std::uint64_t) { b[8 + 25 + 8 + 4] ^= 0x40; }, true,
               std::nullopt},
        Damage{"TheWidthWithItsCrcMadeRight", true,
               [](auto& b, auto&, std::uint64_t) {
                   b[8 + 8 + 3] ^= 1;
                   PutCrc(b, 8);
               },
               true /* read whole then, as a file of another size */, ErrorCode::PngDamaged},
        Damage{"CutBeforeTheBandsRead", true, [](auto& b, auto&, std::uint64_t at) { b.resize(at + 100); },
               true, ErrorCode::PngTruncated},
        Damage{"PixelOfARowNotRead", false, [](auto& b, auto&, std::uint64_t at) { b[at + 8 + 6 + 3] ^= 1; },
               false, std::nullopt},
        Damage{"BlockHeaderOfARowNotRead", false,
               [](auto& b, auto&, std::uint64_t at) {
                   b[at + 8 + 1] ^= 1;
                   PutCrc(b, static_cast<std::size_t>(at));
               },
               false, ErrorCode::PngDamaged}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
