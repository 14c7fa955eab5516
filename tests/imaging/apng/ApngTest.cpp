// Animated PNG: what the source composes (dispose and blend operations,
// regions, the default image), damage read past and reported (cut files, bad
// CRCs), what the writer writes read back exactly, and hostile files refused
// cleanly.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "imaging/anim/Animation.h"
#include "imaging/format/FileFormat.h"
#include "imaging/anim/AnimationFrames.h"
#include "imaging/anim/FrameColours.h"
#include "imaging/apng/ApngSource.h"
#include "imaging/apng/ApngWriter.h"
#include "imaging/base/Error.h"
#include "imaging/base/HelperThreads.h"
#include "imaging/base/SourceDamage.h"
#include "imaging/files/StdioFile.h"
#include "imaging/png/PngCodec.h"
#include "support/TestSupport.h"

namespace {

using imaging::ApngSource;
using imaging::Bitmap;
using imaging::ErrorCode;
using imaging::FrameDuration;
using testsupport::ErrorOf;
using testsupport::TempDir;

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void Chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    Put32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    Put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

Bitmap Solid(int w, int h, std::uint32_t rgba) {
    Bitmap b(w, h);
    for (std::size_t i = 0; i < b.ByteSize(); i += 4) {
        b.Data()[i] = static_cast<std::uint8_t>(rgba >> 24);
        b.Data()[i + 1] = static_cast<std::uint8_t>(rgba >> 16);
        b.Data()[i + 2] = static_cast<std::uint8_t>(rgba >> 8);
        b.Data()[i + 3] = static_cast<std::uint8_t>(rgba);
    }
    return b;
}

// Opaque noise.
Bitmap Noise(int w, int h, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bitmap b(w, h);
    for (std::size_t i = 0; i < b.ByteSize(); ++i) b.Data()[i] = static_cast<std::uint8_t>(random());
    for (std::size_t i = 3; i < b.ByteSize(); i += 4) b.Data()[i] = 255;
    return b;
}

// One frame of a hand-made APNG: its picture, where it goes, how it is
// disposed of and blended.
struct MadeFrame {
    Bitmap picture;
    int x = 0, y = 0;
    std::uint8_t dispose = 0, blend = 0;
    std::uint16_t delayNum = 1, delayDen = 10;
};

// An RGBA APNG built chunk by chunk; defaultIsFrame: the first frame's
// control chunk comes before IDAT, otherwise extraDefault is a default image
// that is no frame.
std::vector<std::uint8_t> BuildApng(int w, int h, const std::vector<MadeFrame>& frames, bool defaultIsFrame = true,
                                    const Bitmap* extraDefault = nullptr) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    Put32(header, static_cast<std::uint32_t>(w));
    Put32(header, static_cast<std::uint32_t>(h));
    header.insert(header.end(), {8, 6, 0, 0, 0});
    Chunk(out, "IHDR", header);
    std::vector<std::uint8_t> actl;
    Put32(actl, static_cast<std::uint32_t>(frames.size()));
    Put32(actl, 0);
    Chunk(out, "acTL", actl);
    std::uint32_t sequence = 0;
    const auto data = [](const Bitmap& b) {
        return imaging::EncodePngImageData(b.Data(), b.Width(), b.Height(), b.Stride(), imaging::PngSampleLayout{}, 6);
    };
    if (!defaultIsFrame) Chunk(out, "IDAT", data(*extraDefault));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const MadeFrame& f = frames[i];
        std::vector<std::uint8_t> fctl;
        Put32(fctl, sequence++);
        Put32(fctl, static_cast<std::uint32_t>(f.picture.Width()));
        Put32(fctl, static_cast<std::uint32_t>(f.picture.Height()));
        Put32(fctl, static_cast<std::uint32_t>(f.x));
        Put32(fctl, static_cast<std::uint32_t>(f.y));
        fctl.push_back(static_cast<std::uint8_t>(f.delayNum >> 8));
        fctl.push_back(static_cast<std::uint8_t>(f.delayNum));
        fctl.push_back(static_cast<std::uint8_t>(f.delayDen >> 8));
        fctl.push_back(static_cast<std::uint8_t>(f.delayDen));
        fctl.push_back(f.dispose);
        fctl.push_back(f.blend);
        Chunk(out, "fcTL", fctl);
        if (i == 0 && defaultIsFrame) {
            Chunk(out, "IDAT", data(f.picture));
        } else {
            std::vector<std::uint8_t> fdat;
            Put32(fdat, sequence++);
            const std::vector<std::uint8_t> d = data(f.picture);
            fdat.insert(fdat.end(), d.begin(), d.end());
            Chunk(out, "fdAT", fdat);
        }
    }
    Chunk(out, "IEND", {});
    return out;
}

std::uint32_t PixelAt(const Bitmap& b, int x, int y) { return testsupport::PixelAt(b, x, y); }

// Every composed frame of the file, forwards.
std::vector<Bitmap> Compose(const std::filesystem::path& path) {
    ApngSource source(path);
    std::vector<Bitmap> frames;
    for (std::uint32_t i = 0; i < source.FrameCount(); ++i) {
        source.ComposeNext();
        frames.push_back(source.Canvas());
    }
    return frames;
}

constexpr std::uint32_t kRed = 0xFF0000FF, kBlue = 0x0000FFFF, kClear = 0, kHalfGreen = 0x00FF0080;

TEST(ApngSourceTest, ComposesDisposeAndBlendAsTheFormatSays) {
    // A 4 x 1 screen: frame 0 red whole; frame 1 a blue pixel at x = 1 with
    // the dispose under test; frame 2 a half-transparent green at x = 2,
    // blended over. What x = 1 shows in frame 2 tells the dispose.
    struct Case {
        const char* name;
        std::uint8_t dispose;
        std::uint32_t atOneInFrame2;
    };
    for (const Case& c : {Case{"none", 0, kBlue}, Case{"background", 1, kClear}, Case{"previous", 2, kRed}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "a.png";
        std::vector<MadeFrame> frames(3);
        frames[0].picture = Solid(4, 1, kRed);
        frames[1].picture = Solid(1, 1, kBlue);
        frames[1].x = 1;
        frames[1].dispose = c.dispose;
        frames[2].picture = Solid(1, 1, kHalfGreen);
        frames[2].x = 2;
        frames[2].blend = ApngSource::kBlendOver;
        testsupport::WriteFile(path, BuildApng(4, 1, frames));
        const std::vector<Bitmap> got = Compose(path);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(PixelAt(got[1], 1, 0), kBlue);
        EXPECT_EQ(PixelAt(got[2], 1, 0), c.atOneInFrame2);
        // Half-transparent green over opaque red: alpha 255, colour between.
        const std::uint32_t blended = PixelAt(got[2], 2, 0);
        EXPECT_EQ(blended & 0xFF, 0xFFu);
        EXPECT_EQ(blended >> 24, 0x7Fu);          // red 255 * (1 - 128/255), rounded
        EXPECT_EQ((blended >> 16) & 0xFF, 0x80u);  // green 255 * 128/255
    }
}

// Walked backwards from checkpoints, frames disposed of to the background
// and to the previous picture come out as composed forwards; a checkpoint
// holds one canvas (the next frame's), never a region saved for a disposal.
TEST(ApngSourceTest, WalksBackwardsOverEveryDisposalFromOneCanvasStates) {
    const int w = 6, h = 5;
    std::vector<MadeFrame> frames(11);
    std::mt19937 random(4);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        MadeFrame& f = frames[i];
        const int fw = 1 + static_cast<int>(random() % w), fh = 1 + static_cast<int>(random() % h);
        f.picture = Noise(fw, fh, static_cast<std::uint32_t>(i));
        if (i % 2 == 1) f.picture.Data()[3] = 0;  // a clear pixel, for blending over
        f.x = static_cast<int>(random() % static_cast<unsigned>(w - fw + 1));
        f.y = static_cast<int>(random() % static_cast<unsigned>(h - fh + 1));
        // Frame 7, the last before a checkpoint (blocks of 4), is disposed of
        // to the previous picture, frame 3 to the background.
        f.dispose = static_cast<std::uint8_t>((i + 1) % 3);
        f.blend = static_cast<std::uint8_t>(i / 3 % 2);
    }
    frames[0].picture = Noise(w, h, 99);
    frames[0].x = frames[0].y = 0;
    TempDir dir;
    const auto path = dir / "a.png";
    testsupport::WriteFile(path, BuildApng(w, h, frames));
    const std::vector<Bitmap> forwards = Compose(path);
    ASSERT_EQ(forwards.size(), frames.size());
    ApngSource source(path);
    imaging::AnimationFrames walk(source);
    for (std::uint32_t i = static_cast<std::uint32_t>(frames.size()); i-- > 0;) {
        walk.Present(i);
        EXPECT_EQ(walk.Frame(), forwards[i]) << "frame " << i;
    }
    // After a frame disposed of to the previous picture, the state is the
    // canvas the next frame is drawn onto.
    ApngSource again(path);
    for (int i = 0; i < 2; ++i) again.ComposeNext();  // frame 1 is disposed of to the previous picture
    std::vector<std::uint8_t> state;
    again.SaveState(state);
    EXPECT_EQ(state.size(), 4 + static_cast<std::size_t>(w * h * 4));
    again.ComposeNext();
    const Bitmap third = again.Canvas();
    again.RestoreState(state);
    again.ComposeNext();
    EXPECT_EQ(again.Canvas(), third);
    EXPECT_EQ(third, forwards[2]);
}

TEST(ApngSourceTest, DefaultImageOutsideTheAnimationIsNoFrameAndSourceBlendReplaces) {
    TempDir dir;
    const auto path = dir / "a.png";
    const Bitmap extra = Solid(2, 2, kBlue);
    std::vector<MadeFrame> frames(2);
    frames[0].picture = Solid(2, 2, kRed);
    frames[0].delayNum = 3;
    frames[0].delayDen = 7;
    frames[1].picture = Solid(1, 1, kClear);  // SOURCE blend: a transparent pixel replaces red
    frames[1].x = 1;
    frames[1].y = 1;
    testsupport::WriteFile(path, BuildApng(2, 2, frames, false, &extra));
    ApngSource source(path);
    ASSERT_EQ(source.FrameCount(), 2u);
    EXPECT_EQ(source.Duration(0), (FrameDuration{3, 7}));
    source.ComposeNext();
    EXPECT_EQ(PixelAt(source.Canvas(), 0, 0), kRed);
    source.ComposeNext();
    EXPECT_EQ(PixelAt(source.Canvas(), 1, 1), kClear);
    EXPECT_EQ(PixelAt(source.Canvas(), 0, 1), kRed);
}

// The colour type, bit depth and palette a file's IHDR, PLTE and tRNS give.
struct FileForm {
    int colourType = -1;
    int bitDepth = -1;
    std::size_t paletteEntries = 0;
    std::size_t transparentEntries = 0;
};
// The same, and each frame's blend op and bytes of image data.
struct FileChunks : FileForm {
    std::vector<int> blends;
    std::vector<std::size_t> frameBytes;
};
FileChunks FormOf(const std::filesystem::path& path) {
    const std::vector<std::uint8_t> bytes = testsupport::ReadFile(path);
    FileChunks form;
    for (std::size_t at = 8; at + 12 <= bytes.size();) {
        const std::uint32_t length = std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
                                     std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
        const std::string type(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                               bytes.begin() + static_cast<std::ptrdiff_t>(at + 8));
        if (type == "IHDR") {
            form.bitDepth = bytes[at + 16];
            form.colourType = bytes[at + 17];
        }
        if (type == "PLTE") form.paletteEntries = length / 3;
        if (type == "tRNS") form.transparentEntries = length;
        if (type == "fcTL") {
            form.blends.push_back(bytes[at + 8 + 25]);
            form.frameBytes.push_back(0);
        }
        if ((type == "IDAT" || type == "fdAT") && !form.frameBytes.empty()) form.frameBytes.back() += length;
        at += 12 + std::size_t{length};
    }
    return form;
}

// Writes pictures with the writer, in the form their colours allow; frame i
// is shown for (i + 1) / 100 s.
void WriteApng(const std::filesystem::path& path, const std::vector<Bitmap>& pictures) {
    imaging::FrameColourSurvey survey;
    for (const Bitmap& picture : pictures) survey.Add(picture);
    imaging::FilePtr file = imaging::OpenFile(path, "wb");
    ASSERT_TRUE(file);
    imaging::ApngWriter writer(file.get(), path, pictures.front().Width(), pictures.front().Height(),
                               static_cast<std::uint32_t>(pictures.size()), survey.Result());
    for (std::size_t i = 0; i < pictures.size(); ++i)
        writer.Add(pictures[i], {static_cast<std::uint32_t>(i + 1), 100});
    writer.Finish();
    ASSERT_TRUE(imaging::CloseFile(file));
}

// Random frames (small changes and large) drawn from a set of colours are
// written in the smallest form that holds them all, come back exactly, and
// the walk backwards over them composes about one frame per frame beyond
// the first pass.
TEST(ApngWriterTest, WritesTheSmallestExactFormAndReadsBackExactly) {
    // A colour of the case's set: its index in the set and a random number.
    using ColourOf = std::uint32_t (*)(std::uint32_t random);
    struct Case {
        const char* name;
        int frames;
        ColourOf colour;  // RGBA, red in the high byte
        FileForm form;    // what the file must be
    };
    const Case cases[] = {
        {"one frame, many colours, transparent", 1, [](std::uint32_t r) { return r % 3 == 0 ? r & 0xFFFFFF00u : r; },
         {6, 8, 0, 0}},
        {"many colours, transparent", 40, [](std::uint32_t r) { return r % 3 == 0 ? r & 0xFFFFFF00u : r; },
         {6, 8, 0, 0}},
        {"many colours, opaque", 40, [](std::uint32_t r) { return r | 0xFF; }, {2, 8, 0, 0}},
        {"two frames, many colours, opaque", 2, [](std::uint32_t r) { return r | 0xFF; }, {2, 8, 0, 0}},
        // Five colours and an entry for pixels left out.
        {"five colours", 40, [](std::uint32_t r) { return (r % 5) * 0x30405000u + 0x102030FFu; }, {3, 8, 6, 1}},
        {"colours partly transparent", 40,
         [](std::uint32_t r) { return (r % 40) * 0x01030500u + (r % 2 == 0 ? 0x80u : 0xFFu); }, {3, 8, 41, 21}},
        // A clear colour of the frames' own serves for pixels left out.
        {"colours and clear", 40, [](std::uint32_t r) { return r % 3 == 0 ? 0x10203000u : (r % 7) * 0x30405000u | 0xFF; },
         {3, 8, 8, 1}},
        {"black and white", 40, [](std::uint32_t r) { return r % 2 == 0 ? 0x000000FFu : 0xFFFFFFFFu; }, {0, 8, 0, 0}},
        {"any grey level", 40, [](std::uint32_t r) { return (r % 256) * 0x01010100u | 0xFF; }, {0, 8, 0, 0}},
        // Grey that is partly transparent, in few colours, is a palette.
        {"grey levels with some alpha", 40, [](std::uint32_t r) { return (r % 8) * 0x20202000u | (r % 3 == 0 ? 0x40u : 0xFFu); },
         {3, 8, 17, 9}},
        {"grey levels with any alpha", 40, [](std::uint32_t r) { return (r % 256) * 0x01010100u | (r >> 8) % 256; },
         {4, 8, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(7);
        const int w = 23, h = 17;
        std::vector<Bitmap> pictures;
        Bitmap current(w, h);
        for (int i = 0; i < c.frames; ++i) {
            // A few pixels change, now and then (and first) all of them.
            const bool all = i % 7 == 0;
            const int changes = all ? w * h : 1 + static_cast<int>(random() % 5);
            for (int k = 0; k < changes; ++k) {
                std::uint8_t* p = current.Data() + (all ? static_cast<std::size_t>(k) : random() % (w * h)) * 4;
                const std::uint32_t rgba = c.colour(static_cast<std::uint32_t>(random()));
                for (int ch = 0; ch < 4; ++ch) p[ch] = static_cast<std::uint8_t>(rgba >> (24 - 8 * ch));
            }
            pictures.push_back(current);
        }
        TempDir dir;
        const auto path = dir / "out.png";
        ASSERT_NO_FATAL_FAILURE(WriteApng(path, pictures));
        const FileChunks form = FormOf(path);
        EXPECT_EQ(form.colourType, c.form.colourType);
        EXPECT_EQ(form.bitDepth, c.form.bitDepth);
        EXPECT_EQ(form.paletteEntries, c.form.paletteEntries);
        EXPECT_EQ(form.transparentEntries, c.form.transparentEntries);
        ApngSource source(path);
        ASSERT_EQ(source.FrameCount(), static_cast<std::uint32_t>(c.frames));
        imaging::AnimationFrames walk(source);
        for (int i = c.frames - 1; i >= 0; --i) {
            walk.Present(static_cast<std::uint32_t>(i));
            ASSERT_EQ(walk.Frame(), pictures[static_cast<std::size_t>(i)]) << "frame " << i;
            EXPECT_EQ(source.Duration(static_cast<std::uint32_t>(i)), (FrameDuration{static_cast<std::uint32_t>(i + 1), 100}));
        }
        EXPECT_LE(walk.Compositions(), static_cast<std::uint64_t>(2 * c.frames + 1));
    }
}

// A frame that changes two far corners of a noisy picture is one rectangle
// over all of it; drawn over what is shown with the unchanged pixels left
// out it costs a fraction of the picture, and where nearly everything
// changes it is drawn as it is. Both read back exactly.
TEST(ApngWriterTest, LeavesUnchangedPixelsOutWhereThatIsSmaller) {
    const int w = 64, h = 64;
    std::mt19937 random(3);
    const auto noise = [&](Bitmap& b) {
        for (std::size_t i = 0; i < b.ByteSize(); i += 4) {
            const std::uint32_t v = random() % 200;
            b.Data()[i] = static_cast<std::uint8_t>(v);
            b.Data()[i + 1] = static_cast<std::uint8_t>(v * 7);
            b.Data()[i + 2] = static_cast<std::uint8_t>(v * 13);
            b.Data()[i + 3] = 255;
        }
    };
    std::vector<Bitmap> pictures(3, Bitmap(w, h));
    noise(pictures[0]);
    pictures[1] = pictures[0];
    pictures[1].Data()[0] ^= 0x01;
    pictures[1].Data()[pictures[1].ByteSize() - 4] ^= 0x01;
    noise(pictures[2]);
    TempDir dir;
    const auto path = dir / "out.png";
    ASSERT_NO_FATAL_FAILURE(WriteApng(path, pictures));
    const FileChunks form = FormOf(path);
    ASSERT_EQ(form.blends.size(), 3u);
    EXPECT_EQ(form.colourType, 3);
    EXPECT_EQ(form.blends[1], 1);  // over
    EXPECT_LT(form.frameBytes[1] * 10, form.frameBytes[0]);
    EXPECT_EQ(form.blends[2], 0);  // source
    ApngSource source(path);
    source.Rewind();
    for (const Bitmap& picture : pictures) {
        source.ComposeNext();
        EXPECT_EQ(source.Canvas(), picture);
    }
}

// A chunk of a file: where it starts (its length field) and its data's length.
struct ChunkAt {
    std::string type;
    std::size_t at = 0;
    std::size_t length = 0;
    std::size_t DataAt() const { return at + 8; }
    std::size_t End() const { return at + 12 + length; }
};
std::vector<ChunkAt> ChunksOf(const std::vector<std::uint8_t>& bytes) {
    std::vector<ChunkAt> chunks;
    for (std::size_t at = 8; at + 12 <= bytes.size();) {
        const std::size_t length = std::size_t{bytes[at]} << 24 | std::size_t{bytes[at + 1]} << 16 |
                                   std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
        chunks.push_back({std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                          at, length});
        at += 12 + length;
    }
    return chunks;
}
// The n-th chunk of type (from 0).
ChunkAt Find(const std::vector<ChunkAt>& chunks, const std::string& type, int n = 0) {
    for (const ChunkAt& c : chunks)
        if (c.type == type && n-- == 0) return c;
    ADD_FAILURE() << "no " << type;
    return {};
}

// Makes the CRC of chunk in bytes right again.
void MendCrc(std::vector<std::uint8_t>& bytes, const ChunkAt& chunk) {
    const auto crc = static_cast<std::uint32_t>(crc32(0, bytes.data() + chunk.at + 4, static_cast<uInt>(4 + chunk.length)));
    for (std::size_t k = 0; k < 4; ++k) bytes[chunk.End() - 4 + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
}

// What a source read of a file: its frames composed forwards and its damage.
struct ReadBack {
    std::vector<Bitmap> frames;
    std::optional<imaging::SourceDamage> damage;
};
ReadBack ReadWithDamage(const std::filesystem::path& path) {
    ApngSource source(path);
    ReadBack read;
    for (std::uint32_t i = 0; i < source.FrameCount(); ++i) {
        source.ComposeNext();
        read.frames.push_back(source.Canvas());
    }
    read.damage = source.Damage();
    return read;
}

// A file cut at any byte, or holding a chunk that fails its CRC, is read as
// browsers read it and the damage is said: the frames it holds, the rows of
// a frame whose data stops early (the rest of its region clear), a chunk
// with a bad CRC as it stands. Cut before any frame is whole, it fails.
TEST(ApngSourceTest, CutFilesAndBadChecksumsAreDamage) {
    using Kind = imaging::SourceDamage::Kind;
    const int w = 16, h = 16;
    std::vector<MadeFrame> made(3);
    for (std::uint32_t i = 0; i < 3; ++i) made[i].picture = Noise(w, h, 11 + i);
    const std::vector<std::uint8_t> good = BuildApng(w, h, made);
    const std::vector<ChunkAt> chunks = ChunksOf(good);
    const ChunkAt lastData = Find(chunks, "fdAT", 1);
    const auto cut = [&](std::size_t size) {
        return std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    };
    // Flips a byte of a chunk's data, its CRC left as it was.
    const auto garble = [&](const ChunkAt& chunk, std::size_t at) {
        std::vector<std::uint8_t> bytes = good;
        bytes[chunk.DataAt() + at] ^= 0x10;
        return bytes;
    };
    // Changes a chunk's CRC.
    const auto badCrc = [&](const ChunkAt& chunk) {
        std::vector<std::uint8_t> bytes = good;
        bytes[chunk.End() - 1] ^= 0x01;
        return bytes;
    };
    std::vector<std::uint8_t> moreAnnounced = good;
    moreAnnounced[Find(chunks, "acTL").DataAt() + 3] = 4;  // four frames announced, three there
    MendCrc(moreAnnounced, Find(chunks, "acTL"));
    std::vector<std::uint8_t> badTwice = badCrc(Find(chunks, "fdAT", 1));
    badTwice[Find(chunks, "IDAT").End() - 1] ^= 0x01;

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool fails;
        std::size_t frames;  // frames read
        std::optional<imaging::SourceDamage> damage;
    };
    const auto damage = [](Kind kind, std::uint32_t image, std::uint32_t expected = 0) {
        return std::optional<imaging::SourceDamage>(imaging::SourceDamage{kind, image, expected});
    };
    const std::vector<Case> cases = {
        {"whole", good, false, 3, std::nullopt},
        {"inside IHDR", cut(Find(chunks, "IHDR").at + 12), true, 0, std::nullopt},
        {"inside acTL", cut(Find(chunks, "acTL").at + 14), true, 0, std::nullopt},
        {"inside the first frame's data", cut(Find(chunks, "IDAT").DataAt() + 5), false, 1,
         damage(Kind::ImageEndsEarly, 0)},
        {"inside the second frame's fcTL", cut(Find(chunks, "fcTL", 1).at + 20), false, 1,
         damage(Kind::FileEndsEarly, 0, 3)},
        {"at the boundary before the last frame's data", cut(lastData.at), false, 2,
         damage(Kind::FileEndsEarly, 1, 3)},
        {"inside the last frame's data", cut(lastData.DataAt() + lastData.length / 2), false, 3,
         damage(Kind::ImageEndsEarly, 2)},
        {"inside the last frame's CRC", cut(lastData.End() - 2), false, 3, damage(Kind::FileEndsEarly, 2, 3)},
        {"before IEND", cut(lastData.End()), false, 3, damage(Kind::FileEndsEarly, 2, 3)},
        {"fewer frames than announced", moreAnnounced, false, 3, damage(Kind::FileEndsEarly, 2, 4)},
        {"bad CRC: IHDR", badCrc(Find(chunks, "IHDR")), false, 3, damage(Kind::BadChecksum, 0)},
        {"bad CRC: a frame control", garble(Find(chunks, "fcTL", 1), 20), false, 3, damage(Kind::BadChecksum, 1)},
        {"bad CRC: frame data", badCrc(Find(chunks, "fdAT")), false, 3, damage(Kind::BadChecksum, 1)},
        {"bad CRC: IEND", badCrc(Find(chunks, "IEND")), false, 3, damage(Kind::BadChecksum, 2)},
        {"bad CRC: frame data, the first in the file said", badTwice, false, 3, damage(Kind::BadChecksum, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "cut.png";
        testsupport::WriteFile(path, c.bytes);
        ReadBack read;
        const std::optional<imaging::Error> error = ErrorOf([&] { read = ReadWithDamage(path); });
        if (c.fails) {
            EXPECT_TRUE(error.has_value());
            continue;
        }
        ASSERT_FALSE(error.has_value()) << imaging::Describe(*error);
        ASSERT_EQ(read.frames.size(), c.frames);
        ASSERT_EQ(read.damage.has_value(), c.damage.has_value());
        if (c.damage) {
            EXPECT_EQ(read.damage->kind, c.damage->kind);
            EXPECT_EQ(read.damage->image, c.damage->image);
            EXPECT_EQ(read.damage->expected, c.damage->expected);
        }
        // Frames whose data is whole are exact.
        const bool lastCut = c.damage && c.damage->kind == Kind::ImageEndsEarly;
        for (std::size_t i = 0; i + (lastCut ? 1 : 0) < read.frames.size(); ++i)
            EXPECT_EQ(read.frames[i], made[i].picture) << "frame " << i;
    }

    // Cut in the middle of the last frame's data: its first rows are shown,
    // the rows the data does not reach are clear.
    {
        TempDir dir;
        const auto path = dir / "half.png";
        testsupport::WriteFile(path, cut(lastData.DataAt() + lastData.length / 2));
        const ReadBack read = ReadWithDamage(path);
        ASSERT_EQ(read.frames.size(), 3u);
        const Bitmap& frame = read.frames[2];
        for (int x = 0; x < w; ++x) {
            EXPECT_EQ(PixelAt(frame, x, 0), PixelAt(made[2].picture, x, 0));
            EXPECT_EQ(PixelAt(frame, x, h - 1), kClear);
        }
    }

    // Every cut at any byte: an error, or damage said.
    TempDir dir;
    const auto path = dir / "cut.png";
    for (std::size_t size = 8; size < good.size(); ++size) {
        SCOPED_TRACE(size);
        testsupport::WriteFile(path, cut(size));
        ReadBack read;
        const std::optional<imaging::Error> error = ErrorOf([&] { read = ReadWithDamage(path); });
        if (!error) {
            EXPECT_TRUE(read.damage.has_value());
        }
    }
}

// A frame whose data does not decode (its CRC right) shows the rows that
// do, and is damage; a frame blended over keeps what is shown where its
// rows are missing.
TEST(ApngSourceTest, UndecodableFrameDataShowsWhatDecodes) {
    const int w = 16, h = 16;
    std::vector<MadeFrame> made(2);
    made[0].picture = Solid(w, h, kRed);
    made[1].picture = Noise(w, h, 5);
    made[1].blend = ApngSource::kBlendOver;
    std::vector<std::uint8_t> bytes = BuildApng(w, h, made);
    const ChunkAt data = Find(ChunksOf(bytes), "fdAT");
    // The second half of the zlib stream replaced by a stored block header
    // that does not hold (its length and complement differ); CRC made right.
    for (std::size_t i = data.DataAt() + 4 + data.length / 2; i < data.End() - 4; ++i) bytes[i] = 0;
    MendCrc(bytes, data);
    TempDir dir;
    const auto path = dir / "bad.png";
    testsupport::WriteFile(path, bytes);
    const ReadBack read = ReadWithDamage(path);
    ASSERT_EQ(read.frames.size(), 2u);
    ASSERT_TRUE(read.damage.has_value());
    EXPECT_EQ(read.damage->kind, imaging::SourceDamage::Kind::ImageEndsEarly);
    EXPECT_EQ(read.damage->image, 1u);
    EXPECT_EQ(PixelAt(read.frames[1], 0, 0), PixelAt(made[1].picture, 0, 0));
    EXPECT_EQ(PixelAt(read.frames[1], w - 1, h - 1), kRed);
}

// libpng writes no more than a million rows unless told: a screen of more
// is written and read back all the same.
TEST(ApngWriterTest, WritesScreensOfMoreThanAMillionRows) {
    const std::vector<Bitmap> pictures = {Solid(1, 1000001, kRed), Solid(1, 1000001, kBlue)};
    TempDir dir;
    const auto path = dir / "tall.png";
    ASSERT_NO_FATAL_FAILURE(WriteApng(path, pictures));
    const std::vector<Bitmap> read = Compose(path);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0], pictures[0]);
    EXPECT_EQ(read[1], pictures[1]);
}

// A long step asks whether to go on inside it, not only between frames:
// the writer inside one frame's difference, conversion and compression
// (with its side-by-side compression as well), the source inside one
// frame's decoding. Told to stop, each fails with Cancelled.
TEST(ApngWriterTest, AsksWhetherToGoOnInsideAFrame) {
    const int w = 64, h = 256;
    std::vector<Bitmap> pictures = {Noise(w, h, 1), Noise(w, h, 1)};
    // A changed pixel in each corner: one rectangle over everything, the
    // rest left out when drawn over.
    pictures[1].Data()[0] ^= 1;
    pictures[1].Data()[pictures[1].ByteSize() - 4] ^= 1;
    for (const int stopAtFrame : {0, 1}) {
        SCOPED_TRACE(stopAtFrame);
        TempDir dir;
        const auto path = dir / "out.png";
        imaging::FrameColourSurvey survey;
        for (const Bitmap& picture : pictures) survey.Add(picture);
        imaging::FilePtr file = imaging::OpenFile(path, "wb");
        ASSERT_TRUE(file);
        imaging::ApngWriter writer(file.get(), path, w, h, 2, survey.Result());
        int asked = 0;
        if (stopAtFrame == 1) writer.Add(pictures[0], {1, 10});
        asked = 0;
        // Asked several times inside one frame; stopped on the third.
        writer.SetProgress([&] { return ++asked < 3; });
        const Bitmap& stopped = pictures[static_cast<std::size_t>(stopAtFrame)];
        const std::optional<imaging::Error> error = ErrorOf([&] { writer.Add(stopped, {1, 10}); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, ErrorCode::Cancelled);
        EXPECT_EQ(asked, 3);
    }
}

using testsupport::HelperLimit;

// The frames of a noisy animation (a few pixels changed, now and then all
// of them, in many colours and in few) made one after another in one
// bitmap, as the reversal hands them out, each changed as soon as it is
// added; returns the bytes written and keeps each frame in pictures.
std::vector<std::uint8_t> WriteInOneBitmap(const std::filesystem::path& path, std::vector<Bitmap>& pictures,
                                           bool fewColours) {
    const int w = 48, h = 32, frames = 30;
    std::mt19937 random(11);
    const auto colour = [&] {
        const std::uint32_t r = static_cast<std::uint32_t>(random());
        return fewColours ? (r % 6) * 0x28303800u | 0xFF : r | 0xFF;
    };
    pictures.clear();
    Bitmap canvas(w, h);
    for (int i = 0; i < frames; ++i) {
        const bool all = i % 6 == 0;
        const int changes = all ? w * h : 1 + static_cast<int>(random() % 40);
        for (int k = 0; k < changes; ++k) {
            std::uint8_t* p = canvas.Data() + (all ? static_cast<std::size_t>(k) : random() % (w * h)) * 4;
            const std::uint32_t rgba = colour();
            for (int ch = 0; ch < 4; ++ch) p[ch] = static_cast<std::uint8_t>(rgba >> (24 - 8 * ch));
        }
        pictures.push_back(canvas);
    }
    imaging::FrameColourSurvey survey;
    for (const Bitmap& picture : pictures) survey.Add(picture);
    {
        imaging::FilePtr file = imaging::OpenFile(path, "wb");
        EXPECT_TRUE(file);
        imaging::ApngWriter writer(file.get(), path, w, h, frames, survey.Result());
        for (int i = 0; i < frames; ++i) {
            canvas = pictures[static_cast<std::size_t>(i)];
            writer.Add(canvas, {static_cast<std::uint32_t>(i + 1), 100});
            // The next frame is made in the same bitmap at once.
            std::memset(canvas.Data(), 0x5A, canvas.ByteSize());
        }
        writer.Finish();
        EXPECT_TRUE(imaging::CloseFile(file));
    }
    return testsupport::ReadFile(path);
}

// Frames compressed on helper threads while the next ones are made are
// written in their order, from copies of their own: the bytes are the same
// whether none, one or many helper threads are free, and read back exactly.
TEST(ApngWriterTest, FramesInFlightGiveTheSameBytesWhateverTheThreads) {
    for (const bool fewColours : {false, true}) {
        SCOPED_TRACE(fewColours ? "palette" : "RGB");
        TempDir dir;
        std::vector<Bitmap> pictures;
        std::vector<std::uint8_t> alone;
        {
            const HelperLimit none(0);
            alone = WriteInOneBitmap(dir / "alone.png", pictures, fewColours);
        }
        const std::vector<Bitmap> read = Compose(dir / "alone.png");
        ASSERT_EQ(read.size(), pictures.size());
        for (std::size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i], pictures[i]) << "frame " << i;
        for (const unsigned limit : {1u, 2u, 16u}) {
            SCOPED_TRACE(limit);
            const HelperLimit helpers(limit);
            EXPECT_EQ(WriteInOneBitmap(dir / "helped.png", pictures, fewColours), alone);
        }
    }
}

// A stop while earlier frames are still being compressed fails with
// Cancelled, and the writer ends without waiting on work it no longer needs.
TEST(ApngWriterTest, AStopWithFramesInFlightIsCancelled) {
    const HelperLimit helpers(16);
    const int w = 64, h = 64;
    TempDir dir;
    const auto path = dir / "out.png";
    std::vector<Bitmap> pictures;
    for (std::uint32_t i = 0; i < 6; ++i) pictures.push_back(Noise(w, h, i + 1));
    imaging::FrameColourSurvey survey;
    for (const Bitmap& picture : pictures) survey.Add(picture);
    imaging::FilePtr file = imaging::OpenFile(path, "wb");
    ASSERT_TRUE(file);
    std::optional<imaging::Error> error;
    {
        imaging::ApngWriter writer(file.get(), path, w, h, 6, survey.Result());
        for (std::size_t i = 0; i < 5; ++i) writer.Add(pictures[i], {1, 10});
        writer.SetProgress([] { return false; });
        error = ErrorOf([&] { writer.Add(pictures[5], {1, 10}); });
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, ErrorCode::Cancelled);
}

// A still PNG of one form whose rows take each of PNG's five filters in
// turn, filtered here by the book; libpng's reading of the same file is the
// judge of what the source composes.
TEST(ApngSourceTest, EveryFilterAndFormReadsAsLibpngReadsIt) {
    struct Form {
        const char* name;
        std::uint8_t colourType;
        std::size_t bpp;
        std::vector<std::uint8_t> colourKey;  // a tRNS chunk of grey or RGB
    };
    const Form forms[] = {{"grey", 0, 1, {}},
                          {"RGB", 2, 3, {}},
                          {"palette", 3, 1, {}},
                          {"grey and alpha", 4, 2, {}},
                          {"RGBA", 6, 4, {}},
                          // Pixels of the key's colour are clear.
                          {"grey with a colour key", 0, 1, {0, 10}},
                          {"RGB with a colour key", 2, 3, {0, 10, 0, 15, 0, 20}}};
    const int w = 13, h = 10;
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        std::mt19937 random(21);
        const std::size_t rowBytes = static_cast<std::size_t>(w) * form.bpp;
        std::vector<std::uint8_t> samples(rowBytes * h);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::uint8_t>(form.colourType == 3 ? random() % 7 : i * 5 + random() % 9);
        if (!form.colourKey.empty()) {
            // A few pixels of the key's colour.
            for (std::size_t x = 0; x < samples.size(); x += form.bpp * 7)
                for (std::size_t k = 0; k < form.bpp; ++k) samples[x + k] = form.colourKey[2 * k + 1];
        }
        std::vector<std::uint8_t> filtered;
        for (int y = 0; y < h; ++y) {
            const std::uint8_t filter = static_cast<std::uint8_t>(y % 5);
            filtered.push_back(filter);
            const std::uint8_t* row = samples.data() + static_cast<std::size_t>(y) * rowBytes;
            for (std::size_t i = 0; i < rowBytes; ++i) {
                const int a = i >= form.bpp ? row[i - form.bpp] : 0;
                const int b = y > 0 ? row[i - rowBytes] : 0;
                const int c = y > 0 && i >= form.bpp ? row[i - rowBytes - form.bpp] : 0;
                const int p = a + b - c;
                const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                const int predicted[5] = {0, a, b, (a + b) / 2, paeth};
                filtered.push_back(static_cast<std::uint8_t>(row[i] - predicted[filter]));
            }
        }
        uLongf size = compressBound(static_cast<uLong>(filtered.size()));
        std::vector<std::uint8_t> data(size);
        ASSERT_EQ(compress2(data.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()), 9), Z_OK);
        data.resize(size);
        std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        std::vector<std::uint8_t> header;
        Put32(header, w);
        Put32(header, h);
        header.insert(header.end(), {8, form.colourType, 0, 0, 0});
        Chunk(file, "IHDR", header);
        if (form.colourType == 3) {
            Chunk(file, "PLTE", {10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3, 4, 5, 6, 7, 8, 9, 200, 100, 0});
            Chunk(file, "tRNS", {0, 128, 255});
        }
        if (!form.colourKey.empty()) Chunk(file, "tRNS", form.colourKey);
        Chunk(file, "IDAT", data);
        Chunk(file, "IEND", {});
        TempDir dir;
        const auto path = dir / "filters.png";
        testsupport::WriteFile(path, file);
        const std::vector<Bitmap> composed = Compose(path);
        ASSERT_EQ(composed.size(), 1u);
        EXPECT_EQ(composed[0], imaging::ReadPng(path));
    }
}

// An interlaced picture (Adam7, rows unfiltered) reads as libpng reads it.
TEST(ApngSourceTest, InterlacedReadsAsLibpngReadsIt) {
    const int w = 13, h = 10;
    const Bitmap picture = Noise(w, h, 8);
    const int starts[7][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}};
    const int steps[7][2] = {{8, 8}, {8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}};
    std::vector<std::uint8_t> filtered;
    for (int pass = 0; pass < 7; ++pass) {
        if (starts[pass][0] >= w || starts[pass][1] >= h) continue;
        for (int y = starts[pass][1]; y < h; y += steps[pass][1]) {
            filtered.push_back(0);
            for (int x = starts[pass][0]; x < w; x += steps[pass][0]) {
                const std::uint8_t* p = picture.Row(y) + static_cast<std::size_t>(x) * 4;
                filtered.insert(filtered.end(), p, p + 4);
            }
        }
    }
    uLongf size = compressBound(static_cast<uLong>(filtered.size()));
    std::vector<std::uint8_t> data(size);
    ASSERT_EQ(compress2(data.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()), 9), Z_OK);
    data.resize(size);
    std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    Put32(header, w);
    Put32(header, h);
    header.insert(header.end(), {8, 6, 0, 0, 1});
    Chunk(file, "IHDR", header);
    Chunk(file, "IDAT", data);
    Chunk(file, "IEND", {});
    TempDir dir;
    const auto path = dir / "interlaced.png";
    testsupport::WriteFile(path, file);
    ASSERT_EQ(imaging::ReadPng(path), picture);
    const std::vector<Bitmap> composed = Compose(path);
    ASSERT_EQ(composed.size(), 1u);
    EXPECT_EQ(composed[0], picture);
}

TEST(ApngSourceTest, AsksWhetherToGoOnInsideAFrame) {
    TempDir dir;
    const auto path = dir / "a.png";
    std::vector<MadeFrame> frames(1);
    frames[0].picture = Noise(8, 256, 2);
    testsupport::WriteFile(path, BuildApng(8, 256, frames));
    int asked = 0;
    ApngSource source(path, [&] { return ++asked > 1; });
    const std::optional<imaging::Error> error = ErrorOf([&] { source.ComposeNext(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, ErrorCode::Cancelled);
    EXPECT_EQ(asked, 1);
    ApngSource goingOn(path, [&] { return true; });
    goingOn.ComposeNext();
    EXPECT_EQ(goingOn.Canvas(), frames[0].picture);
}

TEST(ApngSourceTest, HostileFilesFailCleanly) {
    std::vector<MadeFrame> frames(2);
    frames[0].picture = Solid(3, 3, kRed);
    frames[1].picture = Solid(2, 2, kBlue);
    frames[1].x = 1;
    frames[1].y = 1;
    const std::vector<std::uint8_t> good = BuildApng(3, 3, frames);
    std::vector<MadeFrame> outside = frames;
    outside[1].x = 2;  // 2 + 2 > 3
    std::vector<std::uint8_t> sixteen = good;
    sixteen[8 + 8 + 8] = 16;  // IHDR bit depth
    std::vector<std::uint8_t> hugeLength = good;
    hugeLength[8] = 0xFF;  // IHDR's length
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool opens;  // a tolerant result (fewer frames) instead of an error
    };
    std::vector<Case> cases = {
        {"empty", {}, false},
        {"signature only", std::vector<std::uint8_t>(good.begin(), good.begin() + 8), false},
        {"not a png", {'G', 'I', 'F', '8', '9', 'a'}, false},
        {"region outside the screen", BuildApng(3, 3, outside), false},
        {"16-bit samples", sixteen, false},
        {"chunk length out of range", hugeLength, false},
    };
    // Every cut of the good file: an error or the frames that are whole.
    for (std::size_t cut = 9; cut < good.size(); cut += 7)
        cases.push_back({"cut", std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)), true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + std::to_string(c.bytes.size()));
        TempDir dir;
        const auto path = dir / "h.png";
        testsupport::WriteFile(path, c.bytes);
        const std::optional<imaging::Error> error = ErrorOf([&] {
            ApngSource source(path);
            for (std::uint32_t i = 0; i < source.FrameCount(); ++i) source.ComposeNext();
        });
        if (!c.opens) {
            EXPECT_TRUE(error.has_value());
        }
        if (error) {
            EXPECT_FALSE(imaging::Describe(*error).empty());
        }
    }
}

}  // namespace
