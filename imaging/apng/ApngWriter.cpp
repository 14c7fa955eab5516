#include "imaging/apng/ApngWriter.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "imaging/base/Error.h"
#include "imaging/png/PngCodec.h"

namespace imaging {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// zlib's default: close to its best sizes at a fraction of level 9's time.
constexpr int kCompressionLevel = 6;
// Image data is split into chunks of at most this many bytes.
constexpr std::size_t kMostChunkData = std::size_t{1} << 20;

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
                       std::uint32_t frameCount, bool alpha)
    : file_(file), name_(std::move(name)), width_(width), height_(height), frameCount_(frameCount), alpha_(alpha) {
    Write(kSignature, sizeof kSignature);
    std::uint8_t header[13] = {};
    Put32(header, static_cast<std::uint32_t>(width));
    Put32(header + 4, static_cast<std::uint32_t>(height));
    header[8] = 8;
    header[9] = alpha ? 6 : 2;  // RGBA or RGB
    Chunk("IHDR", header, sizeof header);
    std::uint8_t control[8] = {};
    Put32(control, frameCount);
    Put32(control + 4, 0);  // plays: forever
    Chunk("acTL", control, sizeof control);
}

void ApngWriter::Add(const Bitmap& frame, FrameDuration duration) {
    if (frame.Width() != width_ || frame.Height() != height_)
        throw ImagingError(Error(ErrorCode::FrameSizeMismatch).Values(width_, height_, frame.Width(), frame.Height()));
    if (added_ >= frameCount_) throw ImagingError(Error(ErrorCode::InvalidSettings));
    if (added_ == 0) {
        // The first frame is the default image, whole.
        WriteControl(FrameRect{0, 0, width_, height_}, duration, false);
        WriteImageData(frame.Data(), width_, height_, frame.Stride());
    } else {
        FrameRect rect = Difference(frame, previous_);
        // An unchanged frame still needs an image: one pixel, as it is.
        if (rect.Empty()) rect = FrameRect{0, 0, 1, 1};
        const bool over = CutRegion(frame, rect);
        WriteControl(rect, duration, over);
        WriteImageData(region_.Data(), rect.width, rect.height, region_.Stride());
    }
    if (previous_.Width() != width_ || previous_.Height() != height_) previous_ = Bitmap(width_, height_);
    std::memcpy(previous_.Data(), frame.Data(), frame.ByteSize());
    ++added_;
}

bool ApngWriter::CutRegion(const Bitmap& frame, const FrameRect& rect) {
    // Drawn over what is shown when every pixel of the rectangle is opaque:
    // the pixels that stay are then left out (fully transparent), which
    // compresses better and shows the same in every reader. Without alpha in
    // the file, a left-out pixel cannot be transparent.
    bool over = alpha_;
    for (int y = 0; y < rect.height && over; ++y) {
        const std::uint8_t* p = frame.Row(rect.top + y) + static_cast<std::size_t>(rect.left) * 4;
        for (int x = 0; x < rect.width; ++x)
            if (p[x * 4 + 3] != 255) {
                over = false;
                break;
            }
    }
    if (region_.Width() != rect.width || region_.Height() != rect.height) region_ = Bitmap(rect.width, rect.height);
    for (int y = 0; y < rect.height; ++y) {
        const std::uint8_t* p = frame.Row(rect.top + y) + static_cast<std::size_t>(rect.left) * 4;
        const std::uint8_t* q = previous_.Row(rect.top + y) + static_cast<std::size_t>(rect.left) * 4;
        std::uint8_t* out = region_.Row(y);
        std::memcpy(out, p, static_cast<std::size_t>(rect.width) * 4);
        if (over)
            for (int x = 0; x < rect.width; ++x)
                if (std::memcmp(p + x * 4, q + x * 4, 4) == 0) std::memset(out + x * 4, 0, 4);
    }
    return over;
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

void ApngWriter::WriteImageData(const std::uint8_t* pixels, int width, int height, std::size_t stride) {
    const std::vector<std::uint8_t> data = EncodePngImageData(pixels, width, height, stride, alpha_, kCompressionLevel);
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
