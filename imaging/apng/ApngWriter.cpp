#include "imaging/apng/ApngWriter.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "imaging/apng/PngSignature.h"
#include "imaging/base/Error.h"
#include "imaging/base/HelperThreads.h"
#include "imaging/png/PngCodec.h"

namespace imaging {
namespace {

// zlib's default: close to its best sizes at a fraction of level 9's time.
constexpr int kCompressionLevel = 6;
// Image data is split into chunks of at most this many bytes.
constexpr std::size_t kMostChunkData = std::size_t{1} << 20;
// Unchanged pixels are left out of a rectangle in runs of at least this many.
constexpr int kShortestLeftOutRun = 4;

void Put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
void Put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// The smallest rectangle holding every pixel where a and b differ; empty when none.
FrameRect Difference(const Bitmap& a, const Bitmap& b) {
    int top = -1;
    int bottom = -1;
    int left = a.Width();
    int right = -1;
    const std::size_t rowBytes = a.Stride();
    for (int y = 0; y < a.Height(); ++y) {
        const std::uint8_t* p = a.Row(y);
        const std::uint8_t* q = b.Row(y);
        if (std::memcmp(p, q, rowBytes) == 0) continue;
        if (top < 0) top = y;
        bottom = y;
        int x = 0;
        while (x < left && std::memcmp(p + x * 4, q + x * 4, 4) == 0) ++x;
        left = std::min(left, x);
        int r = a.Width() - 1;
        while (r > right && std::memcmp(p + r * 4, q + r * 4, 4) == 0) --r;
        right = std::max(right, r);
    }
    if (top < 0) return {};
    return FrameRect{left, top, right - left + 1, bottom - top + 1};
}

}  // namespace

ApngWriter::ApngWriter(std::FILE* file, std::filesystem::path name, int width, int height,
                       std::uint32_t frameCount, const FrameColours& colours)
    : file_(file), name_(std::move(name)), width_(width), height_(height), frameCount_(frameCount) {
    ChooseLayout(colours);
    Write(kPngSignature, sizeof kPngSignature);
    std::uint8_t header[13] = {};
    Put32(header, static_cast<std::uint32_t>(width));
    Put32(header + 4, static_cast<std::uint32_t>(height));
    header[8] = static_cast<std::uint8_t>(layout_.bitDepth);
    header[9] = static_cast<std::uint8_t>(layout_.colourType);
    Chunk("IHDR", header, sizeof header);
    std::uint8_t control[8] = {};
    Put32(control, frameCount);
    Put32(control + 4, 0);  // plays: forever
    Chunk("acTL", control, sizeof control);
    if (layout_.colourType == 3) WritePalette();
}

void ApngWriter::ChooseLayout(const FrameColours& colours) {
    // One byte a sample: packing an index or a grey level into fewer bits
    // would be smaller still, but ffmpeg composes animations of packed
    // samples wrongly.
    if (colours.allGrey && !colours.anyTransparent) {
        layout_ = PngSampleLayout{0, 8, 0};
        return;
    }
    std::vector<Pixel> entries = colours.colours;
    if (!entries.empty()) {
        // Entries that are not opaque go first: tRNS then lists only them.
        std::stable_partition(entries.begin(), entries.end(),
                              [](Pixel p) { return Channels(p).a != 255; });
        const auto clear = std::find_if(entries.begin(), entries.end(), [](Pixel p) { return Channels(p).a == 0; });
        if (clear != entries.end()) {
            leftOut_ = *clear;
        } else if (entries.size() < 256) {
            // An entry for pixels left out.
            entries.insert(entries.begin(), Pixel{0});
            leftOut_ = Pixel{0};
        }
        palette_.Clear();
        for (const Pixel p : entries) palette_.Add(p);
        layout_ = PngSampleLayout{3, 8, static_cast<int>(entries.size())};
        return;
    }
    layout_ = colours.allGrey ? PngSampleLayout{4, 8, 0} : PngSampleLayout{colours.anyTransparent ? 6 : 2, 8, 0};
    if (colours.anyTransparent) leftOut_ = Pixel{0};
}

void ApngWriter::WritePalette() {
    const int entries = palette_.Count();
    std::vector<std::uint8_t> plte(static_cast<std::size_t>(entries) * 3);
    std::vector<std::uint8_t> alphas;
    for (int i = 0; i < entries; ++i) {
        const Rgba c = Channels(palette_.Colours()[i]);
        plte[static_cast<std::size_t>(i) * 3] = c.r;
        plte[static_cast<std::size_t>(i) * 3 + 1] = c.g;
        plte[static_cast<std::size_t>(i) * 3 + 2] = c.b;
        if (c.a != 255) alphas.push_back(c.a);
    }
    Chunk("PLTE", plte.data(), plte.size());
    if (!alphas.empty()) Chunk("tRNS", alphas.data(), alphas.size());
}

void ApngWriter::Add(const Bitmap& frame, FrameDuration duration) {
    if (frame.Width() != width_ || frame.Height() != height_)
        throw ImagingError(Error(ErrorCode::FrameSizeMismatch).Values(width_, height_, frame.Width(), frame.Height()));
    if (added_ >= frameCount_) throw ImagingError(Error(ErrorCode::InvalidSettings));
    if (added_ == 0) {
        // The first frame is the default image, whole.
        const FrameRect whole{0, 0, width_, height_};
        WriteControl(whole, duration, false);
        WriteImageData(Encode(frame, whole, samples_));
    } else {
        FrameRect rect = Difference(frame, previous_);
        // An unchanged frame still needs an image: one pixel, as it is.
        if (rect.Empty()) rect = FrameRect{0, 0, 1, 1};
        const FrameRect cut{0, 0, rect.width, rect.height};
        // The rectangle as it is, drawn in place of what is shown (blend
        // SOURCE); and, where every pixel of it is opaque, drawn over what is
        // shown with the unchanged pixels left out, when that is smaller.
        bool over = false;
        std::vector<std::uint8_t> data;
        if (CutRegion(frame, rect)) {
            leftOutRegion_ = region_;
            if (LeaveOutUnchanged(rect, leftOutRegion_)) {
                // The two are independent: a helper thread encodes one.
                std::vector<std::uint8_t> leftOut;
                RunSideBySide([&] { data = Encode(region_, cut, samples_); },
                              [&] { leftOut = Encode(leftOutRegion_, cut, leftOutSamples_); });
                if (leftOut.size() < data.size()) {
                    data = std::move(leftOut);
                    over = true;
                }
            }
        }
        if (data.empty()) data = Encode(region_, cut, samples_);
        WriteControl(rect, duration, over);
        WriteImageData(data);
    }
    if (previous_.Width() != width_ || previous_.Height() != height_) previous_ = Bitmap(width_, height_);
    std::memcpy(previous_.Data(), frame.Data(), frame.ByteSize());
    ++added_;
}

bool ApngWriter::CutRegion(const Bitmap& frame, const FrameRect& rect) {
    // Pixels can be left out of a rectangle drawn over what is shown only
    // when every pixel of it is opaque (then each reader shows the same) and
    // the form has a fully transparent pixel.
    bool opaque = leftOut_.has_value();
    region_.Reshape(rect.width, rect.height);
    for (int y = 0; y < rect.height; ++y) {
        const std::uint8_t* p = frame.Row(rect.top + y) + static_cast<std::size_t>(rect.left) * 4;
        std::memcpy(region_.Row(y), p, static_cast<std::size_t>(rect.width) * 4);
        for (int x = 0; x < rect.width && opaque; ++x) opaque = p[x * 4 + 3] == 255;
    }
    return opaque;
}

bool ApngWriter::LeaveOutUnchanged(const FrameRect& rect, Bitmap& region) const {
    // Only runs of unchanged pixels are left out: one here and there would
    // break the picture's own patterns, which compress better.
    bool any = false;
    for (int y = 0; y < rect.height; ++y) {
        const std::uint8_t* q = previous_.Row(rect.top + y) + static_cast<std::size_t>(rect.left) * 4;
        std::uint8_t* out = region.Row(y);
        for (int x = 0; x < rect.width;) {
            int end = x;
            while (end < rect.width && std::memcmp(out + end * 4, q + end * 4, 4) == 0) ++end;
            if (end - x >= kShortestLeftOutRun) {
                for (int k = x; k < end; ++k) StorePixel(out + k * 4, *leftOut_);
                any = true;
            }
            x = end == x ? x + 1 : end;
        }
    }
    return any;
}

void ApngWriter::WriteControl(const FrameRect& rect, FrameDuration duration, bool over) {
    // A delay that does not fit 16 bits is brought to hundredths, then capped.
    std::uint32_t numerator = duration.numerator;
    std::uint32_t denominator = duration.denominator;
    if (numerator > 0xFFFF || denominator > 0xFFFF) {
        const std::uint64_t hundredths =
            denominator == 0 ? numerator : (std::uint64_t{numerator} * 100 + denominator / 2) / denominator;
        numerator = static_cast<std::uint32_t>(std::min<std::uint64_t>(hundredths, 0xFFFF));
        denominator = 100;
    }
    std::uint8_t control[26] = {};
    Put32(control, sequence_++);
    Put32(control + 4, static_cast<std::uint32_t>(rect.width));
    Put32(control + 8, static_cast<std::uint32_t>(rect.height));
    Put32(control + 12, static_cast<std::uint32_t>(rect.left));
    Put32(control + 16, static_cast<std::uint32_t>(rect.top));
    Put16(control + 20, numerator);
    Put16(control + 22, denominator);
    control[24] = 0;             // dispose: none
    control[25] = over ? 1 : 0;  // blend: over or source
    Chunk("fcTL", control, sizeof control);
}

std::vector<std::uint8_t> ApngWriter::Encode(const Bitmap& picture, const FrameRect& rect,
                                             std::vector<std::uint8_t>& samples) const {
    const std::uint8_t* rows = picture.Row(rect.top) + static_cast<std::size_t>(rect.left) * 4;
    std::size_t stride = picture.Stride();
    if (layout_.colourType != 6) {
        // Each pixel as the form stores it, one byte a sample.
        const std::size_t rowBytes = static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(layout_.PixelBytes());
        samples.resize(rowBytes * static_cast<std::size_t>(rect.height));
        for (int y = 0; y < rect.height; ++y) {
            const std::uint8_t* p = rows + static_cast<std::size_t>(y) * stride;
            std::uint8_t* out = samples.data() + static_cast<std::size_t>(y) * rowBytes;
            for (int x = 0; x < rect.width; ++x, p += 4) {
                switch (layout_.colourType) {
                    case 0: *out++ = p[0]; break;
                    case 4: *out++ = p[0]; *out++ = p[3]; break;
                    case 2: *out++ = p[0]; *out++ = p[1]; *out++ = p[2]; break;
                    default: {
                        const int entry = palette_.Find(LoadPixel(p));
                        // The survey saw every colour; one it missed cannot be written exactly.
                        if (entry < 0) throw ImagingError(Error(ErrorCode::InvalidSettings));
                        *out++ = static_cast<std::uint8_t>(entry);
                    }
                }
            }
        }
        rows = samples.data();
        stride = rowBytes;
    }
    return EncodePngImageData(rows, rect.width, rect.height, stride, layout_, kCompressionLevel);
}

void ApngWriter::WriteImageData(const std::vector<std::uint8_t>& data) {
    // The default image's data goes in IDAT, every later frame's in fdAT
    // with its sequence number.
    for (std::size_t at = 0; at < data.size() || at == 0; at += kMostChunkData) {
        const std::size_t size = std::min(kMostChunkData, data.size() - at);
        if (added_ == 0) {
            Chunk("IDAT", data.data() + at, size);
        } else {
            chunk_.resize(4 + size);
            Put32(chunk_.data(), sequence_++);
            std::memcpy(chunk_.data() + 4, data.data() + at, size);
            Chunk("fdAT", chunk_.data(), chunk_.size());
        }
        if (data.empty()) break;
    }
}

void ApngWriter::Finish() {
    if (added_ != frameCount_) throw ImagingError(Error(ErrorCode::SaveWithoutFrames));
    Chunk("IEND", nullptr, 0);
}

void ApngWriter::Chunk(const char* type, const std::uint8_t* data, std::size_t size) {
    std::uint8_t head[8];
    Put32(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
    std::uint8_t tail[4];
    Put32(tail, static_cast<std::uint32_t>(crc));
    Write(head, 8);
    if (size > 0) Write(data, size);
    Write(tail, 4);
}

void ApngWriter::Write(const std::uint8_t* data, std::size_t size) {
    if (std::fwrite(data, 1, size, file_) != size)
        throw ImagingError(Error(ErrorCode::WriteFailed, name_).System(errno));
    written_ += size;
}

}  // namespace imaging
