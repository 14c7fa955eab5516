#include "GifWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ColourIndex.h"
#include "Error.h"
#include "GifFrameEncoder.h"
#include "GifFramePipeline.h"
#include "GifFrameStore.h"
#include "GifLzwEncoder.h"
#include "LittleEndian.h"
#include "StdioFile.h"
#include "TestPoint.h"

namespace imaging {
namespace {

constexpr int kMaxGifSide = 65535;
constexpr int kDisposalNone = 1;
constexpr int kDisposalBackground = 2;

// Bounding box of the pixels where a and b differ; empty when they are equal.
FrameRect ChangedRect(const std::vector<Pixel>& a, const std::vector<Pixel>& b, int width, int height) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t rowBytes = w * sizeof(Pixel);
    auto rowDiffers = [&](int y) {
        const std::size_t offset = static_cast<std::size_t>(y) * w;
        return std::memcmp(a.data() + offset, b.data() + offset, rowBytes) != 0;
    };
    int top = 0;
    while (top < height && !rowDiffers(top)) ++top;
    if (top == height) return {};
    int bottom = height - 1;
    while (!rowDiffers(bottom)) --bottom;

    int left = width;
    int right = -1;
    for (int y = top; y <= bottom; ++y) {
        const Pixel* pa = a.data() + static_cast<std::size_t>(y) * w;
        const Pixel* pb = b.data() + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < left; ++x) {
            if (pa[x] != pb[x]) {
                left = x;
                break;
            }
        }
        for (int x = width - 1; x > right; --x) {
            if (pa[x] != pb[x]) {
                right = x;
                break;
            }
        }
    }
    return {left, top, right - left + 1, bottom - top + 1};
}

}  // namespace

// The writer holds one frame back: whether frame k-1 must clear its area
// after it is shown (disposal "restore to background") is known only when
// frame k arrives with transparent pixels where k-1 showed colour.
struct GifWriter::Impl {
    explicit Impl(std::filesystem::path spillFolder) : store(std::move(spillFolder)) {}

    int width = 0;
    int height = 0;
    std::size_t frames = 0;

    // Pictures hold 0 for a transparent pixel and opaque colours otherwise.
    std::vector<Pixel> shown;     // the canvas the pending frame is drawn on
    std::vector<Pixel> pending;   // the picture of the frame held back
    std::vector<Pixel> incoming;  // the picture being added
    FrameRect pendingRect;        // where pending differs from shown
    int pendingDelay = 0;

    GlobalColourTable global;
    std::optional<std::uint16_t> loops;
    GifFrameStore store;
    GifFramePipeline pipeline{store};  // after store: stops before the store goes
    GifFrameEncoder encoder;
    FrameJob job;
    GifLzwEncoder lastFrameLzw;
    std::vector<std::uint8_t> lastFrame;

    FrameRect TakePicture(const Bitmap& picture);
    void EncodePending(FrameRect mustClear, bool commit);
    std::vector<std::uint8_t> Header() const;
};

// Copies the picture into incoming (alpha 0 is transparent; any other alpha
// counts as opaque, GIF has nothing in between) and returns the box of pixels
// the pending frame shows but the new picture leaves transparent.
FrameRect GifWriter::Impl::TakePicture(const Bitmap& picture) {
    const std::size_t w = static_cast<std::size_t>(width);
    const bool compare = frames > 0;
    int top = height;
    int bottom = -1;
    int left = width;
    int right = -1;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* src = picture.Row(y);
        Pixel* out = incoming.data() + static_cast<std::size_t>(y) * w;
        const Pixel* before = pending.data() + static_cast<std::size_t>(y) * w;
        // Blocks of a fixed size let the compiler vectorize; the exact
        // columns are looked for only in blocks that have such a pixel.
        constexpr std::size_t kBlock = 16;
        for (std::size_t x0 = 0; x0 < w; x0 += kBlock) {
            const std::size_t n = std::min(kBlock, w - x0);
            unsigned found = 0;
            if (n == kBlock) {
                for (std::size_t i = 0; i < kBlock; ++i) {
                    const Pixel p = LoadPixel(src + (x0 + i) * 4);
                    const Pixel q = (p & kAlphaMask) != 0 ? (p | kAlphaMask) : 0;
                    out[x0 + i] = q;
                    found |= static_cast<unsigned>(q == 0) & static_cast<unsigned>(before[x0 + i] != 0);
                }
            } else {
                for (std::size_t i = 0; i < n; ++i) {
                    const Pixel p = LoadPixel(src + (x0 + i) * 4);
                    const Pixel q = (p & kAlphaMask) != 0 ? (p | kAlphaMask) : 0;
                    out[x0 + i] = q;
                    found |= static_cast<unsigned>(q == 0) & static_cast<unsigned>(before[x0 + i] != 0);
                }
            }
            if (!compare || found == 0) continue;
            for (std::size_t i = 0; i < n; ++i) {
                if (out[x0 + i] == 0 && before[x0 + i] != 0) {
                    const int x = static_cast<int>(x0 + i);
                    top = std::min(top, y);
                    bottom = y;
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            }
        }
    }
    if (bottom < 0) return {};
    return {left, top, right - left + 1, bottom - top + 1};
}

void GifWriter::Impl::EncodePending(FrameRect mustClear, bool commit) {
    FrameRect rect = pendingRect;
    int disposal = kDisposalNone;
    if (!mustClear.Empty()) {
        // Clearing covers the whole stored rectangle, so the next frame
        // redraws whatever there stays visible.
        rect = Union(rect, mustClear);
        disposal = kDisposalBackground;
    }
    // An unchanged picture is still a frame of its own: one transparent pixel.
    if (rect.Empty()) rect = {0, 0, 1, 1};

    const bool exact =
        encoder.Encode(pending.data(), shown.data(), width, rect, disposal, pendingDelay, global, job);
    if (!commit) {
        lastFrame.clear();
        WriteFrame(job, lastFrameLzw, lastFrame);
        return;
    }
    if (exact) {
        // The canvas now shows the pending picture exactly.
        std::swap(shown, pending);
    } else {
        GifFrameEncoder::PaintShown(job, global, shown.data(), width);
    }
    pipeline.Submit(job);
    if (disposal == kDisposalBackground) {
        for (int y = rect.top; y < rect.top + rect.height; ++y) {
            Pixel* row = shown.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
            std::fill(row + rect.left, row + rect.left + rect.width, Pixel{0});
        }
    }
}

std::vector<std::uint8_t> GifWriter::Impl::Header() const {
    std::vector<std::uint8_t> out{'G', 'I', 'F', '8', '9', 'a'};
    PutLE16(out, static_cast<unsigned>(width));
    PutLE16(out, static_cast<unsigned>(height));
    const int size = TableSize(global.colours.Count());
    int bits = 1;
    while ((1 << bits) < size) ++bits;
    // Global table present, 8 bits of colour resolution, table size.
    out.push_back(static_cast<std::uint8_t>(0x80 | 0x70 | (bits - 1)));
    out.push_back(0);  // background colour: browsers start from transparent anyway
    out.push_back(0);  // no aspect ratio
    AppendColourTable(global.colours, size, out);
    if (loops) {
        // Before the first frame, so every browser sees it when it starts.
        static constexpr std::uint8_t kLoopHead[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S',
                                                     'C',  'A',  'P',  'E', '2', '.', '0'};
        out.insert(out.end(), std::begin(kLoopHead), std::end(kLoopHead));
        out.insert(out.end(), {0x03, 0x01});
        PutLE16(out, *loops);
        out.push_back(0x00);
    }
    return out;
}

GifWriter::GifWriter(std::filesystem::path spillFolder)
    : impl_(std::make_unique<Impl>(std::move(spillFolder))) {}

GifWriter::~GifWriter() = default;

void GifWriter::Add(const Bitmap& picture, int delay) {
    Impl& s = *impl_;
    if (picture.Empty()) throw ImagingError(Error(ErrorCode::AddEmptyPicture));
    if (s.frames == 0) {
        if (picture.Width() > kMaxGifSide || picture.Height() > kMaxGifSide)
            throw ImagingError(Error(ErrorCode::PictureTooLargeForGif));
        s.width = picture.Width();
        s.height = picture.Height();
        const std::size_t n = static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height);
        s.shown.assign(n, 0);
        s.pending.assign(n, 0);
        s.incoming.assign(n, 0);
    } else if (picture.Width() != s.width || picture.Height() != s.height) {
        throw ImagingError(
            Error(ErrorCode::FrameSizeMismatch).Values(s.width, s.height, picture.Width(), picture.Height()));
    }

    const FrameRect mustClear = s.TakePicture(picture);
    if (s.frames > 0) s.EncodePending(mustClear, true);
    // The first frame covers the whole screen; later ones only what changed.
    s.pendingRect = s.frames == 0 ? FrameRect{0, 0, s.width, s.height}
                                  : ChangedRect(s.incoming, s.shown, s.width, s.height);
    std::swap(s.pending, s.incoming);
    s.pendingDelay = std::clamp(delay, 0, 65535);
    ++s.frames;
}

std::size_t GifWriter::FrameCount() const { return impl_->frames; }

void GifWriter::AddLoopExtension(std::uint16_t loops) {
    if (impl_->frames == 0) throw ImagingError(Error(ErrorCode::LoopWithoutFrames));
    impl_->loops = loops;
}

void GifWriter::SaveToFile(const std::filesystem::path& path) {
    // Refused before the file is made, so a refusal leaves nothing behind.
    if (impl_->frames == 0) throw ImagingError(Error(ErrorCode::SaveWithoutFrames));
    FilePtr file = OpenFile(path, "wb");
    if (!file) throw ImagingError(Error(ErrorCode::WriteFailed, path).System(errno));
    SaveToStream(file.get(), path);
    if (!CloseFile(file)) throw ImagingError(Error(ErrorCode::WriteFailed, path).System(errno));
}

void GifWriter::SaveToStream(std::FILE* file, const std::filesystem::path& shownAs) {
    Impl& s = *impl_;
    if (s.frames == 0) throw ImagingError(Error(ErrorCode::SaveWithoutFrames));
    // The last frame needs no disposal; it is encoded here and kept pending,
    // so the writer could still take more frames.
    s.pipeline.Finish();
    s.EncodePending({}, false);
    const std::vector<std::uint8_t> header = s.Header();

    static constexpr std::uint8_t kTrailer = 0x3B;
    bool written =
        std::fwrite(header.data(), 1, header.size(), file) == header.size() && s.store.CopyTo(file);
    TestPoint("output-half-written");
    written = written && std::fwrite(s.lastFrame.data(), 1, s.lastFrame.size(), file) == s.lastFrame.size() &&
              std::fwrite(&kTrailer, 1, 1, file) == 1 && std::fflush(file) == 0;
    if (!written) throw ImagingError(Error(ErrorCode::WriteFailed, shownAs).System(errno));
}

void GifWriter::SetMemoryLimit(std::size_t bytes) {
    impl_->pipeline.Wait();
    impl_->store.SetMemoryLimit(bytes);
}

std::size_t GifWriter::SpilledBytes() const {
    impl_->pipeline.Wait();
    return impl_->store.SpilledBytes();
}

}  // namespace imaging
