// The image data of animated PNG frames: every form read back exactly by
// libpng whether compressed whole or streamed, the rows filtered as libpng
// chooses, and a stop asked for inside the work.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "imaging/base/Bitmap.h"
#include "imaging/base/Error.h"
#include "imaging/png/PngCodec.h"
#include "support/TestSupport.h"

namespace {

using imaging::Bitmap;
using imaging::ErrorCode;
using imaging::PngSampleLayout;
using testsupport::ErrorOf;

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    Put32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    Put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + typeAt, static_cast<uInt>(data.size() + 4))));
}

// A whole PNG around the image data; a palette of grey entries i * 7.
std::vector<std::uint8_t> PngFile(int w, int h, const PngSampleLayout& layout, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    Put32(header, static_cast<std::uint32_t>(w));
    Put32(header, static_cast<std::uint32_t>(h));
    header.insert(header.end(), {static_cast<std::uint8_t>(layout.bitDepth),
                                 static_cast<std::uint8_t>(layout.colourType), 0, 0, 0});
    Chunk(out, "IHDR", header);
    if (layout.colourType == 3) {
        std::vector<std::uint8_t> palette;
        for (int i = 0; i < layout.paletteSize; ++i) palette.insert(palette.end(), 3, static_cast<std::uint8_t>(i * 7));
        Chunk(out, "PLTE", palette);
    }
    Chunk(out, "IDAT", data);
    Chunk(out, "IEND", {});
    return out;
}

// The filtered rows the stream holds.
std::vector<std::uint8_t> Inflated(const std::vector<std::uint8_t>& data, std::size_t size) {
    std::vector<std::uint8_t> out(size + 1);
    uLongf length = static_cast<uLongf>(out.size());
    EXPECT_EQ(uncompress(out.data(), &length, data.data(), static_cast<uLong>(data.size())), Z_OK);
    out.resize(length);
    return out;
}

struct Case {
    const char* name;
    PngSampleLayout layout;
};

const Case kCases[] = {
    {"grey", {0, 8, 0}},          {"grey and alpha", {4, 8, 0}}, {"RGB", {2, 8, 0}},
    {"RGBA", {6, 8, 0}},          {"palette", {3, 8, 200}},      {"palette of 16, packed", {3, 4, 16}},
    {"palette of 4, packed", {3, 2, 4}}, {"palette of 2, packed", {3, 1, 2}},
};

// Samples with some structure (so that each filter has rows it suits) and noise.
std::vector<std::uint8_t> Samples(const PngSampleLayout& layout, int w, int h, std::uint32_t seed) {
    std::mt19937 random(seed);
    const int bpp = layout.PixelBytes();
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(w * h * bpp));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w * bpp; ++x) {
            const std::uint32_t v = static_cast<std::uint32_t>(x * 3 + y * 5) + random() % 4;
            rows[static_cast<std::size_t>(y * w * bpp + x)] =
                static_cast<std::uint8_t>(layout.colourType == 3 ? v % static_cast<std::uint32_t>(layout.paletteSize) : v);
        }
    }
    return rows;
}

// What libpng reads of the samples, as RGBA.
Bitmap Expected(const PngSampleLayout& layout, int w, int h, const std::vector<std::uint8_t>& s) {
    Bitmap b(w, h);
    for (int i = 0; i < w * h; ++i) {
        const std::uint8_t* p = s.data() + static_cast<std::size_t>(i * layout.PixelBytes());
        std::uint8_t* o = b.Data() + static_cast<std::size_t>(i) * 4;
        switch (layout.colourType) {
            case 0: o[0] = o[1] = o[2] = p[0]; o[3] = 255; break;
            case 4: o[0] = o[1] = o[2] = p[0]; o[3] = p[1]; break;
            case 2: std::memcpy(o, p, 3); o[3] = 255; break;
            case 6: std::memcpy(o, p, 4); break;
            default: o[0] = o[1] = o[2] = static_cast<std::uint8_t>(p[0] * 7); o[3] = 255;
        }
    }
    return b;
}

// Compressed whole or streamed, odd sizes included (packed rows ending
// inside a byte), the data is a PNG libpng reads as the samples, and both
// ways hold the same filtered rows.
TEST(PngImageDataTest, EveryFormReadsBackExactlyWholeOrStreamed) {
    for (const Case& c : kCases) {
        for (const int w : {1, 7, 37}) {
            SCOPED_TRACE(std::string(c.name) + ", width " + std::to_string(w));
            const int h = 29;
            const std::vector<std::uint8_t> samples = Samples(c.layout, w, h, 3);
            const std::size_t stride = static_cast<std::size_t>(w * c.layout.PixelBytes());
            const std::vector<std::uint8_t> whole =
                imaging::EncodePngImageData(samples.data(), w, h, stride, c.layout, 6);
            const std::vector<std::uint8_t> streamed =
                imaging::EncodePngImageData(samples.data(), w, h, stride, c.layout, 6, {}, 0);
            const std::size_t filteredSize = (stride + 1) * static_cast<std::size_t>(h);
            EXPECT_EQ(Inflated(whole, filteredSize), Inflated(streamed, filteredSize));
            for (const auto* data : {&whole, &streamed}) {
                Bitmap read;
                imaging::ReadPng(PngFile(w, h, c.layout, *data), read, "made.png");
                EXPECT_EQ(read, Expected(c.layout, w, h, samples));
            }
        }
    }
}

// Rows repeating the one above: grey and colour take the filter Up (all
// zeros), a palette is never filtered.
TEST(PngImageDataTest, FiltersAsLibpngChooses) {
    const int w = 40, h = 12;
    for (const Case& c : kCases) {
        if (c.layout.bitDepth != 8) continue;
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> samples = Samples(c.layout, w, h, 5);
        const std::size_t stride = static_cast<std::size_t>(w * c.layout.PixelBytes());
        for (int y = 1; y < h; ++y) std::memcpy(samples.data() + y * stride, samples.data(), stride);
        const std::vector<std::uint8_t> filtered = Inflated(
            imaging::EncodePngImageData(samples.data(), w, h, stride, c.layout, 6), (stride + 1) * h);
        ASSERT_EQ(filtered.size(), (stride + 1) * h);
        const std::uint8_t expected = c.layout.colourType == 3 ? 0 : 2;
        for (int y = 1; y < h; ++y) EXPECT_EQ(filtered[static_cast<std::size_t>(y) * (stride + 1)], expected) << y;
    }
}

// A small stream is never longer than zlib's of the same filtered rows (on
// a few pixels libdeflate stores them where zlib's fixed codes are shorter).
TEST(PngImageDataTest, SmallStreamsAreNoLongerThanZlibs) {
    for (const int w : {2, 3, 40}) {
        SCOPED_TRACE(w);
        const PngSampleLayout layout{3, 8, 6};
        const std::vector<std::uint8_t> samples = Samples(layout, w, 2, 13);
        const std::vector<std::uint8_t> data =
            imaging::EncodePngImageData(samples.data(), w, 2, static_cast<std::size_t>(w), layout, 6);
        const std::vector<std::uint8_t> filtered = Inflated(data, static_cast<std::size_t>(w + 1) * 2);
        uLongf zlibSize = compressBound(static_cast<uLong>(filtered.size()));
        std::vector<std::uint8_t> zlib(zlibSize);
        ASSERT_EQ(compress2(zlib.data(), &zlibSize, filtered.data(), static_cast<uLong>(filtered.size()), 6), Z_OK);
        EXPECT_LE(data.size(), zlibSize);
    }
}

// Told to stop, either way fails with Cancelled, having asked inside the rows.
TEST(PngImageDataTest, AStopInsideTheRowsIsCancelled) {
    const int w = 16, h = 200;
    const PngSampleLayout layout{6, 8, 0};
    const std::vector<std::uint8_t> samples = Samples(layout, w, h, 9);
    for (const std::size_t mostWhole : {imaging::kMostWholeImageData, std::size_t{0}}) {
        SCOPED_TRACE(mostWhole);
        int asked = 0;
        const std::optional<imaging::Error> error = ErrorOf([&] {
            imaging::EncodePngImageData(samples.data(), w, h, static_cast<std::size_t>(w) * 4, layout, 6,
                                        [&] { return ++asked < 4; }, mostWhole);
        });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, ErrorCode::Cancelled);
        EXPECT_EQ(asked, 4);
    }
}

}  // namespace
