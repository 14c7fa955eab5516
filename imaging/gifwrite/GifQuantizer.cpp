#include "imaging/gifwrite/GifQuantizer.h"

#include <libimagequant.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "imaging/base/Error.h"

namespace imaging {
namespace {

// libimagequant chooses the palette from a histogram of 5-bit-per-channel
// cells holding the mean colour of their pixels: a few thousand entries
// instead of a million pixels. On a noisy 1000 x 1000 photograph that takes
// 20 ms at speed 8, against 190 ms for the library's own pass over the image.
// Pixels between two calls to the look.
constexpr std::size_t kPixelsPerLook = std::size_t{1} << 18;
constexpr int kSpeed = 8;
constexpr int kCellBits = 5;

// Our dithering replaces the library's remapping (200 ms per million pixels).
// The nearest colour is remembered per 5-bit cell of the wanted colour; the
// error diffusion absorbs the small difference to an exact search.
constexpr int kCacheBits = 5;
constexpr std::uint16_t kUnknown = 0xFFFF;

struct AttrDeleter {
    void operator()(liq_attr* a) const { liq_attr_destroy(a); }
};
struct HistogramDeleter {
    void operator()(liq_histogram* h) const { liq_histogram_destroy(h); }
};
struct ResultDeleter {
    void operator()(liq_result* r) const { liq_result_destroy(r); }
};

std::size_t CellOf(int r, int g, int b, int bits) {
    const int shift = 8 - bits;
    return static_cast<std::size_t>((r >> shift) << (2 * bits) | (g >> shift) << bits | (b >> shift));
}

}  // namespace

std::vector<Rgba> GifQuantizer::ChoosePalette(const Pixel* pixels, std::size_t count, int limit,
                                              const std::vector<Rgba>& fixed) {
    cells_.resize(std::size_t{1} << (3 * kCellBits));
    usedCells_.clear();
    for (std::size_t i = 0; i < count; ++i) {
        if (look_ && i % kPixelsPerLook == 0) look_();
        if (pixels[i] == 0) continue;
        const Rgba c = Channels(pixels[i]);
        const std::size_t at = CellOf(c.r, c.g, c.b, kCellBits);
        Cell& cell = cells_[at];
        if (cell.n == 0) usedCells_.push_back(static_cast<std::uint32_t>(at));
        cell.r += c.r;
        cell.g += c.g;
        cell.b += c.b;
        if (cell.n < std::numeric_limits<std::uint32_t>::max()) ++cell.n;
    }
    std::vector<liq_histogram_entry> entries;
    entries.reserve(usedCells_.size());
    for (const std::uint32_t at : usedCells_) {
        Cell& cell = cells_[at];
        auto mean = [&](std::uint64_t sum) {
            return static_cast<unsigned char>((sum + cell.n / 2) / cell.n);
        };
        entries.push_back({liq_color{mean(cell.r), mean(cell.g), mean(cell.b), 255}, cell.n});
        cell = Cell{};
    }

    std::unique_ptr<liq_attr, AttrDeleter> attr(liq_attr_create());
    if (!attr) throw ImagingError(Error(ErrorCode::ReduceColours).Because(Error(ErrorCode::NoMemory)));
    if (liq_set_max_colors(attr.get(), limit) != LIQ_OK || liq_set_speed(attr.get(), kSpeed) != LIQ_OK ||
        liq_set_quality(attr.get(), 0, 100) != LIQ_OK)
        throw ImagingError(Error(ErrorCode::ReduceColours).Because(Error(ErrorCode::InvalidSettings)));
    std::unique_ptr<liq_histogram, HistogramDeleter> histogram(liq_histogram_create(attr.get()));
    if (!histogram) throw ImagingError(Error(ErrorCode::ReduceColours).Because(Error(ErrorCode::NoMemory)));
    if (liq_histogram_add_colors(histogram.get(), attr.get(), entries.data(),
                                 static_cast<int>(entries.size()), 0) != LIQ_OK)
        throw ImagingError(Error(ErrorCode::ReduceColours));
    for (const Rgba& c : fixed)
        if (liq_histogram_add_fixed_color(histogram.get(), liq_color{c.r, c.g, c.b, 255}, 0) != LIQ_OK)
            throw ImagingError(Error(ErrorCode::ReduceColours));
    liq_result* raw = nullptr;
    if (liq_histogram_quantize(histogram.get(), attr.get(), &raw) != LIQ_OK || !raw)
        throw ImagingError(Error(ErrorCode::ReduceColours));
    std::unique_ptr<liq_result, ResultDeleter> result(raw);
    const liq_palette* palette = liq_get_palette(result.get());
    std::vector<Rgba> out;
    for (unsigned i = 0; i < palette->count && i < 256; ++i) {
        const liq_color c = palette->entries[i];
        out.push_back({c.r, c.g, c.b, 255});
    }
    return out;
}

int GifQuantizer::Nearest(int r, int g, int b) {
    std::uint16_t& known = nearest_[CellOf(r, g, b, kCacheBits)];
    if (known == kUnknown) {
        // The cell's centre stands for every colour in it.
        constexpr int shift = 8 - kCacheBits;
        constexpr int half = 1 << (shift - 1);
        known = static_cast<std::uint16_t>(
            nearestColour_
                .Find((r >> shift << shift) + half, (g >> shift << shift) + half, (b >> shift << shift) + half)
                .position);
    }
    return known;
}

// Floyd-Steinberg error diffusion in serpentine order. Transparent pixels
// take no error and pass none on, so edges next to them stay clean.
void GifQuantizer::Dither(const Pixel* pixels, int width, int height, const std::vector<Rgba>& palette,
                          int transparent, std::uint8_t* out) {
    table_ = palette;
    if (table_.empty()) table_.push_back({0, 0, 0, 255});
    nearestColour_.SetTable(table_);
    nearest_.assign(std::size_t{1} << (3 * kCacheBits), kUnknown);

    const std::size_t w = static_cast<std::size_t>(width);
    // Errors in sixteenths for this row and the next, one spare pixel each side.
    const std::size_t rowLength = (w + 2) * 3;
    errors_.assign(rowLength * 2, 0);
    int* thisRow = errors_.data();
    int* nextRow = errors_.data() + rowLength;
    const std::size_t rowsPerLook = std::max<std::size_t>(1, kPixelsPerLook / std::max<std::size_t>(w, 1));
    for (int y = 0; y < height; ++y) {
        if (look_ && static_cast<std::size_t>(y) % rowsPerLook == 0) look_();
        const bool forward = (y % 2) == 0;
        const std::ptrdiff_t ahead = forward ? 3 : -3;
        std::fill(nextRow, nextRow + rowLength, 0);
        for (std::size_t step = 0; step < w; ++step) {
            const std::size_t x = forward ? step : w - 1 - step;
            const std::size_t at = static_cast<std::size_t>(y) * w + x;
            if (pixels[at] == 0) {
                out[at] = static_cast<std::uint8_t>(transparent);
                continue;
            }
            const Rgba c = Channels(pixels[at]);
            int* err = thisRow + (x + 1) * 3;
            const int want[3] = {std::clamp(c.r + err[0] / 16, 0, 255), std::clamp(c.g + err[1] / 16, 0, 255),
                                 std::clamp(c.b + err[2] / 16, 0, 255)};
            const int index = Nearest(want[0], want[1], want[2]);
            out[at] = static_cast<std::uint8_t>(index);
            const Rgba got = table_[static_cast<std::size_t>(index)];
            const int diff[3] = {want[0] - got.r, want[1] - got.g, want[2] - got.b};
            int* below = nextRow + (x + 1) * 3;
            for (int k = 0; k < 3; ++k) {
                err[ahead + k] += diff[k] * 7;
                below[-ahead + k] += diff[k] * 3;
                below[k] += diff[k] * 5;
                below[ahead + k] += diff[k];
            }
        }
        std::swap(thisRow, nextRow);
    }
}

}  // namespace imaging
