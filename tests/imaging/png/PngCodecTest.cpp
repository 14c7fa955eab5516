/*
 * Writes pictures and frames to PNG files, reads them back and compares pixels, palette entries,
 * file bytes and error codes. Most groups are parameterised: a struct holds one case, its PrintTo
 * names it in failures, and a TEST_P body runs it in a fresh TempDir. Damaged input is made by
 * writing a good file, editing its bytes and reading the result. Frame files are read along two
 * routes, through a kept FrameFile and through libpng by path, and the two results are compared.
 * Random pictures use fixed seeds, so a failing case repeats.
 */
#include <gtest/gtest.h>
#include <png.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "imaging/base/Error.h"
#include "imaging/files/FrameFile.h"
#include "imaging/png/FramePngLayout.h"
#include "imaging/png/FramePngWriter.h"
#include "imaging/base/Pixel.h"
#include "imaging/png/PngCodec.h"
#include "support/Pictures.h"
#include "support/TestSupport.h"

using imaging::Bitmap;
using imaging::Error;
using imaging::ErrorCode;
using imaging::ImagingError;
using imaging::ReadPng;
using imaging::WritePng;
using testsupport::Picture;
using testsupport::ErrorOf;
using testsupport::TempDir;

namespace {

// The colour type byte of the IHDR chunk: 3 palette, 6 RGBA.
int ColourType(const std::filesystem::path& path) { return testsupport::ReadFile(path).at(25); }

// The code of the failure that started it all: the innermost cause.
ErrorCode RootCode(const Error& error) {
    // Walks by pointer because a reference can't be pointed at the next cause. An error without a
    // cause gives its own code, so the function also works on unwrapped errors.
    const Error* e = &error;
    while (e->cause) e = e->cause.get();
    return e->code;
}

// ---------------------------------------------------------------- round trips

struct RoundTrip {
    const char* name;
    // A function rather than a finished bitmap, so the pixels are made when the case runs and not
    // while the test program registers its cases.
    std::function<Bitmap()> picture;
    // The form the writer must choose: 3 while the distinct RGBA values fit a palette of 256, 6
    // beyond that. A transparent pixel's hidden colour counts as a value too.
    int colourType;
};

// GoogleTest finds this by argument type and prints the case name; without it the parameter would
// be dumped as raw bytes.
void PrintTo(const RoundTrip& r, std::ostream* os) { *os << r.name; }

class PngRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// The colour type is checked apart from the pixels because ReadPng gives RGBA either way: a writer
// that stopped using palettes would still pass the pixel comparison.
TEST_P(PngRoundTrip, ReadsBackExactlyWhatWasWritten) {
    TempDir dir;
    const Bitmap picture = GetParam().picture();
    WritePng(dir / "frame.png", picture);
    EXPECT_EQ(ColourType(dir / "frame.png"), GetParam().colourType);
    const Bitmap back = ReadPng(dir / "frame.png");
    EXPECT_EQ(back.Width(), picture.Width());
    EXPECT_EQ(back.Height(), picture.Height());
    EXPECT_TRUE(back == picture);
}

// Multiplying by an odd number modulo 2^32 maps different inputs to different outputs, so pixel
// numbers turn into scattered but repeatable colours. Mix(0) is 0. Callers that force the alpha
// byte with | 0xFFu or & 0xFFFFFF00u keep just the upper 24 bits of that spread.
std::uint32_t Mix(unsigned i) { return i * 0x9E3779B1u; }

// The cases sit on both sides of the palette limit: 16 x 16 numbered pixels give exactly 256
// colours and type 3, while 700 different pixels in one column give type 6. Single-pixel and
// single-column sizes cover the shortest rows.
INSTANTIATE_TEST_SUITE_P(
    Pictures, PngRoundTrip,
    ::testing::Values(
        RoundTrip{
            "OpaqueFewColours",
            [] { return Picture(40, 30, [](int x, int y) { return (Mix((x / 8 + y / 10) % 5) | 0xFFu); }); },
            3},
        RoundTrip{"AlphaFewColours",
                  [] {
                      // At most 20 x 3 = 60 different values: the colour follows x % 20 and the
                      // alpha cycles through 0, 128 and 255 by row. This needs a palette whose
                      // entries carry alpha.
                      return Picture(40, 30, [](int x, int y) {
                          return (Mix(x % 20) & 0xFFFFFF00u) | (y % 3 == 0 ? 0u : y % 3 == 1 ? 128u : 255u);
                      });
                  },
                  3},
        RoundTrip{"TransparentPixelsKeepTheirColour",
                  [] {
                      // All 81 pixels have alpha 0 but different colour bytes. The exact
                      // comparison fails if the writer merges invisible pixels into one entry or
                      // clears their colour.
                      return Picture(9, 9, [](int x, int y) {
                          return Mix(static_cast<unsigned>(x * 9 + y)) & 0xFFFFFF00u;
                      });
                  },
                  3},
        RoundTrip{"Exactly256Colours",
                  [] {
                      return Picture(16, 16, [](int x, int y) {
                          return Mix(static_cast<unsigned>(y * 16 + x)) | 0xFFu;
                      });
                  },
                  3},
        RoundTrip{"GradientOpaque",
                  [] {
                      // x * 4 and y * 4 reach at most 252 and so stay within their bytes. The 64 x
                      // 64 positions give 4096 different opaque colours, far more than a palette
                      // holds.
                      return Picture(64, 64, [](int x, int y) {
                          return (std::uint32_t(x * 4) << 24) | (std::uint32_t(y * 4) << 16) | 0x80FFu;
                      });
                  },
                  6},
        RoundTrip{"RandomWithAlpha",
                  [] {
                      // The generator lives inside the function, so each call starts again from
                      // seed 9 and returns the same 561 pixels.
                      std::mt19937 rng(9);
                      return Picture(33, 17, [&](int, int) { return static_cast<std::uint32_t>(rng()); });
                  },
                  6},
        RoundTrip{"OnePixel", [] { return Picture(1, 1, [](int, int) { return 0x11223344u; }); }, 3},
        RoundTrip{
            "OnePixelWide",
            [] { return Picture(1, 700, [](int, int y) { return Mix(static_cast<unsigned>(y)) | 0xFFu; }); },
            6}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

// The first file holds 90000 random pixels and the second just 6, so the replacement is much
// shorter than what it replaces and nothing of the old picture may show through.
TEST(PngCodecTest, ReplacesAnExistingFile) {
    TempDir dir;
    std::mt19937 rng(2);
    WritePng(dir / "f.png", Picture(300, 300, [&](int, int) { return static_cast<std::uint32_t>(rng()); }));
    const Bitmap small = Picture(3, 2, [](int x, int) { return x ? 0xFF0000FFu : 0u; });
    WritePng(dir / "f.png", small);
    EXPECT_TRUE(ReadPng(dir / "f.png") == small);
}

TEST(PngCodecTest, ReadsIntoAnExistingBitmapOfAnySize) {
    TempDir dir;
    const Bitmap first = Picture(6, 5, [](int x, int y) { return Mix(static_cast<unsigned>(x * y)); });
    const Bitmap second =
        Picture(6, 5, [](int x, int y) { return Mix(static_cast<unsigned>(x + 7 * y)) | 0xFFu; });
    const Bitmap other = Picture(2, 9, [](int, int y) { return y % 2 ? 0x000000FFu : 0u; });
    Bitmap into;
    // The sizes run 6 x 5, 6 x 5, 2 x 9, 6 x 5, so the second pass alone meets a bitmap of
    // matching size and checks that its memory stays put. The other passes make the bitmap change
    // size in both directions, and stale pixels would fail the comparison.
    for (const Bitmap* picture : {&first, &second, &other, &first}) {
        WritePng(dir / "f.png", *picture);
        // Taken before the read, since the read is what might move the pixels to new memory.
        const std::uint8_t* before = into.Data();
        const bool sameSize = into.Width() == picture->Width() && into.Height() == picture->Height();
        imaging::ReadPng(dir / "f.png", into);
        EXPECT_TRUE(into == *picture);
        if (sameSize) {
            EXPECT_EQ(into.Data(), before) << "memory of a same-sized bitmap is reused";
        }
    }
}

TEST(PngCodecTest, WorksWithNonAsciiPaths) {
    TempDir dir;
    // UTF-8 bytes written as hex escapes, so the name doesn't depend on the source file's
    // encoding. A hex escape runs on until a character that is no hex digit; here the letter m, a
    // space, a backslash or the dot ends each one.
    const auto path = dir / "fr\xC3\xA4me \xE5\xB8\xA7.png";
    const Bitmap picture = Picture(5, 4, [](int x, int y) { return Mix(static_cast<unsigned>(x + y)); });
    WritePng(path, picture);
    EXPECT_TRUE(ReadPng(path) == picture);
}

// ---------------------------------------------------------------- other PNG kinds

struct PngKind {
    const char* name;
    int colourType;
    int bitDepth;
    bool interlaced;
    std::vector<std::uint8_t> rows;  // packed as the PNG stores them, width 4, height 2
    // Empty means that no palette chunk is written; the same goes for paletteAlpha and its
    // transparency chunk.
    std::vector<png_color> palette;
    // May be shorter than the palette: PNG treats the entries without an alpha value as opaque.
    // With {0, 128} over four colours, entries 2 and 3 read back with alpha 255.
    std::vector<png_byte> paletteAlpha;
    // For grey and RGB kinds, the one colour that reads as transparent, given at the file's own
    // bit depth: 0x1234 for a 16-bit file, not 0x12.
    std::optional<png_color_16> transparentColour;
    std::vector<std::uint32_t> expected;  // 0xRRGGBBAA, 8 pixels
};

void PrintTo(const PngKind& k, std::ostream* os) { *os << k.name; }

// Writes a 4 x 2 PNG of the given kind with libpng's classic interface.
void WriteKind(const std::filesystem::path& path, const PngKind& kind) {
    std::FILE* file = std::fopen(path.string().c_str(), "wb");
    // ASSERT_NE and FAIL return from this helper alone, which is why it returns void. The calling
    // test carries on and then fails at its own read.
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng reports a failure by jumping back here, and setjmp then
    // returns non-zero. Nothing after this point returns an error code, so the cleanup for a
    // libpng failure belongs in this branch.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        FAIL() << "libpng failed writing the fixture";
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, 4, 2, kind.bitDepth, kind.colourType,
                 kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Palette and transparency have to be set before png_write_info, which writes the chunks that
    // precede the image data.
    if (!kind.palette.empty())
        png_set_PLTE(png, info, kind.palette.data(), static_cast<int>(kind.palette.size()));
    if (!kind.paletteAlpha.empty())
        png_set_tRNS(png, info, kind.paletteAlpha.data(), static_cast<int>(kind.paletteAlpha.size()),
                     nullptr);
    // Grey and RGB images pass a single colour in place of an alpha array, hence the null pointer
    // and the count of 0.
    if (kind.transparentColour) png_set_tRNS(png, info, nullptr, 0, &*kind.transparentColour);
    png_write_info(png, info);
    // The height is fixed at 2, so half the bytes are one row whatever the packing: Grey1 has 2
    // bytes and 1 per row, Rgb8 has 24 and 12 per row.
    const std::size_t rowBytes = kind.rows.size() / 2;
    // libpng takes pointers to non-const rows, so the const has to be cast away. png_write_image
    // runs over these same two rows for every pass of an interlaced image, so the RgbaInterlaced
    // case lists its pixels in plain order.
    std::vector<png_bytep> rows{const_cast<png_bytep>(kind.rows.data()),
                                const_cast<png_bytep>(kind.rows.data() + rowBytes)};
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// The other members start at zero; for a grey image the gray member is the one that holds the
// transparent sample.
png_color_16 Grey16(png_uint_16 v) {
    png_color_16 c{};
    c.gray = v;
    return c;
}

png_color_16 Rgb16(png_uint_16 r, png_uint_16 g, png_uint_16 b) {
    png_color_16 c{};
    c.red = r;
    c.green = g;
    c.blue = b;
    return c;
}

class PngKinds : public ::testing::TestWithParam<PngKind> {};

// Checks that each stored kind reaches the caller as the same 0xRRGGBBAA pixels. The size is
// asserted first because the loop would otherwise read outside a smaller bitmap. Index 5 is x = 5
// % 4 = 1, y = 5 / 4 = 1.
TEST_P(PngKinds, ExpandToRgba) {
    TempDir dir;
    WriteKind(dir / "kind.png", GetParam());
    const Bitmap got = ReadPng(dir / "kind.png");
    ASSERT_EQ(got.Width(), 4);
    ASSERT_EQ(got.Height(), 2);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(testsupport::PixelAt(got, i % 4, i / 4), GetParam().expected[static_cast<std::size_t>(i)])
            << "pixel " << i;
}

// Expected values follow from the packed rows. Grey1: 0xA0 is 1010 in its top four bits, so white,
// black, white, black. Palette4WithAlpha: 0x01 0x23 holds indices 0, 1, 2, 3, one per half byte,
// and entry 1 has alpha 128, so the second pixel is 0x00FF0080. 16-bit samples come back as 8
// bits, 0x8080 as 0x80. A pixel that matches the transparent colour keeps its colour and gets
// alpha 0, as 7 becomes 0x07070700.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PngKinds,
    ::testing::Values(
        PngKind{
            "Grey1",
            PNG_COLOR_TYPE_GRAY,
            1,
            false,
            {0xA0, 0x50},
            {},
            {},
            {},
            {0xFFFFFFFF, 0x000000FF, 0xFFFFFFFF, 0x000000FF, 0x000000FF, 0xFFFFFFFF, 0x000000FF, 0xFFFFFFFF}},
        PngKind{
            "Grey8WithTransparentGrey",
            PNG_COLOR_TYPE_GRAY,
            8,
            false,
            {0, 7, 100, 255, 7, 7, 1, 2},
            {},
            {},
            Grey16(7),
            {0x000000FF, 0x07070700, 0x646464FF, 0xFFFFFFFF, 0x07070700, 0x07070700, 0x010101FF, 0x020202FF}},
        PngKind{
            "Grey16",
            PNG_COLOR_TYPE_GRAY,
            16,
            false,
            {0, 0, 0xFF, 0xFF, 0x80, 0x80, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x80, 0x80},
            {},
            {},
            {},
            {0x000000FF, 0xFFFFFFFF, 0x808080FF, 0x000000FF, 0x000000FF, 0x000000FF, 0xFFFFFFFF, 0x808080FF}},
        PngKind{
            "GreyAlpha8",
            PNG_COLOR_TYPE_GRAY_ALPHA,
            8,
            false,
            {10, 0, 20, 50, 30, 255, 40, 1, 1, 2, 3, 4, 5, 6, 7, 8},
            {},
            {},
            {},
            {0x0A0A0A00, 0x14141432, 0x1E1E1EFF, 0x28282801, 0x01010102, 0x03030304, 0x05050506, 0x07070708}},
        PngKind{
            "Rgb8",
            PNG_COLOR_TYPE_RGB,
            8,
            false,
            {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24},
            {},
            {},
            {},
            {0x010203FF, 0x040506FF, 0x070809FF, 0x0A0B0CFF, 0x0D0E0FFF, 0x101112FF, 0x131415FF, 0x161718FF}},
        PngKind{
            "Rgb16WithTransparentColour",
            PNG_COLOR_TYPE_RGB,
            16,
            false,
            std::vector<std::uint8_t>{0xFF, 0xFF, 0,    0,    0,    0,    0x12, 0x34, 0x12, 0x34, 0x12, 0x34,
                                      0,    0,    0xFF, 0xFF, 0,    0,    0,    0,    0,    0,    0xFF, 0xFF,
                                      0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0,    0,    0,    0,    0,    0},
            {},
            {},
            Rgb16(0x1234, 0x1234, 0x1234),
            {0xFF0000FF, 0x12121200, 0x00FF00FF, 0x0000FFFF, 0x808080FF, 0xFFFFFFFF, 0x12121200, 0x000000FF}},
        PngKind{
            "Palette4WithAlpha",
            PNG_COLOR_TYPE_PALETTE,
            4,
            false,
            {0x01, 0x23, 0x32, 0x10},
            {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}},
            {0, 128},
            {},
            {0xFF000000, 0x00FF0080, 0x0000FFFF, 0x090909FF, 0x090909FF, 0x0000FFFF, 0x00FF0080, 0xFF000000}},
        PngKind{"RgbaInterlaced",
                PNG_COLOR_TYPE_RGB_ALPHA,
                8,
                true,
                {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32},
                {},
                {},
                {},
                {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10, 0x11121314, 0x15161718, 0x191A1B1C,
                 0x1D1E1F20}}),
    [](const ::testing::TestParamInfo<PngKind>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- frames

// A frame of indices: count colours (the first one transparent when asked),
// each pixel's index from its position.
imaging::FramePicture IndexedFrame(int w, int h, int count, bool transparentFirst) {
    imaging::FramePicture frame;
    frame.MakeIndexed(w, h);
    frame.colourCount = count;
    // Colours start from Mix(1), because Mix(0) would make the first entry black. The palette
    // array has 256 entries, so count must lie between 1 and 256.
    for (int i = 0; i < count; ++i)
        frame.colours[static_cast<std::size_t>(i)] =
            transparentFirst && i == 0 ? 0u : (Mix(static_cast<unsigned>(i) + 1) | imaging::kAlphaMask);
    // The remainder keeps each index below count, so every pixel names an existing colour. A test
    // that needs an index past the palette sets it afterwards.
    for (std::size_t i = 0; i < frame.indices.size(); ++i)
        frame.indices[i] =
            static_cast<std::uint8_t>(Mix(static_cast<unsigned>(i)) % static_cast<unsigned>(count));
    return frame;
}

struct FrameTrip {
    const char* name;
    // Builds the frame when the case runs; the function also decides whether the frame is indexed
    // or RGBA, and with that the file form the test expects.
    std::function<imaging::FramePicture()> frame;
};
void PrintTo(const FrameTrip& c, std::ostream* os) { *os << c.name; }

class PngFrameTrip : public ::testing::TestWithParam<FrameTrip> {};

// A frame comes back in its own form: indices with the same colours, or RGBA.
TEST_P(PngFrameTrip, ReadsBackTheSameIndicesAndColours) {
    TempDir dir;
    const imaging::FramePicture frame = GetParam().frame();
    imaging::WritePng(dir / "frame.png", frame);
    // The form follows the frame and not its number of colours: an indexed frame is written as a
    // palette image and an RGBA frame as type 6.
    EXPECT_EQ(ColourType(dir / "frame.png"), frame.indexed ? 3 : 6);
    imaging::FramePicture back = IndexedFrame(3, 2, 2, false);  // buffers of another frame are reused
    imaging::ReadFramePng(dir / "frame.png", back);
    ASSERT_EQ(back.indexed, frame.indexed);
    EXPECT_EQ(back.width, frame.width);
    EXPECT_EQ(back.height, frame.height);
    // An RGBA frame has no indices or palette to compare, so the test ends here for it.
    if (!frame.indexed) {
        EXPECT_TRUE(back.rgba == frame.rgba);
        return;
    }
    EXPECT_TRUE(back.indices == frame.indices);
    ASSERT_EQ(back.colourCount, frame.colourCount);
    // Compares the entries within the palette and leaves the rest alone; SameFrame and AsRead
    // cover the entries past it.
    for (int i = 0; i < frame.colourCount; ++i)
        EXPECT_EQ(back.colours[static_cast<std::size_t>(i)], frame.colours[static_cast<std::size_t>(i)])
            << "colour " << i;
    // The same picture as any reader sees it.
    const Bitmap rgba = ReadPng(dir / "frame.png");
    // Pixels are 4 bytes each with no gap between rows, so pixel i starts at byte 4 * i. ASSERT
    // stops at the first wrong pixel instead of reporting thousands.
    for (std::size_t i = 0; i < frame.indices.size(); ++i)
        ASSERT_EQ(imaging::LoadPixel(rgba.Data() + 4 * i), frame.colours[frame.indices[i]]) << "pixel " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PngFrameTrip,
    ::testing::Values(FrameTrip{"OneColour", [] { return IndexedFrame(7, 5, 1, false); }},
                      FrameTrip{"TransparentAndOpaque", [] { return IndexedFrame(40, 30, 2, true); }},
                      FrameTrip{"Full256", [] { return IndexedFrame(64, 64, 256, true); }},
                      FrameTrip{"OneRow", [] { return IndexedFrame(700, 1, 255, false); }},
                      FrameTrip{"Rgba",
                                [] {
                                    imaging::FramePicture frame;
                                    std::mt19937 rng(5);
                                    frame.MakeRgba(33, 17);
                                    // This bitmap has to keep the 33 x 17 given to MakeRgba, since
                                    // the test compares the frame's width and height as well as
                                    // its pixels.
                                    frame.rgba = Picture(
                                        33, 17, [&](int, int) { return static_cast<std::uint32_t>(rng()); });
                                    return frame;
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// Our own frame file is read without its sums: a changed pixel that every
// checking reader refuses comes through, so no time goes to checking what
// was just written.
TEST(PngCodecTest, FrameReadSkipsTheSumsOnly) {
    TempDir dir;
    imaging::FramePicture frame = IndexedFrame(16, 16, 4, false);
    // With every index 0 except one, the row that holds the 1 can be found in the file by its
    // bytes alone.
    std::fill(frame.indices.begin(), frame.indices.end(), 0);
    frame.indices[5 * 16 + 5] = 1;
    imaging::WritePng(dir / "frame.png", frame);
    std::vector<std::uint8_t> bytes = testsupport::ReadFile(dir / "frame.png");
    // Stored blocks hold the rows as they are: filter byte, then the indices.
    std::vector<std::uint8_t> row(17, 0);
    // Column 5 of the row lies at byte 6, because the filter byte comes first.
    row[6] = 1;
    const auto at = std::search(bytes.begin(), bytes.end(), row.begin(), row.end());
    ASSERT_NE(at, bytes.end());
    // Index 2 is still within the 4 colours, so the changed file stays well formed and nothing but
    // the CRC and the zlib sum can reveal the edit.
    at[6] = 2;
    testsupport::WriteFile(dir / "frame.png", bytes);

    // The ordinary read has to refuse the file. This proves that the edit really broke a sum,
    // without which the success of the frame read below would mean nothing.
    const std::optional<Error> checked = ErrorOf([&] { ReadPng(dir / "frame.png"); });
    ASSERT_TRUE(checked);
    EXPECT_EQ(RootCode(*checked), ErrorCode::PngDamaged);
    imaging::FramePicture back;
    imaging::ReadFramePng(dir / "frame.png", back);
    ASSERT_TRUE(back.indexed);
    EXPECT_EQ(back.indices[5 * 16 + 5], 2);
}

// A sequence of frames through one frame writer into one kept file, each
// with the rows it changed: each time the file is a valid PNG (the checking
// reader verifies every CRC and the zlib sum) with the frame's pixels, and
// only bands whose rows changed are summed again.
struct FrameSequence {
    const char* name;
    int width, height;
    std::vector<std::pair<int, int>> changedRows;  // per later frame: first row, row count (0: none)
};
void PrintTo(const FrameSequence& c, std::ostream* os) { *os << c.name; }

class FramePngWriterTest : public ::testing::TestWithParam<FrameSequence> {};

// Every chunk's CRC is right, and the file ends with IEND (libpng's reader
// stops at the image data).
::testing::AssertionResult EveryChunkSumIsRight(const std::vector<std::uint8_t>& bytes) {
    // Starts behind the 8-byte signature.
    std::size_t at = 8;
    std::string last;
    // 12 bytes is the smallest chunk: length, type and CRC of 4 bytes each, with no data. Fewer
    // bytes left over end the loop, and the check after it then reports them as a bad end.
    while (at + 12 <= bytes.size()) {
        const std::uint32_t n = std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
                                std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
        // The length comes from the file, so it is checked before the body and the stored sum are
        // read.
        if (at + 12 + n > bytes.size()) return ::testing::AssertionFailure() << "chunk past the end at " << at;
        const std::uint8_t* body = bytes.data() + at + 4;
        const std::uint8_t* sum = body + 4 + n;
        // A chunk's CRC covers its type and its data but not its length field, hence the start at
        // at + 4 and the 4 + n bytes.
        const auto crc = static_cast<std::uint32_t>(crc32(0, body, static_cast<uInt>(4 + n)));
        const std::uint32_t stored = std::uint32_t{sum[0]} << 24 | std::uint32_t{sum[1]} << 16 |
                                     std::uint32_t{sum[2]} << 8 | sum[3];
        last.assign(body, body + 4);
        if (crc != stored) return ::testing::AssertionFailure() << last << " at " << at << ": wrong CRC";
        at += 12 + n;
    }
    // Both conditions are needed: the first catches a partial chunk at the end, the second a file
    // whose last complete chunk is something else.
    if (at != bytes.size() || last != "IEND") return ::testing::AssertionFailure() << "does not end with IEND";
    return ::testing::AssertionSuccess();
}

TEST_P(FramePngWriterTest, WritesValidFilesSummingOnlyChangedBands) {
    const FrameSequence& c = GetParam();
    TempDir dir;
    imaging::FramePngWriter writer;
    imaging::FrameFile file(dir / "frame.png");
    imaging::FramePicture frame = IndexedFrame(c.width, c.height, 7, true);
    // One filter byte precedes the indices of each row.
    const std::size_t rowBytes = static_cast<std::size_t>(c.width) + 1;
    // A band holds as many whole rows as fit in kBandBytes, and at least one when a single row is
    // already longer. This repeats the layout's own division, so a change there has to be followed
    // here.
    const int bandRows = static_cast<int>(std::max<std::size_t>(1, imaging::FramePngLayout::kBandBytes / rowBytes));
    // Rounds up, because the last band may be short: 25 rows in bands of 10 make 3.
    const int bands = (c.height + bandRows - 1) / bandRows;
    std::uint64_t wantSummed = static_cast<std::uint64_t>(bands);
    // Frame 0 is written whole and entry k - 1 describes frame k, so the loop runs once more than
    // there are entries.
    for (std::size_t k = 0; k <= c.changedRows.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        imaging::FrameRect changed{0, 0, c.width, c.height};
        if (k > 0) {
            const auto [first, count] = c.changedRows[k - 1];
            changed = {0, first, c.width, count};
            // Moves one index in every changed row to the next of the 7 colours. The value always
            // differs from the old one, so a row the writer failed to update shows up as a wrong
            // pixel.
            for (int y = first; y < first + count; ++y) {
                std::uint8_t& v =
                    frame.indices[static_cast<std::size_t>(y) * static_cast<std::size_t>(c.width) +
                                  static_cast<std::size_t>(k % static_cast<std::size_t>(c.width))];
                v = static_cast<std::uint8_t>((v + 1) % 7);
            }
            // Counts the bands from the first changed row's to the last one's. In bands of 10
            // rows, rows 9 and 10 give 10 / 10 - 9 / 10 + 1 = 2. The test for 0 is needed: first =
            // 0 and count = 0 would give -1 / 10 - 0 + 1 = 1, although nothing changed.
            if (count > 0)
                wantSummed +=
                    static_cast<std::uint64_t>((first + count - 1) / bandRows - first / bandRows + 1);
            // The palette may change from frame to frame without any row changing.
            frame.colours[1] = imaging::MakePixel(static_cast<std::uint8_t>(k), 2, 3, 255);
        }
        writer.Write(file, frame, changed);
        // BandsSummed runs on across frames, so the expected value is a running total too. A
        // writer that sums too much fails here even though its file is correct.
        EXPECT_EQ(writer.BandsSummed(), wantSummed);
        EXPECT_TRUE(EveryChunkSumIsRight(testsupport::ReadFile(dir / "frame.png")));
        const Bitmap got = ReadPng(dir / "frame.png");
        ASSERT_EQ(got.Width(), c.width);
        ASSERT_EQ(got.Height(), c.height);
        for (std::size_t i = 0; i < frame.indices.size(); ++i)
            ASSERT_EQ(imaging::LoadPixel(got.Data() + 4 * i), frame.colours[frame.indices[i]])
                << "pixel " << i;
    }
}

// Rows of a band in a picture 200 pixels wide (a filter byte and 200 indices a row).
constexpr int kRowsOf200 = static_cast<int>(imaging::FramePngLayout::kBandBytes / 201);
// Keeps the RowsAcrossABand case meaningful if kBandBytes changes: a band must have more than one
// row, and the 300 rows must reach past the third band.
static_assert(kRowsOf200 > 1 && 3 * kRowsOf200 < 300);

// RowsAcrossABand first changes the last row of band 0 and the first row of band 1, which costs
// two bands, then a single row, which costs one. In WiderThanAStoredBlock a row takes 65535 + 1 =
// 65536 bytes, one more than a stored deflate block can hold. Entries with a count of 0 change the
// palette and no rows.
INSTANTIATE_TEST_SUITE_P(
    Sequences, FramePngWriterTest,
    ::testing::Values(FrameSequence{"OnePixel", 1, 1, {{0, 1}, {0, 0}}},
                      FrameSequence{"TerminalLike", 656, 432, {{0, 1}, {430, 2}, {0, 0}, {24, 25}, {0, 432}}},
                      FrameSequence{"RowsAcrossABand", 200, 300, {{kRowsOf200 - 1, 2}, {kRowsOf200, 1}}},
                      // Rows longer than one stored block: one row per band, split in two blocks.
                      FrameSequence{"WiderThanAStoredBlock", 65535, 3, {{1, 1}, {0, 0}, {2, 1}}},
                      FrameSequence{"MoreThanOneBlockPerBand", 1000, 40, {{39, 1}, {5, 30}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the frame file

// What a read gives: the frame, or the error.
struct FrameRead {
    // Empty when the read succeeded; the tests look at the frame only in that case.
    std::optional<Error> error;
    imaging::FramePicture frame;
};

FrameRead ReadThroughFrameFile(imaging::FrameFile& file) {
    FrameRead read;
    // Catching the error here lets a test hold the results of both routes side by side, even when
    // one or both refuse the file.
    read.error = ErrorOf([&] { imaging::ReadFramePng(file, read.frame); });
    return read;
}

// libpng's reading of the same file.
FrameRead ReadWithLibpng(const std::filesystem::path& path) {
    FrameRead read;
    read.error = ErrorOf([&] { imaging::ReadFramePng(path, read.frame); });
    return read;
}

// The same picture in the same form: size, indices and every colour entry
// (those past the palette included), or RGBA.
::testing::AssertionResult SameFrame(const imaging::FramePicture& a, const imaging::FramePicture& b) {
    // Size and form come first, so a mismatch there isn't reported as differing pixels.
    if (a.width != b.width || a.height != b.height || a.indexed != b.indexed)
        return ::testing::AssertionFailure() << "size or form differs";
    if (!a.indexed) return a.rgba == b.rgba ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "rgba";
    if (a.colourCount != b.colourCount) return ::testing::AssertionFailure() << "colour count";
    if (a.colours != b.colours) return ::testing::AssertionFailure() << "colours";
    if (a.indices != b.indices) return ::testing::AssertionFailure() << "indices";
    return ::testing::AssertionSuccess();
}

// The frame as a reader gives it back: entries past the palette are opaque black.
imaging::FramePicture AsRead(imaging::FramePicture frame) {
    // Takes its own copy, so the frame that was written stays as it was. With 2 colours, entries 2
    // to 255 become opaque black, which is also what a pixel with index 3 must then show.
    for (std::size_t i = static_cast<std::size_t>(frame.colourCount); i < 256; ++i)
        frame.colours[i] = imaging::MakePixel(0, 0, 0, 255);
    return frame;
}

// Frames of many shapes one after another through one writer and one kept
// file: each reads back as written, and as libpng reads it.
TEST(PngCodecTest, FrameFileReadsBackWhatTheFrameWriterWrote) {
    TempDir dir;
    imaging::FrameFile file(dir / "frame.png");
    imaging::FramePngWriter writer;
    imaging::FramePicture beyondPalette = IndexedFrame(5, 3, 2, false);
    beyondPalette.indices[4] = 3;  // no such colour: opaque black
    // The order matters as much as the shapes, since writer, file and target frame are kept: large
    // frames follow small ones and 2 x 2 comes again after larger frames, so leftovers of an
    // earlier frame would show. A row of 65545 indices takes 65546 bytes with its filter byte, too
    // long for one stored block of 65535.
    const std::vector<std::pair<const char*, imaging::FramePicture>> frames = {
        {"one pixel", IndexedFrame(1, 1, 1, false)},
        {"2 x 2 with transparency", IndexedFrame(2, 2, 3, true)},
        {"rows split across stored blocks", IndexedFrame(65535 + 10, 2, 200, false)},
        {"many bands, 256 colours", IndexedFrame(300, 400, 256, true)},
        {"index past the palette", beyondPalette},
        {"2 x 2 again", IndexedFrame(2, 2, 4, false)},
        {"past the read buffer", IndexedFrame(1100, 1000, 17, true)},
    };
    // One target for all reads, starting with a size that none of the frames has, so each read
    // must replace size, palette and indices completely.
    imaging::FramePicture got = IndexedFrame(9, 9, 2, false);
    for (const auto& [name, frame] : frames) {
        SCOPED_TRACE(name);
        writer.Write(file, frame);
        ASSERT_FALSE(ErrorOf([&] { imaging::ReadFramePng(file, got); }));
        EXPECT_TRUE(SameFrame(got, AsRead(frame)));
        // Reads the same file along the other route, so an error shared by the frame writer and
        // the kept-file reader can't go unnoticed.
        const FrameRead libpng = ReadWithLibpng(file.Path());
        ASSERT_FALSE(libpng.error);
        EXPECT_TRUE(SameFrame(got, libpng.frame));
    }
}

// Other PNGs in the frame file are read by libpng: an RGBA frame, and a
// palette frame whose last row is filtered, seen only after more than the
// read buffer holds.
TEST(PngCodecTest, FrameFileReadsOtherPngsThroughLibpng) {
    TempDir dir;
    imaging::FrameFile file(dir / "frame.png");
    std::mt19937 rng(8);
    imaging::FramePicture rgba;
    rgba.MakeRgba(40, 30);
    // 1200 random pixels have far more than 256 colours, so the file has to be RGBA.
    rgba.rgba = Picture(40, 30, [&](int, int) { return static_cast<std::uint32_t>(rng()); });
    imaging::WritePng(file, rgba.rgba);
    FrameRead read = ReadThroughFrameFile(file);
    ASSERT_FALSE(read.error);
    EXPECT_TRUE(SameFrame(read.frame, rgba));

    const int w = 1100;
    const int h = 1000;
    const imaging::FramePicture frame = IndexedFrame(w, h, 200, true);
    imaging::FramePngWriter().Write(file, frame);
    std::vector<std::uint8_t> bytes = testsupport::ReadFile(file.Path());
    // Stored blocks hold the rows as they are: the last row becomes "up"
    // (filter 2), each byte the difference to the byte above.
    std::vector<std::uint8_t> last{0};
    // The pattern is the whole last row: filter byte 0 and its 1100 indices.
    last.insert(last.end(), frame.indices.end() - w, frame.indices.end());
    const auto at = std::search(bytes.begin(), bytes.end(), last.begin(), last.end());
    ASSERT_NE(at, bytes.end());
    at[0] = 2;
    // Differences wrap modulo 256: index 5 below index 9 is stored as 252, and the reader gets 5
    // back from 252 + 9 = 261. The values come from the frame and not from the file, so the order
    // of the loop doesn't matter.
    for (int x = 0; x < w; ++x)
        at[1 + x] = static_cast<std::uint8_t>(frame.indices[static_cast<std::size_t>((h - 1) * w + x)] -
                                              frame.indices[static_cast<std::size_t>((h - 2) * w + x)]);
    // The CRC and the zlib sum still belong to the old row. The read below is expected to succeed
    // all the same, since reading a frame leaves the sums out.
    ASSERT_TRUE(file.Replace(bytes.data(), bytes.size()));
    read = ReadThroughFrameFile(file);
    ASSERT_FALSE(read.error);
    EXPECT_TRUE(SameFrame(read.frame, AsRead(frame)));
}

// A small frame file damaged at every byte (and cut at every length): the
// kept-file read refuses it whenever libpng does, with the same error, or
// gives the frame as it was written when only the parts it never needs
// were damaged (sums, chunks after the image data); whatever both read,
// they read alike.
TEST(PngCodecTest, DamagedFrameFileReadsAsLibpngReadsIt) {
    TempDir dir;
    imaging::FrameFile file(dir / "frame.png");
    imaging::FramePicture frame = IndexedFrame(5, 3, 3, true);
    imaging::FramePngWriter().Write(file, frame);
    const std::vector<std::uint8_t> good = testsupport::ReadFile(file.Path());
    std::vector<std::vector<std::uint8_t>> damaged;
    // Makes five cases per byte of the file, four flips and one cut to length i. Case k therefore
    // damages byte k / 5 in way k % 5: case 12 flips byte 2 with 0x80, and case 14 keeps just the
    // first 2 bytes.
    for (std::size_t i = 0; i < good.size(); ++i) {
        for (const std::uint8_t flip : {0x01, 0x10, 0x80, 0xFF}) {
            damaged.push_back(good);
            damaged.back()[i] ^= flip;
        }
        damaged.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(i));
    }
    int differing = 0;
    for (std::size_t k = 0; k < damaged.size(); ++k) {
        SCOPED_TRACE("case " + std::to_string(k));
        ASSERT_TRUE(file.Replace(damaged[k].data(), damaged[k].size()));
        const FrameRead ours = ReadThroughFrameFile(file);
        const FrameRead libpng = ReadWithLibpng(file.Path());
        // The one difference allowed: libpng refuses and the kept-file read accepts. The frame
        // must then equal the undamaged one, so damage that reaches the pixels or the palette
        // can't slip through.
        if (libpng.error && !ours.error) {
            ++differing;
            EXPECT_TRUE(SameFrame(ours.frame, AsRead(frame)));
            continue;
        }
        // After the branch above, this fails only if the kept-file read refuses a file that libpng
        // accepts. In that case exactly one error is set, so the message has one to describe.
        ASSERT_EQ(ours.error.has_value(), libpng.error.has_value())
            << (ours.error ? Describe(*ours.error) : Describe(*libpng.error));
        if (ours.error) {
            // Compares the innermost causes, which say what is wrong with the file, and not just
            // the outer code.
            EXPECT_EQ(RootCode(*ours.error), RootCode(*libpng.error)) << Describe(*ours.error);
            continue;
        }
        // Both accepted the file, so they must agree on what it says now, even where that is no
        // longer the original frame.
        EXPECT_TRUE(SameFrame(ours.frame, libpng.frame));
    }
    // The sums and the end are a small part of the file.
    EXPECT_LT(differing, static_cast<int>(damaged.size() / 4));
}

// ---------------------------------------------------------------- errors

void AppendChunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    // The length field counts the data alone, without type and CRC. It is written with the highest
    // byte first, as PNG stores its numbers.
    const auto n = static_cast<std::uint32_t>(data.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
    // Type and data are joined first because the CRC runs over both.
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    const auto crc = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(crc >> s));
}

// A well-formed header announcing a picture of the given size, then an empty image.
std::vector<std::uint8_t> HeaderOnly(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    for (std::uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    // AppendChunk gives the header a correct CRC, so a reader that refuses the file does so for
    // the size it announces and not for a broken sum.
    AppendChunk(out, "IHDR", ihdr);
    AppendChunk(out, "IDAT", {0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    AppendChunk(out, "IEND", {});
    return out;
}

// A valid header followed by a text chunk that announces 2 GiB and holds a few bytes.
std::vector<std::uint8_t> HugeTextChunk() {
    std::vector<std::uint8_t> out = HeaderOnly(9, 7);
    // 8 bytes of signature plus an IHDR chunk of 4 + 4 + 13 + 4 = 25 bytes make 33.
    out.resize(33);  // signature and IHDR
    // The announced length is 0x7FFFFFFF, but 7 bytes of data follow and then the file ends at 48
    // bytes, without a CRC.
    out.insert(out.end(), {0x7F, 0xFF, 0xFF, 0xFF, 't', 'E', 'X', 't', 'd', 'a', 't', 'e', 0, '2', '0'});
    return out;
}

// A bad file gives ReadFailed naming the file, caused by what is wrong with it.
struct BadPng {
    // Also serves as the file name and as the GoogleTest case name, so it has to be letters,
    // digits or underscores, and unique.
    const char* name;
    // Gets the bytes of a good file and returns the bad ones; cases that build their bytes from
    // nothing ignore the argument.
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& good)> bytes;
    // The innermost code. The outer one is ReadFailed in every case, so the struct doesn't hold
    // it.
    ErrorCode cause;
};
void PrintTo(const BadPng& c, std::ostream* os) { *os << c.name; }

class BadPngTest : public ::testing::TestWithParam<BadPng> {};

// A noisy 200 x 100 picture written as PNG, then damaged the case's way.
std::filesystem::path WriteBadPng(const TempDir& dir, const BadPng& c) {
    // The fixed seed gives each case the same good file to damage.
    std::mt19937 rng(4);
    WritePng(dir / "good.png",
             Picture(200, 100, [&](int, int) { return static_cast<std::uint32_t>(rng()); }));
    const auto path = dir / (std::string(c.name) + ".png");
    testsupport::WriteFile(path, c.bytes(testsupport::ReadFile(dir / "good.png")));
    return path;
}

TEST_P(BadPngTest, ReadingThrowsAClearError) {
    TempDir dir;
    const auto path = WriteBadPng(dir, GetParam());
    // The outer error must name the file and the innermost one the reason: a caller can report
    // which file failed without losing why.
    const std::optional<Error> error = ErrorOf([&] { ReadPng(path); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorCode::ReadFailed) << Describe(*error);
    EXPECT_EQ(error->path, path);
    EXPECT_EQ(RootCode(*error), GetParam().cause) << Describe(*error);
}

// Reading a frame file skips only the sums: everything else wrong with the
// file gives the same clear error (a damaged file may also read as garbage).
TEST_P(BadPngTest, FrameReadThrowsTheSameErrorUnlessOnlySumsCouldTell) {
    TempDir dir;
    const auto path = WriteBadPng(dir, GetParam());
    imaging::FramePicture frame;
    const std::optional<Error> error = ErrorOf([&] { imaging::ReadFramePng(path, frame); });
    // Where the cause is PngDamaged, a read without an error is accepted, because damaged image
    // data may still unpack to some picture. The other causes must be reported.
    if (GetParam().cause == ErrorCode::PngDamaged && !error) return;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorCode::ReadFailed) << Describe(*error);
    EXPECT_EQ(RootCode(*error), GetParam().cause) << Describe(*error);
}

// The cases separate three kinds of failure: bytes that are no PNG at all, a PNG that ends too
// early, and a PNG with wrong content. A size of 100000 x 100000 would need 40 GB as RGBA and must
// be refused as too large, while a width of 0 or 0x7FFFFFFF counts as damage.
INSTANTIATE_TEST_SUITE_P(
    Files, BadPngTest,
    ::testing::Values(
        BadPng{"empty", [](const auto&) { return std::vector<std::uint8_t>{}; }, ErrorCode::NotPng},
        BadPng{"garbage",
               [](const auto&) {
                   return std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a', 1, 2, 3, 4, 5, 6};
               },
               ErrorCode::NotPng},
        BadPng{"truncated",
               [](const std::vector<std::uint8_t>& good) {
                   return std::vector<std::uint8_t>(good.begin(),
                                                    good.begin() + static_cast<long>(good.size() / 2));
               },
               ErrorCode::PngTruncated},
        BadPng{"damaged",
               [](std::vector<std::uint8_t> bytes) {
                   // Changes 64 bytes in the middle of the file, which for this noisy picture lies
                   // in the image data. Since 0x5A isn't zero, each of these bytes really changes.
                   for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] ^= 0x5A;
                   return bytes;
               },
               ErrorCode::PngDamaged},
        BadPng{"huge", [](const auto&) { return HeaderOnly(100000, 100000); }, ErrorCode::PictureTooLarge},
        BadPng{"widerThanPngAllows", [](const auto&) { return HeaderOnly(0x7FFFFFFF, 1); },
               ErrorCode::PngDamaged},
        BadPng{"zeroWidth", [](const auto&) { return HeaderOnly(0, 10); }, ErrorCode::PngDamaged},
        BadPng{"hugeTextChunk", [](const auto&) { return HugeTextChunk(); }, ErrorCode::PngTruncated}),
    [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// POSIX only: the peak memory measured by getrusage.
// Text and other side chunks are skipped unread: one claiming 2 GiB in a file of
// a few dozen bytes must not make the reader take that much memory.
TEST(PngCodecTest, AnnouncedHugeChunkTakesNoMemory) {
    TempDir dir;
    testsupport::WriteFile(dir / "huge.png", HugeTextChunk());
    // ru_maxrss is the highest memory use of the process so far and doesn't go down again. The
    // difference therefore shows how far this read went beyond the earlier peak.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const std::optional<Error> error = ErrorOf([&] { ReadPng(dir / "huge.png"); });
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    ASSERT_TRUE(error);
    // The cause must be the early end of the file, which shows that the reader got as far as the
    // oversized chunk and didn't stop at something before it.
    EXPECT_EQ(RootCode(*error), ErrorCode::PngTruncated) << Describe(*error);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "peak memory grew by that many KiB";
}
#endif

TEST(PngCodecTest, ReadingAMissingFileNamesTheSystemsReason) {
    TempDir dir;
    const std::optional<Error> error = ErrorOf([&] { ReadPng(dir / "absent.png"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ErrorCode::ReadFailed);
    EXPECT_EQ(error->path, dir / "absent.png");
    // Compared with the portable std::errc value, so the test doesn't depend on the wording of the
    // system's message.
    EXPECT_EQ(error->system, std::errc::no_such_file_or_directory) << Describe(*error);
}

TEST(PngCodecTest, WritingFailuresThrowWithTheSystemsMessage) {
    TempDir dir;
    std::mt19937 rng(5);
    // Random pixels make this picture RGBA, and the next one has two colours and becomes a palette
    // image, so both ways of writing meet the same failures.
    const Bitmap big = Picture(300, 300, [&](int, int) { return static_cast<std::uint32_t>(rng()); });
    const Bitmap few = Picture(300, 300, [](int x, int) { return x % 2 ? 0xFFFFFFFFu : 0x000000FFu; });
    for (const Bitmap* picture : {&big, &few}) {
        // On Linux, writes to /dev/full fail with "no space left on device", which stands in for a
        // full disk. The file opens normally, so the failure comes while writing.
        const std::optional<Error> full = ErrorOf([&] { WritePng("/dev/full", *picture); });
        ASSERT_TRUE(full);
        EXPECT_EQ(full->code, ErrorCode::WriteFailed);
        EXPECT_EQ(full->path, "/dev/full");
        EXPECT_EQ(full->system, std::errc::no_space_on_device) << Describe(*full);
        // The directory doesn't exist, so this case fails before any picture data can be stored.
        const std::optional<Error> missing = ErrorOf([&] { WritePng(dir / "nowhere" / "f.png", *picture); });
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->code, ErrorCode::WriteFailed);
        EXPECT_EQ(missing->system, std::errc::no_such_file_or_directory) << Describe(*missing);
    }
    // A bitmap without pixels can't be a PNG, as the format has no zero sizes. The cause is the
    // picture itself here, not the system.
    const std::optional<Error> empty = ErrorOf([&] { WritePng(dir / "empty.png", Bitmap()); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(RootCode(*empty), ErrorCode::EmptyPicture);
}

}  // namespace

namespace {

// An RGBA picture's compression asks its check between bands of rows and
// stops at the first that says stop; a check that lets it go on changes no byte.
TEST(PngCodecTest, RgbaWriteLooksAtItsCheckBetweenBands) {
    testsupport::TempDir dir;
    // 400 colours: more than a palette holds.
    const imaging::Bitmap picture = testsupport::Picture(
        40, 300, [](int x, int y) { return testsupport::DistinctOpaque(static_cast<unsigned>(y * 40 + x) % 400); });
    // Written without a check, to compare with the checked file byte by byte.
    imaging::WritePng(dir / "plain.png", picture);

    int looks = 0;
    {
        imaging::FrameFile file(dir / "looked.png");
        imaging::WritePng(file, picture, [&looks] {
            ++looks;
            return true;
        });
    }
    EXPECT_EQ(testsupport::ReadFile(dir / "looked.png"), testsupport::ReadFile(dir / "plain.png"));
    // 300 rows in bands of 64 are four full bands and one of 44, so five looks.
    EXPECT_EQ(looks, 5) << "300 rows in bands of 64";

    int asked = 0;
    imaging::FrameFile file(dir / "stopped.png");
    const std::optional<imaging::Error> error = testsupport::ErrorOf([&] {
        // Answers true while asked is 0 and 1 and false at 2, so the third of five looks stops the
        // work. The counter then stands at 3, and a further look would raise it.
        imaging::WritePng(file, picture, [&asked] { return asked++ < 2; });
    });
    ASSERT_TRUE(error.has_value());
    // Cancelled is the outer code here, not a cause inside WriteFailed, so a caller can tell a
    // stop it asked for from a real failure.
    EXPECT_EQ(error->code, imaging::ErrorCode::Cancelled);
    EXPECT_EQ(asked, 3);
}

}  // namespace
