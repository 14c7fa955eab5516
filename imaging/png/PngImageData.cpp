// The image data of a PNG made here rather than by libpng: the rows
// filtered as libpng would (none for palettes and packed samples, per row
// the filter of least absolute sum for 8-bit grey and colour), then
// compressed whole by libdeflate, which gives as small a stream as zlib's
// in a third of the time (on a 480 x 360 palette video, 200 frames: 13.01 MB
// in 0.85 s of CPU at its level 6 against zlib's 13.06 MB in 2.2 s). Its
// one call needs the filtered rows whole and cannot be stopped, so a larger
// picture streams through zlib, its rows filtered one at a time.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imaging/base/Error.h"
#include "imaging/png/PngCodec.h"

namespace imaging {
namespace {

// Rows filtered or compressed between two questions whether to go on.
constexpr int kRowsPerQuestion = 16;
// Rows that libdeflate compresses to at most this many bytes are compressed
// by zlib as well, the smaller kept: on such streams (a few pixels, or long
// runs) zlib is often a few bytes to a few percent smaller, at little cost.
constexpr std::size_t kMostTwiceCompressed = 8192;

enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// row through filter into out, up the row above (zeros for the first), bpp
// bytes a pixel (at least one).
void FilterRow(Filter filter, const std::uint8_t* row, const std::uint8_t* up, std::size_t size, std::size_t bpp,
               std::uint8_t* out) {
    const std::size_t head = std::min(bpp, size);
    switch (filter) {
        case kNone:
            std::memcpy(out, row, size);
            break;
        case kSub:
            std::memcpy(out, row, head);
            for (std::size_t i = bpp; i < size; ++i) out[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
            break;
        case kUp:
            for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(row[i] - up[i]);
            break;
        case kAverage:
            for (std::size_t i = 0; i < head; ++i) out[i] = static_cast<std::uint8_t>(row[i] - up[i] / 2);
            for (std::size_t i = bpp; i < size; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - (row[i - bpp] + up[i]) / 2);
            break;
        case kPaeth:
            for (std::size_t i = 0; i < head; ++i) out[i] = static_cast<std::uint8_t>(row[i] - up[i]);
            for (std::size_t i = bpp; i < size; ++i)
                out[i] = static_cast<std::uint8_t>(row[i] - PaethPredictor(row[i - bpp], up[i], up[i - bpp]));
            break;
    }
}

// The sum of the filtered bytes taken as signed: libpng's measure of which
// filter suits a row best.
std::uint64_t AbsoluteSum(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum += bytes[i] < 128 ? bytes[i] : 256u - bytes[i];
    return sum;
}

// Makes the filtered rows (each its filter byte, then its bytes) one at a
// time from the rows the caller hands out.
class RowFilter {
public:
    RowFilter(const PngSampleLayout& layout, int width)
        : packed_(layout.bitDepth < 8),
          adaptive_(layout.colourType != 3 && layout.bitDepth == 8),
          bitDepth_(layout.bitDepth),
          bpp_(static_cast<std::size_t>(layout.PixelBytes())),
          rowBytes_(packed_ ? (static_cast<std::size_t>(width) * static_cast<std::size_t>(layout.bitDepth) + 7) / 8
                            : static_cast<std::size_t>(width) * bpp_),
          width_(static_cast<std::size_t>(width)),
          up_(rowBytes_, 0),
          current_(rowBytes_),
          trial_(rowBytes_) {}

    std::size_t FilteredRowBytes() const { return rowBytes_ + 1; }

    // The next row (pixels as PngSampleLayout says) into out, FilteredRowBytes long.
    void Next(const std::uint8_t* pixels, std::uint8_t* out) {
        const std::uint8_t* row = pixels;
        if (packed_) {
            Pack(pixels, current_.data());
            row = current_.data();
        }
        Filter chosen = kNone;
        if (adaptive_) {
            std::uint64_t best = AbsoluteSum(row, rowBytes_);
            for (const Filter f : {kSub, kUp, kAverage, kPaeth}) {
                FilterRow(f, row, up_.data(), rowBytes_, bpp_, trial_.data());
                const std::uint64_t sum = AbsoluteSum(trial_.data(), rowBytes_);
                if (sum < best) {
                    best = sum;
                    chosen = f;
                }
            }
        }
        out[0] = chosen;
        FilterRow(chosen, row, up_.data(), rowBytes_, bpp_, out + 1);
        if (adaptive_) std::memcpy(up_.data(), row, rowBytes_);
    }

private:
    void Pack(const std::uint8_t* samples, std::uint8_t* out) const {
        std::memset(out, 0, rowBytes_);
        const int perByte = 8 / bitDepth_;
        const unsigned mask = (1u << bitDepth_) - 1;
        for (std::size_t x = 0; x < width_; ++x) {
            const int shift = 8 - bitDepth_ * (static_cast<int>(x % static_cast<std::size_t>(perByte)) + 1);
            out[x / static_cast<std::size_t>(perByte)] |= static_cast<std::uint8_t>((samples[x] & mask) << shift);
        }
    }

    bool packed_;
    bool adaptive_;  // else every row unfiltered
    int bitDepth_;
    std::size_t bpp_;
    std::size_t rowBytes_;
    std::size_t width_;
    std::vector<std::uint8_t> up_;  // the row above, unfiltered (adaptive only)
    std::vector<std::uint8_t> current_;
    std::vector<std::uint8_t> trial_;
};

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

void AskToGoOn(const std::function<bool()>& keepGoing, int y) {
    if (keepGoing && y % kRowsPerQuestion == 0 && !keepGoing()) throw ImagingError(Error(ErrorCode::Cancelled));
}

std::vector<std::uint8_t> CompressWhole(const PngRowSource& rowAt, int height, RowFilter& filter, int level,
                                        const std::function<bool()>& keepGoing) {
    const std::size_t rowBytes = filter.FilteredRowBytes();
    std::vector<std::uint8_t> filtered(rowBytes * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        AskToGoOn(keepGoing, y);
        filter.Next(rowAt(y), filtered.data() + static_cast<std::size_t>(y) * rowBytes);
    }
    if (keepGoing && !keepGoing()) throw ImagingError(Error(ErrorCode::Cancelled));
    const std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
        libdeflate_alloc_compressor(std::clamp(level, 1, 12)));
    if (!compressor) throw ImagingError(Error(ErrorCode::NoMemory));
    std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(compressor.get(), filtered.size()));
    const std::size_t size =
        libdeflate_zlib_compress(compressor.get(), filtered.data(), filtered.size(), out.data(), out.size());
    // The bound always suffices.
    if (size == 0) throw ImagingError(Error(ErrorCode::PngRefused).Detail("deflate"));
    out.resize(size);
    if (out.size() <= kMostTwiceCompressed) {
        uLongf zlibSize = compressBound(static_cast<uLong>(filtered.size()));
        std::vector<std::uint8_t> other(zlibSize);
        if (compress2(other.data(), &zlibSize, filtered.data(), static_cast<uLong>(filtered.size()),
                      std::clamp(level, 1, 9)) == Z_OK &&
            zlibSize < out.size()) {
            other.resize(zlibSize);
            out = std::move(other);
        }
    }
    out.shrink_to_fit();
    return out;
}

struct StreamEnd {
    void operator()(z_stream* z) const { deflateEnd(z); }
};

std::vector<std::uint8_t> CompressStreamed(const PngRowSource& rowAt, int height, RowFilter& filter, int level,
                                           const std::function<bool()>& keepGoing) {
    z_stream stream{};
    if (deflateInit(&stream, std::clamp(level, 1, 9)) != Z_OK) throw ImagingError(Error(ErrorCode::NoMemory));
    const std::unique_ptr<z_stream, StreamEnd> ending(&stream);
    std::vector<std::uint8_t> row(filter.FilteredRowBytes());
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[1 << 16];
    const auto take = [&](int flush) {
        int status = Z_OK;
        do {
            stream.next_out = buffer;
            stream.avail_out = sizeof buffer;
            status = deflate(&stream, flush);
            if (status == Z_STREAM_ERROR) throw ImagingError(Error(ErrorCode::PngRefused).Detail("deflate"));
            out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    };
    for (int y = 0; y < height; ++y) {
        AskToGoOn(keepGoing, y);
        filter.Next(rowAt(y), row.data());
        stream.next_in = row.data();
        stream.avail_in = static_cast<uInt>(row.size());
        take(Z_NO_FLUSH);
    }
    take(Z_FINISH);
    out.shrink_to_fit();
    return out;
}

}  // namespace

int PngSampleLayout::PixelBytes() const {
    switch (colourType) {
        case 2: return 3;
        case 4: return 2;
        case 6: return 4;
        default: return 1;
    }
}

std::vector<std::uint8_t> EncodePngImageData(const std::uint8_t* rows, int width, int height, std::size_t stride,
                                             const PngSampleLayout& layout, int level,
                                             const std::function<bool()>& keepGoing, std::size_t mostWhole) {
    return EncodePngImageData([rows, stride](int y) { return rows + static_cast<std::size_t>(y) * stride; }, width,
                              height, layout, level, keepGoing, mostWhole);
}

std::vector<std::uint8_t> EncodePngImageData(const PngRowSource& rowAt, int width, int height,
                                             const PngSampleLayout& layout, int level,
                                             const std::function<bool()>& keepGoing, std::size_t mostWhole) {
    if (width <= 0 || height <= 0) throw ImagingError(Error(ErrorCode::PngRefused).Detail("empty image"));
    try {
        RowFilter filter(layout, width);
        const std::uint64_t filteredBytes =
            std::uint64_t{filter.FilteredRowBytes()} * static_cast<std::uint64_t>(height);
        if (filteredBytes <= mostWhole) return CompressWhole(rowAt, height, filter, level, keepGoing);
        return CompressStreamed(rowAt, height, filter, level, keepGoing);
    } catch (const std::bad_alloc&) {
        throw ImagingError(Error(ErrorCode::NoMemory));
    }
}

}  // namespace imaging
